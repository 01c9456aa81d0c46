// Bounds on what an account keeps: names, picture, address and a new
// password. Each check looks at its text alone (and the new-password minimum
// at PASSWORD_MIN_LENGTH) and says why it refused with the exact client text
// of messages.h, so that signup, updateProfile and resetPassword refuse alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyvane::resolvers {

inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxImageBytes = 2048;
// The longest forward path RFC 5321 allows (256) without its angle brackets.
inline constexpr std::size_t kMaxEmailBytes = 254;
// bcrypt reads this many bytes; the rest would not change the hash.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// firstName, lastName and image, each when given: "firstName is too long",
// "lastName is too long", "image is too long", the first that fails.
base::Status CheckProfileFields(const std::optional<std::string>& first_name,
                                const std::optional<std::string>& last_name,
                                const std::optional<std::string>& image);

// "email is too long" past kMaxEmailBytes.
base::Status CheckEmailLength(std::string_view email);

// A password about to be hashed: at least `min_characters` Unicode code
// points ("password must be at least N characters") and at most
// kMaxPasswordBytes bytes ("password must be at most 72 bytes"). The overload
// without a minimum takes PASSWORD_MIN_LENGTH.
base::Status CheckNewPassword(std::string_view password, long min_characters);
base::Status CheckNewPassword(std::string_view password);

}  // namespace keyvane::resolvers
