// The small enumerations whose text form is what is compared and stored.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace keyvane::enums {

// Gives four small enums a fixed text each, and turns a database type's text back into its enum
// value. The enumerator numbers are the indexes into the kTexts arrays, so numbers and texts must
// keep the same order: kMysql is 2 and picks "mysql", the third entry.
enum class DbType { kPostgres = 0, kSqlit = 1, kMysql = 2 };
enum class SignupMethod { kBasicAuth = 0, kMagicLink = 1, kGoogle = 2, kGithub = 3, kFacebook = 4 };
enum class TokenType { kRefreshToken = 0, kAccessToken = 1 };
enum class VerificationType { kBasicAuthSignup = 0, kUpdateEmail = 1, kForgotPassword = 2 };

constexpr std::string_view String(DbType v) {
  constexpr std::array<std::string_view, 3> kTexts{"postgres", "sqlit", "mysql"};
  return kTexts[static_cast<int>(v)];
}
constexpr std::string_view String(SignupMethod v) {
  constexpr std::array<std::string_view, 5> kTexts{"basic_auth", "magic_link", "google", "github",
                                                   "facebook"};
  return kTexts[static_cast<int>(v)];
}
constexpr std::string_view String(TokenType v) {
  constexpr std::array<std::string_view, 2> kTexts{"refresh_token", "access_token"};
  return kTexts[static_cast<int>(v)];
}
constexpr std::string_view String(VerificationType v) {
  constexpr std::array<std::string_view, 3> kTexts{"basic_auth_signup", "update_email", "forgot_password"};
  return kTexts[static_cast<int>(v)];
}

// Exact, case-sensitive match of a DATABASE_TYPE text, in the order postgres, mysql, sqlit.
constexpr std::optional<DbType> ParseDbType(std::string_view text) {
  // Compares with String, so the texts are kept in one place. A new DbType must be added to this
  // list too, or its text gives nullopt, as "Postgres" and "" do.
  for (DbType t : {DbType::kPostgres, DbType::kMysql, DbType::kSqlit}) {
    if (String(t) == text) return t;
  }
  return std::nullopt;
}

}  // namespace keyvane::enums
