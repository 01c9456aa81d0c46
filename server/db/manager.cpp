// Manager over SOCI: a pool of connections to one back end. Each operation
// leases a connection, runs its statement and gives the connection back.
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "server/constants/messages.h"
#include "server/db/connection_string.h"
#include "server/db/db.h"
#include "server/db/internal.h"
#include "server/db/remote_backend.h"
#include "server/db/sql.h"
#include "server/db/user_cache.h"
#include "server/db/watchdog.h"

namespace keyvane::db {
namespace {

using enums::DbType;
using internal::Timed;
using internal::UserRow;
using internal::VerificationRow;

// How often an operation runs when its connection was lost (and could be
// re-opened) or the database chose it as a deadlock victim. Every operation
// is an idempotent single write, so running it again is safe.
constexpr int kMaxAttempts = 3;

// How long an SQLite connection waits for another one's write lock: the statement time-out.
std::string SqliteBusyTimeout(std::chrono::milliseconds timeout) {
  return "PRAGMA busy_timeout = " + std::to_string(timeout.count());
}
// Readers beside a writer, and one sync per checkpoint rather than per commit
// (a commit is durable against a crash of the process, not of the machine).
// The journal mode is kept in the file: an existing file is switched at open.
constexpr std::string_view kSqliteJournal = "PRAGMA journal_mode = WAL";
constexpr std::string_view kSqliteSynchronous = "PRAGMA synchronous = NORMAL";

long long Now() { return static_cast<long long>(std::time(nullptr)); }

// The factory of `type`: SQLite's, or the one of the loaded `remote` back end.
const soci::backend_factory& Factory(DbType type, const RemoteBackend* remote) {
  if (type == DbType::kSqlit || remote == nullptr) return *soci::factory_sqlite3();
  return *remote->factory;
}

// A lookup: reports "record not found" on the diagnostics output when the
// statement matched no row. Returns whether it did.
template <class Fn>
bool Lookup(std::string_view sql_text, Fn&& run) {
  internal::Clock::time_point start = internal::Clock::now();
  bool found = Timed(sql_text, run);
  if (!found) internal::ReportNotFound(sql_text, internal::Clock::now() - start);
  return found;
}

base::Error NotFound() { return base::Error::NotFound(std::string(messages::kRecordNotFound)); }

// The id and times of the row an upsert wrote.
struct Stamps {
  long long id = 0, created_at = 0, updated_at = 0;

  void Into(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
  }
};

// The bound values of a user write.
struct UserBinds {
  UserBinds(const User& u, long long now)
      : user(u),
        id(static_cast<long long>(u.ID)),
        email_verified_at(u.EmailVerifiedAt),
        created_at(u.CreatedAt != 0 ? u.CreatedAt : now),
        updated_at(now) {}

  void Use(soci::statement& st, bool with_id) {
    if (with_id) st.exchange(soci::use(id, "id"));
    st.exchange(soci::use(user.FirstName, "first_name"));
    st.exchange(soci::use(user.LastName, "last_name"));
    st.exchange(soci::use(user.Email, "email"));
    st.exchange(soci::use(user.Password, "password"));
    st.exchange(soci::use(user.SignupMethod, "signup_method"));
    st.exchange(soci::use(email_verified_at, "email_verified_at"));
    st.exchange(soci::use(created_at, "created_at"));
    st.exchange(soci::use(updated_at, "updated_at"));
    st.exchange(soci::use(user.Image, "image"));
  }

  const User& user;
  long long id, email_verified_at, created_at, updated_at;
};

// A lookup of one row, prepared once per connection: the statement and the
// storage its exchanges are bound to.
template <class Row>
struct PreparedLookup {
  explicit PreparedLookup(soci::session& sql) : st(sql) {}
  soci::statement st;
  Row row;
  std::string key;
};

// The user lookup of an SQLite connection, prepared once on the connection's
// own handle: the statement of every token renewal and profile read, read
// straight from SQLite rather than through SOCI's exchanges. An SQLite error
// is thrown as SOCI throws it, so that RunOn treats both alike.
class SqliteUserLookup {
 public:
  SqliteUserLookup(sqlite_api::sqlite3* db, std::string_view text) : db_(db) {
    const int rc = sqlite_api::sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()),
                                                  SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) Throw(rc);
  }
  ~SqliteUserLookup() { sqlite_api::sqlite3_finalize(stmt_); }
  SqliteUserLookup(const SqliteUserLookup&) = delete;
  SqliteUserLookup& operator=(const SqliteUserLookup&) = delete;

  // Whether a user has `email`; when one has, `user` holds it.
  bool Find(const std::string& email, User& user) {
    // Done with the row however this ends: a statement left on a row holds
    // its connection's read transaction open.
    struct Reset {
      sqlite_api::sqlite3_stmt* stmt;
      ~Reset() {
        sqlite_api::sqlite3_reset(stmt);
        sqlite_api::sqlite3_clear_bindings(stmt);
      }
    } reset{stmt_};
    int rc =
        sqlite_api::sqlite3_bind_text(stmt_, 1, email.data(), static_cast<int>(email.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) Throw(rc);
    rc = sqlite_api::sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) Throw(rc);
    // The columns of KEYVANE_USER_COLUMNS, none of them NULL.
    user.ID = static_cast<std::uint64_t>(sqlite_api::sqlite3_column_int64(stmt_, 0));
    Text(1, user.FirstName);
    Text(2, user.LastName);
    Text(3, user.Email);
    Text(4, user.Password);
    Text(5, user.SignupMethod);
    user.EmailVerifiedAt = sqlite_api::sqlite3_column_int64(stmt_, 6);
    user.CreatedAt = sqlite_api::sqlite3_column_int64(stmt_, 7);
    user.UpdatedAt = sqlite_api::sqlite3_column_int64(stmt_, 8);
    Text(9, user.Image);
    user.Blocked = sqlite_api::sqlite3_column_int64(stmt_, 10) != 0;
    return true;
  }

 private:
  void Text(int column, std::string& out) {
    const unsigned char* text = sqlite_api::sqlite3_column_text(stmt_, column);
    out.assign(text ? reinterpret_cast<const char*>(text) : "",
               static_cast<std::size_t>(sqlite_api::sqlite3_column_bytes(stmt_, column)));
  }
  [[noreturn]] void Throw(int rc) { throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(db_), rc); }

  sqlite_api::sqlite3* db_;
  sqlite_api::sqlite3_stmt* stmt_ = nullptr;
};

// The statements one connection keeps prepared. Dropped whenever an
// operation on the connection fails (the connection may have been re-opened).
struct PreparedStatements {
  std::unique_ptr<SqliteUserLookup> sqlite_user_by_email;
  std::unique_ptr<PreparedLookup<UserRow>> user_by_email;
  std::unique_ptr<PreparedLookup<VerificationRow>> verification_by_email, verification_by_token;
};

// The settings of every SQLite connection, right after it opened (WAL is the
// file's, set once by the first connection).
void OpenedSqlite(soci::session& session, std::chrono::milliseconds statement_timeout) {
  std::string busy = SqliteBusyTimeout(statement_timeout);
  Timed(busy, [&] { session << busy; });
  Timed(kSqliteSynchronous, [&] { session << kSqliteSynchronous; });
}

// Prepares `text` on `st`, whose exchanges are already set.
void Prepare(soci::statement& st, std::string_view text) {
  st.alloc();
  st.prepare(std::string(text));
  st.define_and_bind();
}

class SociManager final : public Manager {
 public:
  SociManager(std::unique_ptr<soci::connection_pool> pool, DbType type, const RemoteBackend* remote,
              std::size_t size, std::chrono::milliseconds statement_timeout, std::string connect,
              std::unique_ptr<internal::UserCache> users, std::size_t max_waiting)
      : pool_(std::move(pool)),
        users_(std::move(users)),
        prepared_(size),
        type_(type),
        remote_(remote),
        statement_timeout_(statement_timeout),
        connect_(std::move(connect)),
        max_waiting_(max_waiting) {
    telemetry::SetDatabasePoolSize(size);
  }

  // Waits for the reconnections still running: they hold connections of the pool.
  ~SociManager() override {
    std::list<Reconnection> running;
    {
      std::lock_guard<std::mutex> lock(reconnections_mutex_);
      running.swap(reconnections_);
    }
    for (Reconnection& r : running) r.thread.join();
  }

  base::Status Ping(std::chrono::milliseconds deadline) override {
    const sql::Schema& schema = sql::SchemaFor(type_);
    return RunWithin(deadline, [&](soci::session& sql) -> base::Status {
      long long probe = 0;
      Timed(schema.probe, [&] { sql << schema.probe, soci::into(probe); });
      return {};
    });
  }

  bool StatementsStayLocal() const override { return type_ == DbType::kSqlit; }

  DbType Type() const override { return type_; }

  base::Status WithConnection(const std::function<base::Status(soci::session&)>& body, Txn txn) override {
    base::Status status = Run([&](soci::session& sql) -> base::Status {
      if (txn == Txn::kNone) return body(sql);
      soci::transaction transaction(sql);  // rolls back unless committed
      base::Status status = body(sql);
      if (status) Timed("COMMIT", [&] { transaction.commit(); });
      return status;
    });
    if (!status && status.error().code() == base::ErrorCode::kInternal) {
      base::Log("Error in database operation:", status.error().message());
    }
    return status;
  }

  base::Result<VerificationRequest> AddVerification(const VerificationRequest& request) override {
    auto result = Run([&](soci::session& sql) -> base::Result<VerificationRequest> {
      long long now = Now();
      long long expires_at = request.ExpiresAt;
      long long created_at = request.CreatedAt != 0 ? request.CreatedAt : now;
      long long updated_at = request.UpdatedAt != 0 ? request.UpdatedAt : now;
      auto bind = [&](soci::statement& st) {
        st.exchange(soci::use(request.Token, "token"));
        st.exchange(soci::use(request.Identifier, "identifier"));
        st.exchange(soci::use(expires_at, "expires_at"));
        st.exchange(soci::use(created_at, "created_at"));
        st.exchange(soci::use(updated_at, "updated_at"));
        st.exchange(soci::use(request.Email, "email"));
        st.exchange(soci::use(now, "now"));
      };
      std::string_view text = IsMysql() ? sql::kMysqlAddVerification : sql::kAddVerification;
      base::Result<Stamps> stamps = Upsert(sql, text, bind, sql::kMysqlVerificationStamps);
      if (!stamps) return base::Fail(stamps.error());
      VerificationRequest stored = request;
      stored.ID = static_cast<std::uint64_t>(stamps->id);
      stored.CreatedAt = stamps->created_at;
      stored.UpdatedAt = stamps->updated_at;
      return stored;
    });
    if (!result) base::LogError("Error saving verification record", result.error().message());
    return result;
  }

  base::Status DeleteToken(const std::string& email) override {
    auto result = Run([&](soci::session& sql) -> base::Status {
      Timed(sql::kDeleteVerificationByEmail,
            [&] { sql << sql::kDeleteVerificationByEmail, soci::use(email, "email"); });
      return {};
    });
    if (!result) base::LogError("Error deleting token:", result.error().message());
    return result;
  }

  base::Result<bool> ConsumeVerification(const std::string& token) override {
    auto result = Run([&](soci::session& sql) -> base::Result<bool> {
      long long deleted = 0;
      Timed(sql::kDeleteVerificationByToken, [&] {
        soci::statement st(sql);
        st.exchange(soci::use(token, "token"));
        Prepare(st, sql::kDeleteVerificationByToken);
        st.execute(true);
        deleted = st.get_affected_rows();
      });
      return deleted > 0;
    });
    if (!result) base::LogError("Error deleting token:", result.error().message());
    return result;
  }

  base::Result<User> GetUserByEmail(const std::string& email) override {
    base::Result<User> user = FindUserByEmail(email);
    // Not finding one is routine; any other failure reaches clients only as
    // "internal server error", so this is where its detail is kept.
    if (!user && !user.error().IsNotFound()) base::LogError("Error getting user:", user.error().message());
    return user;
  }

  base::Result<User> FindUserByEmail(const std::string& email) {
    if (type_ == DbType::kSqlit) return GetSqliteUserByEmail(email);
    return RunPrepared([&](soci::session& sql, PreparedStatements& prepared) -> base::Result<User> {
      PreparedLookup<UserRow>* lookup = nullptr;
      bool found = Lookup(sql::kSelectUserByEmail, [&] {
        lookup = &PreparedOnce(sql, prepared.user_by_email, sql::kSelectUserByEmail, "email");
        lookup->key = email;
        return Finished(lookup->st, lookup->st.execute(true));
      });
      if (!found) return base::Fail(NotFound());
      return lookup->row.ToUser();
    });
  }

  base::Result<std::vector<User>> GetUsers() override {
    auto result = Run([&](soci::session& sql) -> base::Result<std::vector<User>> {
      std::vector<User> users;
      Timed(sql::kSelectUsers, [&] {
        UserRow row;
        soci::statement st(sql);
        row.Into(st);
        Prepare(st, sql::kSelectUsers);
        st.execute();
        while (st.fetch()) users.push_back(row.ToUser());
      });
      return users;
    });
    if (!result) base::LogError(result.error().message());
    return result;
  }

  base::Result<VerificationRequest> GetVerificationByEmail(const std::string& email) override {
    return GetVerification(&PreparedStatements::verification_by_email, sql::kSelectVerificationByEmail,
                           "email", email);
  }

  base::Result<VerificationRequest> GetVerificationByToken(const std::string& token) override {
    return GetVerification(&PreparedStatements::verification_by_token, sql::kSelectVerificationByToken,
                           "token", token);
  }

  base::Result<std::vector<VerificationRequest>> GetVerificationRequests() override {
    auto result = Run([&](soci::session& sql) -> base::Result<std::vector<VerificationRequest>> {
      std::vector<VerificationRequest> requests;
      Timed(sql::kSelectVerificationRequests, [&] {
        VerificationRow row;
        soci::statement st(sql);
        row.Into(st);
        Prepare(st, sql::kSelectVerificationRequests);
        st.execute();
        while (st.fetch()) requests.push_back(row.ToRequest());
      });
      return requests;
    });
    if (!result) base::LogError(result.error().message());
    return result;
  }

  base::Result<std::vector<SigningKey>> GetSigningKeys() override {
    return Run([&](soci::session& sql) -> base::Result<std::vector<SigningKey>> {
      std::vector<SigningKey> keys;
      Timed(sql::kSelectSigningKeys, [&] {
        SigningKey row;
        long long generation = 0, created = 0, retired = 0;
        soci::statement st(sql);
        st.exchange(soci::into(row.Kid));
        st.exchange(soci::into(generation));
        st.exchange(soci::into(row.Algorithm));
        st.exchange(soci::into(row.PrivateKey));
        st.exchange(soci::into(created));
        st.exchange(soci::into(retired));
        Prepare(st, sql::kSelectSigningKeys);
        st.execute();
        while (st.fetch()) {
          row.Generation = generation;
          row.Created = created;
          row.Retired = retired;
          keys.push_back(row);
        }
      });
      return keys;
    });
  }

  base::Result<bool> AddSigningKey(const SigningKey& key) override {
    const std::string_view text = IsMysql() ? sql::kMysqlAddSigningKey : sql::kAddSigningKey;
    return Run([&](soci::session& sql) -> base::Result<bool> {
      long long inserted = 0;
      long long generation = key.Generation, created = key.Created;
      Timed(text, [&] {
        soci::statement st(sql);
        st.exchange(soci::use(key.Kid, "kid"));
        st.exchange(soci::use(generation, "generation"));
        st.exchange(soci::use(key.Algorithm, "algorithm"));
        st.exchange(soci::use(key.PrivateKey, "private_key"));
        st.exchange(soci::use(created, "created"));
        Prepare(st, text);
        st.execute(true);
        inserted = st.get_affected_rows();
      });
      return inserted > 0;
    });
  }

  base::Status RetireSigningKeys(std::int64_t generation, std::int64_t retired) override {
    return Run([&](soci::session& sql) -> base::Status {
      long long below = generation, at = retired;
      Timed(sql::kRetireSigningKeys, [&] {
        sql << sql::kRetireSigningKeys, soci::use(at, "retired"), soci::use(below, "generation");
      });
      return {};
    });
  }

  base::Status DeleteRetiredSigningKeys(std::int64_t now) override {
    return Run([&](soci::session& sql) -> base::Status {
      long long at = now;
      Timed(sql::kDeleteRetiredSigningKeys,
            [&] { sql << sql::kDeleteRetiredSigningKeys, soci::use(at, "now"); });
      return {};
    });
  }

  base::Result<User> SaveUser(const User& user) override { return SaveUser(user, {}); }

  base::Result<User> SaveUser(const User& user, const AlsoWrite& also) override {
    bool with_id = user.ID != 0;
    std::string_view text = IsMysql() ? (with_id ? sql::kMysqlSaveUserWithId : sql::kMysqlSaveUser)
                                      : (with_id ? sql::kSaveUserWithId : sql::kSaveUser);
    return WriteUser(user, text, with_id, also);
  }

  base::Result<std::optional<User>> SaveSignup(const User& user) override { return SaveSignup(user, {}); }

  base::Result<std::optional<User>> SaveSignup(const User& user, const AlsoWrite& also) override {
    auto result = Run([&](soci::session& sql) -> base::Result<std::optional<User>> {
      // MySQL's statements below make a transaction of their own.
      std::optional<soci::transaction> outer;
      if (also && !IsMysql()) outer.emplace(sql);
      UserBinds binds(user, Now());
      Stamps stamps;
      bool taken = false;
      if (!IsMysql()) {
        // An update the guard refuses returns no row. Past the row SQLite
        // commits, and a commit the disk refuses fails here (as in Upsert).
        taken = Timed(sql::kSaveSignup, [&] {
          soci::statement st(sql);
          stamps.Into(st);
          binds.Use(st, false);
          Prepare(st, sql::kSaveSignup);
          const bool row = st.execute(true);
          if (row && type_ == DbType::kSqlit) st.fetch();
          return row;
        });
      } else {
        // The write and the read that tells whether it went in, in one
        // transaction: the row stays locked from the one to the other, so a
        // sign-up of the same address at the same moment cannot come between.
        soci::transaction transaction(sql);
        Timed(sql::kMysqlSaveSignup, [&] {
          soci::statement st(sql);
          binds.Use(st, false);
          Prepare(st, sql::kMysqlSaveSignup);
          st.execute(true);
        });
        std::string password;
        bool found = Lookup(sql::kMysqlSignupRow, [&] {
          soci::statement st(sql);
          stamps.Into(st);
          st.exchange(soci::into(password));
          st.exchange(soci::use(user.Email, "email"));
          Prepare(st, sql::kMysqlSignupRow);
          return st.execute(true);
        });
        if (!found) return base::Fail(NotFound());
        taken = password == user.Password;
        if (taken && also) also(sql, StoredWith(user, stamps));
        Timed("COMMIT", [&] { transaction.commit(); });
      }
      if (!taken) return std::optional<User>();
      User stored = StoredWith(user, stamps);
      if (outer) {
        also(sql, stored);
        Timed("COMMIT", [&] { outer->commit(); });
      }
      return std::optional<User>(std::move(stored));
    });
    if (!result) base::LogError(result.error().message());
    return result;
  }

  base::Result<bool> UndoSignup(const User& user) override {
    auto result = Run([&](soci::session& sql) -> base::Result<bool> {
      long long id = static_cast<long long>(user.ID), deleted = 0;
      Timed(sql::kUndoSignup, [&] {
        soci::statement st(sql);
        st.exchange(soci::use(id, "id"));
        st.exchange(soci::use(user.Email, "email"));
        st.exchange(soci::use(user.Password, "password"));
        Prepare(st, sql::kUndoSignup);
        st.execute(true);
        deleted = st.get_affected_rows();
      });
      return deleted > 0;
    });
    if (!result) base::LogError("Error undoing a sign-up:", result.error().message());
    return result;
  }

  base::Result<EmailProof> GetEmailProof(std::uint64_t user_id) override {
    return Run([&](soci::session& sql) -> base::Result<EmailProof> {
      long long id = static_cast<long long>(user_id), read_id = 0, proven_at = 0;
      EmailProof proof;
      bool found = Lookup(sql::kSelectEmailProof, [&] {
        soci::statement st(sql);
        st.exchange(soci::into(read_id));
        st.exchange(soci::into(proof.Email));
        st.exchange(soci::into(proven_at));
        st.exchange(soci::into(proof.Source));
        st.exchange(soci::use(id, "user_id"));
        Prepare(st, sql::kSelectEmailProof);
        return st.execute(true);
      });
      if (!found) return base::Fail(NotFound());
      proof.UserID = static_cast<std::uint64_t>(read_id);
      proof.ProvenAt = proven_at;
      return proof;
    });
  }

  base::Status RecordEmailProof(const EmailProof& proof) override {
    auto result = Run([&](soci::session& sql) -> base::Status {
      long long id = static_cast<long long>(proof.UserID), proven_at = proof.ProvenAt;
      std::string_view text = IsMysql() ? sql::kMysqlRecordEmailProof : sql::kRecordEmailProof;
      Timed(text, [&] {
        soci::statement st(sql);
        st.exchange(soci::use(id, "user_id"));
        st.exchange(soci::use(proof.Email, "email"));
        st.exchange(soci::use(proven_at, "proven_at"));
        st.exchange(soci::use(proof.Source, "source"));
        Prepare(st, text);
        st.execute(true);
      });
      return {};
    });
    if (!result) base::LogError(result.error().message());
    return result;
  }

  base::Status MarkEstablished(std::uint64_t user_id) override {
    auto result = Run([&](soci::session& sql) -> base::Status {
      long long id = static_cast<long long>(user_id);
      std::string_view text = IsMysql() ? sql::kMysqlMarkEstablished : sql::kMarkEstablished;
      Timed(text, [&] { sql << text, soci::use(id, "user_id"); });
      return {};
    });
    if (!result) base::LogError(result.error().message());
    return result;
  }

  base::Result<User> UpdateUser(const User& user) override { return UpdateUser(user, {}); }

  base::Result<User> UpdateUser(const User& user, const AlsoWrite& also) override {
    bool with_id = user.ID != 0;
    // Without an id nothing can conflict on it: a plain insert.
    std::string_view text = IsMysql() ? (with_id ? sql::kMysqlSaveUserWithId : sql::kMysqlInsertUser)
                                      : (with_id ? sql::kUpdateUser : sql::kInsertUser);
    return WriteUser(user, text, with_id, also);
  }

  base::Status SetMailStatus(const std::string& token, MailStatus status) override {
    auto result = Run([&](soci::session& sql) -> base::Status {
      int value = static_cast<int>(status);
      Timed(sql::kSetMailStatus,
            [&] { sql << sql::kSetMailStatus, soci::use(value, "mail_status"), soci::use(token, "token"); });
      return {};
    });
    if (!result) base::Log("Error saving the mail status:", result.error().message());
    return result;
  }

  base::Status UpdateVerificationTime(std::int64_t time, std::uint64_t user_id) override {
    User user;
    user.ID = user_id;
    return UpdateVerificationTime(time, user, {});
  }

  base::Status UpdateVerificationTime(std::int64_t time, const User& user, const AlsoWrite& also) override {
    base::Status result = Run([&](soci::session& sql) -> base::Status {
      std::optional<soci::transaction> transaction;
      if (also) transaction.emplace(sql);
      long long verified_at = time;
      long long now = Now();
      long long id = static_cast<long long>(user.ID);
      Timed(sql::kUpdateVerificationTime, [&] {
        sql << sql::kUpdateVerificationTime, soci::use(verified_at, "email_verified_at"),
            soci::use(now, "updated_at"), soci::use(id, "id");
      });
      if (transaction) {
        User written = user;
        written.EmailVerifiedAt = time;
        written.UpdatedAt = now;
        also(sql, written);
        Timed("COMMIT", [&] { transaction->commit(); });
      }
      return {};
    });
    if (!result) base::LogError("Error updating verification time:", result.error().message());
    return result;
  }

 private:
  bool IsMysql() const { return type_ == DbType::kMysql; }

  base::Result<User> GetSqliteUserByEmail(const std::string& email) {
    if (!users_) return ReadSqliteUserByEmail(email);
    return users_->Get(email, [&] { return ReadSqliteUserByEmail(email); });
  }

  base::Result<User> ReadSqliteUserByEmail(const std::string& email) {
    return RunPrepared([&](soci::session& sql, PreparedStatements& prepared) -> base::Result<User> {
      User user;
      bool found = Lookup(sql::kSelectUserByEmail, [&] {
        if (!prepared.sqlite_user_by_email) {
          auto* backend = static_cast<soci::sqlite3_session_backend*>(sql.get_backend());
          prepared.sqlite_user_by_email =
              std::make_unique<SqliteUserLookup>(backend->conn_, sql::kSelectUserByEmail);
        }
        return prepared.sqlite_user_by_email->Find(email, user);
      });
      if (!found) return base::Fail(NotFound());
      return user;
    });
  }

  // Runs `body` on a leased connection, turning exceptions into errors. When
  // the connection turns out to be lost it is re-opened and `body` runs again;
  // likewise for a deadlock victim.
  template <class Fn>
  auto Run(Fn&& body) -> decltype(body(std::declval<soci::session&>())) {
    return RunWithin(statement_timeout_, std::forward<Fn>(body));
  }

  // A connection of the pool for one operation, given back at the end.
  class Lease {
   public:
    Lease(soci::connection_pool& pool, std::atomic<std::size_t>& waiting, std::size_t max_waiting)
        : pool_(pool), waiting_(waiting), max_waiting_(max_waiting) {}
    ~Lease() {
      if (!held_) return;
      pool_.give_back(pos_);
      telemetry::DatabaseLeased(-1);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    enum class Outcome { kTaken, kTimedOut, kBusy };
    // A free connection at once; else, while fewer than `max_waiting`
    // operations wait, one that comes free before `deadline`. With as many
    // waiting already, kBusy at once: a queue that grew with the traffic
    // would only make every one of them wait out its deadline.
    Outcome Take(internal::Clock::time_point deadline) {
      held_ = pool_.try_lease(pos_, 0);
      if (!held_) {
        if (waiting_.fetch_add(1) >= max_waiting_) {
          waiting_.fetch_sub(1);
          return Outcome::kBusy;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - internal::Clock::now()).count();
        held_ = ms > 0 && pool_.try_lease(pos_, static_cast<int>(ms));
        waiting_.fetch_sub(1);
      }
      if (!held_) return Outcome::kTimedOut;
      telemetry::DatabaseLeased(1);
      return Outcome::kTaken;
    }
    soci::session& session() { return pool_.at(pos_); }
    std::size_t position() const { return pos_; }
    // Hands the connection on to whoever gives it back now (a reconnection).
    void Release() { held_ = false; }

   private:
    soci::connection_pool& pool_;
    std::atomic<std::size_t>& waiting_;
    const std::size_t max_waiting_;
    std::size_t pos_ = 0;
    bool held_ = false;
  };

  // A connection being opened again on a thread of its own (see Reopen).
  struct Attempt {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;       // guarded by mutex
    bool ok = false;         // guarded by mutex
    bool abandoned = false;  // guarded by mutex: the operation gave up; the thread gives the lease back
    std::string error;       // guarded by mutex
  };
  struct Reconnection {
    std::thread thread;
    std::shared_ptr<Attempt> attempt;
  };

  // The thread of an Attempt: opens `sql` (at pool position `position`)
  // again, and gives it back to the pool when the operation gave up on it.
  void Reconnect(Attempt& attempt, soci::session& sql, std::size_t position) {
    std::string failure;
    bool ok = false;
    try {
      sql.reconnect();
      ok = true;
    } catch (const std::exception& e) {
      failure = internal::ErrorText(e);
      internal::ReportFailed("(reconnect)", failure, {});
    }
    std::lock_guard<std::mutex> lock(attempt.mutex);
    attempt.done = true;
    attempt.ok = ok;
    attempt.error = std::move(failure);
    if (attempt.abandoned) {
      pool_->give_back(position);
      telemetry::DatabaseLeased(-1);
    }
    attempt.done_cv.notify_all();
  }

  enum class Reopened { kYes, kFailed, kTimedOut };
  // Opens the leased connection again and waits for it until `deadline`. The
  // client libraries bound a connect only by whole seconds (libpq at least 2)
  // and cannot be interrupted from outside, so the connect runs on a thread
  // of its own: past the deadline the operation gives up, and the thread
  // keeps the connection until the attempt ends and then gives it back to the
  // pool. An operation thus waits no longer than its deadline, and a
  // connection that cannot be opened is tried again by the next operation
  // that leases it. `error` gets the failure of a failed attempt.
  Reopened Reopen(Lease& lease, internal::Clock::time_point deadline, std::string& error) {
    auto attempt = std::make_shared<Attempt>();
    soci::session& sql = lease.session();
    const std::size_t position = lease.position();
    {
      std::lock_guard<std::mutex> lock(reconnections_mutex_);
      // The threads of attempts that ended are joined here, so that none keeps its stack.
      for (auto it = reconnections_.begin(); it != reconnections_.end();) {
        bool ended = false;
        {
          std::lock_guard<std::mutex> done_lock(it->attempt->mutex);
          ended = it->attempt->done;
        }
        if (ended) {
          it->thread.join();
          it = reconnections_.erase(it);
        } else {
          ++it;
        }
      }
      reconnections_.push_back(Reconnection{
          std::thread([this, attempt, &sql, position] { Reconnect(*attempt, sql, position); }), attempt});
    }
    std::unique_lock<std::mutex> lock(attempt->mutex);
    if (!attempt->done_cv.wait_until(lock, deadline, [&] { return attempt->done; })) {
      attempt->abandoned = true;
      lease.Release();
      return Reopened::kTimedOut;
    }
    if (attempt->ok) return Reopened::kYes;
    error = attempt->error;
    return Reopened::kFailed;
  }

  template <class Fn>
  auto RunWithin(internal::Clock::duration timeout, Fn&& body)
      -> decltype(body(std::declval<soci::session&>())) {
    return RunOn(timeout, [&](soci::session& sql, PreparedStatements&) { return body(sql); });
  }

  // The prepared statements of a connection go before the connection is
  // closed or opened again: they belong to the old one.
  template <class Fn>
  auto RunOn(internal::Clock::duration timeout, Fn&& body)
      -> decltype(body(std::declval<soci::session&>(), std::declval<PreparedStatements&>())) {
    const internal::Clock::time_point start = internal::Clock::now();
    // Within the request's budget too: what this operation takes is spent from it.
    internal::Clock::duration* budget = internal::RequestBudgetLeft();
    if (budget) {
      if (*budget <= internal::Clock::duration::zero()) return TimedOut();
      timeout = std::min(timeout, *budget);
    }
    struct Spend {
      internal::Clock::duration* budget;
      internal::Clock::time_point start;
      ~Spend() {
        if (budget) *budget -= internal::Clock::now() - start;
      }
    } spend{budget, start};
    const internal::Clock::time_point deadline = start + timeout;
    Lease lease(*pool_, waiting_, max_waiting_);
    switch (lease.Take(deadline)) {
      case Lease::Outcome::kTaken: break;
      case Lease::Outcome::kBusy: return Busy();
      case Lease::Outcome::kTimedOut:
        // Every connection busy for longer than a statement may take: the database is stuck.
        return TimedOut();
    }
    soci::session& sql = lease.session();
    PreparedStatements& prepared = prepared_[lease.position()];
    if (type_ == DbType::kSqlit && sql.get_backend() == nullptr) {
      // A SQLite connection is opened when it is first leased (see OpenDatabase).
      try {
        sql.open(Factory(type_, remote_), connect_);
        OpenedSqlite(sql, std::chrono::duration_cast<std::chrono::milliseconds>(statement_timeout_));
      } catch (const std::exception& e) {
        internal::ReportFailed("(open)", internal::ErrorText(e), {});
        sql.close();
        return base::Fail(base::Error::Internal(internal::ErrorText(e)));
      }
    }
    if (type_ != DbType::kSqlit && sql.get_backend() == nullptr) {
      prepared = {};
      // Dropped after an earlier time-out: opened again now, within this operation's deadline.
      std::string error;
      switch (Reopen(lease, deadline, error)) {
        case Reopened::kYes: break;
        case Reopened::kTimedOut: return TimedOut();
        case Reopened::kFailed:
          if (internal::Clock::now() >= deadline) return TimedOut();
          return base::Fail(base::Error::Internal(error));
      }
    }
    for (int attempt = 1;; ++attempt) {
      if (internal::Clock::now() >= deadline) return TimedOut();
      int socket = Socket(sql);
      std::uint64_t armed = socket >= 0 ? watchdog_.Arm(deadline, socket) : 0;
      try {
        auto result = body(sql, prepared);
        if (armed != 0 && watchdog_.Disarm(armed)) {  // answered just as the socket was shut
          prepared = {};
          Drop(sql);
        }
        return result;
      } catch (const std::exception& e) {
        prepared = {};
        if (armed != 0 && watchdog_.Disarm(armed)) {
          Drop(sql);
          return TimedOut();
        }
        if (IsBusy(e)) return TimedOut();
        if (attempt < kMaxAttempts && internal::Clock::now() < deadline) {
          if (IsDeadlock(e)) continue;
          if (Lost(sql)) {
            std::string error;
            switch (Reopen(lease, deadline, error)) {
              case Reopened::kYes: continue;
              case Reopened::kTimedOut: return TimedOut();
              case Reopened::kFailed: break;
            }
          }
        }
        return base::Fail(base::Error::Internal(internal::ErrorText(e)));
      }
    }
  }

  static std::unexpected<base::Error> Busy() {
    return base::Fail(base::Error::Busy(std::string(messages::kServerBusy)));
  }

  static std::unexpected<base::Error> TimedOut() {
    telemetry::DatabaseTimeout();
    // A fault of the database like any other for the caller; the text tells them apart.
    return base::Fail(base::Error::Internal(std::string(messages::kStatementTimedOut)));
  }

  // The socket of a PostgreSQL or MySQL connection, -1 for SQLite or a closed one.
  int Socket(soci::session& sql) {
    soci::details::session_backend* backend = sql.get_backend();
    if (backend == nullptr || remote_ == nullptr) return -1;
    return remote_->socket(backend);
  }

  // Whether the database chose the statement as a deadlock victim (never for SQLite).
  bool IsDeadlock(const std::exception& e) const { return remote_ != nullptr && remote_->is_deadlock(e); }

  // Closes a connection whose socket the watchdog shut; the next lease opens it again.
  void Drop(soci::session& sql) {
    try {
      sql.close();
    } catch (const std::exception& e) { internal::ReportFailed("(close)", internal::ErrorText(e), {}); }
  }

  // SQLite's busy time-out ran out waiting for another connection's lock.
  static bool IsBusy(const std::exception& e) {
    auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e);
    return lite && (lite->result() == SQLITE_BUSY || lite->result() == SQLITE_LOCKED);
  }

  // Run() for the operations that keep their statement prepared on the
  // connection: `body` also gets the connection's prepared statements.
  template <class Fn>
  auto RunPrepared(Fn&& body)
      -> decltype(body(std::declval<soci::session&>(), std::declval<PreparedStatements&>())) {
    return RunOn(statement_timeout_, std::forward<Fn>(body));
  }

  // A kept statement has to be done with its row: an SQLite statement left
  // on a row holds its connection's read transaction open, and with it an old
  // snapshot of the database (and the write-ahead log from being checkpointed).
  bool Finished(soci::statement& st, bool found) {
    if (type_ == DbType::kSqlit) {
      sqlite_api::sqlite3_reset(static_cast<soci::sqlite3_statement_backend*>(st.get_backend())->stmt_);
    }
    return found;
  }

  // The lookup in `slot`, prepared on first use with the one key `key_name`.
  template <class Row>
  static PreparedLookup<Row>& PreparedOnce(soci::session& sql, std::unique_ptr<PreparedLookup<Row>>& slot,
                                           std::string_view text, const char* key_name) {
    if (!slot) {
      auto lookup = std::make_unique<PreparedLookup<Row>>(sql);
      lookup->row.Into(lookup->st);
      lookup->st.exchange(soci::use(lookup->key, key_name));
      Prepare(lookup->st, text);
      slot = std::move(lookup);
    }
    return *slot;
  }

  // Whether a remote connection is gone (the server restarted, the network cut it).
  bool Lost(soci::session& sql) { return type_ != DbType::kSqlit && !sql.is_connected(); }

  // Runs the upsert `text` (exchanges set by `bind`) and returns the id and
  // times of the row it wrote. PostgreSQL and SQLite return them from the
  // statement; on MySQL they are read back through the id it leaves in
  // LAST_INSERT_ID, with `mysql_stamps`.
  template <class Bind>
  base::Result<Stamps> Upsert(soci::session& sql, std::string_view text, Bind&& bind,
                              std::string_view mysql_stamps) {
    Stamps stamps;
    if (!IsMysql()) {
      Timed(text, [&] {
        soci::statement st(sql);
        stamps.Into(st);
        bind(st);
        Prepare(st, text);
        // SQLite commits a statement with RETURNING when it steps past its
        // last row: stepping there makes a failed commit (a full disk, an I/O
        // error) an error here, not one lost when the statement is finalized
        // after its row was read.
        if (st.execute(true) && type_ == DbType::kSqlit) st.fetch();
      });
      return stamps;
    }
    Timed(text, [&] {
      soci::statement st(sql);
      bind(st);
      Prepare(st, text);
      st.execute(true);
    });
    long long id = 0;
    sql.get_last_insert_id("", id);
    bool found = Lookup(mysql_stamps, [&] {
      soci::statement st(sql);
      stamps.Into(st);
      st.exchange(soci::use(id, "id"));
      Prepare(st, mysql_stamps);
      return st.execute(true);
    });
    if (!found) return base::Fail(NotFound());
    return stamps;
  }

  // `user` as the row written with `stamps` holds it.
  static User StoredWith(const User& user, const Stamps& stamps) {
    User stored = user;
    stored.ID = static_cast<std::uint64_t>(stamps.id);
    stored.CreatedAt = stamps.created_at;
    stored.UpdatedAt = stamps.updated_at;
    return stored;
  }

  base::Result<User> WriteUser(const User& user, std::string_view text, bool with_id, const AlsoWrite& also) {
    auto result = Run([&](soci::session& sql) -> base::Result<User> {
      std::optional<soci::transaction> transaction;
      if (also) transaction.emplace(sql);
      UserBinds binds(user, Now());
      base::Result<Stamps> stamps = Upsert(
          sql, text, [&](soci::statement& st) { binds.Use(st, with_id); }, sql::kMysqlUserStamps);
      if (!stamps) return base::Fail(stamps.error());
      User stored = StoredWith(user, *stamps);
      if (transaction) {
        also(sql, stored);
        Timed("COMMIT", [&] { transaction->commit(); });
      }
      return stored;
    });
    if (!result) base::LogError(result.error().message());
    return result;
  }

  base::Result<VerificationRequest> GetVerification(
      std::unique_ptr<PreparedLookup<VerificationRow>> PreparedStatements::*slot, std::string_view text,
      const char* key, const std::string& value) {
    auto result = RunPrepared(
        [&](soci::session& sql, PreparedStatements& prepared) -> base::Result<VerificationRequest> {
          PreparedLookup<VerificationRow>* lookup = nullptr;
          bool found = Lookup(text, [&] {
            lookup = &PreparedOnce(sql, prepared.*slot, text, key);
            lookup->key = value;
            return Finished(lookup->st, lookup->st.execute(true));
          });
          if (!found) return base::Fail(NotFound());
          return lookup->row.ToRequest();
        });
    if (!result && result.error().IsNotFound()) {
      base::Log("Error getting verification token:", result.error().message());
    } else if (!result) {
      base::LogError("Error getting verification token:", result.error().message());
    }
    return result;
  }

  std::unique_ptr<soci::connection_pool> pool_;
  // The users of an SQLite file; nullptr for other back ends, a database in
  // memory, or with the cache switched off.
  std::unique_ptr<internal::UserCache> users_;
  std::vector<PreparedStatements> prepared_;  // by pool position; each used only by its lease holder
  DbType type_;
  const RemoteBackend* remote_;  // the loaded PostgreSQL or MySQL back end; nullptr for SQLite
  internal::Clock::duration statement_timeout_;
  std::string connect_;  // the driver's connection string, for SQLite connections opened later
  internal::Watchdog watchdog_;
  const std::size_t max_waiting_;        // operations that may wait for a connection at once
  std::atomic<std::size_t> waiting_{0};  // those waiting now
  std::mutex reconnections_mutex_;
  std::list<Reconnection> reconnections_;  // guarded by reconnections_mutex_
};

}  // namespace

base::Result<std::unique_ptr<Manager>> OpenDatabase(std::string_view db_type, std::string_view url,
                                                    std::size_t pool_size,
                                                    std::chrono::milliseconds statement_timeout,
                                                    bool verified_rows_proven, bool sqlite_user_cache,
                                                    std::size_t max_waiting) {
  std::optional<DbType> type = enums::ParseDbType(db_type);
  if (!type) {
    return base::Fail(base::Error::Invalid("unsupported database type \"" + std::string(db_type) +
                                           "\" (expected postgres, mysql or sqlit)"));
  }
  // A remote back end's module is loaded before anything else needs it (its
  // client library parses PostgreSQL's connection strings).
  const RemoteBackend* remote = nullptr;
  if (*type != DbType::kSqlit) {
    base::Result<const RemoteBackend*> loaded = LoadRemoteBackend(*type);
    if (!loaded) return base::Fail(loaded.error());
    remote = *loaded;
  }
  // A connection opened again after a time-out must not wait longer than a statement may
  // (libpq takes whole seconds, at least 2).
  long long connect_seconds = std::chrono::ceil<std::chrono::seconds>(statement_timeout).count();
  connect_seconds = std::clamp<long long>(connect_seconds, 2, 10);
  base::Result<std::string> connect = DriverConnectionString(*type, url, static_cast<int>(connect_seconds));
  if (!connect) return base::Fail(connect.error());
  if (*type == DbType::kSqlit && IsPrivateMemoryDatabase(url)) pool_size = 1;
  pool_size = std::max<std::size_t>(pool_size, 1);

  if (*type == DbType::kSqlit) {
    // SQLite's global memory statistics take a mutex on every allocation, and
    // in its default ("serialized") mode every call on a connection takes the
    // connection's mutex. Neither is needed: a connection is used by the one
    // thread that leased it from the pool, and its prepared statements with it
    // ("multi-thread" mode). Both can only be set before SQLite starts; if it
    // already has, they stay as they were, which is safe, only slower.
    static const int memstatus_off = sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    static const int multithread = sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    (void)memstatus_off;
    (void)multithread;
  }
  auto pool = std::make_unique<soci::connection_pool>(pool_size);
  const sql::Schema& schema = sql::SchemaFor(*type);
  try {
    // A SQLite pool opens its first connection now and the others when first
    // leased: opening a file is quick and cannot fail on the network, and each
    // open connection holds memory of its own (lookaside, page and schema
    // caches), so a pool sized for many threads costs only what it is used for.
    const std::size_t open_now = *type == DbType::kSqlit ? 1 : pool_size;
    for (std::size_t i = 0; i < open_now; ++i) {
      soci::session& session = pool->at(i);
      session.open(Factory(*type, remote), *connect);
      if (*type == DbType::kSqlit) {
        OpenedSqlite(session, statement_timeout);
        std::string mode;
        Timed(kSqliteJournal, [&] { session << kSqliteJournal, soci::into(mode); });
      }
    }
    long long probe = 0;
    Timed(schema.probe, [&] { pool->at(0) << schema.probe, soci::into(probe); });
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Unavailable(internal::ErrorText(e)));  // the pool closes what opened
  }
  internal::Migrate(pool->at(0), *type, verified_rows_proven);
  std::unique_ptr<internal::UserCache> users;
  if (*type == DbType::kSqlit && sqlite_user_cache) {
    auto* first = static_cast<soci::sqlite3_session_backend*>(pool->at(0).get_backend());
    const char* file = sqlite_api::sqlite3_db_filename(first->conn_, "main");
    users = internal::UserCache::Open(file ? file : "");
  }
  return std::make_unique<SociManager>(std::move(pool), *type, remote, pool_size, statement_timeout, *connect,
                                       std::move(users),
                                       max_waiting > 0 ? max_waiting : MaxWaitingFor(pool_size));
}

}  // namespace keyvane::db
