// The "state" parameter of GET /app, from the raw query string to the checks
// of its two addresses: query decoding, standard base64, the JSON reader of
// State, then the redirect and domain checks the handler applies to the two
// fields. Beyond not crashing: standard base64 decodes what it encoded, and
// the fields of an accepted state are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/log.h"
#include "base/utf8.h"
#include "http/query.h"
#include "server/constants/constants.h"
#include "server/handlers/app.h"
#include "server/links/urls.h"

namespace {

// The log lines of the domain checks would drown the fuzzer's output.
struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullBuffer null_buffer;
  static std::ostream null_stream(&null_buffer);
  static bool ready = [] {
    base::SetLogSink(&null_stream);
    // A list of origins rather than "*", so that the redirect check compares domains.
    keyvane::constants::ALLOWED_ORIGINS = {"https://app.example.com", "http://localhost:3000", "shop.co.uk"};
    return true;
  }();
  (void)ready;

  std::string_view raw_query(reinterpret_cast<const char*>(data), size);
  namespace handlers = keyvane::handlers;

  auto round_trip = base::Base64Decode(base::Base64Encode(raw_query));
  if (!round_trip || *round_trip != raw_query) std::abort();

  std::string state = http::ParseQuery(raw_query).Get("state").value_or("");
  if (state.empty()) return 0;
  auto decoded = base::Base64Decode(state);
  if (!decoded) return 0;
  auto parsed = handlers::ParseState(*decoded);
  if (!parsed) return 0;
  if (!base::IsUtf8(parsed->KeyvaneURL) || !base::IsUtf8(parsed->RedirectURL)) std::abort();
  if (keyvane::links::IsValidRedirectURL(parsed->RedirectURL)) {
    (void)keyvane::links::GetDomainName(parsed->KeyvaneURL);
  }
  return 0;
}
