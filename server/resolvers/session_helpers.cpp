#include "server/resolvers/session_helpers.h"

#include <utility>

#include "http/context.h"
#include "jwt/jwt.h"
#include "server/db/db.h"
#include "server/enum/enums.h"
#include "server/graph/model/convert.h"
#include "server/session/session.h"
#include "server/utils/cookie.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::resolvers {

std::string IdText(const db::User& user) { return std::to_string(user.ID); }

base::Result<Caller> ReadAccessToken(const http::Context& http, std::int64_t now, ExpiredToken expired) {
  base::Result<std::string> token = utils::GetAuthToken(http);
  if (!token) return base::Fail(std::move(token.error()));
  jwt::VerifyResult<utils::UserAuthClaim> verified = utils::VerifyAuthToken(*token, now);
  if (verified.error && !(expired == ExpiredToken::kAccept && verified.error->OnlyExpired())) {
    return base::Fail(verified.error->message());
  }
  if (verified.claims.token_type != enums::String(enums::TokenType::kAccessToken)) {
    return base::Fail(std::string(kUnauthorized));
  }
  return Caller{std::move(*token), std::move(verified.claims)};
}

base::Result<db::User> CallerRecord(const Caller& caller) {
  base::Result<db::User> user = db::Mgr->GetUserByEmail(caller.claims.email);
  if (!user) return user;
  if (IdText(*user) != caller.claims.id) return base::Fail(std::string(kUnauthorized));
  return user;
}

bool HasSession(std::string_view user_id) { return !session::GetToken(user_id).empty(); }

base::Result<model::AuthResponse> SignIn(http::Context& http, const db::User& user, std::string message,
                                         std::int64_t now) {
  const utils::UserAuthInfo info{user.Email, IdText(user)};
  base::Result<utils::AuthToken> refresh = utils::CreateAuthToken(info, enums::TokenType::kRefreshToken, now);
  if (!refresh) return base::Fail(std::move(refresh.error()));
  base::Result<utils::AuthToken> access = utils::CreateAuthToken(info, enums::TokenType::kAccessToken, now);
  if (!access) return base::Fail(std::move(access.error()));

  if (base::Status stored = session::SetToken(info.id, refresh->token); !stored) {
    return base::Fail(std::move(stored.error()));
  }
  telemetry::SessionStarted();

  model::AuthResponse response;
  response.message = std::move(message);
  response.access_token = access->token;
  response.access_token_expires_at = access->expires_at;
  response.user = graph::model::UserFromRecord(user);
  utils::SetCookie(http, access->token);
  return response;
}

base::Result<model::AuthResponse> SignIn(http::Context& http, const db::User& user, std::string message) {
  return SignIn(http, user, std::move(message), jwt::UnixNow());
}

}  // namespace keyvane::resolvers
