// AuditEvents and RecentSignIns: the audit trail, for the administrator and
// (its sign-ins only) for the signed-in user.
#include <charconv>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/status_macros.h"
#include "server/audit/audit.h"
#include "server/constants/messages.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/ids.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kDefaultEvents = 100;
// Bounds what one call can load; a larger limit is refused, not lowered to this.
constexpr std::int64_t kMaxEvents = 1000;
constexpr int kRecentSignIns = 10;

// Turns a null store into an internal error, so callers can use the pointer without testing it.
base::Result<db::AuditStore*> Store() {
  db::AuditStore* store = audit::Store();
  if (!store) return base::Fail(base::Error::Internal("the audit trail is not set up"));
  return store;
}

// User id 0 and an empty session id mean the event has none; those fields are then left unset
// instead of being sent as "0" or "".
model::AuditEvent ModelOf(const db::AuditEvent& e) {
  model::AuditEvent out;
  out.id = std::to_string(e.id);
  out.time = e.time;
  out.type = e.type;
  if (e.user_id != 0) out.user_id = std::to_string(e.user_id);
  out.client_address = e.client_address;
  out.user_agent = e.user_agent;
  if (!e.session_id.empty()) out.session_id = e.session_id;
  out.outcome = e.outcome;
  out.detail = e.detail;
  return out;
}

}  // namespace

base::Result<model::AuditEventPage> AuditEvents(const RequestContext& ctx,
                                                const model::AuditEventsInput& params) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  const std::int64_t limit = params.limit.value_or(kDefaultEvents);
  // Checked before the cast to int further down: the largest value asked of the store is 1000 + 1,
  // which fits.
  if (limit < 1 || limit > kMaxEvents)
    return base::Fail(base::Error::Invalid(std::string(messages::kInvalidLimit)));
  db::AuditFilter filter;
  if (params.user_id) {
    std::optional<std::uint64_t> id = IdOf(*params.user_id);
    if (!id) return base::Fail(messages::kInvalidUserId);
    filter.user_id = *id;
  }
  filter.type = params.type.value_or("");
  filter.since = params.since.value_or(0);
  filter.until = params.until.value_or(0);
  // 0 stands for no cursor. IdOf refuses 0, so a cursor sent by a client can never be mistaken for
  // the first page.
  std::uint64_t before = 0;
  if (params.after) {
    std::optional<std::string> decoded = base::Base64UrlDecode(*params.after);
    // Undecodable base64 and decoded text that is not a positive id end in the same refusal,
    // kInvalidCursor.
    std::optional<std::uint64_t> id = decoded ? IdOf(*decoded) : std::nullopt;
    if (!id) return base::Fail(base::Error::Invalid(std::string(messages::kInvalidCursor)));
    before = *id;
  }
  KV_ASSIGN_OR_RETURN(db::AuditStore * store, Store());
  // One more than asked tells whether another page follows.
  KV_ASSIGN_OR_RETURN(std::vector<db::AuditEvent> found,
                      store->Find(filter, static_cast<int>(limit) + 1, before));
  model::AuditEventPage page;
  page.page_info.has_next_page = found.size() > static_cast<std::size_t>(limit);
  // The extra event is dropped before the cursor is made, so the cursor names the last event
  // handed out. With limit 2 and three events found, has_next_page is true, two are returned and
  // the cursor holds the second one's id.
  if (page.page_info.has_next_page) found.resize(static_cast<std::size_t>(limit));
  page.events.reserve(found.size());
  for (const db::AuditEvent& e : found) page.events.push_back(ModelOf(e));
  // back() on an empty vector is undefined, so an empty page gets no cursor.
  if (!found.empty()) page.page_info.end_cursor = base::Base64UrlEncode(std::to_string(found.back().id));
  return page;
}

base::Result<std::vector<model::AuditEvent>> RecentSignIns(const RequestContext& ctx, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(*http, now));
  // The id comes from the caller's own session claims, never from input, which is what confines a
  // user to their own events. Claims without a positive decimal id count as unauthorized.
  std::optional<std::uint64_t> id = IdOf(caller.claims.id);
  if (!id) return base::Fail(messages::kUnauthorized);
  KV_ASSIGN_OR_RETURN(db::AuditStore * store, Store());
  db::AuditFilter filter;
  filter.user_id = *id;
  // Only these two types are asked for, so other events recorded for the user do not show up here.
  filter.types = {std::string(audit::kSignedIn), std::string(audit::kSignInFailed)};
  KV_ASSIGN_OR_RETURN(std::vector<db::AuditEvent> found, store->Find(filter, kRecentSignIns, 0));
  std::vector<model::AuditEvent> out;
  out.reserve(found.size());
  for (const db::AuditEvent& e : found) out.push_back(ModelOf(e));
  return out;
}

}  // namespace keyvane::resolvers
