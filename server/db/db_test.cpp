// The database layer against real back ends: a temporary SQLite file, and the
// PostgreSQL and MariaDB servers named by KEYVANE_TEST_POSTGRES_URL and
// KEYVANE_TEST_MYSQL_URL. Each test works in a database (MariaDB) or schema
// (PostgreSQL) of its own, so test processes may run side by side. Without
// the variable the server's tests are skipped, or fail when
// KEYVANE_TEST_REQUIRE_SERVICES=1.
#include "server/db/db.h"
#include "server/constants/messages.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"
#include "server/db/connection_string.h"
#include "server/db/factor_store.h"
#include "server/db/remote_backend.h"
#include "server/db/audit_store.h"
#include "server/db/oauth_client_store.h"
#include "server/db/passkey_store.h"
#include "server/db/store.h"
#include "server/db/user_directory.h"
#include "server/db/webhook_store.h"
#include "server/db/user_transfer.h"

namespace keyvane::db {
namespace {

using enums::DbType;

struct Backend {
  std::string name;
  DbType type;
  const char* url_variable;  // nullptr: SQLite
};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "kvt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// The column types the three back ends give each kind of field.
struct Types {
  std::string id, text, key_text, token, time, user_ref;
};
Types TypesOf(DbType type) {
  switch (type) {
    case DbType::kPostgres: return {"bigint serial", "text", "text", "text", "bigint", "bigint"};
    case DbType::kMysql:
      return {"bigint unsigned auto_increment",
              "longtext",
              "varchar(191)",
              "longtext",
              "bigint",
              "bigint unsigned"};
    case DbType::kSqlit: break;
  }
  return {"integer", "text", "text", "text", "integer", "integer"};
}

// The layout read back from the catalog: "table.column type" in table order,
// then the keys ("primary t(c)", "unique t(c)", "index name t(c)") sorted.
struct Layout {
  std::vector<std::string> columns;
  std::vector<std::string> keys;
};

Layout ExpectedLayout(DbType type) {
  Types t = TypesOf(type);
  Layout layout;
  auto add = [&](std::string_view table, std::initializer_list<std::pair<const char*, std::string>> columns) {
    for (const auto& [name, column_type] : columns) {
      layout.columns.push_back(std::string(table) + "." + name + " " + column_type);
    }
  };
  add("keyvane_email_proofs",
      {{"user_id", t.user_ref}, {"email", t.text}, {"proven_at", t.time}, {"source", t.text}});
  const std::string kid = type == DbType::kMysql ? "varchar(64)" : t.text;
  const std::string number = type == DbType::kSqlit ? "integer" : "bigint";
  const std::string algorithm = type == DbType::kMysql ? "varchar(16)" : t.text;
  add("keyvane_signing_keys", {{"kid", kid},
                               {"generation", number},
                               {"algorithm", algorithm},
                               {"private_key", t.text},
                               {"created", number},
                               {"retired", number}});
  add("keyvane_users", {{"id", t.id},
                        {"first_name", t.text},
                        {"last_name", t.text},
                        {"email", t.key_text},
                        {"password", t.text},
                        {"signup_method", t.text},
                        {"email_verified_at", t.time},
                        {"created_at", t.time},
                        {"updated_at", t.time},
                        {"image", t.text},
                        {"blocked", type == DbType::kSqlit ? "integer" : "bigint"}});
  // MySQL's generated search keys (the other back ends index expressions).
  if (type == DbType::kMysql) {
    add("keyvane_users", {{"email_key", "varchar(191) VIRTUAL GENERATED"},
                          {"first_name_key", "varchar(191) VIRTUAL GENERATED"},
                          {"last_name_key", "varchar(191) VIRTUAL GENERATED"}});
  }
  add("keyvane_verification_requests", {{"id", t.id},
                                        {"token", t.token},
                                        {"identifier", t.text},
                                        {"expires_at", t.time},
                                        {"created_at", t.time},
                                        {"updated_at", t.time},
                                        {"email", t.key_text},
                                        {"mail_status", t.time}});
  layout.keys = {
      "index idx_keyvane_verification_requests_token keyvane_verification_requests(token)",
      "primary keyvane_email_proofs(user_id)",
      "primary keyvane_signing_keys(kid)",
      "primary keyvane_users(id)",
      "primary keyvane_verification_requests(id)",
      "unique keyvane_signing_keys(generation)",
      "unique keyvane_users(email)",
      "unique keyvane_verification_requests(email)",
  };
  // SQLite keeps a text primary key in a unique index of its own.
  if (type == DbType::kSqlit) layout.keys.push_back("unique keyvane_signing_keys(kid)");
  // Paging by creation, and prefix search: on expressions (SQLite names no
  // column, PostgreSQL's catalog read lists none) or on MySQL's generated keys.
  layout.keys.push_back("index idx_keyvane_users_created keyvane_users(created_at)");
  layout.keys.push_back("index idx_keyvane_users_created keyvane_users(id)");
  for (const char* key : {"email_key", "first_name_key", "last_name_key"}) {
    const std::string index = std::string("index idx_keyvane_users_") + key + " keyvane_users(";
    if (type == DbType::kSqlit) layout.keys.push_back(index + "expression)");
    if (type == DbType::kMysql) layout.keys.push_back(index + key + ")");
  }
  std::sort(layout.keys.begin(), layout.keys.end());
  return layout;
}

class DbTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const Backend& backend = GetParam();
    type_ = backend.type;
    if (backend.url_variable) {
      const char* base = std::getenv(backend.url_variable);
      if (!base || !*base) {
        const char* require = std::getenv("KEYVANE_TEST_REQUIRE_SERVICES");
        if (require && std::string_view(require) == "1") {
          FAIL() << backend.url_variable << " is not set and KEYVANE_TEST_REQUIRE_SERVICES=1";
        }
        GTEST_SKIP() << backend.url_variable << " is not set";
      }
      base_url_ = base;
    }
    name_ = UniqueName();
    switch (type_) {
      case DbType::kSqlit: {
        char dir[] = "/tmp/keyvane-db-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        url_ = dir_ + "/keyvane.db";
        break;
      }
      case DbType::kPostgres: {
        // A schema of our own, first on the search path; the application name
        // lets the connection tests find the manager's connections.
        Admin(base_url_) << "CREATE SCHEMA " + name_;
        created_ = true;
        url_ = base_url_ + (base_url_.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + name_ + "&application_name=" + name_;
        break;
      }
      case DbType::kMysql: {
        Admin(base_url_) << "CREATE DATABASE " + name_;
        created_ = true;
        std::string without_query = base_url_.substr(0, base_url_.find('?'));
        url_ = without_query.substr(0, without_query.rfind('/')) + "/" + name_;
        break;
      }
    }
    admin_ = std::make_unique<soci::session>();
    OpenSession(*admin_, url_);
    base::SetLogSink(&log_);
    SetDiagnosticSink(&diagnostics_);
  }

  void TearDown() override {
    base::SetLogSink(nullptr);
    SetDiagnosticSink(nullptr);
    admin_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!created_) return;
    if (type_ == DbType::kPostgres) {
      soci::session& admin = Admin(base_url_);
      admin << "SET client_min_messages TO WARNING";  // no NOTICE per dropped table
      admin << "DROP SCHEMA " + name_ + " CASCADE";
    }
    if (type_ == DbType::kMysql) Admin(base_url_) << "DROP DATABASE " + name_;
  }

  void OpenSession(soci::session& session, const std::string& url) {
    base::Result<std::string> connect = DriverConnectionString(type_, url);
    ASSERT_TRUE(connect) << connect.error().message();
    switch (type_) {
      case DbType::kPostgres: session.open(*soci::factory_postgresql(), *connect); break;
      case DbType::kMysql: session.open(*soci::factory_mysql(), *connect); break;
      case DbType::kSqlit:
        session.open(*soci::factory_sqlite3(), *connect);
        session << "PRAGMA busy_timeout = 10000";
        break;
    }
  }

  soci::session& Admin(const std::string& url) {
    server_admin_ = std::make_unique<soci::session>();
    OpenSession(*server_admin_, url);
    return *server_admin_;
  }

  std::unique_ptr<Manager> Open(std::size_t pool_size = kDefaultPoolSize) {
    base::Result<std::unique_ptr<Manager>> manager = OpenDatabase(enums::String(type_), url_, pool_size);
    EXPECT_TRUE(manager) << manager.error().message();
    return manager ? std::move(*manager) : nullptr;
  }

  std::vector<std::string> Strings(const std::string& query) {
    std::vector<std::string> out;
    std::string value;
    soci::statement st = (admin_->prepare << query, soci::into(value));
    st.execute();
    while (st.fetch()) out.push_back(value);
    return out;
  }

  long long Count(const std::string& table) {
    long long n = -1;
    *admin_ << "SELECT count(*) FROM " + table, soci::into(n);
    return n;
  }

  Layout ReadLayout() {
    Layout layout;
    switch (type_) {
      case DbType::kPostgres:
        layout.columns = Strings(
            "SELECT table_name || '.' || column_name || ' ' || data_type || "
            "CASE WHEN column_default LIKE 'nextval(%' THEN ' serial' ELSE '' END "
            "FROM information_schema.columns WHERE table_schema = current_schema() "
            "ORDER BY table_name, ordinal_position");
        layout.keys = Strings(
            "SELECT CASE c.contype WHEN 'p' THEN 'primary ' ELSE 'unique ' END || t.relname || '(' || "
            "a.attname || ')' FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid "
            "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = ANY (c.conkey) "
            "WHERE t.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
            "AND c.contype IN ('p', 'u')");
        for (const std::string& s :
             Strings("SELECT 'index ' || c.relname || ' ' || t.relname || '(' || a.attname || ')' FROM "
                     "pg_index i "
                     "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid "
                     "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ANY (i.indkey) "
                     "WHERE t.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
                     "AND NOT i.indisunique")) {
          layout.keys.push_back(s);
        }
        break;
      case DbType::kMysql:
        layout.columns = Strings(
            "SELECT CONCAT(table_name, '.', column_name, ' ', REPLACE(column_type, 'bigint(20)', 'bigint'), "
            "IF(extra = '', '', CONCAT(' ', extra))) FROM information_schema.columns "
            "WHERE table_schema = DATABASE() ORDER BY table_name, ordinal_position");
        layout.keys = Strings(
            "SELECT CASE WHEN index_name = 'PRIMARY' THEN CONCAT('primary ', table_name, '(', column_name, "
            "')') "
            "WHEN non_unique = 0 THEN CONCAT('unique ', table_name, '(', column_name, ')') "
            "ELSE CONCAT('index ', index_name, ' ', table_name, '(', column_name, ')') END "
            "FROM information_schema.statistics WHERE table_schema = DATABASE()");
        break;
      case DbType::kSqlit:
        layout.columns = Strings(
            "SELECT m.name || '.' || p.name || ' ' || lower(p.type) FROM sqlite_master AS m, "
            "pragma_table_info(m.name) AS p "
            "WHERE m.type = 'table' ORDER BY m.name, p.cid");
        layout.keys = Strings(
            "SELECT 'primary ' || m.name || '(' || p.name || ')' FROM sqlite_master AS m, "
            "pragma_table_info(m.name) AS p WHERE m.type = 'table' AND p.pk > 0");
        for (const std::string& s :
             Strings("SELECT CASE WHEN l.\"unique\" THEN 'unique ' ELSE 'index ' || l.name || ' ' END || "
                     "m.name || "
                     "'(' || IFNULL(i.name, 'expression') || ')' FROM sqlite_master AS m, "
                     "pragma_index_list(m.name) AS l, "
                     "pragma_index_info(l.name) AS i WHERE m.type = 'table'")) {
          layout.keys.push_back(s);
        }
        break;
    }
    std::sort(layout.keys.begin(), layout.keys.end());
    return layout;
  }

  // `sqlite3 FILE .schema`, as an operator would look.
  std::string SqliteSchema() {
    std::string command = "sqlite3 '" + url_ + "' .schema";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
  }

  static User SampleUser(std::string email) {
    User user;
    user.FirstName = "Zoë";
    user.LastName = "O'Brien\\\"; DROP TABLE keyvane_users; --";
    user.Email = std::move(email);
    user.Password = "$2a$10$abcdefghijklmnopqrstuu5FKXq1VYkE1ApuK1jD4ZhbtI0VHC7Pu";
    user.SignupMethod = "basic_auth";
    user.EmailVerifiedAt = 0;
    user.Image = "https://example.com/a.png?x=1&y=%20";
    return user;
  }

  static VerificationRequest SampleRequest(std::string email, std::string token) {
    return VerificationRequest{0, std::move(token), "basic_auth_signup", 1700001800, 0, 0, std::move(email)};
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.size() > 20 ? line.substr(20) : line);  // without "YYYY/MM/DD HH:MM:SS "
    }
    return lines;
  }

  DbType type_ = DbType::kSqlit;
  std::string base_url_, url_, name_, dir_;
  bool created_ = false;  // the server-side schema or database exists
  std::unique_ptr<soci::session> admin_, server_admin_;
  std::ostringstream log_, diagnostics_;
};

// A store's tables are made once (again changes nothing), and a transaction
// of WithConnection keeps all of its writes or none: a body that fails or
// throws after its first insert leaves no row.
TEST_P(DbTest, StoreTablesAndTransactions) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr->Type(), type_);
  const PerBackend tables[] = {
      {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_probe (id bigint PRIMARY KEY, name text)",
       .mysql = "CREATE TABLE IF NOT EXISTS keyvane_probe (id bigint PRIMARY KEY, name varchar(64), "
                "INDEX idx_keyvane_probe_name (name))"},
      {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_probe_name ON keyvane_probe (name)",
       .not_on_mysql = true},
  };
  ASSERT_TRUE(CreateTables(*mgr, tables));
  ASSERT_TRUE(CreateTables(*mgr, tables));
  auto insert = [](soci::session& sql, long long id) {
    sql << "INSERT INTO keyvane_probe (id, name) VALUES (:id, 'x')", soci::use(id, "id");
  };
  auto count = [&] {
    long long n = -1;
    EXPECT_TRUE(mgr->WithConnection([&](soci::session& sql) -> base::Status {
      sql << "SELECT COUNT(*) FROM keyvane_probe", soci::into(n);
      return {};
    }));
    return n;
  };
  EXPECT_TRUE(mgr->WithConnection(
      [&](soci::session& sql) -> base::Status {
        insert(sql, 1);
        insert(sql, 2);
        return {};
      },
      Txn::kTransaction));
  EXPECT_EQ(count(), 2);
  base::Status failed = mgr->WithConnection(
      [&](soci::session& sql) -> base::Status {
        insert(sql, 3);
        return base::Fail("refused");
      },
      Txn::kTransaction);
  EXPECT_EQ(failed.error().message(), "refused");
  base::Status thrown = mgr->WithConnection(
      [&](soci::session& sql) -> base::Status {
        insert(sql, 4);
        insert(sql, 1);  // the primary key is taken
        return {};
      },
      Txn::kTransaction);
  EXPECT_FALSE(thrown);
  EXPECT_EQ(count(), 2);
}

// The audit trail on every back end: filters, newest first, pages by id,
// and the retention's delete.
TEST_P(DbTest, AuditTrail) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  AuditStore store(*mgr);
  ASSERT_TRUE(store.CreateTables());
  ASSERT_TRUE(store.CreateTables());
  const char* types[] = {"user.signed_in", "user.sign_in_failed", "user.signed_out"};
  for (int i = 0; i < 9; ++i) {
    AuditEvent e;
    e.time = 1000 + i;
    e.type = types[i % 3];
    e.user_id = i < 6 ? 7 : 8;
    e.client_address = "192.0.2.1";
    e.user_agent = "agent";
    e.session_id = i % 2 ? "sid" : "";
    e.outcome = i % 3 == 1 ? "failure" : "success";
    e.detail = R"({"n":)" + std::to_string(i) + "}";
    ASSERT_TRUE(store.Insert(e));
  }
  auto all = store.Find({}, 100, 0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 9u);
  EXPECT_EQ((*all)[0].detail, R"({"n":8})") << "newest first";
  EXPECT_EQ((*all)[0].user_id, 8u);
  auto page = store.Find({}, 4, (*all)[3].id);
  ASSERT_EQ(page->size(), 4u);
  EXPECT_EQ((*page)[0].id, (*all)[4].id);
  AuditFilter mine{
      .user_id = 7, .type = "", .types = {"user.signed_in", "user.sign_in_failed"}, .since = 0, .until = 0};
  auto sign_ins = store.Find(mine, 100, 0);
  ASSERT_TRUE(sign_ins) << sign_ins.error().message();
  EXPECT_EQ(sign_ins->size(), 4u);
  AuditFilter window{.user_id = 0, .type = "user.signed_out", .types = {}, .since = 1003, .until = 1006};
  auto outs = store.Find(window, 100, 0);
  ASSERT_EQ(outs->size(), 1u);
  EXPECT_EQ((*outs)[0].time, 1005);
  EXPECT_EQ(store.DeleteBefore(1004), 4);
  EXPECT_EQ(store.Find({}, 100, 0)->size(), 5u);
}

// What goes with a user's write (AlsoWrite) is written in its transaction:
// both stand, or, when the extra write fails, neither does, for each write
// that takes one. The extra write sees the row as written.
TEST_P(DbTest, AlsoWritesGoWithTheUsersWrite) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  AuditStore audit(*mgr);
  ASSERT_TRUE(audit.CreateTables());
  auto record = [](std::string type) {
    return [type](soci::session& sql, const User& written) {
      AuditEvent e;
      e.type = type;
      e.user_id = written.ID;
      AuditStore::Insert(sql, e);
    };
  };
  AlsoWrite fails = [](soci::session& sql, const User&) { sql << "INSERT INTO no_such_table VALUES (1)"; };
  auto events = [&] {
    std::vector<std::string> types;
    auto found = audit.Find({}, 100, 0);
    for (const AuditEvent& e : *found) types.push_back(e.type + ":" + std::to_string(e.user_id));
    return types;
  };

  auto signed_up = mgr->SaveSignup(SampleUser("a@example.com"), record("created"));
  ASSERT_TRUE(signed_up && *signed_up);
  const std::uint64_t id = (*signed_up)->ID;
  EXPECT_EQ(events(), (std::vector<std::string>{"created:" + std::to_string(id)}));
  EXPECT_FALSE(mgr->SaveSignup(SampleUser("b@example.com"), fails));
  EXPECT_TRUE(mgr->GetUserByEmail("b@example.com").error().IsNotFound()) << "the sign-up went with it";

  User changed = **signed_up;
  changed.Password = "changed";
  EXPECT_FALSE(mgr->UpdateUser(changed, fails));
  EXPECT_EQ(mgr->GetUserByEmail("a@example.com")->Password, SampleUser("a@example.com").Password);
  ASSERT_TRUE(mgr->UpdateUser(changed, record("changed")));
  EXPECT_EQ(mgr->GetUserByEmail("a@example.com")->Password, "changed");

  EXPECT_FALSE(mgr->SaveUser(SampleUser("c@example.com"), fails));
  EXPECT_TRUE(mgr->GetUserByEmail("c@example.com").error().IsNotFound());

  EXPECT_FALSE(mgr->UpdateVerificationTime(4242, changed, fails));
  EXPECT_NE(mgr->GetUserByEmail("a@example.com")->EmailVerifiedAt, 4242);
  ASSERT_TRUE(mgr->UpdateVerificationTime(4242, changed, record("verified")));
  EXPECT_EQ(mgr->GetUserByEmail("a@example.com")->EmailVerifiedAt, 4242);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"verified:" + std::to_string(id), "changed:" + std::to_string(id),
                                      "created:" + std::to_string(id)}));
}

// The webhook outbox on every back end: an event is queued for the
// receivers subscribed to its type only, a due row is claimed by one caller,
// settling logs the attempt, and deleting a receiver takes its rows along.
TEST_P(DbTest, WebhookOutbox) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  WebhookStore store(*mgr);
  ASSERT_TRUE(store.CreateTables());
  ASSERT_TRUE(store.CreateTables());
  auto seal = [](std::uint64_t id) -> base::Result<std::string> { return "sealed-" + std::to_string(id); };
  auto a = store.Add({.url = "https://a.example/hook",
                      .events = {"user.created", "user.signed_in"},
                      .sealed_secret = {},
                      .created_at = 10},
                     seal);
  auto b = store.Add(
      {.url = "https://b.example/hook", .events = {"user.deleted"}, .sealed_secret = {}, .created_at = 11},
      seal);
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_EQ(a->sealed_secret, "sealed-" + std::to_string(a->id));
  auto listed = store.List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].events, (std::vector<std::string>{"user.created", "user.signed_in"}));
  EXPECT_EQ((*listed)[1].sealed_secret, b->sealed_secret);

  ASSERT_TRUE(store.Enqueue("msg_1", "user.signed_in", R"({"x":1})", 100));
  ASSERT_TRUE(store.Enqueue("msg_2", "user.signedXin", "{}", 100)) << "no wildcard in the match";
  EXPECT_EQ(*store.Pending(a->id), 1);
  EXPECT_EQ(*store.Pending(b->id), 0);
  EXPECT_FALSE(store.Claim(99, 120)->has_value()) << "not due yet";
  auto item = store.Claim(100, 120);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->event_id, "msg_1");
  EXPECT_EQ((*item)->payload, R"({"x":1})");
  EXPECT_EQ((*item)->url, "https://a.example/hook");
  EXPECT_FALSE(store.Claim(100, 120)->has_value()) << "claimed once";
  EXPECT_TRUE(store.Claim(221, 120)->has_value()) << "a claim runs out";

  WebhookDelivery failed{.webhook_id = a->id,
                         .event_id = "msg_1",
                         .type = "user.signed_in",
                         .attempt = 1,
                         .time = 101,
                         .status_code = 503,
                         .error = "the receiver answered 503",
                         .delivered = false,
                         .duration_ms = 12};
  ASSERT_TRUE(store.Settle(**item, failed, 106));
  EXPECT_FALSE(store.Claim(105, 120)->has_value());
  auto again = store.Claim(106, 120);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->attempts, 1);
  WebhookDelivery ok = failed;
  ok.attempt = 2;
  ok.time = 106;
  ok.status_code = 200;
  ok.error = "";
  ok.delivered = true;
  ASSERT_TRUE(store.Settle(**again, ok, std::nullopt));
  EXPECT_EQ(*store.Pending(a->id), 0);
  auto log = store.Deliveries(a->id, 1, 0);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_TRUE((*log)[0].delivered);
  auto older = store.Deliveries(a->id, 10, (*log)[0].id);
  ASSERT_EQ(older->size(), 1u);
  EXPECT_EQ((*older)[0].status_code, 503);
  EXPECT_EQ((*older)[0].duration_ms, 12);

  a->url = "https://a.example/v2";
  a->events = {"user.created"};
  EXPECT_EQ(store.Update(*a), true);
  EXPECT_EQ(store.Update(*a), true) << "the same values again";
  EXPECT_EQ((*store.Get(a->id))->url, "https://a.example/v2");
  ASSERT_TRUE(store.Enqueue("msg_3", "user.created", "{}", 200));
  EXPECT_EQ(store.Delete(a->id), true);
  EXPECT_EQ(store.Delete(a->id), false);
  EXPECT_EQ(*store.Pending(a->id), 0);
  EXPECT_TRUE(store.Deliveries(a->id, 10, 0)->empty());
  EXPECT_FALSE(store.Get(a->id)->has_value());
  EXPECT_EQ(store.Any(), true);
}

// Passkeys on every back end: a credential ID is stored once (whoever tries
// again), found by its exact bytes (not by a case-blind match), a use moves
// only from the counter it read, and a user renames and deletes only their own.
TEST_P(DbTest, PasskeyStore) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(CreatePasskeyTables(*mgr));
  ASSERT_TRUE(CreatePasskeyTables(*mgr));
  const std::string binary_id(
      "\x00\xff"
      "Ab\x80",
      5);
  const Passkey jane{"0123456789abcdef0123456789abcdef",
                     7,
                     binary_id,
                     "\xa5\x01\x02"
                     "cose",
                     41,
                     {"internal", "hybrid"},
                     "Zoë's phone",
                     1700000000,
                     0,
                     0};
  Passkey johns = jane;
  johns.id = "fedcba9876543210fedcba9876543210";
  johns.user_id = 8;
  johns.credential_id = std::string(
      "\x00\xff"
      "aB\x80",
      5);  // the same letters in other cases
  johns.transports = {};
  EXPECT_EQ(AddPasskey(*mgr, jane), true);
  EXPECT_EQ(AddPasskey(*mgr, jane), false);
  Passkey again = johns;
  again.credential_id = binary_id;
  EXPECT_EQ(AddPasskey(*mgr, again), false);  // another user, the same credential
  EXPECT_EQ(AddPasskey(*mgr, johns), true);
  EXPECT_EQ(*FindPasskeyByCredential(*mgr, binary_id), jane);
  EXPECT_EQ(*FindPasskeyByCredential(*mgr, johns.credential_id), johns);
  EXPECT_TRUE(FindPasskeyByCredential(*mgr, "unknown").error().IsNotFound());
  EXPECT_EQ(*ListPasskeys(*mgr, 7), std::vector<Passkey>{jane});

  EXPECT_EQ(RecordPasskeyUse(*mgr, jane.id, 41, 42, 1700000100), true);
  EXPECT_EQ(RecordPasskeyUse(*mgr, jane.id, 41, 43, 1700000200), false);  // read before the first use
  EXPECT_EQ(DisablePasskey(*mgr, jane.id, 1700000300), true);
  EXPECT_EQ(DisablePasskey(*mgr, jane.id, 1700000400), false);
  EXPECT_EQ(RecordPasskeyUse(*mgr, jane.id, 42, 44, 1700000500), false);
  const Passkey used = *FindPasskeyByCredential(*mgr, binary_id);
  EXPECT_EQ(used.sign_count, 42u);
  EXPECT_EQ(used.last_used_at, 1700000100);
  EXPECT_EQ(used.disabled_at, 1700000300);
  EXPECT_EQ(*CountUsablePasskeys(*mgr, 7), 0);
  EXPECT_EQ(*CountUsablePasskeys(*mgr, 8), 1);
  EXPECT_EQ(*UsersWithUsablePasskeys(*mgr), std::vector<std::uint64_t>{8});

  EXPECT_EQ(RenamePasskey(*mgr, 8, jane.id, "not mine"), false);
  EXPECT_EQ(RenamePasskey(*mgr, 7, jane.id, "Laptop"), true);
  EXPECT_EQ(RenamePasskey(*mgr, 7, jane.id, "Laptop"), true);
  EXPECT_EQ(RenamePasskey(*mgr, 7, "0123456789ABCDEF0123456789ABCDEF", "x"), false);
  EXPECT_EQ(FindPasskeyByCredential(*mgr, binary_id)->name, "Laptop");
  EXPECT_EQ(DeletePasskey(*mgr, 8, jane.id), false);
  EXPECT_EQ(DeletePasskey(*mgr, 7, jane.id), true);
  EXPECT_EQ(DeleteUserPasskeys(*mgr, 8), 1);
  EXPECT_EQ(Count("keyvane_passkeys"), 0);

  const User saved = *mgr->SaveUser(SampleUser("owner@example.com"));
  EXPECT_EQ(*UserEmailById(*mgr, saved.ID), "owner@example.com");
  EXPECT_TRUE(UserEmailById(*mgr, saved.ID + 1).error().IsNotFound());
}

// Bulk import and export: a batch inserts only addresses no row holds (an
// earlier row, or an earlier user of the same batch), each new user gets its
// proof, pages by id read every row once, and an imported hash is swapped
// only while it is still the stored one.
TEST_P(DbTest, UsersInAndOutInBulk) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  User taken;
  taken.Email = "taken@example.com";
  taken.Password = "$2a$10$keep";
  ASSERT_TRUE(mgr->SaveUser(taken));
  auto user = [](std::string email, std::int64_t verified) {
    User u;
    u.Email = std::move(email);
    u.Password = "pbkdf2_sha256$1000$salt$hash";
    u.SignupMethod = "basic_auth";
    u.EmailVerifiedAt = verified;
    u.CreatedAt = 500;
    return u;
  };
  const std::vector<User> batch = {user("new@example.com", 1234), user("taken@example.com", 0),
                                   user("second@example.com", 0), user("new@example.com", 0)};
  auto inserted = InsertNewUsers(*mgr, batch, 9000);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(mgr->GetUserByEmail("taken@example.com")->Password, "$2a$10$keep");
  auto stored = mgr->GetUserByEmail("new@example.com");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->EmailVerifiedAt, 1234);
  EXPECT_EQ(stored->CreatedAt, 500);
  EXPECT_EQ(stored->UpdatedAt, 9000);
  EXPECT_EQ(*mgr->GetEmailProof(stored->ID), (EmailProof{stored->ID, "new@example.com", 1234, "import"}));
  const User second = *mgr->GetUserByEmail("second@example.com");
  EXPECT_EQ(*mgr->GetEmailProof(second.ID), (EmailProof{second.ID, "", 0, ""}));
  // A sign-up does not take over an imported account that was never verified.
  User signup = user("second@example.com", 0);
  signup.Password = "$2a$10$thief";
  EXPECT_EQ(*mgr->SaveSignup(signup), std::nullopt);
  // Run again: nothing new.
  EXPECT_EQ(*InsertNewUsers(*mgr, batch, 9001), (std::vector<bool>{false, false, false, false}));

  // More than a page, read once each in id order.
  std::vector<User> many;
  for (int i = 0; i < 1500; ++i) many.push_back(user("bulk" + std::to_string(i) + "@example.com", 0));
  ASSERT_TRUE(InsertNewUsers(*mgr, many, 9000));
  std::vector<std::uint64_t> ids;
  std::set<std::string> emails;
  for (std::uint64_t after = 0;;) {
    auto page = UsersAfter(*mgr, after);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    EXPECT_LE(page->size(), kUserPageSize);
    for (const User& u : *page) {
      ids.push_back(u.ID);
      emails.insert(u.Email);
    }
    after = page->back().ID;
  }
  EXPECT_EQ(ids.size(), 1503u);
  EXPECT_EQ(emails.size(), 1503u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  EXPECT_EQ(*ReplacePasswordHash(*mgr, stored->ID, "not the stored hash", "$2a$10$ours", 9500), false);
  EXPECT_EQ(*ReplacePasswordHash(*mgr, stored->ID, stored->Password, "$2a$10$ours", 9500), true);
  auto swapped = mgr->GetUserByEmail("new@example.com");
  EXPECT_EQ(swapped->Password, "$2a$10$ours");
  EXPECT_EQ(swapped->UpdatedAt, 9500);
}

// The OpenID provider's tables: clients (those of the clients file kept from
// the API), consents for an exact scope set, refresh tokens used once each
// (of racing uses exactly one is fresh), their families, revocation marks and
// the provider key stored by the first instance only.
TEST_P(DbTest, OAuthTables) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(CreateOAuthTables(*mgr));
  ASSERT_TRUE(CreateOAuthTables(*mgr));
  OAuthClient app{"app-1",
                  "App",
                  "hash",
                  {"https://a.example/cb", "https://a.example/2"},
                  {},
                  {"openid", "email"},
                  {"authorization_code"},
                  false,
                  true,
                  false,
                  100};
  OAuthClient file = app;
  file.client_id = "file-1";
  file.from_file = true;
  ASSERT_TRUE(AddOAuthClient(*mgr, app));
  EXPECT_FALSE(AddOAuthClient(*mgr, app));  // the id is taken
  ASSERT_TRUE(PutOAuthClient(*mgr, file));
  file.name = "File again";
  ASSERT_TRUE(PutOAuthClient(*mgr, file));
  EXPECT_EQ(**GetOAuthClient(*mgr, "app-1"), app);
  EXPECT_EQ(GetOAuthClient(*mgr, "nobody")->has_value(), false);
  app.redirect_uris = {"https://b.example/cb"};
  app.require_consent = false;
  EXPECT_EQ(UpdateOAuthClient(*mgr, app).value(), true);
  EXPECT_EQ(UpdateOAuthClient(*mgr, file).value(), false);
  EXPECT_EQ(DeleteOAuthClient(*mgr, "file-1").value(), false);
  std::vector<OAuthClient> all = ListOAuthClients(*mgr).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], app);
  EXPECT_EQ(all[1].name, "File again");

  EXPECT_FALSE(HasConsent(*mgr, "7", "app-1", "email openid").value());
  ASSERT_TRUE(AddConsent(*mgr, "7", "app-1", "email openid", 100));
  ASSERT_TRUE(AddConsent(*mgr, "7", "app-1", "email openid", 101));
  EXPECT_TRUE(HasConsent(*mgr, "7", "app-1", "email openid").value());
  EXPECT_FALSE(HasConsent(*mgr, "7", "app-1", "email openid profile").value());
  EXPECT_FALSE(HasConsent(*mgr, "8", "app-1", "email openid").value());

  const OAuthRefreshToken first{"h1", "fam", "app-1", "7", "u@example.com", "sid", "openid", 90, 1000, false};
  OAuthRefreshToken second = first;
  second.hash = "h2";
  ASSERT_TRUE(AddRefreshToken(*mgr, first));
  ASSERT_TRUE(AddRefreshToken(*mgr, second));
  EXPECT_EQ(UseRefreshToken(*mgr, "nope")->outcome, RefreshUse::Outcome::kUnknown);
  std::vector<RefreshUse::Outcome> outcomes(4);
  std::vector<std::thread> racers;
  for (auto& outcome : outcomes) {
    racers.emplace_back([&] { outcome = UseRefreshToken(*mgr, "h1").value().outcome; });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), RefreshUse::Outcome::kFresh), 1);
  RefreshUse reused = UseRefreshToken(*mgr, "h1").value();
  EXPECT_EQ(reused.outcome, RefreshUse::Outcome::kReused);
  EXPECT_EQ(reused.token.email, "u@example.com");
  EXPECT_EQ(reused.token.auth_time, 90);
  ASSERT_TRUE(DeleteRefreshFamily(*mgr, "fam"));
  EXPECT_EQ(GetRefreshToken(*mgr, "h2")->has_value(), false);

  ASSERT_TRUE(AddRevoked(*mgr, "jti-1", 200, 100));
  ASSERT_TRUE(AddRevoked(*mgr, "jti-1", 300, 100));  // marked again: one mark
  EXPECT_TRUE(IsRevoked(*mgr, "x", "jti-1").value());
  EXPECT_FALSE(IsRevoked(*mgr, "x", "y").value());
  ASSERT_TRUE(AddRevoked(*mgr, "jti-2", 400, 350));  // jti-1 has expired and goes
  EXPECT_FALSE(IsRevoked(*mgr, "jti-1", "jti-1").value());

  EXPECT_EQ(GetOrAddProviderKey(*mgr, "pem-1", 1).value(), "pem-1");
  EXPECT_EQ(GetOrAddProviderKey(*mgr, "pem-2", 2).value(), "pem-1");

  // A deleted client takes its consents and refresh tokens with it.
  ASSERT_TRUE(AddRefreshToken(*mgr, second));
  EXPECT_EQ(DeleteOAuthClient(*mgr, "app-1").value(), true);
  EXPECT_EQ(GetRefreshToken(*mgr, "h2")->has_value(), false);
  EXPECT_FALSE(HasConsent(*mgr, "7", "app-1", "email openid").value());
}

// Keys are added only into a free generation (the check that decides which
// instance rotates), read highest generation first, retired once and deleted
// when their time has passed.
TEST_P(DbTest, SigningKeysByGeneration) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr->GetSigningKeys()->size(), 0u);
  const SigningKey first{"kid-1", 1, "ES256", "-----PEM 1-----", 100, 0};
  const SigningKey rival{"kid-1b", 1, "ES256", "-----PEM 1b-----", 101, 0};
  const SigningKey second{"kid-2", 2, "EdDSA", std::string(3000, 'p'), 200, 0};
  EXPECT_EQ(mgr->AddSigningKey(first), true);
  EXPECT_EQ(mgr->AddSigningKey(rival), false);  // generation taken
  EXPECT_EQ(mgr->AddSigningKey(first), false);  // kid taken
  EXPECT_EQ(mgr->AddSigningKey(second), true);
  EXPECT_EQ(*mgr->GetSigningKeys(), (std::vector<SigningKey>{second, first}));

  ASSERT_TRUE(mgr->RetireSigningKeys(2, 5000));
  ASSERT_TRUE(mgr->RetireSigningKeys(2, 9999));  // already retired: unchanged
  auto keys = mgr->GetSigningKeys();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Retired, 0);
  EXPECT_EQ((*keys)[1].Retired, 5000);
  ASSERT_TRUE(mgr->DeleteRetiredSigningKeys(4999));
  EXPECT_EQ(mgr->GetSigningKeys()->size(), 2u);
  ASSERT_TRUE(mgr->DeleteRetiredSigningKeys(5000));
  EXPECT_EQ(*mgr->GetSigningKeys(), (std::vector<SigningKey>{second}));
  EXPECT_EQ(diagnostics_.str(), "");
}

// Instances that try the same generation at once: exactly one inserts.
TEST_P(DbTest, OneOfConcurrentSigningKeyInsertsWins) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  constexpr int kThreads = 8;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      base::Result<bool> added =
          mgr->AddSigningKey({"kid-" + std::to_string(i), 1, "ES256", "pem", 100 + i, 0});
      if (added && *added) ++won;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(mgr->GetSigningKeys()->size(), 1u);
}

// The life of a second factor: pending, confirmed with its recovery codes,
// each code and time step used once, then removed.
TEST_P(DbTest, FactorStoreLifecycle) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(CreateTables(*mgr, FactorTables()));
  ASSERT_TRUE(CreateTables(*mgr, FactorTables()));
  FactorStore store(*mgr);
  EXPECT_EQ(*store.GetTotp(7), std::nullopt);
  EXPECT_EQ(*store.CountFactors(), 0);
  EXPECT_EQ(*store.PutPendingTotp(7, "sealed-1", 100), true);
  EXPECT_EQ(*store.PutPendingTotp(7, "sealed-2", 101), true);  // a new enrolment replaces a pending one
  EXPECT_EQ(*store.GetTotp(7), (TotpFactor{7, "sealed-2", 0, std::nullopt, 101}));
  EXPECT_EQ(*store.HasConfirmedTotp(7), false);
  EXPECT_EQ(*store.AdvanceTotpStep(7, 5), false);  // pending: no code counts yet

  const std::vector<std::string> hashes = {std::string(64, 'a'), std::string(64, 'b')};
  EXPECT_EQ(*store.ConfirmTotp(7, 1000, hashes, 200), true);
  EXPECT_EQ(*store.ConfirmTotp(7, 1001, hashes, 201), false);  // once
  EXPECT_EQ(*store.GetTotp(7), (TotpFactor{7, "sealed-2", 200, 1000, 101}));
  EXPECT_EQ(*store.PutPendingTotp(7, "sealed-3", 300), false);  // a confirmed one stays
  EXPECT_EQ(store.GetTotp(7)->value().Secret, "sealed-2");

  EXPECT_EQ(*store.AdvanceTotpStep(7, 1000), false);  // the confirming code's step
  EXPECT_EQ(*store.AdvanceTotpStep(7, 999), false);
  EXPECT_EQ(*store.AdvanceTotpStep(7, 1002), true);
  EXPECT_EQ(*store.AdvanceTotpStep(7, 1001), false);  // no earlier step after a later one
  EXPECT_EQ(store.GetTotp(7)->value().LastStep, 1002u);

  EXPECT_EQ(*store.RecoveryCodesLeft(7), 2);
  EXPECT_EQ(*store.UseRecoveryCode(7, hashes[0]), true);
  EXPECT_EQ(*store.UseRecoveryCode(7, hashes[0]), false);
  EXPECT_EQ(*store.UseRecoveryCode(8, hashes[1]), false);  // another user's code
  EXPECT_EQ(*store.RecoveryCodesLeft(7), 1);

  EXPECT_EQ(*store.PutPendingTotp(9, "sealed-9", 400), true);
  EXPECT_EQ(*store.UsersWithConfirmedTotp(), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(*store.CountFactors(), 2);
  EXPECT_EQ(*store.DeleteFactors(9), false);  // pending only
  EXPECT_EQ(*store.DeleteFactors(7), true);
  EXPECT_EQ(*store.GetTotp(7), std::nullopt);
  EXPECT_EQ(*store.RecoveryCodesLeft(7), 0);
  EXPECT_EQ(*store.CountFactors(), 0);
  EXPECT_EQ(diagnostics_.str(), "");
}

// Instances that start at once all make (or find) the same tables.
TEST_P(DbTest, StoreTablesMadeByInstancesAtOnce) {
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<Manager>> managers;
  for (int i = 0; i < kInstances; ++i) {
    managers.push_back(Open());
    ASSERT_TRUE(managers.back());
  }
  std::barrier start(kInstances);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (auto& manager : managers) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (CreateTables(*manager, FactorTables())) ++made;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), kInstances);
}

// Simultaneous uses of one code's step or one recovery code: exactly one wins.
TEST_P(DbTest, FactorStoreSingleUseUnderConcurrency) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(CreateTables(*mgr, FactorTables()));
  FactorStore store(*mgr);
  ASSERT_TRUE(*store.PutPendingTotp(3, "sealed", 1));
  ASSERT_TRUE(*store.ConfirmTotp(3, 10, {std::string(64, 'c')}, 2));
  constexpr int kThreads = 8;
  std::atomic<int> steps{0}, codes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      base::Result<bool> advanced = store.AdvanceTotpStep(3, 11);
      if (advanced && *advanced) ++steps;
      base::Result<bool> used = store.UseRecoveryCode(3, std::string(64, 'c'));
      if (used && *used) ++codes;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(codes.load(), 1);
}

TEST_P(DbTest, CreatesTablesWithTheLayout) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  Layout want = ExpectedLayout(type_);
  Layout got = ReadLayout();
  EXPECT_EQ(got.columns, want.columns);
  EXPECT_EQ(got.keys, want.keys);
  if (type_ == DbType::kSqlit) {
    EXPECT_EQ(
        SqliteSchema(),
        "CREATE TABLE keyvane_users (id integer PRIMARY KEY, first_name text, last_name text, email text "
        "UNIQUE, password text, signup_method text, email_verified_at integer, created_at integer, "
        "updated_at integer, image text, blocked integer NOT NULL DEFAULT 0);\n"
        "CREATE TABLE keyvane_verification_requests (id integer PRIMARY KEY, token text, identifier text, "
        "expires_at integer, created_at integer, updated_at integer, email text UNIQUE, mail_status "
        "integer);\n"
        "CREATE TABLE keyvane_email_proofs (user_id integer PRIMARY KEY, email text, proven_at integer, "
        "source text);\n"
        "CREATE INDEX idx_keyvane_verification_requests_token ON keyvane_verification_requests (token);\n"
        "CREATE TABLE keyvane_signing_keys (kid text PRIMARY KEY, generation integer NOT NULL UNIQUE, "
        "algorithm text NOT NULL, private_key text NOT NULL, created integer NOT NULL, retired integer NOT "
        "NULL DEFAULT 0);\n"
        "CREATE INDEX idx_keyvane_users_created ON keyvane_users (created_at, id);\n"
        "CREATE INDEX idx_keyvane_users_email_key ON keyvane_users (lower(email));\n"
        "CREATE INDEX idx_keyvane_users_first_name_key ON keyvane_users (lower(first_name));\n"
        "CREATE INDEX idx_keyvane_users_last_name_key ON keyvane_users (lower(last_name));\n");
  }
  EXPECT_EQ(diagnostics_.str(), "");  // no statement failed
}

// A restart opens and migrates again: tables, rows and ids stay as they were.
// The fate of a request's mail is kept with it until a new token replaces it.
TEST_P(DbTest, MailStatusFollowsTheToken) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("m@example.com", "first")));
  auto read = [&] { return mgr->GetVerificationByEmail("m@example.com")->Mail; };
  EXPECT_EQ(read(), MailStatus::kUnknown);
  ASSERT_TRUE(mgr->SetMailStatus("first", MailStatus::kFailed));
  EXPECT_EQ(read(), MailStatus::kFailed);
  EXPECT_EQ((*mgr->GetVerificationRequests())[0].Mail, MailStatus::kFailed);

  // A resend: the new token's mail has not gone yet, and the old mail's outcome lands nowhere.
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("m@example.com", "second")));
  EXPECT_EQ(read(), MailStatus::kUnknown);
  ASSERT_TRUE(mgr->SetMailStatus("first", MailStatus::kDelivered));
  EXPECT_EQ(read(), MailStatus::kUnknown);
  ASSERT_TRUE(mgr->SetMailStatus("second", MailStatus::kDelivered));
  EXPECT_EQ(read(), MailStatus::kDelivered);
}

TEST_P(DbTest, ReopeningExistingTablesChangesNothing) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(mgr->SaveUser(SampleUser("a@example.com")));
  ASSERT_TRUE(mgr->SaveUser(SampleUser("b@example.com")));
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("a@example.com", "token-a")));
  auto users = mgr->GetUsers();
  auto requests = mgr->GetVerificationRequests();
  ASSERT_TRUE(users && requests);
  Layout layout = ReadLayout();
  std::string schema = type_ == DbType::kSqlit ? SqliteSchema() : "";
  mgr.reset();

  auto again = Open();
  ASSERT_TRUE(again);
  Layout layout_again = ReadLayout();
  EXPECT_EQ(layout_again.columns, layout.columns);
  EXPECT_EQ(layout_again.keys, layout.keys);
  if (type_ == DbType::kSqlit) { EXPECT_EQ(SqliteSchema(), schema); }
  EXPECT_EQ(*again->GetUsers(), *users);
  EXPECT_EQ(*again->GetVerificationRequests(), *requests);
  // New rows continue after the old ones.
  auto c = again->SaveUser(SampleUser("c@example.com"));
  ASSERT_TRUE(c);
  for (const User& u : *users) EXPECT_GT(c->ID, u.ID);
}

// Tables from an older layout get the missing columns, the unique email and
// the token index; their rows stay and read with empty values.
TEST_P(DbTest, MigrationCompletesAnOlderTable) {
  std::string id = type_ == DbType::kPostgres ? "id bigserial PRIMARY KEY"
                   : type_ == DbType::kMysql  ? "id bigint unsigned AUTO_INCREMENT PRIMARY KEY"
                                              : "id integer PRIMARY KEY";
  std::string key_text = type_ == DbType::kMysql ? "varchar(191)" : "text";
  *admin_ << "CREATE TABLE keyvane_users (" + id + ", email " + key_text + ", first_name " +
                 (type_ == DbType::kMysql ? "longtext" : "text") + ")";
  *admin_ << "CREATE TABLE keyvane_verification_requests (" + id + ", email " + key_text + ")";
  *admin_ << "INSERT INTO keyvane_users (email, first_name) VALUES ('old@example.com', 'Old')";
  *admin_ << "INSERT INTO keyvane_verification_requests (email) VALUES ('old@example.com')";

  auto mgr = Open();
  ASSERT_TRUE(mgr);
  Layout want = ExpectedLayout(type_);
  Layout got = ReadLayout();
  std::sort(want.columns.begin(), want.columns.end());
  std::sort(got.columns.begin(), got.columns.end());
  EXPECT_EQ(got.columns, want.columns);
  EXPECT_EQ(got.keys, want.keys);

  auto old = mgr->GetUserByEmail("old@example.com");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->FirstName, "Old");
  EXPECT_EQ(old->Password, "");
  EXPECT_EQ(old->CreatedAt, 0);
  auto request = mgr->GetVerificationByEmail("old@example.com");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->Token, "");

  // The added unique constraint is what the upsert relies on.
  User update = SampleUser("old@example.com");
  auto saved = mgr->SaveUser(update);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ID, old->ID);
  EXPECT_EQ(Count("keyvane_users"), 1);

  // And a second start finds nothing left to do.
  mgr.reset();
  diagnostics_.str("");
  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadLayout().keys, got.keys);
  EXPECT_EQ(diagnostics_.str(), "");
}

TEST_P(DbTest, SaveUserWithAKnownEmailUpdatesThatRow) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  User first = SampleUser("dup@example.com");
  first.CreatedAt = 1000;
  long long before = std::time(nullptr);
  auto stored = mgr->SaveUser(first);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_NE(stored->ID, 0u);
  EXPECT_EQ(stored->CreatedAt, 1000);
  EXPECT_GE(stored->UpdatedAt, before);
  EXPECT_EQ(*mgr->GetUserByEmail("dup@example.com"), *stored);  // every value round-trips

  User second;
  second.FirstName = "Ada";
  second.LastName = "Lovelace";
  second.Email = "dup@example.com";
  second.Password = "second-hash";
  second.SignupMethod = "basic_auth,google";
  second.EmailVerifiedAt = 1234567;
  second.Image = "https://example.com/ada.png";
  auto again = mgr->SaveUser(second);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, stored->ID);
  EXPECT_EQ(again->CreatedAt, 1000);

  auto users = mgr->GetUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  User want = second;
  want.ID = stored->ID;
  want.CreatedAt = 1000;
  want.UpdatedAt = users->front().UpdatedAt;
  EXPECT_EQ(users->front(), want);
  EXPECT_GE(users->front().UpdatedAt, before);
  EXPECT_EQ(*again, users->front());
  // Saving the same values again (the row may not change at all) still
  // answers with the row's id.
  auto same = mgr->SaveUser(second);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->ID, stored->ID);

  // A new user without CreatedAt gets the current time.
  auto fresh = mgr->SaveUser(SampleUser("new@example.com"));
  ASSERT_TRUE(fresh);
  EXPECT_GE(fresh->CreatedAt, before);
  EXPECT_GT(fresh->ID, stored->ID);
  EXPECT_TRUE(LogLines().empty());
}

TEST_P(DbTest, SaveUserWithAnIdInsertsThatId) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  User user = SampleUser("id@example.com");
  user.ID = 4242;
  auto stored = mgr->SaveUser(user);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->ID, 4242u);
  EXPECT_EQ(mgr->GetUserByEmail("id@example.com")->ID, 4242u);
}

TEST_P(DbTest, UpdateUserOverwritesTheRowWithItsId) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  User original = *mgr->SaveUser(SampleUser("u@example.com"));
  ASSERT_TRUE(mgr->SaveUser(SampleUser("other@example.com")));

  User read = *mgr->GetUserByEmail("u@example.com");
  read.Password = "new-hash";
  auto updated = mgr->UpdateUser(read);
  ASSERT_TRUE(updated) << updated.error().message();
  User now = *mgr->GetUserByEmail("u@example.com");
  User want = original;
  want.Password = "new-hash";
  want.UpdatedAt = now.UpdatedAt;
  EXPECT_EQ(now, want);
  EXPECT_GE(now.UpdatedAt, original.UpdatedAt);
  EXPECT_EQ(*updated, now);

  // Moving to an address another row holds fails on the unique constraint and
  // logs the error alone.
  now.Email = "other@example.com";
  auto clash = mgr->UpdateUser(now);
  ASSERT_FALSE(clash);
  EXPECT_FALSE(clash.error().message().empty());
  EXPECT_EQ(clash.error().message().find('\n'), std::string::npos);
  EXPECT_EQ(LogLines(), std::vector<std::string>{clash.error().message()});
  EXPECT_EQ(mgr->GetUserByEmail("u@example.com")->ID, original.ID);
  EXPECT_EQ(Count("keyvane_users"), 2);
  EXPECT_NE(diagnostics_.str().find("failed"), std::string::npos);
  // The bound values never reach the diagnostics or the error.
  EXPECT_EQ(diagnostics_.str().find("new-hash"), std::string::npos) << diagnostics_.str();
  EXPECT_EQ(clash.error().message().find("new-hash"), std::string::npos);
}

// A sign-up's save takes over only a row that a sign-up made and nobody
// verified; every other row stays exactly as it was, whatever the caller
// looked up before.
TEST_P(DbTest, SaveSignupReplacesOnlyAnOpenSignupRow) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  struct Case {
    const char* email;
    const char* method;
    std::int64_t verified_at;
    enum { kNoProof, kEstablished, kProvenElsewhere, kProven } proof;
    bool replaced;
  } cases[] = {
      {"open@example.com", "basic_auth", 0, Case::kNoProof, true},
      {"verified@example.com", "basic_auth", 50, Case::kNoProof, false},
      {"provider@example.com", "google", 0, Case::kNoProof, false},
      {"both@example.com", "basic_auth,github", 0, Case::kNoProof, false},
      // An account whose address change is pending.
      {"pending@example.com", "basic_auth", 0, Case::kEstablished, false},
      {"moved@example.com", "basic_auth", 0, Case::kProvenElsewhere, false},
      {"proven@example.com", "basic_auth", 50, Case::kProven, false},
  };
  for (const Case& c : cases) {
    User victim = SampleUser(c.email);
    victim.SignupMethod = c.method;
    victim.EmailVerifiedAt = c.verified_at;
    auto stored = mgr->SaveUser(victim);
    ASSERT_TRUE(stored) << c.email;
    if (c.proof == Case::kEstablished) { ASSERT_TRUE(mgr->MarkEstablished(stored->ID)); }
    if (c.proof == Case::kProvenElsewhere) {
      ASSERT_TRUE(mgr->RecordEmailProof({stored->ID, "old@example.com", 40, "link"}));
    }
    if (c.proof == Case::kProven) { ASSERT_TRUE(mgr->RecordEmailProof({stored->ID, c.email, 40, "google"})); }
    User before = *mgr->GetUserByEmail(c.email);

    // With email verification off a sign-up is verified at once: that must not open a row either.
    for (std::int64_t verified_at : {std::int64_t{0}, std::int64_t{1'800'000'000}}) {
      User attacker;
      attacker.Email = c.email;
      attacker.FirstName = "Mallory";
      attacker.Password =
          "$2a$10$attackerattackerattackerattackerattackerattackerat" + std::to_string(verified_at);
      attacker.SignupMethod = "basic_auth";
      attacker.EmailVerifiedAt = verified_at;
      auto saved = mgr->SaveSignup(attacker);
      ASSERT_TRUE(saved) << c.email << ": " << saved.error().message();
      User after = *mgr->GetUserByEmail(c.email);
      if (!c.replaced) {
        EXPECT_FALSE(saved->has_value()) << c.email;
        EXPECT_EQ(after, before) << c.email;
        continue;
      }
      ASSERT_TRUE(saved->has_value()) << c.email;
      EXPECT_EQ((*saved)->ID, before.ID) << c.email;
      EXPECT_EQ(after, **saved) << c.email;
      EXPECT_EQ(after.Password, attacker.Password) << c.email;
      EXPECT_EQ(after.EmailVerifiedAt, verified_at) << c.email;
      // Verified now (the second round's save), the row is closed to the next sign-up.
      if (verified_at > 0) {
        attacker.Password += "x";
        auto again = mgr->SaveSignup(attacker);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->has_value());
        EXPECT_EQ(*mgr->GetUserByEmail(c.email), after);
      }
    }
  }

  // An address no row holds is inserted.
  User fresh = SampleUser("fresh@example.com");
  auto inserted = mgr->SaveSignup(fresh);
  ASSERT_TRUE(inserted && inserted->has_value());
  EXPECT_EQ(*mgr->GetUserByEmail("fresh@example.com"), **inserted);
  EXPECT_EQ(Count("keyvane_users"), static_cast<long long>(std::size(cases)) + 1);
  EXPECT_TRUE(LogLines().empty());
}

// Undoing a sign-up deletes its row only while it is as that sign-up saved
// it: a password set since (a reset) or a proof of the address keeps it.
TEST_P(DbTest, UndoSignupTakesBackOnlyTheRowItSaved) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  struct Case {
    const char* email;
    enum { kAsSaved, kChanged, kProven } after;
    bool undone;
  } cases[] = {
      {"undone@example.com", Case::kAsSaved, true},
      {"changed@example.com", Case::kChanged, false},
      {"proven@example.com", Case::kProven, false},
  };
  for (const Case& c : cases) {
    User user = SampleUser(c.email);
    user.EmailVerifiedAt = 1'800'000'000;  // verification off: saved verified
    auto saved = mgr->SaveSignup(user);
    ASSERT_TRUE(saved && saved->has_value()) << c.email;
    if (c.after == Case::kChanged) {
      User changed = **saved;
      changed.Password += "x";
      ASSERT_TRUE(mgr->UpdateUser(changed)) << c.email;
    }
    if (c.after == Case::kProven) { ASSERT_TRUE(mgr->RecordEmailProof({(*saved)->ID, c.email, 40, "link"})); }
    auto undone = mgr->UndoSignup(**saved);
    ASSERT_TRUE(undone) << c.email << ": " << undone.error().message();
    EXPECT_EQ(*undone, c.undone) << c.email;
    EXPECT_EQ(mgr->GetUserByEmail(c.email).has_value(), !c.undone) << c.email;
  }
  // Undone, the address is free for the next sign-up.
  auto fresh = mgr->SaveSignup(SampleUser("undone@example.com"));
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_TRUE(LogLines().empty());
}

TEST_P(DbTest, EmailProofs) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  auto none = mgr->GetEmailProof(7);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsNotFound());

  // Marking keeps a proof that is there and adds an empty one where none is.
  ASSERT_TRUE(mgr->RecordEmailProof({7, "a@example.com", 100, "link"}));
  ASSERT_TRUE(mgr->MarkEstablished(7));
  ASSERT_TRUE(mgr->MarkEstablished(8));
  ASSERT_TRUE(mgr->MarkEstablished(8));
  EXPECT_EQ(*mgr->GetEmailProof(7), (EmailProof{7, "a@example.com", 100, "link"}));
  EXPECT_EQ(*mgr->GetEmailProof(8), (EmailProof{8, "", 0, ""}));

  // A new proof replaces the user's earlier one.
  ASSERT_TRUE(mgr->RecordEmailProof({7, "b@example.com", 200, "github"}));
  EXPECT_EQ(*mgr->GetEmailProof(7), (EmailProof{7, "b@example.com", 200, "github"}));
  EXPECT_EQ(Count("keyvane_email_proofs"), 2);
}

// A database from before the proofs table: accounts whose address change is
// pending are marked as it is made, so that a sign-up cannot take them.
TEST_P(DbTest, MigrationMarksPendingAddressChanges) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  User changing = *mgr->SaveUser(SampleUser("new@example.com"));
  User signing_up = *mgr->SaveUser(SampleUser("fresh@example.com"));
  VerificationRequest change = SampleRequest("new@example.com", "t1");
  change.Identifier = "update_email";
  ASSERT_TRUE(mgr->AddVerification(change));
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("fresh@example.com", "t2")));
  mgr.reset();
  *admin_ << "DROP TABLE keyvane_email_proofs";

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->GetEmailProof(changing.ID), (EmailProof{changing.ID, "", 0, ""}));
  EXPECT_FALSE(again->GetEmailProof(signing_up.ID));
  User attacker = SampleUser("new@example.com");
  attacker.Password = "attacker";
  auto saved = again->SaveSignup(attacker);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->has_value());
  EXPECT_EQ(again->GetUserByEmail("new@example.com")->Password, changing.Password);
}

// Made on a server that verifies addresses by mail, the table counts the
// accounts verified before it as proven; on one that does not, none of them.
TEST_P(DbTest, MigrationCountsVerifiedAccountsAsProvenWhereMailVerifies) {
  for (bool mail_verifies : {true, false}) {
    SCOPED_TRACE(mail_verifies);
    auto mgr = Open();
    ASSERT_TRUE(mgr);
    User verified = SampleUser(mail_verifies ? "v1@example.com" : "v2@example.com");
    verified.EmailVerifiedAt = 1700000000;
    verified = *mgr->SaveUser(verified);
    User unverified = *mgr->SaveUser(SampleUser(mail_verifies ? "u1@example.com" : "u2@example.com"));
    mgr.reset();
    *admin_ << "DROP TABLE keyvane_email_proofs";
    auto again =
        OpenDatabase(enums::String(type_), url_, kDefaultPoolSize, kDefaultStatementTimeout, mail_verifies);
    ASSERT_TRUE(again) << again.error().message();
    auto proof = (*again)->GetEmailProof(verified.ID);
    EXPECT_EQ(proof && proof->Proves(verified), mail_verifies);
    EXPECT_FALSE((*again)->GetEmailProof(unverified.ID));
  }
}

TEST_P(DbTest, AddVerificationReplacesThePendingRequest) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  long long before = std::time(nullptr);
  VerificationRequest first = SampleRequest("v@example.com", "old-token");
  first.CreatedAt = 500;
  auto stored = mgr->AddVerification(first);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_NE(stored->ID, 0u);
  EXPECT_EQ(stored->CreatedAt, 500);
  EXPECT_GE(stored->UpdatedAt, before);
  EXPECT_EQ(*mgr->GetVerificationByToken("old-token"), *stored);

  VerificationRequest second{0, "new-token", "forgot_password", 1800000000, 0, 0, "v@example.com"};
  auto replaced = mgr->AddVerification(second);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->ID, stored->ID);
  EXPECT_EQ(replaced->CreatedAt, 500);

  auto all = mgr->GetVerificationRequests();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  VerificationRequest want{
      stored->ID, "new-token", "forgot_password", 1800000000, 500, all->front().UpdatedAt, "v@example.com"};
  EXPECT_EQ(all->front(), want);
  EXPECT_EQ(*replaced, want);
  EXPECT_EQ(*mgr->GetVerificationByEmail("v@example.com"), want);
  auto same = mgr->AddVerification(second);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->ID, stored->ID);

  auto gone = mgr->GetVerificationByToken("old-token");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotFound());
}

// Verification tokens carry the address and the host: a few hundred characters,
// more with a long address or host. They are stored and found whole, also
// when two of them share a long beginning (MySQL indexes only a prefix).
TEST_P(DbTest, LongTokensAreStoredAndFoundWhole) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  std::string common = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(600, 'x');
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("one@example.com", common + ".one")));
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("two@example.com", common + ".two")));
  for (std::string who : {"one", "two"}) {
    auto found = mgr->GetVerificationByToken(common + "." + who);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->Email, who + "@example.com");
    EXPECT_EQ(found->Token, common + "." + who);
  }
  EXPECT_TRUE(mgr->GetVerificationByToken(common).error().IsNotFound());
}

// A MySQL table of an older layout, whose token column was varchar(191) with
// a full index, is widened in place: rows stay, long tokens fit afterwards.
TEST_P(DbTest, MigrationWidensANarrowTokenColumn) {
  if (type_ != DbType::kMysql) GTEST_SKIP() << "only MySQL had a narrow token column";
  *admin_
      << "CREATE TABLE keyvane_verification_requests (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
         "token varchar(191), identifier longtext, expires_at bigint, created_at bigint, updated_at bigint, "
         "email varchar(191) UNIQUE) DEFAULT CHARSET=utf8mb4";
  *admin_ << "CREATE INDEX idx_keyvane_verification_requests_token ON keyvane_verification_requests (token)";
  *admin_
      << "INSERT INTO keyvane_verification_requests (token, email) VALUES ('old-token', 'old@example.com')";

  auto mgr = Open();
  ASSERT_TRUE(mgr);
  Layout want = ExpectedLayout(type_);
  Layout got = ReadLayout();
  std::sort(want.columns.begin(), want.columns.end());
  std::sort(got.columns.begin(), got.columns.end());
  EXPECT_EQ(got.columns, want.columns);
  EXPECT_EQ(got.keys, want.keys);
  auto old = mgr->GetVerificationByToken("old-token");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Email, "old@example.com");
  std::string long_token(700, 't');
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("new@example.com", long_token)));
  EXPECT_EQ(mgr->GetVerificationByToken(long_token)->Email, "new@example.com");

  mgr.reset();
  diagnostics_.str("");
  ASSERT_TRUE(Open());
  EXPECT_EQ(diagnostics_.str(), "");  // nothing left to do
}

// Addresses compare byte for byte on every back end: another letter case or
// an accent finds nothing (MySQL's default collation would find the row).
TEST_P(DbTest, OnlyTheExactAddressFindsItsRows) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(mgr->SaveUser(SampleUser("victim@example.com")));
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("victim@example.com", "t-victim")));
  for (const char* variant : {"victim@ex\u00e1mple.com", "Victim@example.com", "VICTIM@EXAMPLE.COM",
                              "victim@example.com ", "v\u00efctim@example.com"}) {
    EXPECT_FALSE(mgr->GetUserByEmail(variant)) << variant;
    EXPECT_FALSE(mgr->GetVerificationByEmail(variant)) << variant;
    // A variant is another address: it can have rows of its own.
    EXPECT_TRUE(mgr->SaveUser(SampleUser(variant))) << variant;
  }
  EXPECT_EQ(mgr->GetUserByEmail("victim@example.com")->Email, "victim@example.com");
}

// Tables made with the server's default (case- and accent-insensitive)
// collation are made binary by the migration, their rows kept.
TEST_P(DbTest, MigrationMakesOlderEmailColumnsBinary) {
  if (type_ != DbType::kMysql) GTEST_SKIP() << "only MySQL compares text by a collation of its own";
  *admin_
      << "CREATE TABLE keyvane_users (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, first_name longtext, "
         "last_name longtext, email varchar(191) UNIQUE, password longtext, signup_method longtext, "
         "email_verified_at bigint, created_at bigint, updated_at bigint, image longtext) "
         "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
  *admin_ << "CREATE TABLE keyvane_verification_requests (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
             "token longtext, identifier longtext, expires_at bigint, created_at bigint, updated_at bigint, "
             "email varchar(191) UNIQUE) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
  *admin_ << "INSERT INTO keyvane_users (email, password) VALUES ('victim@example.com', 'hash')";
  *admin_ << "INSERT INTO keyvane_verification_requests (token, email) VALUES ('t', 'victim@example.com')";

  auto mgr = Open();
  ASSERT_TRUE(mgr);
  EXPECT_FALSE(mgr->GetUserByEmail("victim@ex\u00e1mple.com"));
  EXPECT_FALSE(mgr->GetUserByEmail("Victim@Example.com"));
  EXPECT_FALSE(mgr->GetVerificationByEmail("VICTIM@example.com"));
  EXPECT_EQ(mgr->GetUserByEmail("victim@example.com")->Password, "hash");
  EXPECT_EQ(mgr->GetVerificationByEmail("victim@example.com")->Token, "t");
  // The unique constraints stay: the same address cannot be inserted twice.
  EXPECT_THROW(*admin_ << "INSERT INTO keyvane_users (email) VALUES ('victim@example.com')", std::exception);

  mgr.reset();
  diagnostics_.str("");
  ASSERT_TRUE(Open());
  EXPECT_EQ(diagnostics_.str(), "");  // nothing left to do
}

TEST_P(DbTest, LookupsThatMatchNothing) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  auto by_token = mgr->GetVerificationByToken("never-stored");
  ASSERT_FALSE(by_token);
  EXPECT_EQ(by_token.error().message(), messages::kRecordNotFound);
  EXPECT_TRUE(by_token.error().IsNotFound());
  auto by_email = mgr->GetVerificationByEmail("nobody@example.com");
  ASSERT_FALSE(by_email);
  EXPECT_EQ(by_email.error().message(), messages::kRecordNotFound);
  auto user = mgr->GetUserByEmail("nobody@example.com");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), messages::kRecordNotFound);
  EXPECT_TRUE(user.error().IsNotFound());

  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Error getting verification token: record not found",
                                                  "Error getting verification token: record not found"}));
  // The mapper's own output names each lookup that found nothing by its
  // table: routine, so neither a failure nor the statement, nor the values.
  std::string diagnostics = diagnostics_.str();
  std::size_t count = 0;
  for (std::size_t at = 0; (at = diagnostics.find("record not found [", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 3u) << diagnostics;
  EXPECT_NE(diagnostics.find("] in keyvane_users"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("] in keyvane_verification_requests"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("failed ["), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("SELECT"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("never-stored"), std::string::npos) << diagnostics;
}

// A lookup that fails is no "record not found": its error says the database
// failed, and its text goes to the standard log once.
TEST_P(DbTest, FailuresOtherThanNothingFoundAreInternalAndLoggedOnce) {
  auto mgr = Open(1);
  ASSERT_TRUE(mgr);
  *admin_ << "DROP TABLE keyvane_users";
  auto user = mgr->GetUserByEmail("jane@example.com");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().IsInternal()) << user.error().message();
  EXPECT_FALSE(user.error().IsNotFound());
  base::Status stamped = mgr->UpdateVerificationTime(1, 1);
  ASSERT_FALSE(stamped);
  EXPECT_TRUE(stamped.error().IsInternal()) << stamped.error().message();
  auto saved = mgr->SaveUser(SampleUser("jane@example.com"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().IsInternal()) << saved.error().message();
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Error getting user: " + user.error().message(),
                                      "Error updating verification time: " + stamped.error().message(),
                                      saved.error().message()}));
}

// One connection, so every lookup reuses the statements it prepared the first time.
TEST_P(DbTest, PreparedLookupsAnswerEachKeyOnOneConnection) {
  auto mgr = Open(1);
  ASSERT_TRUE(mgr);
  for (const char* email : {"a@example.com", "b@example.com"}) ASSERT_TRUE(mgr->SaveUser(SampleUser(email)));
  for (const char* email : {"a@example.com", "b@example.com", "nobody@example.com", "a@example.com"}) {
    auto user = mgr->GetUserByEmail(email);
    if (std::string_view(email) == "nobody@example.com") {
      ASSERT_FALSE(user);
      EXPECT_TRUE(user.error().IsNotFound());
    } else {
      ASSERT_TRUE(user) << user.error().message();
      EXPECT_EQ(user->Email, email);
    }
  }
  for (const char* email : {"a@example.com", "b@example.com"}) {
    VerificationRequest request;
    request.Token = std::string("token-") + email;
    request.Identifier = "basic_auth_signup";
    request.Email = email;
    request.ExpiresAt = 1;
    ASSERT_TRUE(mgr->AddVerification(request));
  }
  for (const char* email : {"b@example.com", "a@example.com", "b@example.com"}) {
    auto by_token = mgr->GetVerificationByToken(std::string("token-") + email);
    ASSERT_TRUE(by_token) << by_token.error().message();
    EXPECT_EQ(by_token->Email, email);
    auto by_email = mgr->GetVerificationByEmail(email);
    ASSERT_TRUE(by_email) << by_email.error().message();
    EXPECT_EQ(by_email->Token, std::string("token-") + email);
  }
  EXPECT_FALSE(mgr->GetVerificationByToken("token-nobody"));
  EXPECT_EQ(mgr->GetVerificationByToken("token-a@example.com")->Email, "a@example.com");

  // A write from another connection is seen by the next statement on this one
  // (a kept statement holds no old snapshot).
  *admin_ << "UPDATE keyvane_verification_requests SET expires_at = 1000 WHERE email = 'a@example.com'";
  *admin_ << "UPDATE keyvane_users SET first_name = 'Changed' WHERE email = 'a@example.com'";
  EXPECT_EQ(mgr->GetVerificationByEmail("a@example.com")->ExpiresAt, 1000);
  EXPECT_EQ(mgr->GetUserByEmail("a@example.com")->FirstName, "Changed");
  auto all = mgr->GetVerificationRequests();
  ASSERT_TRUE(all);
  for (const VerificationRequest& r : *all)
    EXPECT_EQ(r.ExpiresAt, r.Email == "a@example.com" ? 1000 : 1) << r.Email;
}

TEST_P(DbTest, DeleteTokenRemovesTheAddressRequests) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  EXPECT_TRUE(mgr->DeleteToken("none@example.com"));
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("d@example.com", "t1")));
  ASSERT_TRUE(mgr->AddVerification(SampleRequest("keep@example.com", "t2")));
  EXPECT_TRUE(mgr->DeleteToken("d@example.com"));
  auto left = mgr->GetVerificationRequests();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Email, "keep@example.com");
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(diagnostics_.str(), "");
}

TEST_P(DbTest, UpdateVerificationTime) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  User user = *mgr->SaveUser(SampleUser("t@example.com"));
  EXPECT_TRUE(mgr->UpdateVerificationTime(1700000000, user.ID + 1000));  // no such row: no error
  EXPECT_EQ(*mgr->GetUserByEmail("t@example.com"), user);

  long long before = std::time(nullptr);
  EXPECT_TRUE(mgr->UpdateVerificationTime(1700000000, user.ID));
  User verified = *mgr->GetUserByEmail("t@example.com");
  EXPECT_EQ(verified.EmailVerifiedAt, 1700000000);
  EXPECT_GE(verified.UpdatedAt, before);
  verified.EmailVerifiedAt = user.EmailVerifiedAt;
  verified.UpdatedAt = user.UpdatedAt;
  EXPECT_EQ(verified, user);
  EXPECT_TRUE(LogLines().empty());
}

TEST_P(DbTest, ListsOfEmptyTables) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  auto users = mgr->GetUsers();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  auto requests = mgr->GetVerificationRequests();
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty());
}

// Concurrent first sign-ups of one address: one row, one id for everybody.
TEST_P(DbTest, ConcurrentSaveUserForOneNewAddressLeavesOneRow) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  auto mgr = Open(kThreads);
  ASSERT_TRUE(mgr);
  for (int round = 0; round < kRounds; ++round) {
    std::string email = "race" + std::to_string(round) + "@example.com";
    std::vector<base::Result<User>> results(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        User user = SampleUser(email);
        user.FirstName = "thread" + std::to_string(i);
        start.arrive_and_wait();
        results[i] = mgr->SaveUser(user);
      });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r) << email << ": " << r.error().message();
      EXPECT_EQ(r->ID, results[0]->ID) << email;
    }
  }
  auto users = mgr->GetUsers();
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), static_cast<std::size_t>(kRounds));
  EXPECT_TRUE(LogLines().empty()) << log_.str();
}

// Concurrent requests for one address: one row, holding one of the tokens.
TEST_P(DbTest, ConcurrentAddVerificationLeavesOneRow) {
  constexpr int kThreads = 8;
  auto mgr = Open(kThreads);
  ASSERT_TRUE(mgr);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (!mgr->AddVerification(SampleRequest("race@example.com", "token" + std::to_string(i)))) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0) << log_.str();
  auto requests = mgr->GetVerificationRequests();
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_TRUE(requests->front().Token.starts_with("token"));
}

// A mailed token is single-use: of simultaneous consumers exactly one deletes it.
TEST_P(DbTest, ConcurrentConsumeVerificationGivesTheTokenOnce) {
  constexpr int kThreads = 8;
  auto mgr = Open(kThreads);
  ASSERT_TRUE(mgr);
  EXPECT_FALSE(*mgr->ConsumeVerification("never stored"));
  for (int round = 0; round < 5; ++round) {
    const std::string token = "once" + std::to_string(round);
    ASSERT_TRUE(mgr->AddVerification(SampleRequest("once@example.com", token)));
    ASSERT_TRUE(mgr->AddVerification(SampleRequest("other@example.com", "other" + std::to_string(round))));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> winners{0}, failures{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        base::Result<bool> consumed = mgr->ConsumeVerification(token);
        if (!consumed) ++failures;
        if (consumed && *consumed) ++winners;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0) << log_.str();
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_FALSE(mgr->GetVerificationByToken(token));
    EXPECT_TRUE(mgr->GetVerificationByEmail("other@example.com")) << "another address's request stays";
  }
}

// A statement held up behind another connection's lock is reported as slow.
// (SQLite runs in WAL mode, where a writer holds up writers only: the held-up
// statement there is a write.)
TEST_P(DbTest, SlowStatementIsReported) {
  auto mgr = Open(1);
  ASSERT_TRUE(mgr);
  switch (type_) {
    case DbType::kPostgres:
      admin_->begin();
      *admin_ << "LOCK TABLE keyvane_users IN ACCESS EXCLUSIVE MODE";
      break;
    case DbType::kMysql: *admin_ << "LOCK TABLES keyvane_users WRITE"; break;
    case DbType::kSqlit: *admin_ << "BEGIN EXCLUSIVE"; break;
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (type_ == DbType::kMysql) {
      *admin_ << "UNLOCK TABLES";
    } else if (type_ == DbType::kPostgres) {
      admin_->commit();
    } else {
      *admin_ << "COMMIT";
    }
  });
  if (type_ == DbType::kSqlit) {
    auto saved = mgr->SaveUser(SampleUser("slow@example.com"));
    release.join();
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_NE(diagnostics_.str().find("slow statement ["), std::string::npos) << diagnostics_.str();
    EXPECT_NE(diagnostics_.str().find("INTO keyvane_users"), std::string::npos) << diagnostics_.str();
    return;
  }
  auto users = mgr->GetUsers();
  release.join();
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_NE(diagnostics_.str().find("slow statement ["), std::string::npos) << diagnostics_.str();
  EXPECT_NE(diagnostics_.str().find("FROM keyvane_users"), std::string::npos) << diagnostics_.str();
}

// The cases that need a database server.
class ServerDbTest : public DbTest {};

// After the server dropped the pool's connections, operations re-open them.
TEST_P(ServerDbTest, LostConnectionsAreReopened) {
  auto mgr = Open(2);
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(mgr->SaveUser(SampleUser("kept@example.com")));
  if (type_ == DbType::kPostgres) {
    long long killed = 0;
    *admin_ << "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = :name "
               "AND pid <> pg_backend_pid()",
        soci::use(name_, "name"), soci::into(killed);
    ASSERT_EQ(killed, 2);
  } else {
    std::vector<std::string> ids = Strings(
        "SELECT CAST(id AS char) FROM information_schema.processlist WHERE db = DATABASE() "
        "AND id <> CONNECTION_ID()");
    ASSERT_EQ(ids.size(), 2u);
    for (const std::string& id : ids) *admin_ << "KILL " + id;
  }
  for (int i = 0; i < 4; ++i) {
    auto user = mgr->GetUserByEmail("kept@example.com");
    EXPECT_TRUE(user) << i << ": " << user.error().message();
  }
  // The first use of a dropped connection failed (and was run again).
  EXPECT_NE(diagnostics_.str().find("failed ["), std::string::npos);
}

// The loaded back end's table: a real deadlock between two connections is
// recognised as one (the retry depends on it), other failures are not, and an
// open connection's socket is the one the stuck-statement watchdog may shut.
TEST_P(ServerDbTest, RemoteBackendTellsDeadlocksAndSockets) {
  base::Result<const RemoteBackend*> backend = LoadRemoteBackend(type_);
  ASSERT_TRUE(backend) << backend.error().message();
  *admin_ << "CREATE TABLE pair (id integer PRIMARY KEY, n integer)";
  *admin_ << "INSERT INTO pair (id, n) VALUES (1, 0), (2, 0)";

  soci::session first, second;
  OpenSession(first, url_);
  OpenSession(second, url_);
  for (soci::session* s : {&first, &second}) {
    int fd = (*backend)->socket(s->get_backend());
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0) << fd;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
  }
  // Each holds one row and then asks for the other's.
  first.begin();
  second.begin();
  first << "UPDATE pair SET n = 1 WHERE id = 1";
  second << "UPDATE pair SET n = 2 WHERE id = 2";
  std::atomic<int> victims{0}, committed{0};
  auto cross = [&](soci::session& s, int id) {
    try {
      s << "UPDATE pair SET n = 3 WHERE id = " + std::to_string(id);
      s.commit();
      ++committed;
    } catch (const std::exception& e) {
      EXPECT_TRUE((*backend)->is_deadlock(e)) << e.what();
      ++victims;
      s.rollback();
    }
  };
  std::thread a(cross, std::ref(first), 2);
  std::thread b(cross, std::ref(second), 1);
  a.join();
  b.join();
  EXPECT_EQ(victims.load(), 1);
  EXPECT_EQ(committed.load(), 1);

  for (const char* failing : {"SELECT n FROM no_such_table", "INSERT INTO pair (id, n) VALUES (1, 0)"}) {
    try {
      first << failing;
      ADD_FAILURE() << failing << " succeeded";
    } catch (const std::exception& e) {
      EXPECT_FALSE((*backend)->is_deadlock(e)) << failing << ": " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbTest,
                         testing::Values(Backend{"SQLite", DbType::kSqlit, nullptr},
                                         Backend{"PostgreSQL", DbType::kPostgres,
                                                 "KEYVANE_TEST_POSTGRES_URL"},
                                         Backend{"MariaDB", DbType::kMysql, "KEYVANE_TEST_MYSQL_URL"}),
                         [](const testing::TestParamInfo<Backend>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Servers, ServerDbTest,
                         testing::Values(Backend{"PostgreSQL", DbType::kPostgres,
                                                 "KEYVANE_TEST_POSTGRES_URL"},
                                         Backend{"MariaDB", DbType::kMysql, "KEYVANE_TEST_MYSQL_URL"}),
                         [](const testing::TestParamInfo<Backend>& info) { return info.param.name; });

// ---- Opening, independent of a server.

class OpenDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/keyvane-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    SetDiagnosticSink(&diagnostics_);
  }
  void TearDown() override {
    SetDiagnosticSink(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::ostringstream diagnostics_;
  constants::ScopedSettings settings_;
};

// DATABASE_TYPE must equal a DbType text exactly.
TEST_F(OpenDatabaseTest, TypeMustMatchExactly) {
  std::string file = dir_ + "/keyvane.db";
  for (std::string_view type : {"sqlite", "SQLIT", "Sqlit", "sqlit ", "Postgres", "MYSQL", "mariadb", ""}) {
    auto mgr = OpenDatabase(type, file);
    ASSERT_FALSE(mgr) << "'" << type << "'";
    EXPECT_EQ(mgr.error().message(),
              "unsupported database type \"" + std::string(type) + "\" (expected postgres, mysql or sqlit)");
    EXPECT_FALSE(std::filesystem::exists(file)) << type;
  }
  auto mgr = OpenDatabase("sqlit", file);
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(OpenDatabaseTest, FailuresToOpen) {
  std::string garbage = dir_ + "/garbage.db";
  std::ofstream(garbage) << std::string(4096, 'x');
  struct Case {
    std::string_view type;
    std::string url;
    std::string_view error_part;
  } cases[] = {
      {"sqlit", garbage, "file is not a database"},
      {"sqlit", dir_ + "/missing/dir/keyvane.db", "unable to open database file"},
      {"postgres", "postgres://postgres@127.0.0.1:1/keyvane?connect_timeout=2", "127.0.0.1"},
      {"postgres", "host=127.0.0.1 port", "invalid postgres connection string"},
      {"mysql", "mysql://keyvane@127.0.0.1:1/keyvane?connect_timeout=2", "127.0.0.1"},
      {"mysql", "mysql://keyvane@127.0.0.1:0/keyvane", "bad port"},
  };
  for (const Case& c : cases) {
    auto mgr = OpenDatabase(c.type, c.url);
    ASSERT_FALSE(mgr) << c.url;
    EXPECT_NE(mgr.error().message().find(c.error_part), std::string::npos) << mgr.error().message();
    EXPECT_EQ(mgr.error().message().find('\n'), std::string::npos) << mgr.error().message();
  }
}

TEST_F(OpenDatabaseTest, InMemorySqliteWorks) {
  auto mgr = OpenDatabase("sqlit", ":memory:");
  ASSERT_TRUE(mgr) << mgr.error().message();
  User user;
  user.Email = "m@example.com";
  ASSERT_TRUE((*mgr)->SaveUser(user));
  EXPECT_EQ((*mgr)->GetUsers()->size(), 1u);
}

// A write lock held elsewhere for longer than the statement time-out: the
// write fails with the time-out's text once the busy time-out has run out,
// and works again once the lock is gone.
TEST_F(OpenDatabaseTest, SqliteLockHeldPastTheStatementTimeout) {
  std::string file = dir_ + "/keyvane.db";
  auto mgr = OpenDatabase("sqlit", file, 2, std::chrono::milliseconds(300));
  ASSERT_TRUE(mgr) << mgr.error().message();
  soci::session holder(soci::sqlite3, "db=\"" + file + "\"");
  holder << "BEGIN IMMEDIATE";
  User user;
  user.Email = "locked@example.com";
  auto start = std::chrono::steady_clock::now();
  auto saved = (*mgr)->SaveUser(user);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), messages::kStatementTimedOut);
  EXPECT_TRUE(saved.error().IsInternal());
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  holder << "ROLLBACK";
  EXPECT_TRUE((*mgr)->SaveUser(user)) << "the pool works again";
  EXPECT_TRUE((*mgr)->Ping(std::chrono::milliseconds(300)));
}

// With every connection in use and the wait queue full, one more operation
// is refused at once (while the connection is still held) with BUSY; the
// operation that waited gets the connection once it is given back.
TEST_F(OpenDatabaseTest, PastTheWaitQueueAnOperationIsRefusedAtOnce) {
  auto mgr = OpenDatabase("sqlit", dir_ + "/keyvane.db", 1, std::chrono::seconds(60), false, true, 1);
  ASSERT_TRUE(mgr) << mgr.error().message();
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    base::Status held = (*mgr)->WithConnection([&](soci::session&) -> base::Status {
      holding.set_value();
      released.wait();
      return {};
    });
    EXPECT_TRUE(held);
  });
  holding.get_future().wait();
  auto lookup = [&] { return (*mgr)->GetUserByEmail("nobody@example.com"); };
  std::future<base::Result<User>> first = std::async(std::launch::async, lookup);
  std::future<base::Result<User>> second = std::async(std::launch::async, lookup);
  // One of the two finds the queue taken by the other; the connection is still held meanwhile.
  std::future<base::Result<User>>* refused = nullptr;
  for (int i = 0; i < 600 && !refused; ++i) {
    for (auto* f : {&first, &second}) {
      if (!refused && f->wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) refused = f;
    }
  }
  ASSERT_NE(refused, nullptr) << "neither operation was refused";
  base::Result<User> busy = refused->get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), base::ErrorCode::kBusy);
  EXPECT_EQ(busy.error().message(), messages::kServerBusy);
  release.set_value();
  holder.join();
  base::Result<User> waited = (refused == &first ? second : first).get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().IsNotFound()) << waited.error().message();
}

// The operations of one request share its budget: once a lock held elsewhere
// has spent it, the next operation fails as timed out even with the lock gone,
// while outside the request (or in the next one) the same operation succeeds.
TEST_F(OpenDatabaseTest, ARequestsOperationsShareOneDeadline) {
  std::string file = dir_ + "/keyvane.db";
  auto mgr = OpenDatabase("sqlit", file, 2, std::chrono::milliseconds(300));
  ASSERT_TRUE(mgr) << mgr.error().message();
  User user;
  user.Email = "budget@example.com";
  {
    RequestBudget budget(std::chrono::milliseconds(400));
    soci::session holder(soci::sqlite3, "db=\"" + file + "\"");
    holder << "BEGIN IMMEDIATE";
    for (int i = 0; i < 2; ++i) {  // each waits out its statement deadline: 600 ms in all
      auto locked = (*mgr)->SaveUser(user);
      ASSERT_FALSE(locked);
      EXPECT_EQ(locked.error().message(), messages::kStatementTimedOut);
    }
    holder << "ROLLBACK";
    auto spent = (*mgr)->SaveUser(user);
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().message(), messages::kStatementTimedOut);
    {
      RequestBudget inner(std::chrono::seconds(30));  // nested: the request's budget stays
      auto still_spent = (*mgr)->GetUserByEmail(user.Email);
      ASSERT_FALSE(still_spent);
      EXPECT_EQ(still_spent.error().message(), messages::kStatementTimedOut);
    }
  }
  EXPECT_TRUE((*mgr)->SaveUser(user));
  RequestBudget next(std::chrono::seconds(30));
  EXPECT_TRUE((*mgr)->GetUserByEmail(user.Email));
}

// A new file starts in WAL mode; an existing file in the rollback journal is switched.
TEST_F(OpenDatabaseTest, SqliteFilesUseTheWriteAheadLog) {
  auto journal_mode = [](const std::string& file) {
    soci::session s(*soci::factory_sqlite3(), "db=" + file);
    std::string mode;
    s << "PRAGMA journal_mode", soci::into(mode);
    return mode;
  };
  const std::string fresh = dir_ + "/fresh.db";
  ASSERT_TRUE(OpenDatabase("sqlit", fresh));
  EXPECT_EQ(journal_mode(fresh), "wal");

  const std::string old = dir_ + "/old.db";
  {
    soci::session s(*soci::factory_sqlite3(), "db=" + old);
    std::string mode;
    s << "PRAGMA journal_mode = DELETE", soci::into(mode);
    s << "CREATE TABLE t (x integer)";
  }
  ASSERT_EQ(journal_mode(old), "delete");
  auto mgr = OpenDatabase("sqlit", old);
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_EQ(journal_mode(old), "wal");
  User user;
  user.Email = "w@example.com";
  ASSERT_TRUE((*mgr)->SaveUser(user));
  EXPECT_EQ((*mgr)->GetUserByEmail("w@example.com")->Email, "w@example.com");
}

// A lookup answered from what this thread read before must still see every
// commit since, by this manager or by any other connection to the file.
TEST_F(OpenDatabaseTest, SqliteLookupsSeeEveryCommit) {
  const std::string file = dir_ + "/keyvane.db";
  auto mgr = OpenDatabase("sqlit", file);
  ASSERT_TRUE(mgr) << mgr.error().message();
  User user;
  user.Email = "seen@example.com";
  user.FirstName = "v0";
  ASSERT_TRUE((*mgr)->SaveUser(user));
  soci::session other(*soci::factory_sqlite3(), "db=" + file);
  auto name = [&] { return (*mgr)->GetUserByEmail("seen@example.com")->FirstName; };

  for (int i = 1; i <= 50; ++i) {  // each change read back at once, then again
    const std::string value = "v" + std::to_string(i);
    other << "UPDATE keyvane_users SET first_name = :n WHERE email = 'seen@example.com'", soci::use(value);
    ASSERT_EQ(name(), value);
    ASSERT_EQ(name(), value);
  }
  User changed = *(*mgr)->GetUserByEmail("seen@example.com");
  changed.FirstName = "mine";
  ASSERT_TRUE((*mgr)->UpdateUser(changed));
  EXPECT_EQ(name(), "mine");
  // A commit that touches no user also counts, as one elsewhere in the file.
  other << "CREATE TABLE unrelated (x integer)";
  EXPECT_EQ(name(), "mine");
  other << "DELETE FROM keyvane_users WHERE email = 'seen@example.com'";
  EXPECT_FALSE((*mgr)->GetUserByEmail("seen@example.com"));

  // Another file with the same address answers with its own row.
  auto second = OpenDatabase("sqlit", dir_ + "/second.db");
  ASSERT_TRUE(second) << second.error().message();
  user.FirstName = "second";
  ASSERT_TRUE((*second)->SaveUser(user));
  user.FirstName = "first";
  ASSERT_TRUE((*mgr)->SaveUser(user));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*second)->GetUserByEmail("seen@example.com")->FirstName, "second");
    EXPECT_EQ(name(), "first");
  }
}

// Runs `sql` on the SQLite file `file` in the sqlite3 shell, a process of its
// own; false when the shell could not be run or failed.
bool InAnotherProcess(const std::string& file, const std::string& sql) {
  const char* argv[] = {"sqlite3", "-bail", "-cmd", ".timeout 5000", file.c_str(), sql.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The commits of another process reach the very next lookup, whether or not
// the lookups are answered from memory between commits.
TEST_F(OpenDatabaseTest, SqliteLookupsSeeTheCommitsOfAnotherProcess) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    const std::string file = dir_ + (cache ? "/cached.db" : "/uncached.db");
    auto mgr = OpenDatabase("sqlit", file, 2, kDefaultStatementTimeout, false, cache);
    ASSERT_TRUE(mgr) << mgr.error().message();
    User user;
    user.Email = "other@example.com";
    user.FirstName = "v0";
    ASSERT_TRUE((*mgr)->SaveUser(user));
    auto name = [&] {
      base::Result<User> got = (*mgr)->GetUserByEmail("other@example.com");
      return got ? got->FirstName : "(" + got.error().message() + ")";
    };
    ASSERT_EQ(name(), "v0");
    for (const char* value : {"v1", "v2", "v3"}) {
      ASSERT_TRUE(InAnotherProcess(file, std::string("UPDATE keyvane_users SET first_name = '") + value +
                                             "' WHERE email = 'other@example.com'"))
          << "the sqlite3 shell (scripts/install.sh installs it)";
      EXPECT_EQ(name(), value);
      EXPECT_EQ(name(), value);
    }
    ASSERT_TRUE(InAnotherProcess(file, "DELETE FROM keyvane_users"));
    EXPECT_EQ(name(), "(record not found)");
  }
}

// Readers on several threads while another connection keeps committing: a
// reader never sees a value older than one it saw before, and each sees the
// last one once the writer is done.
TEST_F(OpenDatabaseTest, SqliteLookupsOnManyThreadsFollowAWriter) {
  const std::string file = dir_ + "/keyvane.db";
  auto mgr = OpenDatabase("sqlit", file);
  ASSERT_TRUE(mgr) << mgr.error().message();
  User counted;
  counted.Email = "count@example.com";
  ASSERT_TRUE((*mgr)->SaveUser(counted));
  constexpr int kLast = 300;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0}, missed_last{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      long long seen = 0;
      auto read = [&] {
        auto got = (*mgr)->GetUserByEmail("count@example.com");
        if (!got) return;
        if (got->EmailVerifiedAt < seen) ++backwards;
        seen = got->EmailVerifiedAt;
      };
      while (!done) read();
      read();
      if (seen != kLast) ++missed_last;
    });
  }
  {
    soci::session writer(*soci::factory_sqlite3(), "db=" + file);
    writer << "PRAGMA busy_timeout = 5000";
    for (int i = 1; i <= kLast; ++i) {
      writer << "UPDATE keyvane_users SET email_verified_at = :n WHERE email = 'count@example.com'",
          soci::use(i);
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(missed_last, 0);
}

using InitDBDeathTest = OpenDatabaseTest;

TEST_F(InitDBDeathTest, FailureEndsTheProcessWithStatusOne) {
  settings_.Set(constants::DATABASE_TYPE, "sqlite");
  settings_.Set(constants::DATABASE_URL, dir_ + "/keyvane.db");
  EXPECT_EXIT(
      InitDB(), testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to init db:unsupported database type "sqlite")");
  settings_.Set(constants::DATABASE_TYPE, "sqlit");
  settings_.Set(constants::DATABASE_URL, dir_ + "/missing/keyvane.db");
  EXPECT_EXIT(InitDB(), testing::ExitedWithCode(1), "Failed to init db:[^ ]");
}

TEST_F(InitDBDeathTest, SuccessPublishesMgr) {
  settings_.Set(constants::DATABASE_TYPE, "sqlit");
  settings_.Set(constants::DATABASE_URL, dir_ + "/keyvane.db");
  InitDB();
  ASSERT_NE(Mgr, nullptr);
  EXPECT_TRUE(Mgr->GetUsers());
  Mgr.reset();
}

// ---- The administrator's view of the users (user_directory.h).

User Named(std::string email, std::string first, std::string last, std::int64_t created) {
  User user;
  user.Email = std::move(email);
  user.FirstName = std::move(first);
  user.LastName = std::move(last);
  user.SignupMethod = "basic_auth";
  user.CreatedAt = created;
  return user;
}

std::vector<std::string> Emails(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const User& u : users) out.push_back(u.Email);
  return out;
}

// Keyset pages: a row inserted before the cursor or deleted (the cursor's own
// row included) between two pages neither repeats a row nor skips one that
// was there all along, in either order. Equal creation times are told apart
// by id.
TEST_P(DbTest, UserPagesStayStableUnderInsertsAndDeletes) {
  for (UserOrder order : {UserOrder::kCreated, UserOrder::kEmail}) {
    SCOPED_TRACE(order == UserOrder::kCreated ? "by creation" : "by address");
    auto mgr = Open();
    ASSERT_TRUE(mgr);
    ASSERT_TRUE(CreateTables(*mgr, FactorTables()));  // as start-up makes them
    // Creation order differs from address order; c and d share a second.
    const std::vector<std::pair<std::string, std::int64_t>> rows = {
        {"f@example.com", 100}, {"b@example.com", 200}, {"d@example.com", 300}, {"c@example.com", 300},
        {"a@example.com", 400}, {"e@example.com", 500}, {"g@example.com", 600}};
    std::vector<User> stored;
    for (const auto& [email, created] : rows) {
      auto saved = mgr->SaveUser(Named(email, "", "", created));
      ASSERT_TRUE(saved);
      stored.push_back(*saved);
    }
    UserPageQuery query;
    query.limit = 3;
    query.order = order;
    auto first = ListUsers(*mgr, query);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->has_next);
    EXPECT_EQ(first->total, 7);
    ASSERT_EQ(first->users.size(), 3u);
    const std::vector<std::string> want_first =
        order == UserOrder::kCreated
            ? std::vector<std::string>{"f@example.com", "b@example.com", "d@example.com"}
            : std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"};
    EXPECT_EQ(Emails(first->users), want_first);

    // Between the pages: the cursor's row and a row of the first page go, a
    // row that sorts before the cursor and one that sorts after come.
    const User& last = first->users.back();
    UserCursor cursor{last.CreatedAt, last.Email, last.ID};
    ASSERT_TRUE(DeleteUser(*mgr, last));
    ASSERT_TRUE(DeleteUser(*mgr, first->users.front()));
    ASSERT_TRUE(mgr->SaveUser(Named("0early@example.com", "", "", 50)));
    ASSERT_TRUE(mgr->SaveUser(Named("zlate@example.com", "", "", 700)));

    std::vector<std::string> rest;
    query.after = cursor;
    for (int pages = 0; pages < 5; ++pages) {
      auto page = ListUsers(*mgr, query);
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(page->total, 7);
      for (const User& u : page->users) rest.push_back(u.Email);
      if (!page->has_next) break;
      const User& end = page->users.back();
      query.after = UserCursor{end.CreatedAt, end.Email, end.ID};
    }
    const std::vector<std::string> want_rest =
        order == UserOrder::kCreated
            ? std::vector<std::string>{"c@example.com", "a@example.com", "e@example.com", "g@example.com",
                                       "zlate@example.com"}
            : std::vector<std::string>{"d@example.com", "e@example.com", "f@example.com", "g@example.com",
                                       "zlate@example.com"};
    EXPECT_EQ(rest, want_rest);
    // Every user gone before the next round.
    auto all = mgr->GetUsers();
    ASSERT_TRUE(all);
    for (const User& u : *all) ASSERT_TRUE(DeleteUser(*mgr, u));
  }
}

// The query is a prefix of the lower-cased address, first or last name; the
// characters LIKE would take as wildcards are plain characters.
TEST_P(DbTest, UserSearchMatchesPrefixesLiterally) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  for (const User& user :
       {Named("ann@example.com", "Zoë", "Smith", 1), Named("bob@example.com", "Annabel", "", 2),
        Named("carl@example.com", "", "ANNEX", 3), Named("a_b@example.com", "", "", 4),
        Named("axb@example.com", "", "", 5), Named("a%c@example.com", "", "", 6),
        Named("abc@example.com", "", "", 7), Named("a\\d@example.com", "", "", 8)}) {
    ASSERT_TRUE(mgr->SaveUser(user));
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           Case{"ann", {"ann@example.com", "bob@example.com", "carl@example.com"}},
           Case{"smi", {"ann@example.com"}},
           Case{"zoë", {"ann@example.com"}},
           Case{"nn", {}},  // a prefix, not a part
           Case{"a_", {"a_b@example.com"}},
           Case{"a%", {"a%c@example.com"}},
           Case{"a\\", {"a\\d@example.com"}},
           Case{"%", {}},
           Case{"ann@example.com", {"ann@example.com"}},
           Case{"ann@example.comx", {}},
       }) {
    UserPageQuery query;
    query.prefix = c.prefix;
    auto page = ListUsers(*mgr, query);
    ASSERT_TRUE(page) << c.prefix << ": " << page.error().message();
    EXPECT_EQ(Emails(page->users), c.want) << c.prefix;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.want.size())) << c.prefix;
  }
  // Search and cursor together: the second page of "a" by address.
  UserPageQuery query;
  query.prefix = "a";
  query.order = UserOrder::kEmail;
  query.limit = 2;
  auto page = ListUsers(*mgr, query);
  ASSERT_TRUE(page);
  EXPECT_EQ(Emails(page->users), (std::vector<std::string>{"a%c@example.com", "a\\d@example.com"}));
  const User& end = page->users.back();
  query.after = UserCursor{end.CreatedAt, end.Email, end.ID};
  page = ListUsers(*mgr, query);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 8);  // six addresses of "a", Annabel and ANNEX
  EXPECT_EQ(Emails(page->users), (std::vector<std::string>{"a_b@example.com", "abc@example.com"}));
  EXPECT_TRUE(page->has_next);
}

TEST_P(DbTest, VerificationPagesFollowTheIds) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  for (const char* email : {"a@example.com", "b@example.com", "c@example.com"}) {
    ASSERT_TRUE(mgr->AddVerification(SampleRequest(email, std::string("token-") + email)));
  }
  auto first = ListVerifications(*mgr, 2, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->requests.size(), 2u);
  EXPECT_TRUE(first->has_next);
  EXPECT_EQ(first->total, 3);
  ASSERT_TRUE(mgr->DeleteToken(first->requests.back().Email));  // the cursor's own row goes
  auto second = ListVerifications(*mgr, 2, first->requests.back().ID);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->requests.size(), 1u);
  EXPECT_EQ(second->requests[0].Email, "c@example.com");
  EXPECT_FALSE(second->has_next);
  EXPECT_EQ(second->total, 2);
}

// The flag is the administrator's alone: every lookup reads it and no save
// of the record clears it.
TEST_P(DbTest, BlockedFlagSurvivesSaves) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  auto user = mgr->SaveUser(SampleUser("blocked@example.com"));
  ASSERT_TRUE(user);
  EXPECT_FALSE(mgr->GetUserByEmail("blocked@example.com")->Blocked);  // cached on SQLite
  ASSERT_TRUE(SetBlocked(*mgr, *user, true, 1700000000));
  EXPECT_TRUE(mgr->GetUserByEmail("blocked@example.com")->Blocked);
  EXPECT_TRUE(GetUserById(*mgr, user->ID)->Blocked);
  User changed = *user;  // read before the block, Blocked false
  changed.FirstName = "Changed";
  ASSERT_TRUE(mgr->UpdateUser(changed));
  ASSERT_TRUE(mgr->SaveUser(changed));
  EXPECT_TRUE(mgr->GetUserByEmail("blocked@example.com")->Blocked);
  ASSERT_TRUE(SetBlocked(*mgr, *user, false, 1700000001));
  EXPECT_FALSE(GetUserById(*mgr, user->ID)->Blocked);
  User gone = *user;
  gone.ID += 100;
  EXPECT_TRUE(SetBlocked(*mgr, gone, true, 1700000002).error().IsNotFound());
  EXPECT_TRUE(GetUserById(*mgr, user->ID + 100).error().IsNotFound());
}

// A user's rows go with it, in one transaction; another user's stay.
TEST_P(DbTest, DeletingAUserTakesItsRowsOrNothing) {
  auto mgr = Open();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(CreateTables(*mgr, FactorTables()));
  FactorStore factors(*mgr);
  auto gone = mgr->SaveUser(SampleUser("gone@example.com"));
  auto kept = mgr->SaveUser(SampleUser("kept@example.com"));
  ASSERT_TRUE(gone && kept);
  for (const User& u : {*gone, *kept}) {
    ASSERT_TRUE(mgr->AddVerification(SampleRequest(u.Email, "token-" + u.Email)));
    ASSERT_TRUE(mgr->RecordEmailProof(EmailProof{u.ID, u.Email, 1700000000, "link"}));
    ASSERT_TRUE(factors.PutPendingTotp(u.ID, "sealed", 1700000000));
    ASSERT_TRUE(factors.ConfirmTotp(u.ID, 5, {std::string(64, 'a')}, 1700000001));
  }
  // A user whose row is gone already deletes nothing: the address's request stays.
  User ghost = *gone;
  ghost.ID = kept->ID + 100;
  EXPECT_TRUE(DeleteUser(*mgr, ghost).error().IsNotFound());
  EXPECT_TRUE(mgr->GetVerificationByEmail("gone@example.com"));

  ASSERT_TRUE(DeleteUser(*mgr, *gone));
  EXPECT_TRUE(mgr->GetUserByEmail("gone@example.com").error().IsNotFound());
  EXPECT_TRUE(mgr->GetVerificationByEmail("gone@example.com").error().IsNotFound());
  EXPECT_TRUE(mgr->GetEmailProof(gone->ID).error().IsNotFound());
  EXPECT_TRUE(mgr->GetUserByEmail("kept@example.com"));
  EXPECT_TRUE(mgr->GetVerificationByEmail("kept@example.com"));
  EXPECT_TRUE(mgr->GetEmailProof(kept->ID));
  // An id used again must not inherit a second factor.
  EXPECT_EQ(*factors.GetTotp(gone->ID), std::nullopt);
  EXPECT_EQ(*factors.RecoveryCodesLeft(gone->ID), 0);
  EXPECT_EQ(*factors.HasConfirmedTotp(kept->ID), true);
  EXPECT_EQ(*factors.RecoveryCodesLeft(kept->ID), 1);
  EXPECT_TRUE(DeleteUser(*mgr, *gone).error().IsNotFound());
}

// One connection per thread that runs statements; a remote server's share is
// capped, since several instances often share its few client slots.
TEST(PoolSizeForTest, CountsTheThreadsThatRunStatements) {
  struct Case {
    std::string_view type;
    int io, workers;
    std::size_t want;
  };
  for (const Case& c : {Case{"sqlit", 2, 16, 18}, Case{"sqlit", 15, 60, 75}, Case{"postgres", 2, 8, 8},
                        Case{"postgres", 15, 60, kRemotePoolCap}, Case{"mysql", 15, 60, kRemotePoolCap},
                        Case{"mysql", 1, 0, 1}, Case{"sqlit", 0, 0, 1}}) {
    EXPECT_EQ(PoolSizeFor(c.type, c.io, c.workers), c.want) << c.type << " " << c.io << "/" << c.workers;
  }
}

}  // namespace
}  // namespace keyvane::db
