#include "server/handlers/app.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "base/codec.h"
#include "base/log.h"
#include "base/utf8.h"
#include "server/constants/messages.h"
#include "server/handlers/page_headers.h"
#include "server/links/urls.h"

namespace keyvane::handlers {
namespace {

// --- Member names -----------------------------------------------------------

// Whether the JSON member name `key` matches the ASCII name `name` without
// regard to case. Under Unicode simple case folding only two non-ASCII code
// points fold onto ASCII letters: U+212A KELVIN SIGN onto "k" and U+017F
// LATIN SMALL LETTER LONG S onto "s".
bool FoldEquals(std::string_view key, std::string_view name) {
  auto upper = [](char32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; };
  std::size_t i = 0;
  while (!key.empty()) {
    auto [cp, n] = base::DecodeUtf8(key);
    if (n == 0 || i == name.size()) return false;
    if (cp == 0x212A) cp = 'K';
    if (cp == 0x017F) cp = 'S';
    if (upper(cp) != upper(static_cast<unsigned char>(name[i]))) return false;
    key.remove_prefix(n);
    ++i;
  }
  return i == name.size();
}

// --- JSON -------------------------------------------------------------------

// Event handler for Boost.JSON's parser that fills a State while the text is
// read, so that repeated members take effect in document order (the last one
// wins) and the kinds of the matched members are checked where they stand.
class StateReader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  State state;
  const char* refusal = nullptr;  // why the JSON is not a State, when it is not

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code& ec) {
    if (depth_ == 0) return ++depth_, true;  // the state itself
    return Nested(ec, "an object");
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return --depth_, true; }
  bool on_array_begin(boost::json::error_code& ec) { return Nested(ec, "an array"); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return --depth_, true; }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    target_ = FoldEquals(key_, "keyvaneURL")    ? &state.KeyvaneURL
              : FoldEquals(key_, "redirectURL") ? &state.RedirectURL
                                                : nullptr;
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (depth_ == 0) return Refuse(ec, "a string");
    if (depth_ == 1 && target_) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (depth_ == 0) return Refuse(ec, "a string");
    if (depth_ == 1 && target_) {
      text_.append(s.data(), s.size());
      *target_ = base::MendedUtf8(text_);
      text_.clear();
    }
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code& ec) {
    return Scalar(ec, "a number");
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) {
    return Scalar(ec, "a number");
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
    return Scalar(ec, "a number");
  }
  bool on_bool(bool, boost::json::error_code& ec) { return Scalar(ec, "a boolean"); }
  bool on_null(boost::json::error_code&) { return true; }  // leaves the field (or the whole state) empty
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // An object or array inside the state: refused as a field's value,
  // skipped as any other member's.
  bool Nested(boost::json::error_code& ec, const char* kind) {
    if (depth_ == 0 || (depth_ == 1 && target_)) return Refuse(ec, kind);
    return ++depth_, true;
  }
  bool Scalar(boost::json::error_code& ec, const char* kind) {
    if (depth_ == 0 || (depth_ == 1 && target_)) return Refuse(ec, kind);
    return true;
  }
  bool Refuse(boost::json::error_code& ec, const char* kind) {
    refusal = kind;
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  int depth_ = 0;                  // 1 while inside the state's own object
  std::string key_;                // member name being read
  std::string text_;               // string value being read
  std::string* target_ = nullptr;  // the field the current member fills
};

// Whether the client asks for a page rather than data: it lists text/html in
// Accept, and before application/json when it lists both. Browsers that
// follow a link do; API clients (and curl's */*) keep the JSON answer.
bool WantsHTML(std::string_view accept) {
  std::string lower;
  lower.reserve(accept.size());
  for (char ch : accept) lower += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  std::size_t html = lower.find("text/html");
  if (html == std::string::npos) return false;
  std::size_t json = lower.find("application/json");
  return json == std::string::npos || html < json;
}

// What a person is told when the link that led to the page cannot be used.
struct Problem {
  std::string_view title, text;
};

Problem ProblemOf(std::string_view message) {
  if (message == messages::kInvalidRedirectURL) {
    return {"This sign-in link cannot be used",
            "It names a return address that this server does not accept. Go back to the application and "
            "start again; if this keeps happening, tell the application's operator."};
  }
  if (message == messages::kInvalidHostURL) {
    return {"This sign-in link cannot be used",
            "It names a server address that is not the one this page came from. Go back to the application "
            "and start again; if this keeps happening, tell the application's operator."};
  }
  if (message == messages::kInvalidToken) {
    return {"This reset link cannot be used",
            "It holds no reset token: it may have been cut short when it was copied. Open the link from the "
            "mail again, or ask for a new one."};
  }
  return {"This sign-in link cannot be used",
          "It is incomplete or damaged. Go back to the application and start the sign-in again."};
}

// Every page rendered from app.tmpl: its scripts and styles come from this
// server only, its API requests go to KEYVANE_URL or a listed origin.
void SetAppPageHeaders(http::Context& c) {
  SetPageHeaders(
      c, "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src " +
             ConnectSources() + "; ");
}

// Status 400 with {"error": message}; a browser gets the same as a page of
// the app's look (the message stays on it, for whoever debugs the link).
void Refuse(http::Context& c, std::string_view message) {
  if (!WantsHTML(c.GetHeader("Accept"))) {
    c.JSON(400, boost::json::object{{"error", message}});
    return;
  }
  Problem problem = ProblemOf(message);
  http::TemplateData page;
  page.values["title"] = std::string(problem.title);
  page.sections["problem"] = {{{"title", std::string(problem.title)},
                               {"text", std::string(problem.text)},
                               {"code", std::string(message)}}};
  SetAppPageHeaders(c);
  (void)c.HTML(400, "app.tmpl", page);
}

}  // namespace

base::Result<State> ParseState(std::string_view json) {
  boost::json::parse_options options;
  options.max_depth = 10000;  // members that are skipped may nest deeply; the parser keeps its own stack
  options.allow_invalid_utf8 = true;  // cleaned up in the two fields
  boost::json::basic_parser<StateReader> parser(options);
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (const char* kind = parser.handler().refusal) {
    return base::Fail(std::string("state holds ") + kind + " where an object or a string is expected");
  }
  if (ec) return base::Fail("state is not JSON: " + ec.message());
  if (used != json.size()) return base::Fail("state is not JSON: text after the value");
  return std::move(parser.handler().state);
}

http::Handler AppHandler() {
  return [](http::Context& c) {
    std::string encoded = c.Query("state");
    if (encoded.empty()) return Refuse(c, messages::kInvalidState);
    std::optional<std::string> decoded = base::Base64Decode(encoded);
    if (!decoded) return Refuse(c, messages::kUndecodableState);
    base::Result<State> state = ParseState(*decoded);
    if (!state) return Refuse(c, messages::kUnparsableState);
    if (!links::IsOwnAuthorizeURL(state->RedirectURL) && !links::IsValidRedirectURL(state->RedirectURL)) {
      return Refuse(c, messages::kInvalidRedirectURL);
    }

    // The host as the client sent it, port included.
    std::string host(c.GetHeader("Host"));
    base::Log("{" + state->KeyvaneURL + " " + state->RedirectURL + "}");
    std::string keyvane_domain = links::GetDomainName(state->KeyvaneURL);
    std::string host_domain = links::GetDomainName(host);
    base::Log(host, keyvane_domain, host_domain);
    if (keyvane_domain != host_domain) return Refuse(c, messages::kInvalidHostURL);
    // The page sends the user's password to keyvaneURL: it must be this server
    // as configured or an origin the operator listed, not merely a neighbour in
    // the domain.
    if (!links::IsServerOrListedOrigin(state->KeyvaneURL)) return Refuse(c, messages::kInvalidHostURL);

    // Over HTTP/2 the bundle could be pushed with the page; this server speaks
    // HTTP/1.1 only, so the browser fetches it when it reads the page.
    SetAppPageHeaders(c);
    http::TemplateData page;
    page.values["title"] = "Log in";
    page.sections["data"] = {
        {{"keyvaneURL", state->KeyvaneURL}, {"redirectURL", state->RedirectURL}, {"view", "login"}}};
    (void)c.HTML(200, "app.tmpl", page);
  };
}

http::Handler ResetPageHandler() {
  return [](http::Context& c) {
    // The page reads the token from its own address; it is never written into the page.
    if (c.Query("token").empty()) return Refuse(c, messages::kInvalidToken);
    http::TemplateData page;
    page.values["title"] = "Set a new password";
    // No server address: the page sends the reset to the server it was opened from, the one that mailed the link.
    page.sections["data"] = {{{"keyvaneURL", ""}, {"redirectURL", ""}, {"view", "reset"}}};
    SetAppPageHeaders(c);
    (void)c.HTML(200, "app.tmpl", page);
  };
}

}  // namespace keyvane::handlers
