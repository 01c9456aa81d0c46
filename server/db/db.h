// The database of users and verification requests.
//
// InitDB opens the database named by the settings DATABASE_TYPE and
// DATABASE_URL, brings the tables keyvane_users and keyvane_verification_requests
// (and Keyvane's own keyvane_email_proofs) up to date and publishes the
// process-wide Manager `Mgr`. Every read and write of a User,
// VerificationRequest or EmailProof goes through Mgr.
//
// Thread safety: a Manager is safe for concurrent use. It holds a pool of
// connections; each operation leases one for its duration (waiting while all
// are busy, behind at most MaxWaitingFor others) and is a single write
// statement, so the database's own atomicity is the only guard: two
// concurrent SaveUser calls for one new address leave one row. Sequences of
// calls are not transactions.
//
// Errors: every operation returns the back end's error text, on one line.
// A single-record lookup that matches nothing fails with
// base::Error::NotFound("record not found"). An operation that found every
// connection busy and the wait queue full fails at once with
// base::ErrorCode::kBusy and messages::kServerBusy, which clients read as it
// is. Every other failure of the database, a statement past its deadline
// ("database statement timed out") included, carries
// base::ErrorCode::kInternal. Both are written to the standard log here, once
// (by the lines noted below): an internal error's text is for the log, and
// callers answer clients "internal server error" without logging it again.
// Failed and slow (over 200 ms) statements are also written to standard
// output (see SetDiagnosticSink).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db/signing_key.h"
#include "server/enum/enums.h"
#include "server/db/user.h"
#include "server/db/verification_requests.h"

namespace soci {
class session;
}

namespace keyvane::db {

// How WithConnection runs its body.
enum class Txn { kNone, kTransaction };

// Writes that go with a user's write, in its transaction (the audit event and
// the webhook outbox rows of the change), given the row as written. A throw
// undoes the user's write too.
using AlsoWrite = std::function<void(soci::session& sql, const User& written)>;

class Manager {
 public:
  virtual ~Manager() = default;

  // True when statements run in this process (SQLite) and end without a
  // network round trip, so they may run on an I/O thread.
  virtual bool StatementsStayLocal() const { return false; }

  // The back end the statements go to (stores with SQL of their own choose by it).
  virtual enums::DbType Type() const { return enums::DbType::kSqlit; }

  // For the stores of the other tables (server/db/*_store.cpp), which keep
  // their SQL beside them: runs `body` on a leased connection the way every
  // operation here runs, within the statement deadline (waiting for the
  // connection included), a lost connection opened again and a deadlock
  // victim run again (so `body` must be safe to run twice unless it is a
  // transaction), and an exception turned into an internal error with the
  // driver's text, logged here ("Error in database operation:"). With Txn::kTransaction `body` runs in a transaction that
  // commits when it returns success and rolls back when it fails or throws:
  // all of its writes or none. Run statements through internal::Timed so
  // that slow and failed ones reach the diagnostics. The default (for
  // stand-ins in tests) fails with "no database".
  virtual base::Status WithConnection(const std::function<base::Status(soci::session&)>& body,
                                      Txn txn = Txn::kNone);

  // Inserts the request, with created_at and updated_at set to now where the
  // record carries 0 (the database assigns the id; the record's ID is not
  // used). When a request for the same email exists, only its token,
  // identifier and expires_at take the new values and its updated_at becomes
  // now; its id and created_at stay. Returns the stored request.
  // Logs "Error saving verification record" and the error on failure.
  virtual base::Result<VerificationRequest> AddVerification(const VerificationRequest& request) = 0;

  // Deletes every request whose email equals `email`; deleting nothing is no
  // error. Logs "Error deleting token:" and the error on failure.
  virtual base::Status DeleteToken(const std::string& email) = 0;

  // Deletes the request whose token equals `token`, in one statement, and
  // says whether this call deleted it. Of simultaneous calls with one token
  // exactly one gets true: this is what makes a mailed link single-use.
  // Logs "Error deleting token:" and the error on failure.
  virtual base::Result<bool> ConsumeVerification(const std::string& token) = 0;

  // The first user in id order whose email equals `email` by the database's
  // own text comparison; "record not found" when none does. Logs "Error
  // getting user:" and the error on any other failure.
  virtual base::Result<User> GetUserByEmail(const std::string& email) = 0;

  // Every user, in the order the database returns them; empty when none.
  // Logs the error on failure.
  virtual base::Result<std::vector<User>> GetUsers() = 0;

  // The first request in id order whose email (resp. token) equals the
  // argument; "record not found" when none does. Logs "Error getting
  // verification token:" and the error on any failure, not-found included.
  virtual base::Result<VerificationRequest> GetVerificationByEmail(const std::string& email) = 0;
  virtual base::Result<VerificationRequest> GetVerificationByToken(const std::string& token) = 0;

  // Every request, in the order the database returns them; empty when none.
  // Logs the error on failure.
  virtual base::Result<std::vector<VerificationRequest>> GetVerificationRequests() = 0;

  // Upsert keyed on email. Inserts the user (with its ID when not 0, else the
  // database assigns one), created_at set to now when the record carries 0,
  // updated_at now. When a row with the same email exists, that row takes
  // every column but id and created_at from the record, updated_at now.
  // Returns the record with the row's id, created_at and updated_at.
  // Logs the error on failure.
  virtual base::Result<User> SaveUser(const User& user) = 0;

  // A sign-up's save: SaveUser, except that an existing row of the same
  // email is replaced only when a sign-up made it and it was never verified
  // (signup_method "basic_auth", email_verified_at 0, and no EmailProof for
  // it). The guard is in the statement itself, so it holds whatever the
  // caller read before. Gives std::nullopt, writing nothing, for any other
  // row. Logs the error on failure.
  virtual base::Result<std::optional<User>> SaveSignup(const User& user) = 0;

  // SaveSignup, SaveUser, UpdateUser and UpdateVerificationTime with `also`
  // written in the same transaction (an empty `also` writes nothing more).
  // The defaults (for stand-ins in tests) write the user and skip `also`.
  virtual base::Result<std::optional<User>> SaveSignup(const User& user, const AlsoWrite& also);
  virtual base::Result<User> SaveUser(const User& user, const AlsoWrite& also);
  virtual base::Result<User> UpdateUser(const User& user, const AlsoWrite& also);
  virtual base::Status UpdateVerificationTime(std::int64_t time, const User& user, const AlsoWrite& also);

  // Takes back what SaveSignup wrote for `user` (the record it returned):
  // deletes the row of user.ID while it is still that sign-up's (the same
  // email and password hash, signup_method "basic_auth", no EmailProof), in
  // one statement. Says whether this call deleted it; a row that has changed
  // since (a later sign-up wrote over it) stays. For a sign-up that saved its
  // account and then failed, so that a retry finds nothing in its way.
  // Logs the error on failure. The default (for stand-ins in tests) fails
  // with "no database".
  virtual base::Result<bool> UndoSignup(const User& user);

  // The EmailProof of user `user_id`; "record not found" when it has none.
  virtual base::Result<EmailProof> GetEmailProof(std::uint64_t user_id) = 0;

  // Stores `proof` as its user's, replacing the one before.
  virtual base::Status RecordEmailProof(const EmailProof& proof) = 0;

  // Gives user `user_id` an EmailProof that proves nothing, when it has none:
  // its row is an account, never again open to a sign-up (an address change
  // leaves it unverified). Keeps an existing one.
  virtual base::Status MarkEstablished(std::uint64_t user_id) = 0;

  // The same upsert keyed on id: the row with the record's ID takes every
  // column but id and created_at from the record, updated_at now (a row is
  // inserted when none has the ID; with ID 0 the database assigns one). An
  // email that another row holds fails on the unique constraint.
  // On MySQL the conflict clause matches any unique key: a record whose ID no
  // row holds but whose email one does updates that row, where the other back
  // ends fail on the constraint (callers pass records read earlier, so with
  // an existing ID). Logs the error on failure.
  virtual base::Result<User> UpdateUser(const User& user) = 0;

  // Records what became of the mail of the request with token `token` (a
  // token replaced since matches nothing: no error). A new AddVerification
  // for the address sets it back to unknown. Logs the error on failure.
  virtual base::Status SetMailStatus(const std::string& token, MailStatus status) = 0;

  // Sets email_verified_at of the user with id `user_id` to `time` and its
  // updated_at to now. No such user is no error. Logs "Error updating
  // verification time:" and the error on failure.
  virtual base::Status UpdateVerificationTime(std::int64_t time, std::uint64_t user_id) = 0;

  // The stored signing keys, highest generation first; empty when none.
  // The defaults (for stand-ins in tests) fail with "signing keys are not stored".
  virtual base::Result<std::vector<SigningKey>> GetSigningKeys();
  // Inserts `key` unless a key of its generation (or its kid) exists, in one
  // statement; says whether this call inserted it. Of instances that try the
  // same generation at once exactly one gets true: that decides who rotates.
  virtual base::Result<bool> AddSigningKey(const SigningKey& key);
  // Sets `retired` of every key below generation `generation` whose retired is
  // still 0. Running it again changes nothing.
  virtual base::Status RetireSigningKeys(std::int64_t generation, std::int64_t retired);
  // Deletes the keys retired at or before `now`: they verify nothing any more.
  virtual base::Status DeleteRetiredSigningKeys(std::int64_t now);

  // Runs a trivial statement on one connection of the pool, waiting at most
  // `deadline` for the connection and for the answer (a readiness probe).
  // Fails with "database statement timed out" past it, or with the back
  // end's error. The default (for stand-ins in tests) always succeeds.
  virtual base::Status Ping(std::chrono::milliseconds deadline) {
    (void)deadline;
    return {};
  }
};

// The process-wide Manager: empty until InitDB has run, then fixed.
inline std::unique_ptr<Manager> Mgr;

// Connections a Manager keeps open (an in-memory SQLite database gets one).
inline constexpr std::size_t kDefaultPoolSize = 10;

// The connections the server keeps for its threads: one per thread that runs
// statements, so none waits for a connection another thread holds. With
// SQLite ("sqlit") queries read on the I/O threads and everything else runs on
// the blocking pool: both count. With a remote database every statement runs
// on the blocking pool, but at most kRemotePoolCap connections are opened: a
// database server admits few clients (PostgreSQL 100 by default), and several
// instances often share one; threads beyond the cap wait for a free
// connection within the statement deadline. At least one.
inline constexpr std::size_t kRemotePoolCap = 16;
std::size_t PoolSizeFor(std::string_view db_type, int io_threads, int worker_threads);

// How long one operation may take (waiting for a connection included) before
// it fails with messages::kStatementTimedOut (DATABASE_STATEMENT_TIMEOUT_SECONDS).
inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{10000};

// Bounds the database time of one request on this thread: while it lives,
// the operations run here share `budget` (waiting for a connection, opening
// one and the statements all count), each still within its own statement
// deadline; once the budget is spent, an operation fails at once as timed
// out. So a request of several operations (a sign-up: lookup, save, then its
// audit record) holds the pool, and its thread, no longer than one deadline
// in all, however the database fails. Time spent elsewhere (a password hash,
// a round trip to Redis) does not count. Nested, the inner one changes
// nothing. Not to be moved between threads.
class RequestBudget {
 public:
  explicit RequestBudget(std::chrono::steady_clock::duration budget);
  ~RequestBudget();
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

 private:
  bool outermost_ = false;
};

// Operations that may wait for a connection while every one of the pool is
// busy (DATABASE_MAX_WAITING): `setting` when above 0, else 4 per pooled
// connection. One more fails at once with base::ErrorCode::kBusy and
// messages::kServerBusy rather than queue: a database that stopped answering
// then holds at most `pool_size` + this many threads, whatever the traffic.
inline constexpr std::size_t kWaitingPerConnection = 4;
std::size_t MaxWaitingFor(std::size_t pool_size, long long setting = 0);

// The threads a database that stops answering can hold at most: for a
// database server, every connection of the pool in use and `max_waiting`
// operations waiting for one; 0 for SQLite, whose statements end within
// their busy time-out, and whose pool has a connection for every thread.
int ThreadsHeldAtMost(std::string_view db_type, std::size_t pool_size, std::size_t max_waiting);

// Opens the back end whose DbType text equals `db_type` exactly ("postgres",
// "mysql", "sqlit"), with `url` as its connection string (for SQLite the
// database file's name), opening every connection of the pool and making one
// exchange with the database; then creates missing tables, columns, unique
// constraints and the token index. Existing rows are kept. A failed migration
// is reported on the diagnostics output only and does not fail the call.
// Errors: an unknown type, a malformed connection string, an unreachable
// server or an unreadable SQLite file; nothing stays open then.
// `verified_rows_proven`: when the table of proven addresses is first made,
// the verified accounts count as proven (a server that verifies by mail).
// `sqlite_user_cache`: an SQLite file's user lookups are answered from the
// users each thread read before, for as long as the file has taken no commit
// since (see user_cache.h); false reads the file every time. It changes no
// answer, only what a lookup costs. `max_waiting`: operations that may wait
// for a connection at once (0: MaxWaitingFor the pool).
base::Result<std::unique_ptr<Manager>> OpenDatabase(
    std::string_view db_type, std::string_view url, std::size_t pool_size = kDefaultPoolSize,
    std::chrono::milliseconds statement_timeout = kDefaultStatementTimeout, bool verified_rows_proven = false,
    bool sqlite_user_cache = true, std::size_t max_waiting = 0);

// Start-up: OpenDatabase with the settings DATABASE_TYPE, DATABASE_URL,
// SQLITE_USER_CACHE and DATABASE_MAX_WAITING and `pool_size` connections (PoolSizeFor the server's
// threads, unless DATABASE_POOL_SIZE says otherwise),
// then publishes the result in Mgr. On failure logs "Failed to init db:"
// immediately followed by the error and ends the process with status 1.
void InitDB(std::size_t pool_size = kDefaultPoolSize);

// Redirects the diagnostics of failed and slow statements (tests); nullptr
// restores standard output. Not to be called while operations run.
void SetDiagnosticSink(std::ostream* sink);

}  // namespace keyvane::db
