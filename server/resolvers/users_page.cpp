// UsersPage and VerificationRequestsPage: the administrator's lists, a page
// at a time, with an opaque cursor that names the last entry of a page.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/db/user_directory.h"
#include "server/graph/model/convert.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/lower_case.h"
#include "server/mfa/mfa.h"
#include "server/resolvers/resolvers.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kDefaultPageSize = 100;
constexpr std::int64_t kMaxPageSize = 1000;
// A prefix longer than any stored key cannot match; the bound keeps it small.
constexpr std::size_t kMaxQueryBytes = 256;

base::Result<std::size_t> PageSize(const std::optional<std::int64_t>& limit) {
  const std::int64_t n = limit.value_or(kDefaultPageSize);
  if (n < 1 || n > kMaxPageSize) return base::Fail(messages::kInvalidLimit);
  return static_cast<std::size_t>(n);
}

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A cursor is base64url of "C<created_at>:<id>" (by creation), "E<id>:<email>"
// (by address) or "V<id>" (verification requests). Clients keep it as it is.
std::string UserCursorText(db::UserOrder order, const db::User& last) {
  if (order == db::UserOrder::kCreated) {
    return base::Base64UrlEncode("C" + std::to_string(last.CreatedAt) + ":" + std::to_string(last.ID));
  }
  return base::Base64UrlEncode("E" + std::to_string(last.ID) + ":" + last.Email);
}

base::Result<db::UserCursor> ParseUserCursor(db::UserOrder order, std::string_view text) {
  const std::optional<std::string> raw = base::Base64UrlDecode(text);
  const char tag = order == db::UserOrder::kCreated ? 'C' : 'E';
  if (!raw || raw->size() < 2 || (*raw)[0] != tag) return base::Fail(messages::kInvalidCursor);
  const std::string_view body = std::string_view(*raw).substr(1);
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos) return base::Fail(messages::kInvalidCursor);
  db::UserCursor cursor;
  if (order == db::UserOrder::kCreated) {
    if (!ParseNumber(body.substr(0, colon), cursor.created_at) ||
        !ParseNumber(body.substr(colon + 1), cursor.id))
      return base::Fail(messages::kInvalidCursor);
  } else {
    if (!ParseNumber(body.substr(0, colon), cursor.id)) return base::Fail(messages::kInvalidCursor);
    cursor.email = std::string(body.substr(colon + 1));
  }
  return cursor;
}

}  // namespace

// Only the administrator. `query` is a case-insensitive prefix of the address,
// the first name or the last name; `total` counts its matches on all pages.
base::Result<model::UserPage> UsersPage(const RequestContext& ctx, const model::UsersPageInput& params) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  db::UserPageQuery query;
  KV_ASSIGN_OR_RETURN(query.limit, PageSize(params.limit));
  query.order =
      params.order_by.value_or("CREATED") == "EMAIL" ? db::UserOrder::kEmail : db::UserOrder::kCreated;
  if (params.query) {
    if (params.query->size() > kMaxQueryBytes) return base::Fail(messages::kQueryTooLong);
    query.prefix = LowerCaseEmail(*params.query);
  }
  if (params.after && !params.after->empty()) {
    KV_ASSIGN_OR_RETURN(query.after, ParseUserCursor(query.order, *params.after));
  }
  KV_ASSIGN_OR_RETURN(const db::UserPage page, db::ListUsers(*db::Mgr, query));
  model::UserPage out;
  out.users.reserve(page.users.size());
  // Whether each has a second factor, from one question for the page (a list is answered whole,
  // so each user would otherwise ask on its own).
  KV_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> with_mfa, mfa::UsersWithSecondFactor());
  for (const db::User& user : page.users) {
    model::User& answered = out.users.emplace_back(graph::model::UserFromRecord(user));
    answered.has_mfa = std::binary_search(with_mfa.begin(), with_mfa.end(), user.ID);
  }
  if (!page.users.empty()) out.page_info.end_cursor = UserCursorText(query.order, page.users.back());
  out.page_info.has_next_page = page.has_next;
  out.total = page.total;
  return out;
}

base::Result<model::VerificationRequestPage> VerificationRequestsPage(
    const RequestContext& ctx, const model::VerificationRequestsPageInput& params) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(const std::size_t limit, PageSize(params.limit));
  std::uint64_t after = 0;
  if (params.after && !params.after->empty()) {
    const std::optional<std::string> raw = base::Base64UrlDecode(*params.after);
    if (!raw || raw->size() < 2 || (*raw)[0] != 'V' || !ParseNumber(std::string_view(*raw).substr(1), after))
      return base::Fail(messages::kInvalidCursor);
  }
  KV_ASSIGN_OR_RETURN(const db::VerificationPage page, db::ListVerifications(*db::Mgr, limit, after));
  model::VerificationRequestPage out;
  for (const db::VerificationRequest& request : page.requests) {
    out.verification_requests.push_back(graph::model::VerificationRequestFromRecord(request));
  }
  if (!page.requests.empty()) {
    out.page_info.end_cursor = base::Base64UrlEncode("V" + std::to_string(page.requests.back().ID));
  }
  out.page_info.has_next_page = page.has_next;
  out.total = page.total;
  return out;
}

}  // namespace keyvane::resolvers
