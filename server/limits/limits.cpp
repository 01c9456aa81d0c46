/*
 * Decides whether a request may try a password, send a mail, present an admin secret or use a
 * browser endpoint, by counting in a limiter over memory or Redis. InitLimits or Configure builds
 * a State and swaps it in whole; a check takes its own reference through Current(), derives
 * counter keys from the client, the account or the device cookie, and turns the limiter's decision
 * into a refusal. Password and admin attempts come in pairs: the Begin call counts the attempt
 * before the comparison, and the Matched call takes it back for the same request.
 */
#include "server/limits/limits.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/log.h"
#include "base/status_macros.h"
#include "redis/client.h"
#include "redis/options.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/limits/device_cookie.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::limits {
namespace {

namespace c = constants;

constexpr std::string_view kRedisPrefix = "keyvane_limits:";

// Replaced as a whole and not changed once installed, so a request that holds a reference sees
// settings and limiter that belong together.
struct State {
  Settings settings;
  std::unique_ptr<redis::Client> redis;  // before the limiter, which uses it
  std::unique_ptr<ratelimit::Limiter> limiter;
};

std::shared_mutex state_mutex;
std::shared_ptr<State> state;  // guarded by state_mutex; null: no limits

// The lock covers only the copy of the pointer. Callers then talk to the store without it, so a
// slow Redis call does not hold up a swap, and the reference keeps an old State alive until they
// finish. Null tells callers to let the request pass.
std::shared_ptr<State> Current() {
  std::shared_lock lock(state_mutex);
  if (!state || !state->settings.enabled || !state->limiter) return nullptr;
  return state;
}

// 128 bits of SHA-256 in hex: a key for an address without the address.
std::string Hash(std::string_view text) { return base::Sha256Hex(text).substr(0, 32); }

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, stay
// as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Table prefixes (see Tables); every other key is a client's.
constexpr std::string_view kAccountPrefix = "acct:";
constexpr std::string_view kDevicePrefix = "dev:";

std::string AccountKey(std::string_view email) {
  return std::string(kAccountPrefix) + "login:" + Hash(Lower(email));
}
std::string RecipientKey(std::string_view email) {
  return std::string(kAccountPrefix) + "to:" + Hash(Lower(email));
}

// Wall time, not a steady clock, because a cookie's issue time must still mean the same after a
// restart.
std::int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the State from its caller and does not lock: ClientKeyOf calls it with state_mutex already
// held.
std::string ClientWith(const State& s, const http::Context& ctx) {
  return http::ClientNetwork(http::ClientAddress(ctx.request(), s.settings.trusted_proxies),
                             s.settings.ipv6_prefix);
}

// The counter of this attempt and its group: the device's own run (no group)
// when the request carries a valid device cookie of the account, else the
// client's run on the account within the account's count.
std::pair<std::string, std::string> AttemptKeys(const State& s, const http::Context& ctx,
                                                std::string_view email) {
  if (std::optional<std::string> cookie = ctx.GetCookie(kDeviceCookie)) {
    // The cookie is checked against `email`, so one issued for another account falls through to
    // the client's run below.
    if (std::optional<std::string> device = DeviceOf(*cookie, email, WallSeconds())) {
      // The account is hashed together with the device, so the run belongs to that pair and
      // neither appears in the key. The empty group leaves the account's shared count alone.
      return {std::string(kDevicePrefix) + Hash(Lower(email) + "\n" + *device), ""};
    }
  }
  return {"run:" + Hash(Lower(email)) + ":" + ClientWith(s, ctx), AccountKey(email)};
}

// `rule` names the limit in the metrics.
base::Status Refused(const ratelimit::Decision& d, std::string_view rule) {
  if (d.allowed) return {};
  telemetry::RateLimitRefused(rule);
  return base::Fail(base::Error::RateLimited(std::string(messages::kTooManyAttempts), d.RetryAfterSeconds()));
}

// Puts the setting's name before the parser's message, so that the start-up error tells which rate
// is wrong.
base::Result<ratelimit::Rate> RateSetting(const char* name, const std::string& value) {
  auto rate = ratelimit::ParseRate(value);
  if (!rate) return base::Fail(std::string(name) + ": " + rate.error().message());
  return rate;
}

}  // namespace

base::Result<Settings> SettingsFromConstants() {
  Settings s;
  // An empty value is accepted and leaves the limits on; any other spelling, such as "ON", is an
  // error.
  if (c::RATE_LIMITS != "on" && c::RATE_LIMITS != "off" && !c::RATE_LIMITS.empty()) {
    return base::Fail("RATE_LIMITS: expected on or off, not \"" + c::RATE_LIMITS + "\"");
  }
  s.enabled = c::RATE_LIMITS != "off";
  auto proxies = http::AddressSet::Parse(c::TRUSTED_PROXIES);
  if (!proxies) return base::Fail("TRUSTED_PROXIES: " + proxies.error().message());
  s.trusted_proxies = std::move(*proxies);
  s.login.free_failures = c::LOGIN_MAX_FAILURES;
  s.login.first_wait_ms = c::LOGIN_WAIT_SECONDS * 1000;
  s.login.max_wait_ms = c::LOGIN_MAX_WAIT_SECONDS * 1000;
  s.login.group_max_failures = c::LOGIN_MAX_FAILURES_PER_ACCOUNT;
  // A first wait above the longest is cut down to it: 60 s with a maximum of 30 s gives 30,000 ms
  // for both.
  if (s.login.first_wait_ms > s.login.max_wait_ms) s.login.first_wait_ms = s.login.max_wait_ms;
  // Raises forget_after_ms to at least twice the longest wait, so a maximum of 900 s gives
  // 1,800,000 ms or more; a larger value already there stays.
  s.login.forget_after_ms = std::max<std::int64_t>(s.login.forget_after_ms, 2 * s.login.max_wait_ms);
  // `rate` is a reference into `s`, so the loop below writes the parsed rates straight into the
  // settings.
  struct {
    const char* name;
    const std::string& value;
    ratelimit::Rate& rate;
  } rates[] = {{"RATE_LIMIT_PASSWORD", c::RATE_LIMIT_PASSWORD, s.password},
               {"RATE_LIMIT_MAIL", c::RATE_LIMIT_MAIL, s.mail},
               {"RATE_LIMIT_MAIL_RECIPIENT", c::RATE_LIMIT_MAIL_RECIPIENT, s.mail_recipient},
               {"RATE_LIMIT_BROWSER", c::RATE_LIMIT_BROWSER, s.browser},
               {"RATE_LIMIT_ADMIN_FAILURES", c::RATE_LIMIT_ADMIN_FAILURES, s.admin}};
  for (auto& r : rates) { KV_ASSIGN_OR_RETURN(r.rate, RateSetting(r.name, r.value)); }
  s.client_entries = static_cast<std::size_t>(c::RATE_LIMIT_CLIENT_ENTRIES);
  s.account_entries = static_cast<std::size_t>(c::RATE_LIMIT_ACCOUNT_ENTRIES);
  s.device_entries = static_cast<std::size_t>(c::RATE_LIMIT_DEVICE_ENTRIES);
  if (c::IPV6_CLIENT_PREFIX < 1 || c::IPV6_CLIENT_PREFIX > 128) {
    return base::Fail("IPV6_CLIENT_PREFIX: expected 1 to 128, not " + std::to_string(c::IPV6_CLIENT_PREFIX));
  }
  s.ipv6_prefix = c::IPV6_CLIENT_PREFIX;
  return s;
}

// The empty prefix of the last table stands for the keys that carry neither of the others, such as
// "pw:", "run:" and "get:".
std::vector<ratelimit::Table> Tables(const Settings& s) {
  return {{"accounts", std::string(kAccountPrefix), s.account_entries},
          {"devices", std::string(kDevicePrefix), s.device_entries},
          {"clients", "", s.client_entries}};
}

void InitLimits() {
  auto settings = SettingsFromConstants();
  if (!settings) base::Fatal(2, settings.error().message());
  if (!settings->enabled) {
    base::Log("Rate limits are off (RATE_LIMITS=off)");
    // The settings are installed even so, because ClientOf and IsTrustedProxy still need the
    // trusted proxies.
    Configure(*settings, nullptr, nullptr);
    return;
  }
  if (c::REDIS_URL.empty()) {
    Configure(*settings, ratelimit::NewMemoryStore(Tables(*settings)), &ratelimit::SystemClock());
    return;
  }
  auto options = redis::ParseURL(c::REDIS_URL);
  if (!options) base::Fatal(1, "Error parsing redis url:", options.error().message());
  options->ca_file = c::REDIS_CA_FILE;
  // A limit is not worth holding a login for long: give up quickly, let it through.
  options->connect_timeout = std::chrono::milliseconds(1000);
  options->command_timeout = std::chrono::milliseconds(1000);
  auto client = redis::Client::Create(*options);
  if (!client) base::Fatal(1, "Error connecting to redis server", client.error().message());
  // Built here and not through Configure, which has no way to take the client: the store gets a
  // bare pointer to it, so the State must own both.
  auto next = std::make_shared<State>();
  next->settings = std::move(*settings);
  next->redis = std::move(*client);
  // Reads the tables from next->settings, since *settings has been moved from.
  next->limiter = std::make_unique<ratelimit::Limiter>(
      ratelimit::NewRedisStore(next->redis.get(), std::string(kRedisPrefix), Tables(next->settings)),
      &ratelimit::SystemClock(), "limits");
  std::unique_lock lock(state_mutex);
  state = std::move(next);
}

// Without a store or a clock the limiter stays null, and Current() then reports no limits even if
// `settings` has them enabled.
void Configure(const Settings& settings, std::unique_ptr<ratelimit::Store> store,
               const ratelimit::Clock* clock) {
  auto next = std::make_shared<State>();
  next->settings = settings;
  if (store && clock) next->limiter = std::make_unique<ratelimit::Limiter>(std::move(store), clock, "limits");
  std::unique_lock lock(state_mutex);
  state = std::move(next);
}

// Reads `state` directly, not through Current(), so trusted proxies count with the limits off too.
// Before any State is installed, no proxy is trusted.
std::string ClientOf(const http::Context& ctx) {
  std::shared_lock lock(state_mutex);
  if (!state) return http::ClientAddress(ctx.request(), http::AddressSet());
  return http::ClientAddress(ctx.request(), state->settings.trusted_proxies);
}

std::string ClientKeyOf(const http::Context& ctx) {
  std::shared_lock lock(state_mutex);
  if (!state) return http::ClientNetwork(http::ClientAddress(ctx.request(), http::AddressSet()), 64);
  return ClientWith(*state, ctx);
}

bool IsTrustedProxy(std::string_view peer) {
  std::shared_lock lock(state_mutex);
  return state && state->settings.trusted_proxies.Contains(peer);
}

base::Status CheckPasswordOperation(const http::Context& ctx, std::string_view mail_to) {
  auto s = Current();
  if (!s) return {};
  const std::string client = ClientWith(*s, ctx);
  // No recipient means no mail, so only the password rate is charged.
  if (mail_to.empty()) return Refused(s->limiter->Take({{"pw:" + client, s->settings.password}}), "password");
  return Refused(s->limiter->Take({{"pw:" + client, s->settings.password},
                                   {"mail:" + client, s->settings.mail},
                                   {RecipientKey(mail_to), s->settings.mail_recipient}}),
                 "password_and_mail");
}

// Uses the same two mail counters as CheckPasswordOperation, so sign-up mails and the mails
// checked here draw on one allowance.
base::Status CheckMail(const http::Context& ctx, std::string_view recipient) {
  auto s = Current();
  if (!s) return {};
  const std::string client = ClientWith(*s, ctx);
  return Refused(s->limiter->Take({{"mail:" + client, s->settings.mail},
                                   {RecipientKey(recipient), s->settings.mail_recipient}}),
                 "mail");
}

base::Status BeginPasswordAttempt(const http::Context& ctx, std::string_view email) {
  auto s = Current();
  if (!s) return {};
  const auto [key, group] = AttemptKeys(*s, ctx, email);
  return Refused(s->limiter->BeginAttempt(key, group, s->settings.login), "login_failures");
}

void PasswordMatched(const http::Context& ctx, std::string_view email) {
  auto s = Current();
  if (!s) return;
  // The keys are worked out again from the request, so `ctx` and `email` must be those given to
  // BeginPasswordAttempt; otherwise another counter would be cleared.
  const auto [key, group] = AttemptKeys(*s, ctx, email);
  s->limiter->AttemptSucceeded(key, group, s->settings.login);
}

// Does not ask Current(), so the cookie is set with the limits off as well.
void RememberDevice(http::Context& ctx, std::string_view email) {
  SetDeviceCookie(ctx, email, WallSeconds());
}

base::Status BeginAdminAttempt(const http::Context& ctx) {
  auto s = Current();
  if (!s) return {};
  return Refused(s->limiter->Take({{"admin:" + ClientWith(*s, ctx), s->settings.admin}}), "admin_secret");
}

void AdminSecretMatched(const http::Context& ctx) {
  auto s = Current();
  if (!s) return;
  // Names the same key and rate as BeginAdminAttempt took from, so correct secrets do not use up
  // the client's allowance.
  s->limiter->Refund({"admin:" + ClientWith(*s, ctx), s->settings.admin});
}

http::Handler BrowserLimit() {
  return [](http::Context& ctx) {
    // Looked up on each request, not when the handler is made, so a later Configure also reaches
    // handlers already installed.
    auto s = Current();
    if (!s) return;
    ratelimit::Decision d = s->limiter->Take({{"get:" + ClientWith(*s, ctx), s->settings.browser}});
    if (d.allowed) return;
    // Counts the refusal itself, since this path answers with a header and a JSON body where
    // Refused() would return a Status.
    telemetry::RateLimitRefused("browser");
    ctx.SetHeader("Retry-After", std::to_string(d.RetryAfterSeconds()));
    ctx.AbortWithStatusJSON(429, boost::json::object{{"error", messages::kTooManyRequests}});
  };
}

}  // namespace keyvane::limits
