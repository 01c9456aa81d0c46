/*
 * Keeps webhooks, a queue of events waiting for them and a log of delivery attempts in three
 * tables. Enqueue turns one event into a queue row for each webhook subscribed to its type. Claim
 * then hands one due row to a sender for a limited time, and Settle logs the attempt and marks the
 * row delivered, due again or given up. The senders coordinate through the row itself (state,
 * next_attempt_at, claimed_until), not through memory. Deleting a webhook takes its queue rows and
 * log along.
 */
#include "server/db/webhook_store.h"

#include <soci/soci.h>

#include <limits>
#include <sstream>

#include "base/status_macros.h"
#include "server/db/internal.h"
#include "server/db/store.h"

namespace keyvane::db {
namespace {

using internal::Timed;

// An index statement comes after the table it needs, so the order matters. MySQL has no CREATE
// INDEX IF NOT EXISTS, so its indexes are declared inside CREATE TABLE and the separate index
// entries are marked not_on_mysql. Its payload column is longtext because a MySQL text column ends
// at 65,535 bytes. The (state, next_attempt_at) index serves the search for due rows, and
// (webhook_id, id) serves the paging of the log.
constexpr PerBackend kTables[] = {
    {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_webhooks (id integer PRIMARY KEY, url text NOT NULL, "
               "events text NOT NULL, secret text NOT NULL, created_at bigint NOT NULL)",
     .postgres = "CREATE TABLE IF NOT EXISTS keyvane_webhooks (id bigserial PRIMARY KEY, url text NOT NULL, "
                 "events text NOT NULL, secret text NOT NULL, created_at bigint NOT NULL)",
     .mysql = "CREATE TABLE IF NOT EXISTS keyvane_webhooks (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
              "url text NOT NULL, events text NOT NULL, secret text NOT NULL, created_at bigint NOT NULL)"},
    {.sqlite =
         "CREATE TABLE IF NOT EXISTS keyvane_webhook_outbox (id integer PRIMARY KEY, webhook_id bigint "
         "NOT NULL, event_id varchar(64) NOT NULL, type varchar(64) NOT NULL, payload text NOT NULL, "
         "created_at bigint NOT NULL, next_attempt_at bigint NOT NULL, attempts int NOT NULL DEFAULT 0, "
         "state int NOT NULL DEFAULT 0, claimed_until bigint NOT NULL DEFAULT 0)",
     .postgres =
         "CREATE TABLE IF NOT EXISTS keyvane_webhook_outbox (id bigserial PRIMARY KEY, webhook_id "
         "bigint NOT NULL, event_id varchar(64) NOT NULL, type varchar(64) NOT NULL, payload text NOT "
         "NULL, created_at bigint NOT NULL, next_attempt_at bigint NOT NULL, attempts int NOT NULL "
         "DEFAULT 0, state int NOT NULL DEFAULT 0, claimed_until bigint NOT NULL DEFAULT 0)",
     .mysql = "CREATE TABLE IF NOT EXISTS keyvane_webhook_outbox (id bigint unsigned AUTO_INCREMENT PRIMARY "
              "KEY, webhook_id bigint unsigned NOT NULL, event_id varchar(64) NOT NULL, type varchar(64) NOT "
              "NULL, payload longtext NOT NULL, created_at bigint NOT NULL, next_attempt_at bigint NOT NULL, "
              "attempts int NOT NULL DEFAULT 0, state int NOT NULL DEFAULT 0, claimed_until bigint NOT NULL "
              "DEFAULT 0, INDEX idx_keyvane_webhook_outbox_due (state, next_attempt_at), "
              "INDEX idx_keyvane_webhook_outbox_webhook (webhook_id))"},
    {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_webhook_outbox_due ON keyvane_webhook_outbox (state, "
               "next_attempt_at)",
     .not_on_mysql = true},
    {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_webhook_outbox_webhook ON keyvane_webhook_outbox "
               "(webhook_id)",
     .not_on_mysql = true},
    {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_webhook_deliveries (id integer PRIMARY KEY, webhook_id "
               "bigint NOT NULL, event_id varchar(64) NOT NULL, type varchar(64) NOT NULL, attempt int NOT "
               "NULL, attempted_at bigint NOT NULL, status_code int NOT NULL, error text NOT NULL, delivered "
               "int NOT NULL, duration_ms bigint NOT NULL)",
     .postgres =
         "CREATE TABLE IF NOT EXISTS keyvane_webhook_deliveries (id bigserial PRIMARY KEY, webhook_id "
         "bigint NOT NULL, event_id varchar(64) NOT NULL, type varchar(64) NOT NULL, attempt int NOT "
         "NULL, attempted_at bigint NOT NULL, status_code int NOT NULL, error text NOT NULL, "
         "delivered int NOT NULL, duration_ms bigint NOT NULL)",
     .mysql = "CREATE TABLE IF NOT EXISTS keyvane_webhook_deliveries (id bigint unsigned AUTO_INCREMENT "
              "PRIMARY KEY, webhook_id bigint unsigned NOT NULL, event_id varchar(64) NOT NULL, type "
              "varchar(64) NOT NULL, attempt int NOT NULL, attempted_at bigint NOT NULL, status_code int NOT "
              "NULL, error text NOT NULL, delivered int NOT NULL, duration_ms bigint NOT NULL, "
              "INDEX idx_keyvane_webhook_deliveries_webhook (webhook_id, id))"},
    {.sqlite =
         "CREATE INDEX IF NOT EXISTS idx_keyvane_webhook_deliveries_webhook ON keyvane_webhook_deliveries "
         "(webhook_id, id)",
     .not_on_mysql = true},
};

// Outbox states.
constexpr int kPending = 0;
// Delivered and given up are both final: the claiming statements ask for state = 0, written as a
// literal, so kPending has to stay 0 for them to match.
constexpr int kDelivered = 1;
constexpr int kGivenUp = 2;

// The secret column is NOT NULL but sealing needs the id the database assigns, so Add inserts a
// placeholder here and fills in the real value with kSetSecret in the same transaction.
constexpr std::string_view kInsertWebhook =
    "INSERT INTO keyvane_webhooks (url, events, secret, created_at) VALUES (:url, :events, :secret, "
    ":created_at)";
constexpr std::string_view kSetSecret = "UPDATE keyvane_webhooks SET secret = :secret WHERE id = :id";
// MySQL keeps this value per connection, so it must be read on the session that did the insert and
// before another insert there.
constexpr std::string_view kLastId = "SELECT LAST_INSERT_ID()";
constexpr std::string_view kSelectWebhooks =
    "SELECT id, url, events, secret, created_at FROM keyvane_webhooks ORDER BY id";
constexpr std::string_view kSelectWebhook =
    "SELECT id, url, events, secret, created_at FROM keyvane_webhooks WHERE id = :id";
constexpr std::string_view kUpdateWebhook =
    "UPDATE keyvane_webhooks SET url = :url, events = :events WHERE id = :id";
constexpr std::string_view kDeleteWebhook = "DELETE FROM keyvane_webhooks WHERE id = :id";
constexpr std::string_view kDeleteOutbox = "DELETE FROM keyvane_webhook_outbox WHERE webhook_id = :id";
constexpr std::string_view kDeleteDeliveries =
    "DELETE FROM keyvane_webhook_deliveries WHERE webhook_id = :id";
constexpr std::string_view kAnyWebhook = "SELECT COUNT(*) FROM keyvane_webhooks";
// The events column holds " a b c ": a type matches " <type> ", with LIKE's
// own wildcard "_" (event types hold it) escaped.
constexpr std::string_view kEnqueue =
    "INSERT INTO keyvane_webhook_outbox (webhook_id, event_id, type, payload, created_at, next_attempt_at, "
    "attempts, state, claimed_until) SELECT id, :event_id, :type, :payload, :created_at, :due, 0, 0, 0 FROM "
    "keyvane_webhooks WHERE events LIKE :pattern ESCAPE '!'";
// Claim binds the same time to :now and :unclaimed. A claim still holds in the second it ends:
// with claimed_until 1060 the row is skipped at 1060 and free at 1061. Several candidates are read
// so that a sender that loses one to another sender can try the next.
constexpr std::string_view kSelectDue =
    "SELECT id FROM keyvane_webhook_outbox WHERE state = 0 AND next_attempt_at <= :now AND claimed_until < "
    ":unclaimed ORDER BY next_attempt_at, id LIMIT 8";
// The select before it reserves nothing, so the conditions are tested again here. When two senders
// pick the same id, the first update moves claimed_until ahead and the second then matches no row.
constexpr std::string_view kClaim =
    "UPDATE keyvane_webhook_outbox SET claimed_until = :until WHERE id = :id AND state = 0 AND claimed_until "
    "< :now";
// The url and secret come from the webhook as it is now, not as it was when the event was queued.
// The inner join gives no row once the webhook is gone.
constexpr std::string_view kSelectClaimed =
    "SELECT o.id, o.webhook_id, o.event_id, o.type, o.payload, o.created_at, o.attempts, w.url, w.secret "
    "FROM keyvane_webhook_outbox o JOIN keyvane_webhooks w ON w.id = o.webhook_id WHERE o.id = :id";
constexpr std::string_view kInsertDelivery =
    "INSERT INTO keyvane_webhook_deliveries (webhook_id, event_id, type, attempt, attempted_at, status_code, "
    "error, delivered, duration_ms) VALUES (:webhook_id, :event_id, :type, :attempt, :attempted_at, "
    ":status_code, :error, :delivered, :duration_ms)";
// Counts the attempt and ends the claim in one update. With claimed_until back at 0, a row that
// stays pending can be claimed as soon as next_attempt_at is reached.
constexpr std::string_view kSettle =
    "UPDATE keyvane_webhook_outbox SET state = :state, next_attempt_at = :next, attempts = attempts + 1, "
    "claimed_until = 0 WHERE id = :id";
// A row out with a sender still has state 0, so it counts as pending until it is settled.
constexpr std::string_view kPendingCount =
    "SELECT COUNT(*) FROM keyvane_webhook_outbox WHERE webhook_id = :id AND state = 0";
constexpr std::string_view kSelectDeliveries =
    "SELECT id, webhook_id, event_id, type, attempt, attempted_at, status_code, error, delivered, "
    "duration_ms "
    "FROM keyvane_webhook_deliveries WHERE webhook_id = :webhook_id AND id < :before ORDER BY id DESC LIMIT "
    ":limit";

// Puts a blank on both sides of each type, so that the first and last match the same pattern as
// those between: {a, b} becomes " a b ". No events give a single blank. A type must not contain
// whitespace itself, or SplitEvents would read it back as two.
std::string JoinEvents(const std::vector<std::string>& events) {
  std::string text = " ";
  for (const std::string& e : events) text += e + " ";
  return text;
}

// Reading with >> skips runs of whitespace, so the outer blanks add no empty entries: " a b "
// gives {a, b} and a single blank gives an empty list.
std::vector<std::string> SplitEvents(const std::string& text) {
  std::vector<std::string> events;
  std::istringstream in(text);
  for (std::string e; in >> e;) events.push_back(e);
  return events;
}

// The soci row of kSelectWebhooks / kSelectWebhook.
struct WebhookRow {
  long long id = 0, created_at = 0;
  std::string url, events, secret;
  // Copies the strings and leaves the members in place, because List keeps one WebhookRow bound to
  // its statement and calls this once per fetched row. The values follow the field order of
  // Webhook.
  Webhook Get() const {
    return {static_cast<std::uint64_t>(id), url, SplitEvents(events), secret, created_at};
  }
};

}  // namespace

// The statements all carry IF NOT EXISTS, so a repeated call leaves existing tables as they are;
// it does not add a column to a table created earlier.
base::Status WebhookStore::CreateTables() { return db::CreateTables(manager_, kTables); }

// Works on its own copy of the webhook, fills in the id and the sealed secret and returns it.
// `seal` is called with the new id while the transaction is open, so it holds up the connection
// for as long as it runs. If it fails, its error ends the body before the secret is written.
base::Result<Webhook> WebhookStore::Add(
    Webhook webhook, const std::function<base::Result<std::string>(std::uint64_t id)>& seal) {
  const bool mysql = manager_.Type() == enums::DbType::kMysql;
  KV_RETURN_IF_ERROR(manager_.WithConnection(
      [&](soci::session& sql) -> base::Status {
        const std::string events = JoinEvents(webhook.events);
        const std::string placeholder;
        long long created = webhook.created_at, id = 0;
        // PostgreSQL and SQLite return the id from the insert itself. MySQL has no RETURNING on
        // INSERT, so there the id takes a second query and the insert binds no output.
        const std::string text = std::string(kInsertWebhook) + (mysql ? "" : " RETURNING id");
        Timed(text, [&] {
          if (mysql) {
            sql << text, soci::use(webhook.url, "url"), soci::use(events, "events"),
                soci::use(placeholder, "secret"), soci::use(created, "created_at");
          } else {
            sql << text, soci::use(webhook.url, "url"), soci::use(events, "events"),
                soci::use(placeholder, "secret"), soci::use(created, "created_at"), soci::into(id);
          }
        });
        if (mysql) Timed(kLastId, [&] { sql << kLastId, soci::into(id); });
        webhook.id = static_cast<std::uint64_t>(id);
        KV_ASSIGN_OR_RETURN(webhook.sealed_secret, seal(webhook.id));
        Timed(kSetSecret,
              [&] { sql << kSetSecret, soci::use(webhook.sealed_secret, "secret"), soci::use(id, "id"); });
        return {};
      },
      Txn::kTransaction));
  return webhook;
}

base::Result<std::vector<Webhook>> WebhookStore::List() {
  std::vector<Webhook> all;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    // Drops the rows of an earlier run of the body, which would otherwise appear twice.
    all.clear();
    Timed(kSelectWebhooks, [&] {
      WebhookRow row;
      soci::statement st = (sql.prepare << kSelectWebhooks, soci::into(row.id), soci::into(row.url),
                            soci::into(row.events), soci::into(row.secret), soci::into(row.created_at));
      st.execute();
      while (st.fetch()) all.push_back(row.Get());
    });
    return {};
  }));
  return all;
}

base::Result<std::optional<Webhook>> WebhookStore::Get(std::uint64_t id) {
  std::optional<Webhook> found;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    long long key = static_cast<long long>(id);
    Timed(kSelectWebhook, [&] {
      WebhookRow row;
      soci::statement st =
          (sql.prepare << kSelectWebhook, soci::use(key, "id"), soci::into(row.id), soci::into(row.url),
           soci::into(row.events), soci::into(row.secret), soci::into(row.created_at));
      // execute(true) also fetches the first row and says whether there was one, so an unknown id
      // leaves `found` empty and the call still succeeds.
      if (st.execute(true)) found = row.Get();
    });
    return {};
  }));
  return found;
}

// Writes the url and the events and leaves the secret and the creation time alone. False means
// that no webhook has the id.
base::Result<bool> WebhookStore::Update(const Webhook& webhook) {
  bool changed = false;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    long long key = static_cast<long long>(webhook.id);
    const std::string events = JoinEvents(webhook.events);
    Timed(kUpdateWebhook, [&] {
      soci::statement st = (sql.prepare << kUpdateWebhook, soci::use(webhook.url, "url"),
                            soci::use(events, "events"), soci::use(key, "id"));
      st.execute(true);
      changed = st.get_affected_rows() > 0;
    });
    if (!changed) {  // MySQL counts rows changed, not matched: the same values change nothing
      long long n = 0;
      Timed(kSelectWebhook, [&] {
        sql << "SELECT COUNT(*) FROM keyvane_webhooks WHERE id = :id", soci::use(key, "id"), soci::into(n);
      });
      // Saving identical values on MySQL gives 0 affected rows but a count of 1, so the answer is
      // true; an unknown id gives 0 and 0, so it is false.
      changed = n > 0;
    }
    return {};
  }));
  return changed;
}

// Removes the queue rows and the log before the webhook, in one transaction, so no other
// connection sees the webhook gone with its rows still there. The answer depends on the webhook's
// own row, not on whether it had queue or log rows.
base::Result<bool> WebhookStore::Delete(std::uint64_t id) {
  bool deleted = false;
  KV_RETURN_IF_ERROR(manager_.WithConnection(
      [&](soci::session& sql) -> base::Status {
        long long key = static_cast<long long>(id);
        Timed(kDeleteOutbox, [&] { sql << kDeleteOutbox, soci::use(key, "id"); });
        Timed(kDeleteDeliveries, [&] { sql << kDeleteDeliveries, soci::use(key, "id"); });
        Timed(kDeleteWebhook, [&] {
          soci::statement st = (sql.prepare << kDeleteWebhook, soci::use(key, "id"));
          st.execute(true);
          deleted = st.get_affected_rows() > 0;
        });
        return {};
      },
      Txn::kTransaction));
  return deleted;
}

base::Result<bool> WebhookStore::Any() {
  long long n = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    Timed(kAnyWebhook, [&] { sql << kAnyWebhook, soci::into(n); });
    return {};
  }));
  return n > 0;
}

// Runs on the caller's session, so the queue rows belong to whatever transaction the caller has
// open there and are committed or rolled back with its other writes.
void WebhookStore::Enqueue(soci::session& sql, std::string_view event_id, std::string_view type,
                           std::string_view payload, std::int64_t now) {
  std::string pattern = "% ";
  // Escapes the LIKE wildcards and the escape character itself: user_created becomes "%
  // user!_created %". Without the "!" the underscore would match any character, and a webhook
  // subscribed to user-created would get the event too.
  for (char c : type) {
    if (c == '_' || c == '%' || c == '!') pattern += '!';
    pattern += c;
  }
  pattern += " %";
  const std::string id(event_id), kind(type), body(payload);
  long long created = now, due = now;
  // One INSERT ... SELECT writes a row per subscribed webhook, with the same event id and payload
  // in each, and writes nothing when no webhook matches. The due time equals the creation time, so
  // the rows can be claimed at once.
  Timed(kEnqueue, [&] {
    sql << kEnqueue, soci::use(id, "event_id"), soci::use(kind, "type"), soci::use(body, "payload"),
        soci::use(created, "created_at"), soci::use(due, "due"), soci::use(pattern, "pattern");
  });
}

// For callers without a session of their own: opens a transaction and passes its session to the
// overload above.
base::Status WebhookStore::Enqueue(std::string_view event_id, std::string_view type, std::string_view payload,
                                   std::int64_t now) {
  return manager_.WithConnection(
      [&](soci::session& sql) -> base::Status {
        Enqueue(sql, event_id, type, payload, now);
        return {};
      },
      Txn::kTransaction);
}

// Takes at most one due row for the caller until now + claim_seconds. With now 1000 and 60 seconds
// the claim runs to 1060; a row not settled by then can be claimed again from 1061, so a sender
// that dies does not lose the event, but the same event may be sent twice. Empty means that none
// of the candidates read could be taken, not that nothing is due.
base::Result<std::optional<OutboxItem>> WebhookStore::Claim(std::int64_t now, std::int64_t claim_seconds) {
  std::optional<OutboxItem> claimed;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    claimed.reset();
    std::vector<long long> due;
    long long at = now, unclaimed = now;
    // The ids are collected first, so the select is finished before the updates run on the same
    // connection.
    Timed(kSelectDue, [&] {
      long long id = 0;
      soci::statement st = (sql.prepare << kSelectDue, soci::use(at, "now"),
                            soci::use(unclaimed, "unclaimed"), soci::into(id));
      st.execute();
      while (st.fetch()) due.push_back(id);
    });
    long long until = now + claim_seconds;
    for (long long id : due) {
      long long affected = 0;
      Timed(kClaim, [&] {
        soci::statement st =
            (sql.prepare << kClaim, soci::use(until, "until"), soci::use(id, "id"), soci::use(at, "now"));
        st.execute(true);
        affected = st.get_affected_rows();
      });
      if (affected != 1) continue;  // another sender was first
      OutboxItem item;
      long long row_id = 0, webhook_id = 0, created = 0;
      int attempts = 0;
      // Read after the claim succeeded, so the attempt count is that of a row this sender holds.
      // `attempts` counts the settled attempts and leaves out the one about to be made.
      bool found = Timed(kSelectClaimed, [&] {
        soci::statement st =
            (sql.prepare << kSelectClaimed, soci::use(id, "id"), soci::into(row_id), soci::into(webhook_id),
             soci::into(item.event_id), soci::into(item.type), soci::into(item.payload), soci::into(created),
             soci::into(attempts), soci::into(item.url), soci::into(item.sealed_secret));
        return st.execute(true);
      });
      if (!found) continue;  // its receiver was deleted meanwhile
      item.id = static_cast<std::uint64_t>(row_id);
      item.webhook_id = static_cast<std::uint64_t>(webhook_id);
      item.created_at = created;
      item.attempts = attempts;
      claimed = std::move(item);
      // Stops at the first row taken; the remaining candidates have not been touched and stay free
      // for other senders.
      return {};
    }
    return {};
  }));
  return claimed;
}

// Writes the log row and the new queue state in one transaction, so the log cannot show an attempt
// that the queue has not counted. The webhook id, event id and type in the log come from `item`;
// the outcome comes from `attempt`.
base::Status WebhookStore::Settle(const OutboxItem& item, const WebhookDelivery& attempt,
                                  std::optional<std::int64_t> next_attempt_at) {
  return manager_.WithConnection(
      [&](soci::session& sql) -> base::Status {
        long long webhook_id = static_cast<long long>(item.webhook_id), at = attempt.time,
                  duration = attempt.duration_ms, id = static_cast<long long>(item.id);
        int number = attempt.attempt, status = attempt.status_code, delivered = attempt.delivered ? 1 : 0;
        Timed(kInsertDelivery, [&] {
          sql << kInsertDelivery, soci::use(webhook_id, "webhook_id"), soci::use(item.event_id, "event_id"),
              soci::use(item.type, "type"), soci::use(number, "attempt"), soci::use(at, "attempted_at"),
              soci::use(status, "status_code"), soci::use(attempt.error, "error"),
              soci::use(delivered, "delivered"), soci::use(duration, "duration_ms");
        });
        // Success wins even if a next time is given. A failed attempt with next time 1500 stays
        // pending and is due at 1500; a failed one without a next time is given up. The 0 then
        // stored as next_attempt_at has no effect, because the search for due rows skips final
        // states.
        int state = attempt.delivered ? kDelivered : (next_attempt_at ? kPending : kGivenUp);
        long long next = next_attempt_at.value_or(0);
        Timed(kSettle, [&] {
          sql << kSettle, soci::use(state, "state"), soci::use(next, "next"), soci::use(id, "id");
        });
        return {};
      },
      Txn::kTransaction);
}

base::Result<std::int64_t> WebhookStore::Pending(std::uint64_t webhook_id) {
  long long n = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    long long key = static_cast<long long>(webhook_id);
    Timed(kPendingCount, [&] { sql << kPendingCount, soci::use(key, "id"), soci::into(n); });
    return {};
  }));
  return n;
}

// Gives the log newest first. The next page starts below the smallest id of the last one: with ids
// 1 to 5 and a limit of 2, before_id 0 gives 5 and 4, then 4 gives 3 and 2, then 2 gives 1.
// Attempts logged in between get higher ids and do not shift the later pages.
base::Result<std::vector<WebhookDelivery>> WebhookStore::Deliveries(std::uint64_t webhook_id, int limit,
                                                                    std::uint64_t before_id) {
  std::vector<WebhookDelivery> log;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    log.clear();
    long long key = static_cast<long long>(webhook_id);
    // 0 asks for the newest page. The largest long long stands in as the bound, so the same
    // statement serves the first page and the later ones.
    long long before =
        before_id == 0 ? std::numeric_limits<long long>::max() : static_cast<long long>(before_id);
    int count = limit;
    Timed(kSelectDeliveries, [&] {
      WebhookDelivery row;
      long long id = 0, hook = 0, at = 0, duration = 0;
      int delivered = 0;
      soci::statement st =
          (sql.prepare << kSelectDeliveries, soci::use(key, "webhook_id"), soci::use(before, "before"),
           soci::use(count, "limit"), soci::into(id), soci::into(hook), soci::into(row.event_id),
           soci::into(row.type), soci::into(row.attempt), soci::into(at), soci::into(row.status_code),
           soci::into(row.error), soci::into(delivered), soci::into(duration));
      st.execute();
      // The text and number fields of `row` are bound directly and refilled by each fetch. The
      // ids, times and the flag arrive in locals of types soci can bind and are converted here
      // before the row is copied into the log.
      while (st.fetch()) {
        row.id = static_cast<std::uint64_t>(id);
        row.webhook_id = static_cast<std::uint64_t>(hook);
        row.time = at;
        row.delivered = delivered != 0;
        row.duration_ms = duration;
        log.push_back(row);
      }
    });
    return {};
  }));
  return log;
}

}  // namespace keyvane::db
