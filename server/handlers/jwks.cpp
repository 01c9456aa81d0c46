#include "server/handlers/jwks.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <string>

#include "server/tokens/signing_keys.h"

namespace keyvane::handlers {

http::Handler JwksHandler() {
  return [](http::Context& c) {
    static const jwt::KeySet kNone;
    const jwt::KeySet& keys = tokens::SignsWithKeyPair() ? tokens::InstalledSigningKeys() : kNone;
    // Written once per set and thread: the keys change only on rotation.
    thread_local std::uint64_t serial = 0;
    thread_local std::string body;
    if (serial != keys.serial()) {
      body = boost::json::serialize(keys.Jwks());
      serial = keys.serial();
    }
    c.SetHeader("Cache-Control", "public, max-age=300");
    c.Data(200, "application/json", body);
  };
}

}  // namespace keyvane::handlers
