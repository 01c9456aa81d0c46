/*
 * Builds the security headers for pages the server renders; one joining helper feeds both source
 * lists, so form-action and connect-src name the same origins.
 */
#include "server/handlers/page_headers.h"

#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "server/links/urls.h"

namespace keyvane::handlers {
namespace {

std::string Joined(std::string head) {
  for (const std::string& source : links::ListedSources()) head += " " + source;
  return head;
}

}  // namespace

std::string FormActionDirective() { return Joined("form-action 'self'"); }

std::string ConnectSources() { return Joined("'self'"); }

void SetPageHeaders(http::Context& c, std::string_view policy) {
  std::string csp(policy);
  // Nothing is put between the two parts, so a policy without its closing "; " would run into
  // frame-ancestors.
  csp += "frame-ancestors 'none'; base-uri 'none'; ";
  csp += FormActionDirective();
  c.SetHeader("Content-Security-Policy", csp);
  c.SetHeader("X-Frame-Options", "DENY");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Referrer-Policy", "no-referrer");
}

std::string InlineHashSource(std::string_view text) {
  const std::string hex = base::Sha256Hex(text);
  std::string digest;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Two hex digits make one byte, "4a" giving 0x4a: CSP expects base64 of the raw digest, not of
    // its hex text.
    digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return "'sha256-" + base::Base64Encode(digest) + "'";
}

}  // namespace keyvane::handlers
