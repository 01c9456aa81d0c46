// Bounds on what an account keeps: names, picture, address and a new
// password. Each check is a pure function of its text and says why it refused
// (the exact client text of messages.h), so the resolvers that take these
// fields (signup, updateProfile, resetPassword) refuse the same way.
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

// A failed lookup as the client reads it: `not_found` when nothing matched;
// any other failure of the store is passed on as it is, to be answered
// "internal server error" (never taken for "nothing matched").
base::Error NotFoundAs(const base::Error& error, std::string_view not_found);

}  // namespace keyvane::resolvers
