/*
 * Connects the root query and mutation fields to the functions in the resolvers namespace. A call
 * goes through Resolver::Query or Resolver::Mutation to a shared object, whose override passes on
 * the context, the params if there are any and, for most fields, the request time. The result
 * comes back as it is, errors included; no access check or validation happens at this layer.
 * Neither object has data members, so what a call needs must arrive in its arguments.
 */
#include "server/graph/schema_resolvers.h"

#include "server/resolvers/resolvers.h"
#include "server/request/request_context.h"

namespace keyvane::graph {
namespace {

class queryResolver : public QueryResolver {
 public:
  // Returns a bare model instead of a base::Result, so this field alone has no way to report an
  // error.
  model::Meta Meta(const RequestContext& ctx) override { return resolvers::Meta(ctx); }
  // Takes no request time, like Meta and VerificationRequests; the other three queries pass it on.
  base::Result<std::vector<model::User>> Users(const RequestContext& ctx) override {
    return resolvers::Users(ctx);
  }
  base::Result<model::AuthResponse> Token(const RequestContext& ctx) override {
    return resolvers::Token(ctx, request::RequestTime(ctx));
  }
  base::Result<model::User> Profile(const RequestContext& ctx) override {
    return resolvers::Profile(ctx, request::RequestTime(ctx));
  }
  base::Result<std::vector<model::VerificationRequest>> VerificationRequests(
      const RequestContext& ctx) override {
    return resolvers::VerificationRequests(ctx);
  }
  base::Result<std::vector<model::Session>> Sessions(const RequestContext& ctx) override {
    return resolvers::Sessions(ctx, request::RequestTime(ctx));
  }
};

// Each mutation passes the request time on. Signup, Login and VerifyEmail answer with an
// AuthResponse, which can carry a token; the others answer with a Response, which holds just a
// message.
class mutationResolver : public MutationResolver {
 public:
  base::Result<model::AuthResponse> Signup(const RequestContext& ctx,
                                           const model::SignUpInput& params) override {
    return resolvers::Signup(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::AuthResponse> Login(const RequestContext& ctx,
                                          const model::LoginInput& params) override {
    return resolvers::Login(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::Response> Logout(const RequestContext& ctx) override {
    return resolvers::Logout(ctx, request::RequestTime(ctx));
  }
  base::Result<model::Response> UpdateProfile(const RequestContext& ctx,
                                              const model::UpdateProfileInput& params) override {
    return resolvers::UpdateProfile(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::AuthResponse> VerifyEmail(const RequestContext& ctx,
                                                const model::VerifyEmailInput& params) override {
    return resolvers::VerifyEmail(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::Response> ResendVerifyEmail(const RequestContext& ctx,
                                                  const model::ResendVerifyEmailInput& params) override {
    return resolvers::ResendVerifyEmail(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::Response> ForgotPassword(const RequestContext& ctx,
                                               const model::ForgotPasswordInput& params) override {
    return resolvers::ForgotPassword(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::Response> ResetPassword(const RequestContext& ctx,
                                              const model::ResetPassowrdInput& params) override {
    return resolvers::ResetPassword(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::Response> RevokeSession(const RequestContext& ctx,
                                              const model::RevokeSessionInput& params) override {
    return resolvers::RevokeSession(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::Response> RevokeUserSessions(const RequestContext& ctx,
                                                   const model::RevokeUserSessionsInput& params) override {
    return resolvers::RevokeUserSessions(ctx, params, request::RequestTime(ctx));
  }
  base::Result<model::Response> RotateSigningKey(const RequestContext& ctx) override {
    return resolvers::RotateSigningKey(ctx, request::RequestTime(ctx));
  }
};

}  // namespace

QueryResolver& Resolver::Query() {
  // Built on the first call, once even if several threads arrive together, and then shared by all
  // Resolver instances. A data member added to the class would therefore be shared between
  // concurrent requests and need its own locking.
  static queryResolver resolver;
  return resolver;
}

MutationResolver& Resolver::Mutation() {
  // Same lifetime as the query object: the caller gets a reference it does not own.
  static mutationResolver resolver;
  return resolver;
}

}  // namespace keyvane::graph
