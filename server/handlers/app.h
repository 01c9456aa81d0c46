// GET "/app": the hosted login page.
//
// An application sends the browser here with one query parameter, "state":
// the standard base64 (RFC 4648 section 4) of a JSON object
// {"keyvaneURL": "...", "redirectURL": "..."}, that is, the address of this
// server as the application knows it and where the user goes when done. The
// handler checks it and renders the template "app.tmpl" with the two texts;
// the page loads its browser application from "/app/build/bundle.js".
//
// Refusals, each 400 with {"error": <text>} (or, for a client that asks for
// text/html before application/json, the page template's "problem" section
// telling a person what went wrong, with the same text), checked in this order:
//   no or empty state                          "invalid state"
//   not standard base64                        "[unable to decode state] invalid state"
//   not JSON, or not an object (null passes)   "[unable to parse state] invalid state"
//   redirectURL refused by IsValidRedirectURL  "invalid redirect url"
//   keyvaneURL not in the domain of the Host   "invalid host url"
//   keyvaneURL neither KEYVANE_URL nor exactly
//     an origin listed in ALLOWED_ORIGINS      "invalid host url"
// Every page rendered from app.tmpl (this one, the reset page, a refusal shown
// to a browser) is sent with the headers of SetPageHeaders; its scripts and styles
// come from this server only, its API requests go to KEYVANE_URL or a listed
// origin.
// A template that is missing or fails to render answers 500 (see
// http::Context::HTML).
//
// Stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/context.h"

namespace keyvane::handlers {

// What the "state" parameter carries.
struct State {
  std::string KeyvaneURL;   // JSON member "keyvaneURL"
  std::string RedirectURL;  // JSON member "redirectURL"

  friend bool operator==(const State&, const State&) = default;
};

// Reads a JSON text into a State. Member names match without regard to letter
// case (Unicode simple case folding, so the Kelvin sign stands for "k"); when
// several match one field, the last wins. Other members are ignored, whatever
// they hold; a missing member or a null one leaves its field empty, and JSON
// null gives an empty State. Fails on text that is not JSON, on JSON other than
// an object or null, and on a matched member holding something other than a
// string or null. Invalid UTF-8 inside a string is accepted; in the two fields
// each offending byte becomes U+FFFD.
base::Result<State> ParseState(std::string_view json);

// The handler of GET "/app" (see the top of this file). It logs the decoded
// state as "{<keyvaneURL> <redirectURL>}", then the Host header with the
// domains of keyvaneURL and of the Host header.
http::Handler AppHandler();

// The handler of GET "/app/reset?token=...": the hosted page's new-password
// form, where the mailed reset link lands when FORGOT_PASSWORD_URI is unset.
// Without a token it refuses with "invalid token" as the refusals above.
http::Handler ResetPageHandler();

}  // namespace keyvane::handlers
