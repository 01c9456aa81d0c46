/*
 * Refuses account texts that are too long or, for passwords, too short, each with its own client
 * message wrapped in an Invalid error. The checks keep no state and return at the first bound
 * broken.
 */
#include "server/resolvers/input_bounds.h"

#include "base/utf8.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"

namespace keyvane::resolvers {
namespace {

base::Status Refuse(std::string text) { return base::Fail(base::Error::Invalid(std::move(text))); }

}  // namespace

base::Status CheckProfileFields(const std::optional<std::string>& first_name,
                                const std::optional<std::string>& last_name,
                                const std::optional<std::string>& image) {
  // A field that was not given passes, and so does one exactly at its bound: 256 bytes is
  // accepted, 257 refused.
  if (first_name && first_name->size() > kMaxNameBytes)
    return Refuse(std::string(messages::kFirstNameTooLong));
  if (last_name && last_name->size() > kMaxNameBytes) return Refuse(std::string(messages::kLastNameTooLong));
  if (image && image->size() > kMaxImageBytes) return Refuse(std::string(messages::kImageTooLong));
  return {};
}

base::Status CheckEmailLength(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return Refuse(std::string(messages::kEmailTooLong));
  return {};
}

// The minimum counts code points but the maximum counts bytes, so 37 two-byte letters pass a
// minimum of 8 and still fail at 74 bytes. A minimum of 0 or less switches the lower bound off;
// without that test a negative one would turn into a huge size_t and refuse everything.
base::Status CheckNewPassword(std::string_view password, long min_characters) {
  // Characters are code points; the JSON decoder hands over valid UTF-8 only.
  if (min_characters > 0 && base::CountCodePoints(password) < static_cast<std::size_t>(min_characters)) {
    return Refuse(std::string(messages::kPasswordTooShortStart) + std::to_string(min_characters) +
                  std::string(messages::kPasswordTooShortEnd));
  }
  if (password.size() > kMaxPasswordBytes) return Refuse(std::string(messages::kPasswordTooLong));
  return {};
}

base::Status CheckNewPassword(std::string_view password) {
  return CheckNewPassword(password, constants::PASSWORD_MIN_LENGTH);
}

}  // namespace keyvane::resolvers
