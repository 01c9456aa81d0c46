// The SQL of the database layer, by back end. Every value reaches the
// database as a bound parameter (":name"); no statement text is built from
// input. Internal to server/db.
#pragma once

#include <span>
#include <string_view>

#include "server/enum/enums.h"

namespace keyvane::db::sql {

// ---- Reads, the same on every back end. Nullable columns (rows older than a
// column) read as "" or 0.

#define KEYVANE_USER_COLUMNS                                                                             \
  "id, COALESCE(first_name, ''), COALESCE(last_name, ''), COALESCE(email, ''), COALESCE(password, ''), " \
  "COALESCE(signup_method, ''), COALESCE(email_verified_at, 0), COALESCE(created_at, 0), "               \
  "COALESCE(updated_at, 0), COALESCE(image, ''), COALESCE(blocked, 0)"
#define KEYVANE_VERIFICATION_COLUMNS                                                                      \
  "id, COALESCE(token, ''), COALESCE(identifier, ''), COALESCE(expires_at, 0), COALESCE(created_at, 0), " \
  "COALESCE(updated_at, 0), COALESCE(email, ''), COALESCE(mail_status, 0)"

inline constexpr std::string_view kSelectUserByEmail =
    "SELECT " KEYVANE_USER_COLUMNS " FROM keyvane_users WHERE email = :email ORDER BY id LIMIT 1";
inline constexpr std::string_view kSelectUsers = "SELECT " KEYVANE_USER_COLUMNS " FROM keyvane_users";
inline constexpr std::string_view kSelectVerificationByEmail =
    "SELECT " KEYVANE_VERIFICATION_COLUMNS
    " FROM keyvane_verification_requests WHERE email = :email ORDER BY id LIMIT 1";
inline constexpr std::string_view kSelectVerificationByToken =
    "SELECT " KEYVANE_VERIFICATION_COLUMNS
    " FROM keyvane_verification_requests WHERE token = :token ORDER BY id LIMIT 1";
inline constexpr std::string_view kSelectVerificationRequests =
    "SELECT " KEYVANE_VERIFICATION_COLUMNS " FROM keyvane_verification_requests";

#undef KEYVANE_USER_COLUMNS
#undef KEYVANE_VERIFICATION_COLUMNS

// ---- Writes that are the same everywhere.

inline constexpr std::string_view kDeleteVerificationByEmail =
    "DELETE FROM keyvane_verification_requests WHERE email = :email";
inline constexpr std::string_view kDeleteVerificationByToken =
    "DELETE FROM keyvane_verification_requests WHERE token = :token";
// A new token (AddVerification) sets it back to 0: its mail has not gone yet.
inline constexpr std::string_view kSetMailStatus =
    "UPDATE keyvane_verification_requests SET mail_status = :mail_status WHERE token = :token";
// A sign-up's row taken back while it is still as that sign-up wrote it (its
// password hash is of that sign-up alone) and nothing proved its address.
inline constexpr std::string_view kUndoSignup =
    "DELETE FROM keyvane_users WHERE id = :id AND email = :email AND password = :password "
    "AND signup_method = 'basic_auth' "
    "AND NOT EXISTS (SELECT 1 FROM keyvane_email_proofs p WHERE p.user_id = keyvane_users.id)";
inline constexpr std::string_view kUpdateVerificationTime =
    "UPDATE keyvane_users SET email_verified_at = :email_verified_at, updated_at = :updated_at WHERE id = "
    ":id";

// ---- The upserts. Binds: every column by its name; :now is the current time
// for updated_at on the conflict path of AddVerification.
//
// PostgreSQL and SQLite share one text: INSERT ... ON CONFLICT ... RETURNING.
// MySQL has no RETURNING: its statements set LAST_INSERT_ID() to the id of the
// row written (new or existing), and kMysqlUserStamps / kMysqlVerificationStamps
// then read that row's id and times on the same connection.

#define KEYVANE_USER_FIELDS \
  "first_name, last_name, email, password, signup_method, email_verified_at, created_at, updated_at, image"
#define KEYVANE_USER_VALUES                                                                       \
  ":first_name, :last_name, :email, :password, :signup_method, :email_verified_at, :created_at, " \
  ":updated_at, :image"
#define KEYVANE_USER_SET_EXCLUDED                                                              \
  "first_name = excluded.first_name, last_name = excluded.last_name, email = excluded.email, " \
  "password = excluded.password, signup_method = excluded.signup_method, "                     \
  "email_verified_at = excluded.email_verified_at, updated_at = excluded.updated_at, image = excluded.image"
#define KEYVANE_USER_SET_VALUES                                                                 \
  "id = LAST_INSERT_ID(id), first_name = VALUES(first_name), last_name = VALUES(last_name), "   \
  "email = VALUES(email), password = VALUES(password), signup_method = VALUES(signup_method), " \
  "email_verified_at = VALUES(email_verified_at), updated_at = VALUES(updated_at), image = VALUES(image)"
#define KEYVANE_RETURNING " RETURNING id, COALESCE(created_at, 0), COALESCE(updated_at, 0)"

// SaveUser with ID 0 / with an ID; UpdateUser with an ID / with ID 0.
inline constexpr std::string_view kSaveUser =
    "INSERT INTO keyvane_users (" KEYVANE_USER_FIELDS ") VALUES (" KEYVANE_USER_VALUES
    ") ON CONFLICT (email) DO UPDATE SET " KEYVANE_USER_SET_EXCLUDED KEYVANE_RETURNING;
inline constexpr std::string_view kSaveUserWithId =
    "INSERT INTO keyvane_users (id, " KEYVANE_USER_FIELDS ") VALUES (:id, " KEYVANE_USER_VALUES
    ") ON CONFLICT (email) DO UPDATE SET " KEYVANE_USER_SET_EXCLUDED KEYVANE_RETURNING;
inline constexpr std::string_view kUpdateUser =
    "INSERT INTO keyvane_users (id, " KEYVANE_USER_FIELDS ") VALUES (:id, " KEYVANE_USER_VALUES
    ") ON CONFLICT (id) DO UPDATE SET " KEYVANE_USER_SET_EXCLUDED KEYVANE_RETURNING;
// A sign-up's save: the upsert of kSaveUser whose update takes only a row
// that a sign-up made and nobody ever verified (no proof row: see
// keyvane_email_proofs), whatever the caller read before. Any other row is
// left as it is and the statement returns nothing.
#define KEYVANE_OPEN_SIGNUP_ROW                                                                       \
  "COALESCE(keyvane_users.email_verified_at, 0) <= 0 AND keyvane_users.signup_method = 'basic_auth' " \
  "AND NOT EXISTS (SELECT 1 FROM keyvane_email_proofs p WHERE p.user_id = keyvane_users.id)"
inline constexpr std::string_view kSaveSignup =
    "INSERT INTO keyvane_users (" KEYVANE_USER_FIELDS ") VALUES (" KEYVANE_USER_VALUES
    ") ON CONFLICT (email) DO UPDATE SET " KEYVANE_USER_SET_EXCLUDED
    " WHERE " KEYVANE_OPEN_SIGNUP_ROW KEYVANE_RETURNING;
inline constexpr std::string_view kInsertUser =
    "INSERT INTO keyvane_users (" KEYVANE_USER_FIELDS ") VALUES (" KEYVANE_USER_VALUES ")" KEYVANE_RETURNING;
inline constexpr std::string_view kAddVerification =
    "INSERT INTO keyvane_verification_requests (token, identifier, expires_at, created_at, updated_at, "
    "email) "
    "VALUES (:token, :identifier, :expires_at, :created_at, :updated_at, :email) "
    "ON CONFLICT (email) DO UPDATE SET token = excluded.token, identifier = excluded.identifier, "
    "expires_at = excluded.expires_at, updated_at = :now, mail_status = 0" KEYVANE_RETURNING;

// MySQL (InnoDB finds the primary key conflict before the email one, so an
// UpdateUser onto another row's email fails on the unique constraint).
inline constexpr std::string_view kMysqlSaveUser =
    "INSERT INTO keyvane_users (" KEYVANE_USER_FIELDS ") VALUES (" KEYVANE_USER_VALUES
    ") ON DUPLICATE KEY UPDATE " KEYVANE_USER_SET_VALUES;
inline constexpr std::string_view kMysqlSaveUserWithId =
    "INSERT INTO keyvane_users (id, " KEYVANE_USER_FIELDS ") VALUES (:id, " KEYVANE_USER_VALUES
    ") ON DUPLICATE KEY UPDATE " KEYVANE_USER_SET_VALUES;
// MySQL has no WHERE on the update: each column keeps its value unless the
// row is open. The assignments run left to right and see the columns already
// assigned, so the two the condition reads come last (an open row stays open
// through them). Whether the row was taken is read back by kMysqlSignupRow:
// it holds the statement's password hash (bcrypt salts are random) only then.
#define KEYVANE_IF_OPEN(column) column " = IF(" KEYVANE_OPEN_SIGNUP_ROW ", VALUES(" column "), " column ")"
inline constexpr std::string_view kMysqlSaveSignup =
    "INSERT INTO keyvane_users (" KEYVANE_USER_FIELDS ") VALUES (" KEYVANE_USER_VALUES
    ") ON DUPLICATE KEY UPDATE " KEYVANE_IF_OPEN("first_name") ", " KEYVANE_IF_OPEN("last_name") ", "
    KEYVANE_IF_OPEN("password") ", " KEYVANE_IF_OPEN("image") ", " KEYVANE_IF_OPEN("updated_at") ", "
    KEYVANE_IF_OPEN("signup_method") ", " KEYVANE_IF_OPEN("email_verified_at");
inline constexpr std::string_view kMysqlSignupRow =
    "SELECT id, COALESCE(created_at, 0), COALESCE(updated_at, 0), COALESCE(password, '') FROM keyvane_users "
    "WHERE email = :email";
#undef KEYVANE_IF_OPEN
#undef KEYVANE_OPEN_SIGNUP_ROW
inline constexpr std::string_view kMysqlInsertUser =
    "INSERT INTO keyvane_users (" KEYVANE_USER_FIELDS ") VALUES (" KEYVANE_USER_VALUES ")";
inline constexpr std::string_view kMysqlAddVerification =
    "INSERT INTO keyvane_verification_requests (token, identifier, expires_at, created_at, updated_at, "
    "email) "
    "VALUES (:token, :identifier, :expires_at, :created_at, :updated_at, :email) "
    "ON DUPLICATE KEY UPDATE id = LAST_INSERT_ID(id), token = VALUES(token), identifier = "
    "VALUES(identifier), "
    "expires_at = VALUES(expires_at), updated_at = :now, mail_status = 0";
inline constexpr std::string_view kMysqlUserStamps =
    "SELECT id, COALESCE(created_at, 0), COALESCE(updated_at, 0) FROM keyvane_users WHERE id = :id";
inline constexpr std::string_view kMysqlVerificationStamps =
    "SELECT id, COALESCE(created_at, 0), COALESCE(updated_at, 0) FROM keyvane_verification_requests "
    "WHERE id = :id";

// ---- Proofs of addresses (keyvane_email_proofs): one row per user whose
// account has held a verified address. `email` and `proven_at` say which
// address was last proven and when (a verification link, or a provider that
// vouched for it, named by `source`); proven_at 0: none was.
inline constexpr std::string_view kSelectEmailProof =
    "SELECT user_id, COALESCE(email, ''), COALESCE(proven_at, 0), COALESCE(source, '') "
    "FROM keyvane_email_proofs WHERE user_id = :user_id";
inline constexpr std::string_view kRecordEmailProof =
    "INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) VALUES (:user_id, :email, "
    ":proven_at, :source) ON CONFLICT (user_id) DO UPDATE SET email = excluded.email, "
    "proven_at = excluded.proven_at, source = excluded.source";
inline constexpr std::string_view kMysqlRecordEmailProof =
    "INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) VALUES (:user_id, :email, "
    ":proven_at, :source) ON DUPLICATE KEY UPDATE email = VALUES(email), proven_at = VALUES(proven_at), "
    "source = VALUES(source)";
inline constexpr std::string_view kMarkEstablished =
    "INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) VALUES (:user_id, '', 0, '') "
    "ON CONFLICT (user_id) DO NOTHING";
inline constexpr std::string_view kMysqlMarkEstablished =
    "INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) VALUES (:user_id, '', 0, '') "
    "ON DUPLICATE KEY UPDATE user_id = user_id";
// Run once, when the table is made: accounts whose address change is pending
// (their row unverified, an update_email request for its address) are
// established already.
#define KEYVANE_PENDING_CHANGES                                                                            \
  "SELECT u.id, '', 0, '' FROM keyvane_users u JOIN keyvane_verification_requests v ON v.email = u.email " \
  "WHERE v.identifier = 'update_email' AND COALESCE(u.email_verified_at, 0) <= 0"
inline constexpr std::string_view kMarkPendingChanges =
    "INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) " KEYVANE_PENDING_CHANGES
    " ON CONFLICT (user_id) DO NOTHING";
inline constexpr std::string_view kMysqlMarkPendingChanges =
    "INSERT IGNORE INTO keyvane_email_proofs (user_id, email, proven_at, source) " KEYVANE_PENDING_CHANGES;
#undef KEYVANE_PENDING_CHANGES
// Run once, when the table is made, on a server that verifies addresses by
// mail: its verified accounts got there through a link or a provider.
#define KEYVANE_VERIFIED_BEFORE                                                      \
  "SELECT id, email, email_verified_at, 'verified before' FROM keyvane_users WHERE " \
  "COALESCE(email_verified_at, 0) > 0"
inline constexpr std::string_view kMarkVerifiedBefore =
    "INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) " KEYVANE_VERIFIED_BEFORE
    " ON CONFLICT (user_id) DO NOTHING";
inline constexpr std::string_view kMysqlMarkVerifiedBefore =
    "INSERT IGNORE INTO keyvane_email_proofs (user_id, email, proven_at, source) " KEYVANE_VERIFIED_BEFORE;
#undef KEYVANE_VERIFIED_BEFORE

#undef KEYVANE_USER_FIELDS
#undef KEYVANE_USER_VALUES
#undef KEYVANE_USER_SET_EXCLUDED
#undef KEYVANE_USER_SET_VALUES
#undef KEYVANE_RETURNING

// ---- Signing keys. The insert's conflict clause differs by back end (Schema::add_signing_key).

inline constexpr std::string_view kSelectSigningKeys =
    "SELECT kid, generation, algorithm, private_key, created, retired FROM keyvane_signing_keys "
    "ORDER BY generation DESC";
inline constexpr std::string_view kRetireSigningKeys =
    "UPDATE keyvane_signing_keys SET retired = :retired WHERE generation < :generation AND retired = 0";
inline constexpr std::string_view kDeleteRetiredSigningKeys =
    "DELETE FROM keyvane_signing_keys WHERE retired <> 0 AND retired <= :now";
#define KEYVANE_SIGNING_KEY_INSERT                                                         \
  "INTO keyvane_signing_keys (kid, generation, algorithm, private_key, created, retired) " \
  "VALUES (:kid, :generation, :algorithm, :private_key, :created, 0)"
inline constexpr std::string_view kAddSigningKey =
    "INSERT " KEYVANE_SIGNING_KEY_INSERT " ON CONFLICT DO NOTHING";
// The values are bounded (ids of 43 characters, method names, PEM text), so
// IGNORE can only skip the duplicate.
inline constexpr std::string_view kMysqlAddSigningKey = "INSERT IGNORE " KEYVANE_SIGNING_KEY_INSERT;
#undef KEYVANE_SIGNING_KEY_INSERT

// ---- The schema.

// A column as the migration adds it to an existing table.
struct Column {
  std::string_view name;
  std::string_view add;  // the ALTER TABLE statement that adds it
};

// Everything the migration needs for one back end.
struct Schema {
  std::string_view create_users;
  std::string_view create_verification_requests;
  std::string_view create_email_proofs;
  std::string_view mark_pending_changes;  // run right after create_email_proofs made the table
  std::string_view mark_verified_before;  // and then, where verification is by mail
  std::string_view create_token_index;
  std::string_view create_signing_keys;          // a table of its own, created when missing
  std::span<const Column> user_columns;          // in table order
  std::span<const Column> verification_columns;  // in table order
  std::string_view add_users_email_unique;       // for a table whose email is not unique yet
  std::string_view add_verification_email_unique;
  // Catalog reads, bound with :table. Columns: one row per column name.
  // Indexes: (index name, column name, 1 when unique else 0) per indexed column.
  std::string_view select_columns;
  std::string_view select_indexes;
  // A statement that reads the database, run once after connecting.
  std::string_view probe;
  // MySQL only (empty elsewhere): a token column of an older layout too narrow
  // for the tokens is widened. `select_narrow_token` gives one row when the
  // column is a varchar; the index is dropped (when present) before
  // `widen_token` and made again afterwards.
  std::string_view select_narrow_token = {};
  std::string_view drop_token_index = {};
  std::string_view widen_token = {};
  // MySQL only: email columns compare byte for byte (a binary collation), so
  // that neither letter case, accents nor trailing blanks make one address
  // find another's row. The collation is the first of `binary_collations`
  // the server has (`select_collation`, bound with :name): a NO PAD one where
  // there is one, since utf8mb4_bin ignores trailing blanks. A table whose
  // email column (`select_email_collations`: table, collation) has another
  // gets `make_*_binary` followed by the collation's name.
  std::span<const std::string_view> binary_collations = {};
  std::string_view select_collation = {};
  std::string_view select_email_collations = {};
  std::string_view make_users_email_binary = {};
  std::string_view make_verification_email_binary = {};
  // What paging and searching the users needs: on MySQL, generated columns
  // of the lower-cased address and names (added when missing); then the
  // indexes, by name (made when the catalog lacks them).
  std::span<const Column> search_columns = {};
  std::span<const Column> user_indexes = {};
};

inline constexpr std::string_view kUsersTable = "keyvane_users";
inline constexpr std::string_view kVerificationTable = "keyvane_verification_requests";
inline constexpr std::string_view kProofsTable = "keyvane_email_proofs";
inline constexpr std::string_view kSigningKeysTable = "keyvane_signing_keys";
inline constexpr std::string_view kTokenIndex = "idx_keyvane_verification_requests_token";

// The users' indexes of paging (by creation) and of prefix search (on the
// lower-cased address and names, as server/db/user_directory.cpp compares them).
inline constexpr Column kSqliteUserIndexes[] = {
    {"idx_keyvane_users_created",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_created ON keyvane_users (created_at, id)"},
    {"idx_keyvane_users_email_key",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_email_key ON keyvane_users (lower(email))"},
    {"idx_keyvane_users_first_name_key",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_first_name_key ON keyvane_users (lower(first_name))"},
    {"idx_keyvane_users_last_name_key",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_last_name_key ON keyvane_users (lower(last_name))"},
};
// Byte order ("C"), whatever the database's collation: a prefix is then a range.
inline constexpr Column kPostgresUserIndexes[] = {
    {"idx_keyvane_users_created",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_created ON keyvane_users (created_at, id)"},
    {"idx_keyvane_users_email_key",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_email_key ON keyvane_users ((lower(email) COLLATE "
     "\"C\"))"},
    {"idx_keyvane_users_first_name_key",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_first_name_key ON keyvane_users "
     "((lower(first_name) COLLATE \"C\"))"},
    {"idx_keyvane_users_last_name_key",
     "CREATE INDEX IF NOT EXISTS idx_keyvane_users_last_name_key ON keyvane_users "
     "((lower(last_name) COLLATE \"C\"))"},
};
// MySQL indexes neither expressions (MariaDB) nor long text: generated
// columns of the first 191 characters, in a binary collation, carry them.
inline constexpr Column kMysqlSearchColumns[] = {
    {"email_key",
     "ALTER TABLE keyvane_users ADD COLUMN email_key varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin "
     "AS (LOWER(email)) VIRTUAL"},
    {"first_name_key",
     "ALTER TABLE keyvane_users ADD COLUMN first_name_key varchar(191) CHARACTER SET utf8mb4 COLLATE "
     "utf8mb4_bin AS (LOWER(LEFT(first_name, 191))) VIRTUAL"},
    {"last_name_key",
     "ALTER TABLE keyvane_users ADD COLUMN last_name_key varchar(191) CHARACTER SET utf8mb4 COLLATE "
     "utf8mb4_bin AS (LOWER(LEFT(last_name, 191))) VIRTUAL"},
};
inline constexpr Column kMysqlUserIndexes[] = {
    {"idx_keyvane_users_created", "CREATE INDEX idx_keyvane_users_created ON keyvane_users (created_at, id)"},
    {"idx_keyvane_users_email_key", "CREATE INDEX idx_keyvane_users_email_key ON keyvane_users (email_key)"},
    {"idx_keyvane_users_first_name_key",
     "CREATE INDEX idx_keyvane_users_first_name_key ON keyvane_users (first_name_key)"},
    {"idx_keyvane_users_last_name_key",
     "CREATE INDEX idx_keyvane_users_last_name_key ON keyvane_users (last_name_key)"},
};

// -- PostgreSQL

inline constexpr Column kPostgresUserColumns[] = {
    {"id", "ALTER TABLE keyvane_users ADD COLUMN id bigserial PRIMARY KEY"},
    {"first_name", "ALTER TABLE keyvane_users ADD COLUMN first_name text"},
    {"last_name", "ALTER TABLE keyvane_users ADD COLUMN last_name text"},
    {"email", "ALTER TABLE keyvane_users ADD COLUMN email text UNIQUE"},
    {"password", "ALTER TABLE keyvane_users ADD COLUMN password text"},
    {"signup_method", "ALTER TABLE keyvane_users ADD COLUMN signup_method text"},
    {"email_verified_at", "ALTER TABLE keyvane_users ADD COLUMN email_verified_at bigint"},
    {"created_at", "ALTER TABLE keyvane_users ADD COLUMN created_at bigint"},
    {"updated_at", "ALTER TABLE keyvane_users ADD COLUMN updated_at bigint"},
    {"image", "ALTER TABLE keyvane_users ADD COLUMN image text"},
    {"blocked", "ALTER TABLE keyvane_users ADD COLUMN blocked bigint NOT NULL DEFAULT 0"},
};
inline constexpr Column kPostgresVerificationColumns[] = {
    {"id", "ALTER TABLE keyvane_verification_requests ADD COLUMN id bigserial PRIMARY KEY"},
    {"token", "ALTER TABLE keyvane_verification_requests ADD COLUMN token text"},
    {"identifier", "ALTER TABLE keyvane_verification_requests ADD COLUMN identifier text"},
    {"expires_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN expires_at bigint"},
    {"created_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN created_at bigint"},
    {"updated_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN updated_at bigint"},
    {"email", "ALTER TABLE keyvane_verification_requests ADD COLUMN email text UNIQUE"},
    {"mail_status", "ALTER TABLE keyvane_verification_requests ADD COLUMN mail_status bigint"},
};
inline constexpr Schema kPostgres{
    .create_users =
        "CREATE TABLE IF NOT EXISTS keyvane_users (id bigserial PRIMARY KEY, first_name text, last_name "
        "text, "
        "email text UNIQUE, password text, signup_method text, email_verified_at bigint, created_at bigint, "
        "updated_at bigint, image text, blocked bigint NOT NULL DEFAULT 0)",
    .create_verification_requests =
        "CREATE TABLE IF NOT EXISTS keyvane_verification_requests (id bigserial PRIMARY KEY, token text, "
        "identifier text, expires_at bigint, created_at bigint, updated_at bigint, email text UNIQUE, "
        "mail_status bigint)",
    .create_email_proofs =
        "CREATE TABLE IF NOT EXISTS keyvane_email_proofs (user_id bigint PRIMARY KEY, email text, proven_at "
        "bigint, source text)",
    .mark_pending_changes = kMarkPendingChanges,
    .mark_verified_before = kMarkVerifiedBefore,
    .create_token_index =
        "CREATE INDEX IF NOT EXISTS idx_keyvane_verification_requests_token "
        "ON keyvane_verification_requests (token)",
    .create_signing_keys =
        "CREATE TABLE IF NOT EXISTS keyvane_signing_keys (kid text PRIMARY KEY, generation bigint NOT NULL "
        "UNIQUE, algorithm text NOT NULL, private_key text NOT NULL, created bigint NOT NULL, retired bigint "
        "NOT NULL DEFAULT 0)",
    .user_columns = kPostgresUserColumns,
    .verification_columns = kPostgresVerificationColumns,
    .add_users_email_unique = "ALTER TABLE keyvane_users ADD UNIQUE (email)",
    .add_verification_email_unique = "ALTER TABLE keyvane_verification_requests ADD UNIQUE (email)",
    // to_regclass resolves the name as the unqualified statements do.
    .select_columns =
        "SELECT attname FROM pg_attribute WHERE attrelid = to_regclass(:table) AND attnum > 0 "
        "AND NOT attisdropped ORDER BY attnum",
    .select_indexes =
        "SELECT c.relname, a.attname, CASE WHEN i.indisunique THEN 1 ELSE 0 END FROM pg_index i "
        "JOIN pg_class c ON c.oid = i.indexrelid "
        "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) "
        "WHERE i.indrelid = to_regclass(:table)",
    .probe = "SELECT 1",
    .user_indexes = kPostgresUserIndexes,
};

// -- MySQL

inline constexpr Column kMysqlUserColumns[] = {
    {"id", "ALTER TABLE keyvane_users ADD COLUMN id bigint unsigned AUTO_INCREMENT PRIMARY KEY"},
    {"first_name", "ALTER TABLE keyvane_users ADD COLUMN first_name longtext"},
    {"last_name", "ALTER TABLE keyvane_users ADD COLUMN last_name longtext"},
    {"email",
     "ALTER TABLE keyvane_users ADD COLUMN email varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin "
     "UNIQUE"},
    {"password", "ALTER TABLE keyvane_users ADD COLUMN password longtext"},
    {"signup_method", "ALTER TABLE keyvane_users ADD COLUMN signup_method longtext"},
    {"email_verified_at", "ALTER TABLE keyvane_users ADD COLUMN email_verified_at bigint"},
    {"created_at", "ALTER TABLE keyvane_users ADD COLUMN created_at bigint"},
    {"updated_at", "ALTER TABLE keyvane_users ADD COLUMN updated_at bigint"},
    {"image", "ALTER TABLE keyvane_users ADD COLUMN image longtext"},
    {"blocked", "ALTER TABLE keyvane_users ADD COLUMN blocked bigint NOT NULL DEFAULT 0"},
};
inline constexpr Column kMysqlVerificationColumns[] = {
    {"id",
     "ALTER TABLE keyvane_verification_requests ADD COLUMN id bigint unsigned AUTO_INCREMENT PRIMARY KEY"},
    {"token", "ALTER TABLE keyvane_verification_requests ADD COLUMN token longtext"},
    {"identifier", "ALTER TABLE keyvane_verification_requests ADD COLUMN identifier longtext"},
    {"expires_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN expires_at bigint"},
    {"created_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN created_at bigint"},
    {"updated_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN updated_at bigint"},
    {"email",
     "ALTER TABLE keyvane_verification_requests ADD COLUMN email varchar(191) CHARACTER SET utf8mb4 COLLATE "
     "utf8mb4_bin UNIQUE"},
    {"mail_status", "ALTER TABLE keyvane_verification_requests ADD COLUMN mail_status bigint"},
};
// MariaDB's and MySQL 8's NO PAD binary collations, then the PAD SPACE one of older servers.
inline constexpr std::string_view kMysqlBinaryCollations[] = {"utf8mb4_nopad_bin", "utf8mb4_0900_bin",
                                                              "utf8mb4_bin"};

// A verification token is a signed token holding the address and the host, some
// 250 characters and often more: more than a fully indexable varchar(191) holds.
// The token column is longtext, and its index covers the first 191 characters
// (a lookup by token still compares the whole value).
inline constexpr Schema kMysql{
    .create_users =
        "CREATE TABLE IF NOT EXISTS keyvane_users (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
        "first_name longtext, last_name longtext, email varchar(191) COLLATE utf8mb4_bin UNIQUE, password "
        "longtext, "
        "signup_method longtext, email_verified_at bigint, created_at bigint, updated_at bigint, image "
        "longtext, blocked bigint NOT NULL DEFAULT 0) "
        "DEFAULT CHARSET=utf8mb4",
    .create_verification_requests =
        "CREATE TABLE IF NOT EXISTS keyvane_verification_requests (id bigint unsigned AUTO_INCREMENT PRIMARY "
        "KEY, "
        "token longtext, identifier longtext, expires_at bigint, created_at bigint, updated_at bigint, "
        "email varchar(191) COLLATE utf8mb4_bin UNIQUE, mail_status bigint) DEFAULT CHARSET=utf8mb4",
    .create_email_proofs =
        "CREATE TABLE IF NOT EXISTS keyvane_email_proofs (user_id bigint unsigned PRIMARY KEY, email "
        "longtext, proven_at bigint, source longtext) DEFAULT CHARSET=utf8mb4",
    .mark_pending_changes = kMysqlMarkPendingChanges,
    .mark_verified_before = kMysqlMarkVerifiedBefore,
    // MySQL has no CREATE INDEX IF NOT EXISTS; the migration checks the catalog first.
    .create_token_index =
        "CREATE INDEX idx_keyvane_verification_requests_token ON keyvane_verification_requests (token(191))",
    .create_signing_keys =
        "CREATE TABLE IF NOT EXISTS keyvane_signing_keys (kid varchar(64) COLLATE utf8mb4_bin PRIMARY KEY, "
        "generation bigint NOT NULL UNIQUE, algorithm varchar(16) NOT NULL, private_key longtext NOT NULL, "
        "created bigint NOT NULL, retired bigint NOT NULL DEFAULT 0) DEFAULT CHARSET=utf8mb4",
    .user_columns = kMysqlUserColumns,
    .verification_columns = kMysqlVerificationColumns,
    .add_users_email_unique = "ALTER TABLE keyvane_users ADD UNIQUE (email)",
    .add_verification_email_unique = "ALTER TABLE keyvane_verification_requests ADD UNIQUE (email)",
    .select_columns =
        "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
        "AND table_name = :table ORDER BY ordinal_position",
    .select_indexes =
        "SELECT index_name, column_name, 1 - non_unique FROM information_schema.statistics "
        "WHERE table_schema = DATABASE() AND table_name = :table",
    .probe = "SELECT 1",
    .select_narrow_token =
        "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
        "AND table_name = 'keyvane_verification_requests' AND column_name = 'token' AND data_type = "
        "'varchar'",
    .drop_token_index = "DROP INDEX idx_keyvane_verification_requests_token ON keyvane_verification_requests",
    .widen_token = "ALTER TABLE keyvane_verification_requests MODIFY token longtext",
    .binary_collations = kMysqlBinaryCollations,
    .select_collation =
        "SELECT collation_name FROM information_schema.collations WHERE collation_name = :name",
    .select_email_collations =
        "SELECT table_name, collation_name FROM information_schema.columns WHERE table_schema = DATABASE() "
        "AND table_name IN ('keyvane_users', 'keyvane_verification_requests') AND column_name = 'email'",
    // MODIFY keeps the column's indexes, the unique one included.
    .make_users_email_binary =
        "ALTER TABLE keyvane_users MODIFY email varchar(191) CHARACTER SET utf8mb4 COLLATE ",
    .make_verification_email_binary =
        "ALTER TABLE keyvane_verification_requests MODIFY email varchar(191) CHARACTER SET utf8mb4 COLLATE ",
    .search_columns = kMysqlSearchColumns,
    .user_indexes = kMysqlUserIndexes,
};

// -- SQLite (a UNIQUE column cannot be added by ALTER TABLE: the unique
// constraint of an added email column is a unique index).

inline constexpr Column kSqliteUserColumns[] = {
    {"id", "ALTER TABLE keyvane_users ADD COLUMN id integer PRIMARY KEY"},
    {"first_name", "ALTER TABLE keyvane_users ADD COLUMN first_name text"},
    {"last_name", "ALTER TABLE keyvane_users ADD COLUMN last_name text"},
    {"email", "ALTER TABLE keyvane_users ADD COLUMN email text"},
    {"password", "ALTER TABLE keyvane_users ADD COLUMN password text"},
    {"signup_method", "ALTER TABLE keyvane_users ADD COLUMN signup_method text"},
    {"email_verified_at", "ALTER TABLE keyvane_users ADD COLUMN email_verified_at integer"},
    {"created_at", "ALTER TABLE keyvane_users ADD COLUMN created_at integer"},
    {"updated_at", "ALTER TABLE keyvane_users ADD COLUMN updated_at integer"},
    {"image", "ALTER TABLE keyvane_users ADD COLUMN image text"},
    {"blocked", "ALTER TABLE keyvane_users ADD COLUMN blocked integer NOT NULL DEFAULT 0"},
};
inline constexpr Column kSqliteVerificationColumns[] = {
    {"id", "ALTER TABLE keyvane_verification_requests ADD COLUMN id integer PRIMARY KEY"},
    {"token", "ALTER TABLE keyvane_verification_requests ADD COLUMN token text"},
    {"identifier", "ALTER TABLE keyvane_verification_requests ADD COLUMN identifier text"},
    {"expires_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN expires_at integer"},
    {"created_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN created_at integer"},
    {"updated_at", "ALTER TABLE keyvane_verification_requests ADD COLUMN updated_at integer"},
    {"email", "ALTER TABLE keyvane_verification_requests ADD COLUMN email text"},
    {"mail_status", "ALTER TABLE keyvane_verification_requests ADD COLUMN mail_status integer"},
};
inline constexpr Schema kSqlite{
    .create_users =
        "CREATE TABLE IF NOT EXISTS keyvane_users (id integer PRIMARY KEY, first_name text, last_name text, "
        "email text UNIQUE, password text, signup_method text, email_verified_at integer, created_at "
        "integer, "
        "updated_at integer, image text, blocked integer NOT NULL DEFAULT 0)",
    .create_verification_requests =
        "CREATE TABLE IF NOT EXISTS keyvane_verification_requests (id integer PRIMARY KEY, token text, "
        "identifier text, expires_at integer, created_at integer, updated_at integer, email text UNIQUE, "
        "mail_status integer)",
    .create_email_proofs =
        "CREATE TABLE IF NOT EXISTS keyvane_email_proofs (user_id integer PRIMARY KEY, email text, proven_at "
        "integer, source text)",
    .mark_pending_changes = kMarkPendingChanges,
    .mark_verified_before = kMarkVerifiedBefore,
    .create_token_index =
        "CREATE INDEX IF NOT EXISTS idx_keyvane_verification_requests_token "
        "ON keyvane_verification_requests (token)",
    .create_signing_keys =
        "CREATE TABLE IF NOT EXISTS keyvane_signing_keys (kid text PRIMARY KEY, generation integer NOT NULL "
        "UNIQUE, algorithm text NOT NULL, private_key text NOT NULL, created integer NOT NULL, retired "
        "integer "
        "NOT NULL DEFAULT 0)",
    .user_columns = kSqliteUserColumns,
    .verification_columns = kSqliteVerificationColumns,
    .add_users_email_unique =
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_keyvane_users_email ON keyvane_users (email)",
    .add_verification_email_unique =
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_keyvane_verification_requests_email "
        "ON keyvane_verification_requests (email)",
    .select_columns = "SELECT name FROM pragma_table_info(:table) ORDER BY cid",
    .select_indexes =
        "SELECT l.name, i.name, l.\"unique\" FROM pragma_index_list(:table) AS l, pragma_index_info(l.name) "
        "AS i",
    // Reads the file header, so a file that is not a database fails here.
    .probe = "SELECT count(*) FROM sqlite_master",
    .user_indexes = kSqliteUserIndexes,
};

inline constexpr const Schema& SchemaFor(enums::DbType type) {
  switch (type) {
    case enums::DbType::kPostgres: return kPostgres;
    case enums::DbType::kMysql: return kMysql;
    case enums::DbType::kSqlit: break;
  }
  return kSqlite;
}

}  // namespace keyvane::db::sql
