// Root fields whose resolver is not written yet answer "not implemented".
// Each resolver's own file replaces its entry here when it lands.
#include "server/resolvers/resolvers.h"

namespace keyvane::resolvers {
namespace {
std::unexpected<base::Error> NotImplemented() { return base::Fail("not implemented"); }
}  // namespace

base::Result<model::AuthResponse> Signup(const RequestContext&, const model::SignUpInput&) { return NotImplemented(); }
base::Result<model::AuthResponse> VerifyEmail(const RequestContext&, const model::VerifyEmailInput&) {
  return NotImplemented();
}
base::Result<model::Response> ResendVerifyEmail(const RequestContext&, const model::ResendVerifyEmailInput&) {
  return NotImplemented();
}

}  // namespace keyvane::resolvers
