// Syntax check of email addresses.
#pragma once

#include <string_view>

namespace keyvane::utils {

// True when `email` is exactly one RFC 5322 mailbox: "jane@example.com",
// "Jane Doe <jane@example.com>", or a group holding exactly that one mailbox,
// with white space and comments where the syntax allows them. False for the
// empty string, for lists of two or more addresses, and for groups of none or
// of several. Syntax only: the domain need not hold a dot and is not looked up.
// Stateless; safe for concurrent use.
bool IsValidEmail(std::string_view email);

}  // namespace keyvane::utils
