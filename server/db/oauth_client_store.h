// The tables of the OpenID provider: the registered clients, the consents
// users gave them, the refresh tokens issued to them (stored as SHA-256
// hashes, in families: every rotation adds a member), the revoked access
// tokens and grants (kept until they would have expired), and the key pair
// that signs ID tokens while JWT_TYPE is an HS method. Shared by every
// instance on the database.
//
// Lists (redirect URIs, scopes, grant types) are stored space-separated: none
// of their items may hold whitespace (server/oidc checks that on the way in).
//
// Thread safety: every function is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"

namespace keyvane::db {

struct OAuthClient {
  std::string client_id;
  std::string name;
  std::string secret_hash;  // SHA-256 of the secret, hex; empty for a public client
  std::vector<std::string> redirect_uris;
  std::vector<std::string> post_logout_redirect_uris;
  std::vector<std::string> scopes;       // those it may ask for
  std::vector<std::string> grant_types;  // authorization_code, refresh_token, client_credentials
  bool is_public = false;
  bool require_consent = false;
  bool from_file = false;  // read from OAUTH_CLIENTS_FILE: not changed through the API
  std::int64_t created_at = 0;

  friend bool operator==(const OAuthClient&, const OAuthClient&) = default;
};

// One refresh token. `family` is shared by every token rotated from the
// first, and by the access tokens of the grant (their "grant_id").
struct OAuthRefreshToken {
  std::string hash;  // SHA-256 of the token, hex
  std::string family;
  std::string client_id;
  std::string user_id;
  std::string email;
  std::string sid;
  std::string scope;
  std::int64_t auth_time = 0;
  std::int64_t expires_at = 0;
  bool used = false;
};

// ---- What a client may be.

inline const std::vector<std::string> kSupportedScopes = {"openid", "email", "profile", "offline_access"};
inline const std::vector<std::string> kSupportedGrants = {"authorization_code", "refresh_token",
                                                          "client_credentials"};

// Fills the defaults (every supported scope; authorization_code and
// refresh_token, client_credentials too for a confidential client that asks)
// and checks the rest: a name, at least one redirect URI for the code grant,
// every URI absolute without a fragment or whitespace, only supported scopes
// and grants, client_credentials only for a confidential client. The error
// names what is wrong.
base::Status CheckClient(OAuthClient& client);

// A fresh client id (16 random bytes, base64url) and secret (32 bytes).
std::string NewClientId();
std::string NewClientSecret();
// What is stored of a secret: its SHA-256 (a 256-bit random secret needs no slow hash).
std::string HashSecret(std::string_view secret);

// ---- The tables.

// Creates the tables when they are missing (at start-up, after InitDB).
base::Status CreateOAuthTables(Manager& manager);

// Inserts a client; fails when its id is taken.
base::Status AddOAuthClient(Manager& manager, const OAuthClient& client);
// Inserts or replaces (the clients of OAUTH_CLIENTS_FILE at every start).
base::Status PutOAuthClient(Manager& manager, const OAuthClient& client);
// Replaces the stored fields of client `client.client_id`; false when there is none.
base::Result<bool> UpdateOAuthClient(Manager& manager, const OAuthClient& client);
// False when there was none. Its consents and refresh tokens go with it.
base::Result<bool> DeleteOAuthClient(Manager& manager, const std::string& client_id);
base::Result<std::optional<OAuthClient>> GetOAuthClient(Manager& manager, const std::string& client_id);
// Every client, by id.
base::Result<std::vector<OAuthClient>> ListOAuthClients(Manager& manager);

// Whether `user_id` consented to `client_id` asking for exactly `scope`
// (space-separated, in the order server/oidc writes it).
base::Result<bool> HasConsent(Manager& manager, const std::string& user_id, const std::string& client_id,
                              const std::string& scope);
base::Status AddConsent(Manager& manager, const std::string& user_id, const std::string& client_id,
                        const std::string& scope, std::int64_t now);

base::Status AddRefreshToken(Manager& manager, const OAuthRefreshToken& token);
// What presenting a refresh token found.
struct RefreshUse {
  enum class Outcome { kUnknown, kFresh, kReused } outcome = Outcome::kUnknown;
  OAuthRefreshToken token;  // the stored row, for kFresh and kReused
};
// Marks the token of `hash` used, in one statement, so that of simultaneous
// uses exactly one gets kFresh; a token already used gives kReused.
base::Result<RefreshUse> UseRefreshToken(Manager& manager, const std::string& hash);
// Deletes every refresh token of `family`.
base::Status DeleteRefreshFamily(Manager& manager, const std::string& family);
base::Result<std::optional<OAuthRefreshToken>> GetRefreshToken(Manager& manager, const std::string& hash);

// Marks `id` (an access token's jti or a grant's family) revoked until
// `expires_at`; older marks are deleted on the way.
base::Status AddRevoked(Manager& manager, const std::string& id, std::int64_t expires_at, std::int64_t now);
// Whether either id is marked revoked.
base::Result<bool> IsRevoked(Manager& manager, const std::string& jti, const std::string& family);

// The PEM of the ID token key: the stored one, or `pem` after storing it
// when none is stored yet (of instances that start at once, one stores).
base::Result<std::string> GetOrAddProviderKey(Manager& manager, const std::string& pem, std::int64_t now);

}  // namespace keyvane::db
