#include "server/request/request_context.h"

#include "jwt/jwt.h"
#include "server/constants/messages.h"

namespace keyvane::request {
namespace {
// Where the request context sits among the http::Context's own values (short
// enough for the key to be kept inline).
constexpr std::string_view kRequestContextSlot = "keyvane.rctx";
// Where the request's time sits (an std::int64_t).
constexpr std::string_view kRequestTimeSlot = "keyvane.now";
}  // namespace

http::Handler RequestContextMiddleware(UnixClock clock) {
  if (!clock) clock = &jwt::UnixNow;
  return [clock](http::Context& c) {
    // The request context carries nothing but the http::Context: it is the
    // pointer itself, made and copied without allocating.
    c.Set(std::string(kRequestContextSlot), &c);
    c.Set(std::string(kRequestTimeSlot), clock());
    c.Next();
  };
}

RequestContext RequestContextOf(const http::Context& c) {
  const std::any* values = c.Get(kRequestContextSlot);
  return values ? *values : RequestContext();
}

base::Result<http::Context*> RequestContextFromContext(const RequestContext& ctx) {
  if (http::Context* const* context = std::any_cast<http::Context*>(&ctx)) {
    if (!*context) return base::Fail(messages::kNoRequestContext);
    return *context;
  }
  const ContextValues* values = std::any_cast<ContextValues>(&ctx);
  auto it = values ? values->find(kRequestContextKey) : ContextValues::const_iterator();
  if (!values || it == values->end()) return base::Fail(messages::kNoRequestContext);
  http::Context* const* context = std::any_cast<http::Context*>(&it->second);
  if (!context || !*context) return base::Fail(messages::kWrongRequestContext);
  return *context;
}

std::int64_t RequestTime(const RequestContext& ctx) {
  base::Result<http::Context*> http = RequestContextFromContext(ctx);
  const std::int64_t* stamped = http ? (*http)->GetAs<std::int64_t>(kRequestTimeSlot) : nullptr;
  return stamped ? *stamped : jwt::UnixNow();
}

}  // namespace keyvane::request
