// Abuse limits of the server: password guessing, request rates per client,
// mail per client and per recipient, and the browser endpoints' rate.
//
//   // in a resolver, before anything else:
//   if (auto ok = limits::CheckPasswordOperation(c); !ok) return base::Fail(ok.error());
//   // before a password comparison (the attempt counts as failed unless it matches):
//   if (auto ok = limits::BeginPasswordAttempt(c, email); !ok) return base::Fail(ok.error());
//   if (match) limits::PasswordMatched(c, email);
//
// A refusal is base::Error::RateLimited("too many attempts, try again later",
// seconds), which the GraphQL binding answers with extensions
// {"code": "RATE_LIMITED", "retryAfter": seconds}. The browser endpoints get
// 429 {"error":"too many requests"} with Retry-After from BrowserLimit().
//
// The client is the request's address (http::ClientAddress under
// TRUSTED_PROXIES), an IPv6 address counted by its network
// (IPV6_CLIENT_PREFIX, a /64). Accounts are keyed by a hash of their
// lower-cased email address, known or not, so an unknown address is limited
// exactly like a known one and no address is stored in the clear.
//
// The counters live in three tables with bounds of their own: clients
// (rates, a client's run of failures on an account), accounts (an account's
// failures from all clients, mails to one recipient) and devices (see
// device_cookie.h). A flood of made-up clients therefore cannot push out an
// account's count; when a table is full, a check that needs a new entry in
// it is refused.
//
// Until InitLimits() or Configure() runs, and with RATE_LIMITS=off, every
// check passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client_address.h"
#include "http/context.h"
#include "ratelimit/ratelimit.h"

namespace keyvane::limits {

struct Settings {
  bool enabled = true;
  http::AddressSet trusted_proxies;
  ratelimit::FailurePolicy login;
  ratelimit::Rate password{10, 60'000};
  ratelimit::Rate mail{20, 3'600'000};
  ratelimit::Rate mail_recipient{3, 900'000};
  ratelimit::Rate browser{60, 60'000};
  ratelimit::Rate admin{10, 60'000};  // wrong admin secrets per client
  std::size_t client_entries = 100'000;
  std::size_t account_entries = 100'000;
  std::size_t device_entries = 100'000;
  int ipv6_prefix = 64;
};

// The tables of the counter store under `settings`.
std::vector<ratelimit::Table> Tables(const Settings& settings);

// The settings as the constants hold them; a bad value is an error naming it.
base::Result<Settings> SettingsFromConstants();

// Reads the settings and chooses the store: Redis with REDIS_URL, else
// memory. A bad setting stops start-up with status 2.
void InitLimits();

// Installs `settings` with `store` and `clock` (tests; `clock` must outlive
// the limits). Configure({}, nullptr, nullptr) switches every limit off.
void Configure(const Settings& settings, std::unique_ptr<ratelimit::Store> store,
               const ratelimit::Clock* clock);

// The client address (the whole address, as a session records it).
std::string ClientOf(const http::Context& c);
// The client as the limits count it: ClientOf with IPv6 cut to its network.
std::string ClientKeyOf(const http::Context& c);
// Whether `peer` is one of TRUSTED_PROXIES (also with the limits off).
bool IsTrustedProxy(std::string_view peer);

// signup, login, resetPassword, updateProfile: the client's rate of password
// operations. A sign-up that mails a verification link names its recipient
// in `mail_to`, and the mail rates are taken in the same step (all or none).
base::Status CheckPasswordOperation(const http::Context& c, std::string_view mail_to = {});
// A mail to `recipient` (resendVerifyEmail, forgotPassword, an email change).
base::Status CheckMail(const http::Context& c, std::string_view recipient);

// Before comparing a password of the account `email`: refused while this
// client, or every client of the account, must wait. Once allowed, the
// attempt counts as a failure (so attempts sent side by side are counted
// before any of them ends) until PasswordMatched() takes it back, which also
// clears this client's run for the account. An attempt that carries a valid
// device cookie of the account counts on that device's own run instead, with
// no part in the account's shared count: others' guesses do not lock out a
// browser that signed in before.
base::Status BeginPasswordAttempt(const http::Context& c, std::string_view email);
void PasswordMatched(const http::Context& c, std::string_view email);
// After a successful login: gives the browser a fresh device cookie of `email`.
void RememberDevice(http::Context& c, std::string_view email);

// Before comparing an admin secret the request presents: refused once the
// client has presented RATE_LIMIT_ADMIN_FAILURES (10 a minute) wrong ones.
// The attempt counts until AdminSecretMatched() gives it back.
base::Status BeginAdminAttempt(const http::Context& c);
void AdminSecretMatched(const http::Context& c);

// Middleware for the browser endpoints.
http::Handler BrowserLimit();

}  // namespace keyvane::limits
