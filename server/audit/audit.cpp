/*
 * Turns security events into audit rows and, for the types applications hear of, into webhook
 * messages queued on the same database session. Record opens a connection itself, while With hands
 * back a closure that a user's write runs inside its own transaction. Both insert the row, queue
 * its webhook, write the optional log line and wake the webhook senders. They share the store made
 * by Init, without which they do nothing, and a background thread deletes rows past their
 * retention.
 */
#include "server/audit/audit.h"

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "server/constants/constants.h"
#include "server/webhooks/deliverer.h"
#include "server/webhooks/webhooks.h"

namespace keyvane::audit {
namespace {

std::unique_ptr<db::AuditStore> store;

void Log(const Event& event) {
  if (!constants::LOG_AUDIT) return;
  // The user id goes out as text, since many JSON readers hold numbers as doubles, which are exact
  // only up to 2^53.
  boost::json::object line{{"time", event.time},
                           {"type", event.type},
                           {"userID", std::to_string(event.user_id)},
                           {"clientAddress", event.client_address},
                           {"userAgent", event.user_agent},
                           {"sessionID", event.session_id},
                           {"outcome", event.outcome},
                           {"detail", event.detail}};
  base::Log("audit", boost::json::serialize(line));
}

std::string EventId() {
  unsigned char random[16];
  if (!base::RandomBytes(random)) return {};
  return "msg_" +
         base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

// The event's webhook, queued on `sql`, when it has one.
void QueueWebhook(soci::session& sql, const Event& event, const db::User& user) {
  std::string_view type = WebhookType(event);
  if (type.empty() || !webhooks::Store()) return;
  std::string id = EventId();
  if (id.empty()) throw std::runtime_error("the random generator failed");
  db::WebhookStore::Enqueue(sql, id, type, webhooks::Payload(type, user, event.time, event.session_id),
                            event.time);
}

void PurgeForever() {
  for (;;) {
    // Zero or a negative number of days keeps events for good, though the loop still wakes hourly.
    // With 30 days the cut-off is now minus 2592000 seconds.
    if (constants::AUDIT_RETENTION_DAYS > 0) {
      const auto now = static_cast<std::int64_t>(std::time(nullptr));
      const auto keep = static_cast<std::int64_t>(constants::AUDIT_RETENTION_DAYS * 86400);
      base::Result<std::int64_t> deleted = store->DeleteBefore(now - keep);
      if (!deleted) base::Log("Error deleting old audit events:", deleted.error().message());
    }
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace

void Init(db::Manager& manager) {
  auto made = std::make_unique<db::AuditStore>(manager);
  if (base::Status tables = made->CreateTables(); !tables) {
    base::Fatal(1, "Failed to init the audit trail:", tables.error().message());
  }
  // Published only once the tables exist, and before the thread starts, because PurgeForever
  // dereferences it without a check.
  store = std::move(made);
  std::thread(PurgeForever).detach();
}

db::AuditStore* Store() { return store.get(); }

std::string_view WebhookType(const Event& event) {
  if (event.outcome != "success") return {};
  if (event.type == kPasswordReset) return "user.password_changed";
  // The result may view event.type itself, so it must not outlive the event.
  return webhooks::IsEventType(event.type) ? std::string_view(event.type) : std::string_view();
}

base::Status Record(const Event& event, const db::User* user) {
  if (!store) return {};
  // With db::Mgr set, the row and its webhook share one transaction, so neither is kept without
  // the other. Without it the store inserts the row alone and no webhook is queued.
  base::Status written = db::Mgr ? db::Mgr->WithConnection(
                                       [&](soci::session& sql) -> base::Status {
                                         db::AuditStore::Insert(sql, event);
                                         if (user) QueueWebhook(sql, event, *user);
                                         return {};
                                       },
                                       db::Txn::kTransaction)
                                 : store->Insert(event);
  if (!written) {
    base::Log("Error writing audit event", event.type + ":", written.error().message());
    return written;
  }
  Log(event);
  if (user && !WebhookType(event).empty()) {
    if (webhooks::Deliverer* senders = webhooks::Senders()) senders->Wake();
  }
  return {};
}

db::AlsoWrite With(std::vector<Event> events) {
  if (!store) return {};
  return [events = std::move(events)](soci::session& sql, const db::User& written) {
    bool queued = false;
    // Copied on each round: the closure holds its events as const, and the user id is set on the
    // copy, from the row just written.
    for (Event event : events) {
      event.user_id = written.ID;
      db::AuditStore::Insert(sql, event);
      QueueWebhook(sql, event, written);
      queued = queued || !WebhookType(event).empty();
      Log(event);
    }
    if (queued) {
      if (webhooks::Deliverer* senders = webhooks::Senders()) senders->Wake();
    }
  };
}

std::string Detail(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  boost::json::object out;
  // A name given twice keeps its last value.
  for (const auto& [name, value] : members) out[name] = value;
  return boost::json::serialize(out);
}

}  // namespace keyvane::audit
