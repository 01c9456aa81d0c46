/*
 * Holds the webhook feature's shared parts: making, sealing and using signing secrets, checking
 * receiver addresses, building event bodies, and starting the store and its senders. A secret from
 * NewSecret is sealed by SealSecret for storage; at each delivery the deliverer calls OpenSecret
 * and passes the result to Sign. Init must run before Store and Senders give anything but null,
 * and it sets both pointers without a lock, so it belongs before any concurrent use.
 */
#include "server/webhooks/webhooks.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <memory>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "oauth2/http_client.h"
#include "server/constants/constants.h"
#include "server/webhooks/deliverer.h"

namespace keyvane::webhooks {
namespace {

constexpr std::string_view kSecretPrefix = "whsec_";
// Goes into the key derivation for both sealing and opening; with another label the secrets
// already stored would no longer open.
constexpr std::string_view kSealLabel = "keyvane webhook secret";

// Declared before senders, so it is destroyed after them: the sender threads use the store until
// they are joined.
std::unique_ptr<db::WebhookStore> store;
std::unique_ptr<Deliverer> senders;

std::string Rfc3339(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // The text takes 20 characters and a terminator, as in 1970-01-01T00:00:00Z for 0.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// The match is exact, letter case included.
bool IsEventType(std::string_view type) {
  return std::find(kEventTypes.begin(), kEventTypes.end(), type) != kEventTypes.end();
}

std::string NewSecret() {
  // 24 bytes encode to 32 base64 characters without padding, which makes a secret of 38 characters
  // with its prefix.
  unsigned char bytes[24];
  // The empty string is the only sign of failure, so callers must test for it before storing or
  // showing the secret.
  if (!base::RandomBytes(bytes)) return {};
  std::string secret(kSecretPrefix);
  secret += base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  base::SecureErase(bytes, sizeof bytes);
  return secret;
}

base::Result<std::string> Sign(std::string_view secret, std::string_view id, std::int64_t timestamp,
                               std::string_view body) {
  if (!secret.starts_with(kSecretPrefix)) return base::Fail("a webhook secret starts with whsec_");
  // The HMAC key is the decoded bytes, not the base64 text; a receiver has to decode it in the
  // same way.
  std::optional<std::string> key = base::Base64Decode(secret.substr(kSecretPrefix.size()));
  if (!key || key->empty()) return base::Fail("a webhook secret is whsec_ and base64");
  // The signed text is id, timestamp and body joined by dots, such as "e1.1700000000.{}". Id and
  // timestamp must equal the headers sent, and the body must match byte for byte, or the receiver
  // computes another signature.
  std::string content(id);
  content += '.';
  content += std::to_string(timestamp);
  content += '.';
  content += body;
  std::string signature = "v1," + base::Base64Encode(base::HmacSha256(*key, content));
  base::SecureErase(key->data(), key->size());
  return signature;
}

base::Result<std::string> SealSecret(std::string_view secret, std::uint64_t webhook_id) {
  if (constants::WEBHOOK_ENCRYPTION_KEY.empty()) {
    return base::Fail(base::Error::Invalid("webhooks need WEBHOOK_ENCRYPTION_KEY to be set"));
  }
  const base::SealKey key = base::SealKey::Derive(constants::WEBHOOK_ENCRYPTION_KEY, kSealLabel);
  // The webhook's id goes into Seal here and into Open later, so the id must be known before the
  // secret is sealed and must not change afterwards.
  std::string sealed = base::Seal(key, secret, std::to_string(webhook_id));
  if (sealed.empty()) return base::Fail("the random generator failed");
  return sealed;
}

base::Result<std::string> OpenSecret(std::string_view sealed, std::uint64_t webhook_id) {
  if (constants::WEBHOOK_ENCRYPTION_KEY.empty()) return base::Fail("WEBHOOK_ENCRYPTION_KEY is not set");
  const base::SealKey key = base::SealKey::Derive(constants::WEBHOOK_ENCRYPTION_KEY, kSealLabel);
  std::optional<std::string> secret = base::Open(key, sealed, std::to_string(webhook_id));
  // Covers a changed key as well as a damaged value or the wrong webhook id; the caller cannot
  // tell them apart.
  if (!secret) return base::Fail("the signing secret does not open with WEBHOOK_ENCRYPTION_KEY");
  return *std::move(secret);
}

base::Status CheckReceiverURL(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return base::Fail(base::Error::Invalid("url is not an absolute URL"));
  if (parsed->scheme() != "https" && parsed->scheme() != "http") {
    return base::Fail(base::Error::Invalid("url must be http or https"));
  }
  if (parsed->has_userinfo()) return base::Fail(base::Error::Invalid("url must not hold user information"));
  // Gives an IPv6 literal without its brackets, the form getaddrinfo accepts.
  std::string host = parsed->host_address();
  if (host.empty()) return base::Fail(base::Error::Invalid("url has no host"));
  if (parsed->has_fragment()) return base::Fail(base::Error::Invalid("url must not have a fragment"));
  // Skips the lookup too, so with this setting a host that does not resolve is accepted.
  if (constants::WEBHOOK_ALLOW_PRIVATE) return {};
  // The zeroed family asks for IPv4 and IPv6 alike; the socket type keeps each address from being
  // listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(base::Error::Invalid("url's host does not resolve: " + std::string(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // One address that is not public refuses the URL, even if the others are, since a connection
  // might use any of them.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (!oauth2::IsPublicAddress(a->ai_addr)) {
      return base::Fail(base::Error::Invalid(
          "url's host is on a loopback or private network (WEBHOOK_ALLOW_PRIVATE=true allows it)"));
    }
  }
  return {};
}

void Init(db::Manager& manager) {
  auto made = std::make_unique<db::WebhookStore>(manager);
  if (base::Status tables = made->CreateTables(); !tables) {
    base::Fatal(1, "Failed to init webhooks:", tables.error().message());
  }
  // A missing key is tolerated while no webhook is registered; SealSecret then refuses new ones.
  if (constants::WEBHOOK_ENCRYPTION_KEY.empty()) {
    base::Result<bool> any = made->Any();
    if (!any) base::Fatal(1, "Failed to init webhooks:", any.error().message());
    if (*any) {
      base::Fatal(1,
                  "Webhooks are registered but WEBHOOK_ENCRYPTION_KEY is not set: their signing secrets "
                  "cannot be opened; set the key they were registered with");
    }
  }
  store = std::move(made);
  // Comes last because the constructor starts threads that claim from the store at once.
  senders = std::make_unique<Deliverer>(*store);
}

// Ownership stays here: callers must not delete either pointer.
db::WebhookStore* Store() { return store.get(); }
Deliverer* Senders() { return senders.get(); }

std::string Payload(std::string_view type, const db::User& user, std::int64_t now,
                    std::string_view session_id) {
  // The id is written as a string, since readers that hold JSON numbers as doubles lose digits
  // above 2^53.
  boost::json::object person{{"id", std::to_string(user.ID)}};
  // A user without an email address is described by the id alone; otherwise the whole object is
  // replaced by the full profile.
  if (!user.Email.empty()) {
    person = {
        {"id", std::to_string(user.ID)},
        {"email", user.Email},
        {"firstName", user.FirstName},
        {"lastName", user.LastName},
        {"image", user.Image},
        {"signupMethods", user.SignupMethod},
        {"emailVerified", user.EmailVerifiedAt > 0},
        {"createdAt", user.CreatedAt},
    };
  }
  boost::json::object data{{"user", std::move(person)}};
  // The key is left out, not set to null, when there is no session.
  if (!session_id.empty()) data["session"] = boost::json::object{{"id", session_id}};
  boost::json::object event{{"type", type}, {"timestamp", Rfc3339(now)}, {"data", std::move(data)}};
  return boost::json::serialize(event);
}

}  // namespace keyvane::webhooks
