/*
 * Converts a user to one JSON object on a line and back. UserLine writes straight from the fields,
 * while ParseUserLine treats its line as outside input: it bounds the length, parses, refuses
 * member names it does not know, reads the members by type, and then checks the values before
 * filling in a db::User. The first failure ends the parse with its reason, so a line yields a
 * whole user or none. Nothing here touches the database or keeps state between calls.
 */
#include "server/cli/user_lines.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>

#include "base/status_macros.h"
#include "mailaddr/mailaddr.h"
#include "server/constants/messages.h"
#include "server/enum/enums.h"
#include "server/passwords/stored_hash.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/lower_case.h"

namespace keyvane::cli {
namespace {

namespace json = boost::json;

// Every member that UserLine writes must stand here, or import would refuse the lines of an
// export.
constexpr std::array<std::string_view, 8> kMembers = {"email",           "firstName",    "lastName",
                                                      "image",           "passwordHash", "signupMethod",
                                                      "emailVerifiedAt", "createdAt"};

base::Result<db::User> Refuse(std::string reason) {
  return base::Fail(base::Error::Invalid(std::move(reason)));
}

// A text member: absent or null is nullopt; anything but a string is refused.
base::Result<std::optional<std::string>> Text(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return base::Fail(base::Error::Invalid(std::string(name) + " is not a string"));
  return std::optional<std::string>(std::string(value->as_string()));
}

// A time member: absent or null is 0; a whole number from 0 on otherwise.
base::Result<std::int64_t> Time(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (!value || value->is_null()) return std::int64_t{0};
  // The parser stores a number with a fraction or an exponent as a double, so 1700000000.0 is
  // refused although it is whole, as is -1.
  if (value->is_int64() && value->as_int64() >= 0) return value->as_int64();
  if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->as_uint64());
  }
  return base::Fail(base::Error::Invalid(std::string(name) + " is not a whole number of seconds from 0 on"));
}

bool KnownMethod(std::string_view method) {
  for (auto m :
       {enums::SignupMethod::kBasicAuth, enums::SignupMethod::kMagicLink, enums::SignupMethod::kGoogle,
        enums::SignupMethod::kGithub, enums::SignupMethod::kFacebook}) {
    if (enums::String(m) == method) return true;
  }
  return false;
}

}  // namespace

std::string UserLine(const db::User& user) {
  json::object object;
  object["email"] = user.Email;
  object["firstName"] = user.FirstName;
  object["lastName"] = user.LastName;
  object["image"] = user.Image;
  object["passwordHash"] = user.Password;
  object["signupMethod"] = user.SignupMethod;
  object["emailVerifiedAt"] = user.EmailVerifiedAt > 0 ? json::value(user.EmailVerifiedAt) : json::value();
  object["createdAt"] = user.CreatedAt > 0 ? json::value(user.CreatedAt) : json::value();
  // Serializing escapes line breaks inside the texts, so the result stays on one line.
  return json::serialize(object);
}

base::Result<db::User> ParseUserLine(std::string_view line, std::int64_t now) {
  // Checked ahead of parsing, so an overlong line costs no parse. The number in the message is
  // kMaxLineBytes written out and has to change with it.
  if (line.size() > kMaxLineBytes) return Refuse("line is longer than 65536 bytes");
  boost::system::error_code error;
  json::value parsed = json::parse(line, error);
  if (error) return Refuse("not JSON: " + error.message());
  if (!parsed.is_object()) return Refuse("not a JSON object");
  const json::object& object = parsed.as_object();
  // A name given twice in the line shows up once here, because the parser keeps the last value.
  for (const auto& member : object) {
    bool known = false;
    for (std::string_view name : kMembers) known = known || member.key() == name;
    if (!known) return Refuse("unknown member \"" + std::string(member.key()) + "\"");
  }

  KV_ASSIGN_OR_RETURN(std::optional<std::string> email, Text(object, "email"));
  if (!email || email->empty()) return Refuse("email is missing");
  KV_ASSIGN_OR_RETURN(std::optional<std::string> first_name, Text(object, "firstName"));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> last_name, Text(object, "lastName"));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> image, Text(object, "image"));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> hash, Text(object, "passwordHash"));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> methods, Text(object, "signupMethod"));
  KV_ASSIGN_OR_RETURN(const std::int64_t verified_at, Time(object, "emailVerifiedAt"));
  KV_ASSIGN_OR_RETURN(const std::int64_t created_at, Time(object, "createdAt"));

  db::User user;
  // Lower-cased before the checks, so the text that passes them is the text stored.
  user.Email = resolvers::LowerCaseEmail(*email);
  if (!mailaddr::IsValidEmail(user.Email)) return Refuse(std::string(messages::kInvalidEmailAddress));
  KV_RETURN_IF_ERROR(resolvers::CheckEmailLength(user.Email));
  KV_RETURN_IF_ERROR(resolvers::CheckProfileFields(first_name, last_name, image));
  // A missing or empty hash is accepted and leaves Password empty, which is also how export writes
  // such a user. A hash that is given is only tested for being readable; it is stored as it came,
  // not hashed again.
  if (hash && !hash->empty()) {
    base::Result<passwords::StoredHash> readable = passwords::ParseStoredHash(*hash);
    if (!readable) return Refuse(readable.error().message());
    user.Password = *hash;
  }
  user.SignupMethod =
      methods && !methods->empty() ? *methods : std::string(enums::String(enums::SignupMethod::kBasicAuth));
  std::string_view rest = user.SignupMethod;
  // Each pass checks the text up to the next comma. For "basic_auth,basic_auth" the comma is at
  // 10, eleven characters are dropped, and the second pass finds no comma and ends the loop.
  // Spaces are not trimmed, and a trailing comma leaves an empty name, which is refused.
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (!KnownMethod(rest.substr(0, comma))) {
      return Refuse("unknown signupMethod \"" + std::string(rest.substr(0, comma)) + "\"");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  user.FirstName = first_name.value_or("");
  user.LastName = last_name.value_or("");
  user.Image = image.value_or("");
  user.EmailVerifiedAt = verified_at;
  user.CreatedAt = created_at > 0 ? created_at : now;
  user.UpdatedAt = now;
  return user;
}

}  // namespace keyvane::cli
