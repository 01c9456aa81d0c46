// CreateWebhook, UpdateWebhook, DeleteWebhook, Webhooks and
// WebhookDeliveries: the administrator's receivers of events and their logs.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/ids.h"
#include "server/resolvers/resolvers.h"
#include "server/webhooks/deliverer.h"
#include "server/webhooks/webhooks.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {
namespace {

constexpr std::size_t kMaxURLBytes = 2048;
constexpr std::int64_t kDefaultDeliveries = 50;
// This also keeps limit + 1, at most 1001, well inside the int that the store's Deliveries takes.
constexpr std::int64_t kMaxPage = 1000;

// Turns an absent store into an internal error, so that the resolvers below can use the pointer
// without a null check of their own.
base::Result<db::WebhookStore*> Store() {
  db::WebhookStore* store = webhooks::Store();
  if (!store) return base::Fail(base::Error::Internal("webhooks are not set up"));
  return store;
}

// The events given, each once, in the order first given; every one a known type.
base::Result<std::vector<std::string>> CheckedEvents(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (!webhooks::IsEventType(e)) {
      return base::Fail(base::Error::Invalid(std::string(messages::kWebhookUnknownEvent) + e));
    }
    // A linear search keeps the first occurrence and its place: {b, a, b} gives {b, a}. Since
    // duplicates cannot empty a list, the check after the loop fails only when no events were
    // given.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  if (out.empty()) return base::Fail(base::Error::Invalid(std::string(messages::kWebhookNoEvents)));
  return out;
}

base::Status CheckedURL(const std::string& url) {
  if (url.size() > kMaxURLBytes)
    return base::Fail(base::Error::Invalid(std::string(messages::kWebhookURLTooLong)));
  return webhooks::CheckReceiverURL(url);
}

// Leaves the secret unset, so listing and updating show none; CreateWebhook fills it in on its own
// answer.
model::Webhook ModelOf(const db::Webhook& w) {
  return {std::to_string(w.id), w.url, w.events, std::nullopt, w.created_at};
}

// The cursor of a page of attempts: the base64url of the last id it holds.
std::string CursorOf(std::uint64_t id) { return base::Base64UrlEncode(std::to_string(id)); }

}  // namespace

base::Result<model::Webhook> CreateWebhook(const RequestContext& ctx, const model::CreateWebhookInput& params,
                                           std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(std::vector<std::string> events, CheckedEvents(params.events));
  KV_RETURN_IF_ERROR(CheckedURL(params.url));
  KV_ASSIGN_OR_RETURN(db::WebhookStore * store, Store());
  // An empty secret means that the generator failed. Stopping here, before Add, keeps a webhook
  // without a usable secret out of the store.
  const std::string secret = webhooks::NewSecret();
  if (secret.empty()) return base::Fail(base::Error::Internal("the random generator failed"));
  // Sealing needs the webhook's id, which the store passes to the callback, so sealed_secret
  // starts out empty. The events are moved from here and must not be read afterwards.
  KV_ASSIGN_OR_RETURN(
      db::Webhook added,
      store->Add({.url = params.url, .events = std::move(events), .sealed_secret = {}, .created_at = now},
                 [&](std::uint64_t id) { return webhooks::SealSecret(secret, id); }));
  AuditAdmin(ctx, "createWebhook", now,
             audit::Detail({{"webhookID", std::to_string(added.id)}, {"url", added.url}}));
  if (webhooks::Deliverer* senders = webhooks::Senders()) senders->Wake();
  model::Webhook answer = ModelOf(added);
  answer.secret = secret;
  return answer;
}

// Reads the webhook, changes a local copy and writes it back whole. A field left out keeps its
// stored value, and since both checks come before Update, valid events sent with a bad URL change
// nothing.
base::Result<model::Webhook> UpdateWebhook(const RequestContext& ctx, const model::UpdateWebhookInput& params,
                                           std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  std::optional<std::uint64_t> id = IdOf(params.id);
  if (!id) return base::Fail(messages::kWebhookNotFound);
  KV_ASSIGN_OR_RETURN(db::WebhookStore * store, Store());
  KV_ASSIGN_OR_RETURN(std::optional<db::Webhook> found, store->Get(*id));
  if (!found) return base::Fail(messages::kWebhookNotFound);
  if (params.events) { KV_ASSIGN_OR_RETURN(found->events, CheckedEvents(*params.events)); }
  if (params.url) {
    KV_RETURN_IF_ERROR(CheckedURL(*params.url));
    found->url = *params.url;
  }
  KV_ASSIGN_OR_RETURN(bool updated, store->Update(*found));
  // Get found the webhook, but it can be gone by the time of Update; that case is answered as not
  // found and leaves no audit record.
  if (!updated) return base::Fail(messages::kWebhookNotFound);
  AuditAdmin(ctx, "updateWebhook", now, audit::Detail({{"webhookID", params.id}, {"url", found->url}}));
  return ModelOf(*found);
}

base::Result<model::Response> DeleteWebhook(const RequestContext& ctx,
                                            const model::DeleteWebhookInput& params, std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  std::optional<std::uint64_t> id = IdOf(params.id);
  if (!id) return base::Fail(messages::kWebhookNotFound);
  KV_ASSIGN_OR_RETURN(db::WebhookStore * store, Store());
  // Delete itself tells whether there was anything to remove, so no Get comes first.
  KV_ASSIGN_OR_RETURN(bool deleted, store->Delete(*id));
  if (!deleted) return base::Fail(messages::kWebhookNotFound);
  AuditAdmin(ctx, "deleteWebhook", now, audit::Detail({{"webhookID", params.id}}));
  return model::Response{std::string(messages::kWebhookDeleted)};
}

base::Result<std::vector<model::Webhook>> Webhooks(const RequestContext& ctx) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(db::WebhookStore * store, Store());
  KV_ASSIGN_OR_RETURN(std::vector<db::Webhook> all, store->List());
  std::vector<model::Webhook> out;
  out.reserve(all.size());
  for (const db::Webhook& w : all) out.push_back(ModelOf(w));
  return out;
}

base::Result<model::WebhookDeliveryPage> WebhookDeliveries(const RequestContext& ctx,
                                                           const model::WebhookDeliveriesInput& params) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  const std::int64_t limit = params.limit.value_or(kDefaultDeliveries);
  if (limit < 1 || limit > kMaxPage)
    return base::Fail(base::Error::Invalid(std::string(messages::kInvalidLimit)));
  // Zero stands for no cursor, the request for the first page.
  std::uint64_t before = 0;
  if (params.after) {
    std::optional<std::string> decoded = base::Base64UrlDecode(*params.after);
    // Bad base64url and decoded text that is no id both end up as nullopt, and so as one
    // invalid-cursor error.
    std::optional<std::uint64_t> id = decoded ? IdOf(*decoded) : std::nullopt;
    if (!id) return base::Fail(base::Error::Invalid(std::string(messages::kInvalidCursor)));
    before = *id;
  }
  std::optional<std::uint64_t> webhook_id = IdOf(params.webhook_id);
  if (!webhook_id) return base::Fail(messages::kWebhookNotFound);
  KV_ASSIGN_OR_RETURN(db::WebhookStore * store, Store());
  KV_ASSIGN_OR_RETURN(std::optional<db::Webhook> found, store->Get(*webhook_id));
  if (!found) return base::Fail(messages::kWebhookNotFound);
  // One more than asked tells whether another page follows.
  KV_ASSIGN_OR_RETURN(std::vector<db::WebhookDelivery> log,
                      store->Deliveries(*webhook_id, static_cast<int>(limit) + 1, before));
  model::WebhookDeliveryPage page;
  // With limit 50 the store is asked for 51: 51 rows mean another page, and the extra one is cut
  // off; 50 or fewer mean this page is the last.
  page.page_info.has_next_page = log.size() > static_cast<std::size_t>(limit);
  if (page.page_info.has_next_page) log.resize(static_cast<std::size_t>(limit));
  for (const db::WebhookDelivery& d : log) {
    // A status code of 0 and an empty error text are sent as absent values.
    page.deliveries.push_back({std::to_string(d.id), d.event_id, d.type, d.attempt, d.time,
                               d.status_code ? std::optional<int64_t>(d.status_code) : std::nullopt,
                               d.error.empty() ? std::nullopt : std::optional<std::string>(d.error),
                               d.delivered, d.duration_ms});
  }
  // Taken after the cut, so the cursor names the last attempt handed out; the id of the extra row
  // would make the next page skip that row. An empty page gets no cursor, while a last page with
  // rows still gets one.
  if (!log.empty()) page.page_info.end_cursor = CursorOf(log.back().id);
  return page;
}

}  // namespace keyvane::resolvers
