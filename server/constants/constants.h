// The process-wide settings, one named value per setting, named like its
// environment variable. Written only by env::InitEnv during start-up (before
// any other thread exists) and read freely afterwards, with one exception:
// KEYVANE_URL may be filled once at run time, so it is read through
// KeyvaneURL() and filled through FillKeyvaneURLOnce(), both under a lock.
#pragma once

#include <string>
#include <vector>

namespace keyvane::constants {

inline std::string ADMIN_SECRET;
inline std::string ENV;
inline std::string DATABASE_TYPE;
inline std::string DATABASE_URL;
inline std::string SMTP_HOST;
inline std::string SMTP_PORT;
inline std::string SENDER_EMAIL;
inline std::string SENDER_PASSWORD;
inline std::string JWT_SECRET;
inline std::string JWT_TYPE;
// The key that second-factor secrets are encrypted under (at least 32
// characters); required once any factor is stored.
inline std::string MFA_ENCRYPTION_KEY;
inline std::string PORT;
// Where the bound port is written once the server listens (empty: nowhere).
inline std::string PORT_FILE;
inline std::string BIND_ADDRESS;  // empty: every address
inline std::string REDIS_URL;
inline std::string COOKIE_NAME;
inline std::string GOOGLE_CLIENT_ID;
inline std::string GOOGLE_CLIENT_SECRET;
inline std::string GITHUB_CLIENT_ID;
inline std::string GITHUB_CLIENT_SECRET;
inline std::string FACEBOOK_CLIENT_ID;
inline std::string FACEBOOK_CLIENT_SECRET;
inline std::string TWITTER_CLIENT_ID;
inline std::string TWITTER_CLIENT_SECRET;
inline std::string FORGOT_PASSWORD_URI;
inline std::string DISABLE_BASIC_AUTHENTICATION;
inline std::string DISABLE_EMAIL_VERICATION;

inline bool IS_PROD = false;
inline std::string VERSION;
inline std::vector<std::string> ALLOWED_ORIGINS{"*"};

// Provider endpoints. They default to the published addresses and can be
// overridden (GitHub Enterprise, a local fake provider in tests).
inline std::string GOOGLE_AUTH_URL = "https://accounts.google.com/o/oauth2/auth";
inline std::string GOOGLE_TOKEN_URL = "https://oauth2.googleapis.com/token";
inline std::string GOOGLE_USER_INFO_URL = "https://www.googleapis.com/oauth2/v3/userinfo";
inline std::string GITHUB_AUTH_URL = "https://github.com/login/oauth/authorize";
inline std::string GITHUB_TOKEN_URL = "https://github.com/login/oauth/access_token";
inline std::string GITHUB_USER_INFO_URL = "https://api.github.com/user";
inline std::string GITHUB_USER_EMAILS_URL = "https://api.github.com/user/emails";

// Operational settings: time-outs, thread counts, bounds and limits.
inline std::string SMTP_CA_FILE;  // extra CA bundle for the SMTP server's certificate
// How the SMTP connection is secured: "starttls" (upgraded when the server
// offers it; required for a server elsewhere), "tls" (TLS from the first byte,
// port 465) or "none" (a local relay, plain text).
inline std::string SMTP_SECURITY = "starttls";
inline bool SMTP_INSECURE_SKIP_VERIFY = false;  // test relays only: the certificate is not checked
inline std::string SMTP_LOCAL_NAME;             // the EHLO name; empty: KEYVANE_URL's host
inline std::string SMTP_USERNAME;               // the AUTH login name; empty: SENDER_EMAIL
inline std::string SENDER_NAME = "Keyvane";     // the display name of From
// Where the operator's mail texts are looked up (<name>.txt and <name>.html).
inline std::string MAIL_TEMPLATES_DIR = "templates/mail";
inline std::string REDIS_CA_FILE;  // extra CA bundle for rediss://
// How long a session write waits for a Redis replica to confirm it; -1: 100 ms
// when REDIS_URL names sentinels, else 0 (no wait).
inline int REDIS_REPLICA_WAIT_MS = -1;
inline long SMTP_CONNECT_TIMEOUT_SECONDS = 10;
inline long SMTP_TIMEOUT_SECONDS = 30;
inline long OAUTH_CONNECT_TIMEOUT_SECONDS = 10;
inline long OAUTH_TIMEOUT_SECONDS = 30;
inline int HTTP_IO_THREADS = 0;       // 0 = derived from the core count
inline int HTTP_WORKER_THREADS = 0;   // 0 = derived from the core count
inline int DATABASE_POOL_SIZE = 0;    // 0 = one connection per thread that runs statements
inline int DATABASE_MAX_WAITING = 0;  // 0 = 4 per pooled connection
inline int PASSWORD_QUEUE_SIZE = 0;   // 0 = 64 per usable core
inline int MAIL_WORKERS = 4;
inline int MAIL_QUEUE_SIZE = 1000;
// Bounds of the work of one GraphQL request, and of the query caches.
inline long GRAPHQL_MAX_TOKENS = 15000;
inline long GRAPHQL_MAX_SELECTIONS = 2000;
inline long GRAPHQL_MAX_RESPONSE_BYTES = 8L << 20;
inline long GRAPHQL_MAX_BODY_BYTES = 1L << 20;  // a JSON body; multipart has the HTTP layer's bound
inline long GRAPHQL_MAX_UPLOADS = 100;          // files and map entries of one multipart request
inline long GRAPHQL_CACHE_BYTES = 16L << 20;
inline std::string METRICS_TOKEN;         // empty: no /metrics
inline bool LOG_HEALTH_REQUESTS = false;  // log /healthz and /readyz in the request log
inline long DATABASE_STATEMENT_TIMEOUT_SECONDS = 10;
inline bool SQLITE_USER_CACHE = true;  // "off": every user lookup of an SQLite server reads the file
inline long SHUTDOWN_GRACE_SECONDS = 20;
inline std::string LOG_FORMAT = "text";  // "text" or "json"
inline std::string LOG_LEVEL = "info";   // "debug", "info", "warning" or "error"
inline double SESSION_IDLE_DAYS = 30;    // a session unused this long ends (fractions allowed)

// Token signing keys beyond JWT_SECRET (server/signing).
inline std::string JWT_PRIVATE_KEY;          // PEM, or "@/path/to/file"; empty: a key kept in the database
inline std::string JWT_AUDIENCE;             // "aud" of access tokens; empty: KEYVANE_URL
inline double JWT_KEY_ROTATION_DAYS = 90;    // a stored key older than this is replaced; 0 = never
inline double JWT_KEY_REFRESH_SECONDS = 60;  // how often the stored keys are read again

// The audit trail (server/audit).
inline double AUDIT_RETENTION_DAYS = 90;  // events older than this are deleted; 0 keeps them all
inline bool LOG_AUDIT = false;            // copies every event to the log (one "audit" line each)

// Webhooks (server/webhooks).
inline std::string WEBHOOK_ENCRYPTION_KEY;  // seals the receivers' signing secrets; needed to register one
inline bool WEBHOOK_ALLOW_PRIVATE = false;  // receivers on loopback or private networks

// The OpenID provider (server/oidc).
inline std::string OAUTH_CLIENTS_FILE;  // JSON array of clients read at start; empty: none

// Abuse protection (server/limits; the time-outs and caps of the HTTP layer).
inline std::string TRUSTED_PROXIES = "127.0.0.0/8,::1";
inline std::string RATE_LIMITS;  // "off" switches the login and rate limits off
inline long LOGIN_MAX_FAILURES = 5;
inline long LOGIN_WAIT_SECONDS = 30;
inline long LOGIN_MAX_WAIT_SECONDS = 900;
inline long LOGIN_MAX_FAILURES_PER_ACCOUNT = 100;
inline std::string RATE_LIMIT_PASSWORD = "10/1m";
inline std::string RATE_LIMIT_MAIL = "20/1h";
inline std::string RATE_LIMIT_MAIL_RECIPIENT = "3/15m";
inline std::string RATE_LIMIT_BROWSER = "60/1m";
inline std::string RATE_LIMIT_ADMIN_FAILURES = "10/1m";  // wrong admin secrets per client
inline long RATE_LIMIT_CLIENT_ENTRIES = 100000;          // counters of clients (rates, runs of failures)
inline long RATE_LIMIT_ACCOUNT_ENTRIES = 100000;         // counters of accounts and mail recipients
inline long RATE_LIMIT_DEVICE_ENTRIES = 100000;          // counters of remembered devices
inline int IPV6_CLIENT_PREFIX = 64;                      // IPv6 clients count by this network
inline long SESSION_MAX_PER_USER = 100;                  // a user's sessions; the oldest ends first
inline long SESSION_MAX_IN_MEMORY = 500;                 // sessions of the in-memory store in all
inline long OAUTH_STATES_PER_CLIENT = 20;                // OAuth sign-ins in flight per client
inline long OAUTH_STATES_MAX = 10000;                    // and in all

// Passkeys (server/mfa): the relying party ID (empty: the host of KEYVANE_URL)
// and the origins whose ceremonies count besides KEYVANE_URL's own
// (comma-separated "scheme://host[:port]").
inline std::string WEBAUTHN_RP_ID;
inline std::string WEBAUTHN_ORIGINS;
inline int HTTP_HEADER_TIMEOUT_SECONDS = 10;
inline int HTTP_BODY_TIMEOUT_SECONDS = 60;
inline int HTTP_IDLE_TIMEOUT_SECONDS = 120;
inline int HTTP_MAX_CONNECTIONS = 10000;
inline int HTTP_MAX_CONNECTIONS_PER_CLIENT = 256;
inline long HTTP_MAX_BUFFERED_BYTES_PER_CLIENT = 64L << 20;

// Accounts: the shortest new password, in characters (Unicode code points).
// Passwords already stored are not held to it.
inline long PASSWORD_MIN_LENGTH = 8;

// The on/off reading of a switch setting: on only when exactly "true".
inline bool IsOn(const std::string& value) { return value == "true"; }

// KEYVANE_URL, safe to read while requests run.
std::string KeyvaneURL();
// Whether KEYVANE_URL is set, without taking the lock (asked on every request).
bool KeyvaneURLIsSet();
// Counts the changes of KEYVANE_URL, so that a copy of it can be kept until the next one.
unsigned KeyvaneURLChanges();
// Sets KEYVANE_URL (start-up only).
void SetKeyvaneURL(std::string url);
// Fills KEYVANE_URL with `url` when it is still empty; returns the value in force.
std::string FillKeyvaneURLOnce(const std::string& url);

}  // namespace keyvane::constants
