// Lower-casing of the email addresses that resolvers take, before they are
// looked up or stored.
#pragma once

#include <string>
#include <string_view>

namespace keyvane::resolvers {

// `email` with every character replaced by its Unicode lower case (the simple,
// one-to-one mapping: "É" gives "é", "İ" gives "i", the Kelvin sign "K").
// Nothing is trimmed; bytes that are not valid UTF-8 are kept unchanged.
// The mapping comes from glibc's C.UTF-8 locale (shipped with libc-bin);
// without it only A to Z are lowered.
// Stateless; safe for concurrent use.
std::string LowerCaseEmail(std::string_view email);

}  // namespace keyvane::resolvers
