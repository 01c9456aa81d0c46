// Logout: ends every session of the caller and clears the session cookie.
#include <cstdlib>
#include <string>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/cookies/cookie.h"
#include "server/request/request_context.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::resolvers {

// Only a verified access token logs out: an expired, forged or malformed one,
// or a token of another kind, is refused and the sessions and the cookie stay.
// A token whose session has already ended (a second logout, a revocation)
// logs out again: the cookie is cleared once more and nothing else is ended,
// not even a session the user opened since.
base::Result<model::Response> Logout(const RequestContext& ctx, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, ReadAccessToken(*http, now));
  // A store that cannot be read cannot tell whether a session is left to end: no logout.
  KV_ASSIGN_OR_RETURN(const bool live, LiveSession(caller.claims.id, caller.claims, now));

  if (live) {
    // Sessions that could not be ended are no logout: report it and keep the cookie.
    KV_RETURN_IF_ERROR(session::EndUserSessions(caller.claims.id, "", false, now));
    telemetry::SessionEnded();
    audit::Event out =
        AuditEvent(*http, audit::kSignedOut, now, std::strtoull(caller.claims.id.c_str(), nullptr, 10));
    out.session_id = caller.claims.sid;
    (void)audit::Record(out);
  }
  cookies::DeleteCookie(*http);
  return model::Response{std::string(messages::kLoggedOut)};
}

}  // namespace keyvane::resolvers
