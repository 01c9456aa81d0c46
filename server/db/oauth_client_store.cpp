/*
 * Stores OAuth clients, user consents, refresh tokens, revoked ids and the provider's ID token key
 * in SQL tables, with every access going through Manager::WithConnection. CreateOAuthTables has to
 * run before the other database functions, which expect the tables to exist. A client is checked
 * and completed by CheckClient, which the storing functions do not call themselves; it then passes
 * through ClientRow, which turns lists into blank-separated text and flags into 0 or 1, and comes
 * back the same way in reverse. Rows are replaced by a DELETE and an INSERT in one transaction,
 * and conditional writes learn their outcome from the number of affected rows.
 */
#include "server/db/oauth_client_store.h"

#include <soci/soci.h>

#include <algorithm>
#include <array>
#include <span>
#include <sstream>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/status_macros.h"
#include "server/db/internal.h"
#include "server/db/store.h"

namespace keyvane::db {
namespace {

// Order matters here: the refresh token table has to come before the two CREATE INDEX statements
// that name it. MySQL has no CREATE INDEX IF NOT EXISTS, so there the two indexes are declared
// inside the table and the separate statements are marked not_on_mysql; a change to one form needs
// the same change in the other. IF NOT EXISTS leaves an existing table as it is, so a column added
// to this text does not reach a database that already has the table.
constexpr PerBackend kTables[] = {
    {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_oauth_clients (client_id varchar(128) PRIMARY KEY, "
               "name text NOT NULL, secret_hash text NOT NULL, redirect_uris text NOT NULL, "
               "post_logout_redirect_uris text NOT NULL, scopes text NOT NULL, grant_types text NOT NULL, "
               "is_public integer NOT NULL, require_consent integer NOT NULL, from_file integer NOT NULL, "
               "created_at bigint NOT NULL)"},
    {.sqlite =
         "CREATE TABLE IF NOT EXISTS keyvane_oauth_consents (user_id varchar(64) NOT NULL, "
         "client_id varchar(128) NOT NULL, scope_hash varchar(64) NOT NULL, created_at bigint NOT NULL, "
         "PRIMARY KEY (user_id, client_id, scope_hash))"},
    {.sqlite =
         "CREATE TABLE IF NOT EXISTS keyvane_oauth_refresh_tokens (hash varchar(64) PRIMARY KEY, "
         "family varchar(64) NOT NULL, client_id varchar(128) NOT NULL, user_id varchar(64) NOT NULL, "
         "email text NOT NULL, sid varchar(64) NOT NULL, scope text NOT NULL, auth_time bigint NOT NULL, "
         "expires_at bigint NOT NULL, used integer NOT NULL)",
     .mysql =
         "CREATE TABLE IF NOT EXISTS keyvane_oauth_refresh_tokens (hash varchar(64) PRIMARY KEY, "
         "family varchar(64) NOT NULL, client_id varchar(128) NOT NULL, user_id varchar(64) NOT NULL, "
         "email text NOT NULL, sid varchar(64) NOT NULL, scope text NOT NULL, auth_time bigint NOT NULL, "
         "expires_at bigint NOT NULL, used integer NOT NULL, "
         "INDEX idx_keyvane_oauth_refresh_family (family), INDEX idx_keyvane_oauth_refresh_client "
         "(client_id))"},
    {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_oauth_refresh_family ON keyvane_oauth_refresh_tokens "
               "(family)",
     .not_on_mysql = true},
    {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_oauth_refresh_client ON keyvane_oauth_refresh_tokens "
               "(client_id)",
     .not_on_mysql = true},
    {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_oauth_revoked (id varchar(64) PRIMARY KEY, "
               "expires_at bigint NOT NULL)"},
    {.sqlite =
         "CREATE TABLE IF NOT EXISTS keyvane_oauth_provider_keys (id integer PRIMARY KEY, pem text NOT NULL, "
         "created_at bigint NOT NULL)"},
};

// The separator is a single blank, so an item that itself holds whitespace comes back from Split
// as several items, and an empty item is lost: {"a", "", "b"} becomes "a  b" and is read back as
// {"a", "b"}.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// The stream operator skips runs of whitespace, so empty or blank text gives an empty list, not a
// list with one empty item.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; in >> item;) out.push_back(item);
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// `bytes` must not exceed 64, the size of the buffer the span is cut from. If the random source
// fails the result is empty, which callers have to check before using it as an id or a secret.
std::string RandomText(std::size_t bytes) {
  std::array<unsigned char, 64> buffer{};
  if (!base::RandomBytes(std::span(buffer.data(), bytes))) return {};
  return base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(buffer.data()), bytes));
}

// An absolute URI (scheme ":" then something) without fragment or whitespace.
base::Status CheckUri(std::string_view uri, std::string_view what) {
  // The first colon ends the scheme and needs something on both sides: ":x" and "x:" are both
  // refused.
  std::size_t colon = uri.find(':');
  bool ok = colon != std::string_view::npos && colon > 0 && colon + 1 < uri.size() &&
            uri.find('#') == std::string_view::npos;
  // The scheme starts with a letter, and digits, '+', '-' and '.' may only follow it:
  // "com.example.app:/cb" passes, while "1a:b" fails at i = 0. The loop stops at the first bad
  // character because `ok` is part of its condition.
  for (std::size_t i = 0; ok && i < colon; ++i) {
    char ch = uri[i];
    ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
         (i > 0 && ((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.'));
  }
  // The cast keeps bytes from 0x80 up out of the control character range where char is signed;
  // without it they would be negative and fail the comparison.
  for (char ch : uri) ok = ok && static_cast<unsigned char>(ch) > ' ' && ch != 0x7f;
  // The length limit shares the message of the syntax checks; a URI of exactly 2000 bytes still
  // passes.
  if (!ok || uri.size() > 2000)
    return base::Fail(std::string(what) + " must be an absolute URI without a fragment");
  return {};
}

// SHA-256 in hex has 64 characters whatever the input, which fits scope_hash varchar(64) and lets
// a scope string of any length be part of the primary key.
std::string Digest(std::string_view text) { return base::Sha256Hex(text); }

// This order is a contract: InsertClient lists its values in it and ReadClients fetches by
// position, 0 for client_id up to 10 for created_at. A new or moved column has to be changed in
// all three places.
constexpr std::string_view kClientColumns =
    "client_id, name, secret_hash, redirect_uris, post_logout_redirect_uris, scopes, grant_types, is_public, "
    "require_consent, from_file, created_at";

// The bound values of one client row, alive for the statement.
struct ClientRow {
  // SOCI binds these fields by reference, so the converted texts and numbers need an owner that
  // outlives the execution; temporaries from Join would not do.
  std::string client_id, name, secret_hash, redirect_uris, post_logout, scopes, grant_types;
  int is_public = 0, require_consent = 0, from_file = 0;
  long long created_at = 0;

  // The values are matched to the fields by position. Seven strings in a row mean that a swapped
  // pair would still compile and store its data in the wrong columns.
  static ClientRow Of(const OAuthClient& c) {
    return {c.client_id,
            c.name,
            c.secret_hash,
            Join(c.redirect_uris),
            Join(c.post_logout_redirect_uris),
            Join(c.scopes),
            Join(c.grant_types),
            c.is_public ? 1 : 0,
            c.require_consent ? 1 : 0,
            c.from_file ? 1 : 0,
            c.created_at};
  }
  // The reverse of Of, again by position, this time in the order in which OAuthClient declares its
  // members. Any nonzero flag reads as true.
  OAuthClient Client() const {
    return {client_id,
            name,
            secret_hash,
            Split(redirect_uris),
            Split(post_logout),
            Split(scopes),
            Split(grant_types),
            is_public != 0,
            require_consent != 0,
            from_file != 0,
            created_at};
  }
};

// A plain INSERT: a client_id that is already present violates the primary key, so the stored row
// is not overwritten. PutOAuthClient deletes the old row first for this reason.
void InsertClient(soci::session& sql, const OAuthClient& client) {
  ClientRow row = ClientRow::Of(client);
  static const std::string kSql = "INSERT INTO keyvane_oauth_clients (" + std::string(kClientColumns) +
                                  ") VALUES (:id, :name, :secret, :redirects, :post_logout, :scopes, "
                                  ":grants, :public, :consent, :file, :at)";
  internal::Timed(kSql, [&] {
    sql << kSql, soci::use(row.client_id, "id"), soci::use(row.name, "name"),
        soci::use(row.secret_hash, "secret"), soci::use(row.redirect_uris, "redirects"),
        soci::use(row.post_logout, "post_logout"), soci::use(row.scopes, "scopes"),
        soci::use(row.grant_types, "grants"), soci::use(row.is_public, "public"),
        soci::use(row.require_consent, "consent"), soci::use(row.from_file, "file"),
        soci::use(row.created_at, "at");
  });
}

// Reads the rows of `rs` (the client columns in order).
std::vector<OAuthClient> ReadClients(soci::rowset<soci::row>& rs) {
  // The rowset fetches while it is iterated, so callers run this inside the Timed call and while
  // the session is still theirs; the returned clients hold their own copies.
  std::vector<OAuthClient> out;
  for (const soci::row& r : rs) {
    ClientRow row;
    row.client_id = r.get<std::string>(0);
    row.name = r.get<std::string>(1);
    row.secret_hash = r.get<std::string>(2);
    row.redirect_uris = r.get<std::string>(3);
    row.post_logout = r.get<std::string>(4);
    row.scopes = r.get<std::string>(5);
    row.grant_types = r.get<std::string>(6);
    // soci::row::get throws if the requested type is not the one the column was described with,
    // and backends describe integer columns differently. The switch picks the matching type and
    // widens it to long long; anything else is read as text and parsed, which throws if it is not
    // a number.
    auto integer = [&](std::size_t i) -> long long {
      switch (r.get_properties(i).get_data_type()) {
        case soci::dt_integer: return r.get<int>(i);
        case soci::dt_long_long: return r.get<long long>(i);
        case soci::dt_unsigned_long_long: return static_cast<long long>(r.get<unsigned long long>(i));
        case soci::dt_double: return static_cast<long long>(r.get<double>(i));
        default: return std::stoll(r.get<std::string>(i));
      }
    };
    row.is_public = static_cast<int>(integer(7));
    row.require_consent = static_cast<int>(integer(8));
    row.from_file = static_cast<int>(integer(9));
    row.created_at = integer(10);
    out.push_back(row.Client());
  }
  return out;
}

}  // namespace

// Changes its argument: empty scope and grant lists are filled in place, so the caller should
// store this same object afterwards. It stops at the first failed rule, by which time the defaults
// may already have been filled in.
base::Status CheckClient(OAuthClient& client) {
  if (client.name.empty() || client.name.size() > 200)
    return base::Fail("a client needs a name (at most 200 bytes)");
  if (client.client_id.empty() || client.client_id.size() > 128)
    return base::Fail("client_id must be 1 to 128 bytes");
  // The cast lets non-ASCII bytes through, as in CheckUri. The colon is excluded as well; in HTTP
  // Basic credentials it marks the end of the user name.
  for (char ch : client.client_id) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == ':' || ch == 0x7f) {
      return base::Fail("client_id must not hold blanks, control characters or ':'");
    }
  }
  // The defaults have to be set before the checks below, which then also apply to them. A client
  // with no grant types and no redirect URI is refused, for example, because the default grants
  // include authorization_code.
  if (client.scopes.empty()) client.scopes = kSupportedScopes;
  if (client.grant_types.empty()) client.grant_types = {"authorization_code", "refresh_token"};
  for (const std::string& scope : client.scopes) {
    if (!Contains(kSupportedScopes, scope)) return base::Fail("unsupported scope: " + scope);
  }
  for (const std::string& grant : client.grant_types) {
    if (!Contains(kSupportedGrants, grant)) return base::Fail("unsupported grant type: " + grant);
  }
  // The client_credentials grant rests on the client authenticating itself, which a public client
  // cannot do as it has no secret to keep.
  if (client.is_public && Contains(client.grant_types, "client_credentials")) {
    return base::Fail("a public client cannot use client_credentials");
  }
  if (Contains(client.grant_types, "authorization_code") && client.redirect_uris.empty()) {
    return base::Fail("a client of the code flow needs at least one redirect URI");
  }
  // CheckUri also refuses whitespace, and that is what lets the URI lists survive the
  // blank-separated storage of Join and Split unchanged.
  for (const std::string& uri : client.redirect_uris) KV_RETURN_IF_ERROR(CheckUri(uri, "a redirect URI"));
  for (const std::string& uri : client.post_logout_redirect_uris) {
    KV_RETURN_IF_ERROR(CheckUri(uri, "a post-logout redirect URI"));
  }
  return {};
}

// 16 random bytes give 128 bits. Like NewClientSecret, this returns an empty string when no random
// bytes are available; CheckClient refuses an empty client_id, but it does not look at the secret.
std::string NewClientId() { return RandomText(16); }
std::string NewClientSecret() { return RandomText(32); }
// The same input gives the same hash, so a presented secret can be checked by hashing it again and
// comparing. An empty secret also gives a 64-character hash, so a client without a secret is not
// marked by passing "" through here.
std::string HashSecret(std::string_view secret) { return base::Sha256Hex(secret); }

base::Status CreateOAuthTables(Manager& manager) { return CreateTables(manager, kTables); }

// Stores the client exactly as given, including secret_hash, which must already be the hash and
// not the secret. An id that is taken makes the insert fail.
base::Status AddOAuthClient(Manager& manager, const OAuthClient& client) {
  return manager.WithConnection([&](soci::session& sql) -> base::Status {
    InsertClient(sql, client);
    return {};
  });
}

// Replaces the whole row, secret_hash and created_at included, whether or not the old one came
// from a file. The transaction keeps the old row if the insert fails. Consents and refresh tokens
// are tied to the client only by its id and stay in place.
base::Status PutOAuthClient(Manager& manager, const OAuthClient& client) {
  return manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        constexpr std::string_view kDelete = "DELETE FROM keyvane_oauth_clients WHERE client_id = :id";
        internal::Timed(kDelete, [&] { sql << kDelete, soci::use(client.client_id, "id"); });
        InsertClient(sql, client);
        return {};
      },
      Txn::kTransaction);
}

// Leaves secret_hash, is_public, from_file and created_at untouched, whatever `client` holds in
// them. False means that no row was updated, and a client with from_file set gives the same answer
// as an unknown id.
base::Result<bool> UpdateOAuthClient(Manager& manager, const OAuthClient& client) {
  bool found = false;
  KV_RETURN_IF_ERROR(manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        ClientRow row = ClientRow::Of(client);
        constexpr std::string_view kSql =
            "UPDATE keyvane_oauth_clients SET name = :name, redirect_uris = :redirects, "
            "post_logout_redirect_uris = :post_logout, scopes = :scopes, grant_types = :grants, "
            "require_consent = :consent WHERE client_id = :id AND from_file = 0";
        soci::statement st =
            (sql.prepare << kSql, soci::use(row.name, "name"), soci::use(row.redirect_uris, "redirects"),
             soci::use(row.post_logout, "post_logout"), soci::use(row.scopes, "scopes"),
             soci::use(row.grant_types, "grants"), soci::use(row.require_consent, "consent"),
             soci::use(row.client_id, "id"));
        internal::Timed(kSql, [&] { st.execute(true); });
        found = st.get_affected_rows() > 0;
        return {};
      },
      Txn::kTransaction));
  return found;
}

// Returns false, without an error, both for an unknown id and for a client with from_file set.
base::Result<bool> DeleteOAuthClient(Manager& manager, const std::string& client_id) {
  bool found = false;
  KV_RETURN_IF_ERROR(manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        constexpr std::string_view kSql =
            "DELETE FROM keyvane_oauth_clients WHERE client_id = :id AND from_file = 0";
        soci::statement st = (sql.prepare << kSql, soci::use(client_id, "id"));
        internal::Timed(kSql, [&] { st.execute(true); });
        found = st.get_affected_rows() > 0;
        // Stopping here matters for a client with from_file set: its row was not deleted, so its
        // consents and refresh tokens must stay too.
        if (!found) return {};
        // The tables have no foreign keys, so dependent rows have to be removed by hand. Left
        // behind, they would apply to a later client created with the same id. The shared
        // transaction makes all three deletions take effect together.
        for (std::string_view other : {"DELETE FROM keyvane_oauth_consents WHERE client_id = :id",
                                       "DELETE FROM keyvane_oauth_refresh_tokens WHERE client_id = :id"}) {
          internal::Timed(other, [&] { sql << other, soci::use(client_id, "id"); });
        }
        return {};
      },
      Txn::kTransaction));
  return found;
}

// An unknown id is a successful result holding nullopt; an error status means that the lookup
// itself failed.
base::Result<std::optional<OAuthClient>> GetOAuthClient(Manager& manager, const std::string& client_id) {
  std::optional<OAuthClient> found;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    static const std::string kSql =
        "SELECT " + std::string(kClientColumns) + " FROM keyvane_oauth_clients WHERE client_id = :id";
    std::vector<OAuthClient> rows = internal::Timed(kSql, [&] {
      soci::rowset<soci::row> rs = (sql.prepare << kSql, soci::use(client_id, "id"));
      return ReadClients(rs);
    });
    // client_id is the primary key, so there is at most one row.
    if (!rows.empty()) found = std::move(rows.front());
    return {};
  }));
  return found;
}

// Returns all clients at once, with from_file set or not, in a stable order by id.
base::Result<std::vector<OAuthClient>> ListOAuthClients(Manager& manager) {
  std::vector<OAuthClient> rows;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    static const std::string kSql =
        "SELECT " + std::string(kClientColumns) + " FROM keyvane_oauth_clients ORDER BY client_id";
    rows = internal::Timed(kSql, [&] {
      soci::rowset<soci::row> rs = sql.prepare << kSql;
      return ReadClients(rs);
    });
    return {};
  }));
  return rows;
}

// Consent is matched on the exact scope string through its hash. "openid email" and "email openid"
// are different entries, and consent to a wider scope does not cover a narrower one, so callers
// must build the string the same way here and in AddConsent.
base::Result<bool> HasConsent(Manager& manager, const std::string& user_id, const std::string& client_id,
                              const std::string& scope) {
  long long n = 0;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    const std::string hash = Digest(scope);
    constexpr std::string_view kSql =
        "SELECT COUNT(*) FROM keyvane_oauth_consents WHERE user_id = :user AND client_id = :client AND "
        "scope_hash = :scope";
    internal::Timed(kSql, [&] {
      sql << kSql, soci::use(user_id, "user"), soci::use(client_id, "client"), soci::use(hash, "scope"),
          soci::into(n);
    });
    return {};
  }));
  return n > 0;
}

// Giving the same consent again renews created_at: the old row is deleted first, since a second
// insert would violate the key over user, client and scope hash. The transaction prevents a failed
// insert from losing the earlier consent.
base::Status AddConsent(Manager& manager, const std::string& user_id, const std::string& client_id,
                        const std::string& scope, std::int64_t now) {
  return manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        const std::string hash = Digest(scope);
        long long at = now;
        constexpr std::string_view kDelete =
            "DELETE FROM keyvane_oauth_consents WHERE user_id = :user AND client_id = :client AND scope_hash "
            "= :scope";
        internal::Timed(kDelete, [&] {
          sql << kDelete, soci::use(user_id, "user"), soci::use(client_id, "client"),
              soci::use(hash, "scope");
        });
        constexpr std::string_view kInsert =
            "INSERT INTO keyvane_oauth_consents (user_id, client_id, scope_hash, created_at) VALUES (:user, "
            ":client, :scope, :at)";
        internal::Timed(kInsert, [&] {
          sql << kInsert, soci::use(user_id, "user"), soci::use(client_id, "client"),
              soci::use(hash, "scope"), soci::use(at, "at");
        });
        return {};
      },
      Txn::kTransaction);
}

// t.hash is stored as it is and is the primary key, so the caller does the hashing and a token can
// be added only once.
base::Status AddRefreshToken(Manager& manager, const OAuthRefreshToken& t) {
  return manager.WithConnection([&](soci::session& sql) -> base::Status {
    long long auth_time = t.auth_time, expires_at = t.expires_at;
    int used = t.used ? 1 : 0;
    constexpr std::string_view kSql =
        "INSERT INTO keyvane_oauth_refresh_tokens (hash, family, client_id, user_id, email, sid, scope, "
        "auth_time, expires_at, used) VALUES (:hash, :family, :client, :user, :email, :sid, :scope, :auth, "
        ":expires, :used)";
    internal::Timed(kSql, [&] {
      sql << kSql, soci::use(t.hash, "hash"), soci::use(t.family, "family"), soci::use(t.client_id, "client"),
          soci::use(t.user_id, "user"), soci::use(t.email, "email"), soci::use(t.sid, "sid"),
          soci::use(t.scope, "scope"), soci::use(auth_time, "auth"), soci::use(expires_at, "expires"),
          soci::use(used, "used");
    });
    return {};
  });
}

// Used and expired tokens are returned as well; the caller has to look at `used` and `expires_at`.
base::Result<std::optional<OAuthRefreshToken>> GetRefreshToken(Manager& manager, const std::string& hash) {
  std::optional<OAuthRefreshToken> found;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    OAuthRefreshToken t;
    long long auth_time = 0, expires_at = 0;
    int used = 0;
    constexpr std::string_view kSql =
        "SELECT hash, family, client_id, user_id, email, sid, scope, auth_time, expires_at, used FROM "
        "keyvane_oauth_refresh_tokens WHERE hash = :hash";
    internal::Timed(kSql, [&] {
      sql << kSql, soci::use(hash, "hash"), soci::into(t.hash), soci::into(t.family), soci::into(t.client_id),
          soci::into(t.user_id), soci::into(t.email), soci::into(t.sid), soci::into(t.scope),
          soci::into(auth_time), soci::into(expires_at), soci::into(used);
    });
    // Without a matching row the local variables keep their initial values, so this check is what
    // separates an unknown hash from a token with empty fields.
    if (!sql.got_data()) return {};
    t.auth_time = auth_time;
    t.expires_at = expires_at;
    t.used = used != 0;
    found = std::move(t);
    return {};
  }));
  return found;
}

// Marks the token as used and reports whether this call was the one that did so. Expiry is not
// checked, so a token reported as kFresh may already have expired.
base::Result<RefreshUse> UseRefreshToken(Manager& manager, const std::string& hash) {
  bool marked = false;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    // Test and change are one statement, so of two simultaneous calls with the same hash only one
    // finds used = 0 and affects a row; the other affects none. Reading first and updating
    // afterwards would let both succeed.
    constexpr std::string_view kSql =
        "UPDATE keyvane_oauth_refresh_tokens SET used = 1 WHERE hash = :hash AND used = 0";
    soci::statement st = (sql.prepare << kSql, soci::use(hash, "hash"));
    internal::Timed(kSql, [&] { st.execute(true); });
    marked = st.get_affected_rows() > 0;
    return {};
  }));
  // The row is read after the update, so token.used is true for a first use as well as for a
  // repeated one; only `marked` tells them apart. If there is no row, because the hash is unknown
  // or the family was deleted in between, the default RefreshUse is returned.
  KV_ASSIGN_OR_RETURN(std::optional<OAuthRefreshToken> row, GetRefreshToken(manager, hash));
  RefreshUse use;
  if (!row) return use;
  use.outcome = marked ? RefreshUse::Outcome::kFresh : RefreshUse::Outcome::kReused;
  use.token = std::move(*row);
  return use;
}

// Removes the tokens of the family whether used or not; a family without rows is also a success.
// Afterwards UseRefreshToken no longer finds these hashes and cannot report them as kReused.
base::Status DeleteRefreshFamily(Manager& manager, const std::string& family) {
  return manager.WithConnection([&](soci::session& sql) -> base::Status {
    constexpr std::string_view kSql = "DELETE FROM keyvane_oauth_refresh_tokens WHERE family = :family";
    internal::Timed(kSql, [&] { sql << kSql, soci::use(family, "family"); });
    return {};
  });
}

// `expires_at` and `now` must be in the same unit, as they are compared with each other in SQL.
base::Status AddRevoked(Manager& manager, const std::string& id, std::int64_t expires_at, std::int64_t now) {
  return manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        long long until = expires_at, at = now;
        // One DELETE does two jobs. It clears out entries that have expired, and it removes an
        // earlier entry for this id so that the INSERT does not hit the primary key. With now =
        // 1000 an entry expiring at 999 goes and one expiring at 1000 stays. The new expiry
        // replaces the old one even if it is earlier.
        constexpr std::string_view kOld =
            "DELETE FROM keyvane_oauth_revoked WHERE expires_at < :now OR id = :id";
        internal::Timed(kOld, [&] { sql << kOld, soci::use(at, "now"), soci::use(id, "id"); });
        constexpr std::string_view kSql =
            "INSERT INTO keyvane_oauth_revoked (id, expires_at) VALUES (:id, :until)";
        internal::Timed(kSql, [&] { sql << kSql, soci::use(id, "id"), soci::use(until, "until"); });
        return {};
      },
      Txn::kTransaction);
}

// Token ids and family ids share one column, so a single entry can revoke one token or a whole
// family. Expiry is not considered: an outdated entry counts until AddRevoked clears it. A failed
// query comes back as an error, which callers must not treat as "not revoked".
base::Result<bool> IsRevoked(Manager& manager, const std::string& jti, const std::string& family) {
  long long n = 0;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    constexpr std::string_view kSql =
        "SELECT COUNT(*) FROM keyvane_oauth_revoked WHERE id = :jti OR id = :family";
    internal::Timed(kSql,
                    [&] { sql << kSql, soci::use(jti, "jti"), soci::use(family, "family"), soci::into(n); });
    return {};
  }));
  return n > 0;
}

// `pem` is only a candidate, and callers must go on with the returned key. The row id is fixed at
// 1, so the first insert wins and later ones do nothing; several servers starting on the same
// database therefore end up with the same key.
base::Result<std::string> GetOrAddProviderKey(Manager& manager, const std::string& pem, std::int64_t now) {
  std::string stored;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    long long at = now;
    const PerBackend insert = {
        .sqlite =
            "INSERT INTO keyvane_oauth_provider_keys (id, pem, created_at) VALUES (1, :pem, :at) ON CONFLICT "
            "(id) DO NOTHING",
        .mysql =
            "INSERT IGNORE INTO keyvane_oauth_provider_keys (id, pem, created_at) VALUES (1, :pem, :at)"};
    std::string_view text = insert.For(manager.Type());
    internal::Timed(text, [&] { sql << text, soci::use(pem, "pem"), soci::use(at, "at"); });
    // Read back even after a successful insert, because the statement does not tell whether this
    // key or an earlier one is stored.
    constexpr std::string_view kSql = "SELECT pem FROM keyvane_oauth_provider_keys WHERE id = 1";
    internal::Timed(kSql, [&] { sql << kSql, soci::into(stored); });
    return {};
  }));
  // `stored` stays empty when there is no row, so a missing key is reported as an error and not
  // returned as an empty string.
  if (stored.empty()) return base::Fail("no ID token key is stored");
  return stored;
}

}  // namespace keyvane::db
