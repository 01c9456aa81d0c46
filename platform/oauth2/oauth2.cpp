/*
 * Builds the authorization URL, trades an authorization code for a token and makes a client that
 * carries that token. Exchange chooses how the client authenticates and calls TryExchange once, or
 * twice while the style for an endpoint is still unknown. TryExchange posts the form, reads the
 * answer as a form or as JSON into the common Answer, and sorts the outcome into a token or an
 * error. The styles that worked are shared by all threads through Styles(), which locks for each
 * lookup or store and not during a request.
 */
#include "oauth2/oauth2.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "base/codec.h"

namespace oauth2 {
namespace {

// How much of an unexpected answer's body an error quotes.
constexpr std::size_t kQuotedBodyBytes = 512;

// The fields of a token answer, whichever its encoding.
struct Answer {
  // std::less<> lets Get look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> text;  // members with string values
  std::int64_t expires_in = 0;
};

// Gives an empty string for an absent member, so callers treat absent and empty alike.
std::string Get(const Answer& a, std::string_view name) {
  auto it = a.text.find(name);
  return it == a.text.end() ? std::string() : it->second;
}

// Accepts a positive decimal number that fills the whole text: "3600" gives 3600, while "3600s",
// "-5", an empty text and a value too large for 64 bits give 0, which stands for no lifetime
// given.
std::int64_t ParseSeconds(std::string_view digits) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size() && v > 0 ? v : 0;
}

// One bad escape in a name or value fails the whole answer, even when the token itself could be
// read.
base::Result<Answer> ParseForm(std::string_view body) {
  Answer a;
  for (const auto& [raw_name, raw_value] : base::SplitQuery(body)) {
    auto name = base::PercentDecode(raw_name, base::PlusIs::kSpace);
    auto value = base::PercentDecode(raw_value, base::PlusIs::kSpace);
    if (!name || !value) return base::Fail("oauth2: cannot parse token response: invalid URL escape");
    a.text.emplace(std::move(*name), std::move(*value));  // the first of repeated names counts
  }
  a.expires_in = ParseSeconds(Get(a, "expires_in"));
  return a;
}

// Keeps members with string values and skips the rest, so an access_token sent as a number later
// counts as missing. expires_in is read apart from them because it may come as a number or as a
// string.
base::Result<Answer> ParseJSON(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return base::Fail("oauth2: cannot parse token response: " + ec.message());
  if (!v.is_object()) return base::Fail("oauth2: cannot parse token response: not a JSON object");
  Answer a;
  for (const auto& member : v.as_object()) {
    const boost::json::value& m = member.value();
    if (m.is_string()) a.text.emplace(std::string(member.key()), std::string(m.as_string()));
  }
  if (const boost::json::value* e = v.as_object().if_contains("expires_in")) {
    if (e->is_int64()) {
      a.expires_in = std::max<std::int64_t>(0, e->as_int64());
    } else if (e->is_uint64()) {
      // Boost.JSON uses the unsigned kind for integers above INT64_MAX, so the value is capped to
      // fit the signed field.
      a.expires_in = static_cast<std::int64_t>(std::min<std::uint64_t>(e->as_uint64(), INT64_MAX));
    } else if (e->is_double()) {
      a.expires_in = e->as_double() > 0 ? static_cast<std::int64_t>(e->as_double()) : 0;
    } else if (e->is_string()) {
      a.expires_in = ParseSeconds(e->as_string());
    }
  }
  return a;
}

// Cuts the parameters off and lowers the case: "Text/Plain; charset=utf-8" becomes "text/plain".
// Without a semicolon find gives npos and substr keeps the whole text.
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The RFC 6749 section 5.2 error of an answer, or nullopt.
std::optional<base::Error> ServerError(const Answer& a) {
  std::string code = Get(a, "error");
  if (code.empty()) return std::nullopt;
  std::string text = "oauth2: \"" + code + "\"";
  if (std::string d = Get(a, "error_description"); !d.empty()) text += " \"" + d + "\"";
  if (std::string u = Get(a, "error_uri"); !u.empty()) text += " \"" + u + "\"";
  return base::Error::Invalid(std::move(text));
}

// One token request. `answered` tells a refusal by the server from no answer.
struct Attempt {
  base::Result<Token> token;
  bool answered = false;
};

// Makes one token request in the given style. Once Do has returned a response, answered is true on
// each path, even when the body broke off or did not parse; Exchange relies on this to decide on a
// second try.
Attempt TryExchange(const Config& config, std::string_view code, AuthStyle style,
                    const ClientOptions& options) {
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                        {"code", std::string(code)}};
  if (!config.redirect_url.empty()) form.emplace_back("redirect_uri", config.redirect_url);
  auto request = NewRequest("POST", config.token_url);
  if (!request) return {base::Fail(request.error()), false};
  request->headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Escaping turns a colon inside the id into %3A, so the colon that joins the two parts is the
  // only one after decoding.
  if (style == AuthStyle::kInHeader) {
    // RFC 6749 section 2.3.1: both parts form-encoded before the Basic encoding.
    request->headers.emplace_back("Authorization",
                                  "Basic " + base::Base64Encode(QueryEscape(config.client_id) + ":" +
                                                                QueryEscape(config.client_secret)));
  } else {
    form.emplace_back("client_id", config.client_id);
    // A client without a secret sends just its id.
    if (!config.client_secret.empty()) form.emplace_back("client_secret", config.client_secret);
  }
  request->body = EncodeForm(std::move(form));

  auto response = HttpClient(options).Do(*request);
  if (!response) return {base::Fail(response.error()), false};
  if (!response->body_read) {
    return {base::Fail("oauth2: cannot fetch token: " + response->body_read.error().message()), true};
  }
  std::string media = MediaType(response->Header("Content-Type"));
  base::Result<Answer> answer = media == "application/x-www-form-urlencoded" || media == "text/plain"
                                    ? ParseForm(response->body)
                                    : ParseJSON(response->body);
  if (answer) {
    // Looked at before the status, so an error sent with status 200 is still a refusal and one
    // sent with 400 keeps the server's own words.
    if (auto refused = ServerError(*answer)) return {base::Fail(std::move(*refused)), true};
  }
  // Comes before the parse error is reported: a 500 with an HTML page does not parse as JSON, but
  // the caller should see the 500 and the start of the page.
  if (response->status < 200 || response->status > 299) {
    std::string text = "oauth2: cannot fetch token: " + std::to_string(response->status);
    if (!response->body.empty()) text += ": " + response->body.substr(0, kQuotedBodyBytes);
    return {base::Fail(base::Error::Invalid(std::move(text))), true};
  }
  if (!answer) return {base::Fail(answer.error()), true};
  Token token{.access_token = Get(*answer, "access_token"),
              .token_type = Get(*answer, "token_type"),
              .refresh_token = Get(*answer, "refresh_token"),
              .expires_in = answer->expires_in};
  if (token.access_token.empty()) return {base::Fail("oauth2: server response missing access_token"), true};
  return {std::move(token), true};
}

// The way of client authentication that worked, per token endpoint and client.
class StyleMemory {
 public:
  // Returns a copy, so nothing refers into the map once the lock is released.
  std::optional<AuthStyle> Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = styles_.find(key);
    return it == styles_.end() ? std::nullopt : std::optional<AuthStyle>(it->second);
  }
  void Remember(const std::string& key, AuthStyle style) {
    std::lock_guard<std::mutex> lock(mutex_);
    styles_[key] = style;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, AuthStyle> styles_;  // guarded by mutex_
};

StyleMemory& Styles() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static StyleMemory memory;
  return memory;
}

}  // namespace

std::string QueryEscape(std::string_view value) { return base::PercentEncode(value, base::PlusIs::kSpace); }

// Takes the pairs by value because it sorts them. {"b","2"}, {"a","x y"} gives "a=x+y&b=2".
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    // Each pair adds at least "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

std::string AuthCodeURL(const Config& config, std::string_view state) {
  std::vector<std::pair<std::string, std::string>> params{
      {"client_id", config.client_id}, {"response_type", "code"}, {"state", std::string(state)}};
  if (!config.redirect_url.empty()) params.emplace_back("redirect_uri", config.redirect_url);
  if (!config.scopes.empty()) {
    std::string scope;
    // The scopes "email" and "profile" join to "email profile", which EncodeForm writes as
    // scope=email+profile.
    for (const std::string& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
    params.emplace_back("scope", std::move(scope));
  }
  char separator = config.auth_url.find('?') == std::string::npos ? '?' : '&';
  return config.auth_url + separator + EncodeForm(std::move(params));
}

// A fixed or remembered style gets a single attempt, and its failure is final: the other style is
// not tried and the memory stays as it is. Otherwise Basic goes first and the body style second.
base::Result<Token> Exchange(const Config& config, std::string_view code, const ClientOptions& options) {
  if (config.auth_style != AuthStyle::kAutoDetect) {
    return TryExchange(config, code, config.auth_style, options).token;
  }
  // The newline keeps the two parts apart, so that different pairs do not run together into one
  // key.
  const std::string key = config.token_url + '\n' + config.client_id;
  if (std::optional<AuthStyle> known = Styles().Find(key))
    return TryExchange(config, code, *known, options).token;

  Attempt first = TryExchange(config, code, AuthStyle::kInHeader, options);
  if (first.token) {
    Styles().Remember(key, AuthStyle::kInHeader);
    return std::move(first.token);
  }
  // Without an answer nothing is known about the style, so the error goes back at once and nothing
  // is remembered.
  if (!first.answered) return std::move(first.token);
  Attempt second = TryExchange(config, code, AuthStyle::kInParams, options);
  if (second.token) Styles().Remember(key, AuthStyle::kInParams);
  // When both styles fail, the caller gets the second error and the first is dropped.
  return std::move(second.token);
}

// The client holds its own copy of the access token, so the Token need not outlive it;
// refresh_token and expires_in are not used.
HttpClient Client(const Token& token, ClientOptions options) {
  return HttpClient::WithBearerToken(token.access_token, std::move(options));
}

}  // namespace oauth2
