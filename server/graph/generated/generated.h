// The binding of the schema (server/graph/schema.graphqls, compiled in) to the
// GraphQL runtime: the resolver interfaces of the two root types, and the
// executable schema that forwards every root field to them.
//
// Written by hand from the schema; the start-up check of NewExecutableSchema
// refuses a schema whose root fields are not all bound, so the two cannot
// drift apart silently.
#pragma once

#include <any>
#include <memory>
#include <vector>

#include "base/error.h"
#include "graphql/execution.h"
#include "server/graph/model/models.h"

namespace keyvane::graph {

using RequestContext = std::any;

// Query's root fields.
class QueryResolver {
 public:
  virtual ~QueryResolver() = default;
  virtual model::Meta Meta(const RequestContext& ctx) = 0;
  virtual base::Result<std::vector<model::User>> Users(const RequestContext& ctx) = 0;
  virtual base::Result<model::AuthResponse> Token(const RequestContext& ctx) = 0;
  virtual base::Result<model::User> Profile(const RequestContext& ctx) = 0;
  virtual base::Result<std::vector<model::VerificationRequest>> VerificationRequests(
      const RequestContext& ctx) = 0;
  virtual base::Result<std::vector<model::Session>> Sessions(const RequestContext& ctx) = 0;
};

// Mutation's root fields; each takes the `params` argument as its input record.
class MutationResolver {
 public:
  virtual ~MutationResolver() = default;
  virtual base::Result<model::AuthResponse> Signup(const RequestContext& ctx,
                                                   const model::SignUpInput& params) = 0;
  virtual base::Result<model::AuthResponse> Login(const RequestContext& ctx,
                                                  const model::LoginInput& params) = 0;
  virtual base::Result<model::Response> Logout(const RequestContext& ctx) = 0;
  virtual base::Result<model::Response> UpdateProfile(const RequestContext& ctx,
                                                      const model::UpdateProfileInput& params) = 0;
  virtual base::Result<model::AuthResponse> VerifyEmail(const RequestContext& ctx,
                                                        const model::VerifyEmailInput& params) = 0;
  virtual base::Result<model::Response> ResendVerifyEmail(const RequestContext& ctx,
                                                          const model::ResendVerifyEmailInput& params) = 0;
  virtual base::Result<model::Response> ForgotPassword(const RequestContext& ctx,
                                                       const model::ForgotPasswordInput& params) = 0;
  virtual base::Result<model::Response> ResetPassword(const RequestContext& ctx,
                                                      const model::ResetPassowrdInput& params) = 0;
  virtual base::Result<model::Response> RevokeSession(const RequestContext& ctx,
                                                      const model::RevokeSessionInput& params) = 0;
  virtual base::Result<model::Response> RevokeUserSessions(const RequestContext& ctx,
                                                           const model::RevokeUserSessionsInput& params) = 0;
  virtual base::Result<model::Response> RotateSigningKey(const RequestContext& ctx) = 0;
};

class ResolverRoot {
 public:
  virtual ~ResolverRoot() = default;
  virtual QueryResolver& Query() = 0;
  virtual MutationResolver& Mutation() = 0;
};

// Parses the compiled-in schema, registers the Int64 scalar and binds every
// root field to `root`, which must outlive the service. Fails with the
// schema's errors, or when a root field is left unbound.
base::Result<std::shared_ptr<const graphql::Service>> NewExecutableSchema(ResolverRoot& root);

// The schema text compiled into the binary.
const char* SchemaText();

}  // namespace keyvane::graph
