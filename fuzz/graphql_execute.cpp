// Validation and execution of a fuzzed document against Keyvane's own schema.
//
// Input: the document, optionally followed by a NUL byte and the variables as
// a JSON object, optionally followed by another NUL byte and the operation
// name. The schema is the real one (graph::NewExecutableSchema) bound to a
// resolver root that returns fixed records: the real resolvers need a database
// and a session store and would stop at their first lookup, while fixed values
// carry execution through every object and list type of the schema, through
// field errors (some resolvers fail) and through the coercion of every input
// record. The document is executed only when it validates, as the endpoint
// does, and the response must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/utf8.h"
#include "graphql/parser.h"
#include "graphql/response.h"
#include "graphql/validation.h"
#include "server/graph/generated/generated.h"

namespace {

using namespace keyvane::graph;

model::User FixedUser(std::string id) {
  return {.id = std::move(id),
          .email = "jane@example.com",
          .signup_method = "basic_auth",
          .first_name = "Jane",
          .last_name = std::nullopt,
          .email_verified_at = 1700000000,
          .image = std::nullopt,
          .created_at = 1600000000,
          .updated_at = 1700000000};
}

base::Result<model::AuthResponse> Auth(std::string message) {
  return model::AuthResponse{.message = std::move(message),
                             .access_token = "token",
                             .access_token_expires_at = 1700003600,
                             .user = FixedUser("1")};
}

class FixedQuery : public QueryResolver {
 public:
  model::Meta Meta(const RequestContext&) override {
    return {.version = "fuzz", .is_github_login_enabled = true};
  }
  base::Result<std::vector<model::User>> Users(const RequestContext&) override {
    return std::vector<model::User>{FixedUser("1"), FixedUser("2")};
  }
  base::Result<model::AuthResponse> Token(const RequestContext&) override {
    return base::Fail("unauthorized");
  }
  base::Result<model::User> Profile(const RequestContext&) override { return FixedUser("7"); }
  base::Result<std::vector<model::VerificationRequest>> VerificationRequests(const RequestContext&) override {
    return base::Fail("unauthorized");
  }
  base::Result<std::vector<model::Session>> Sessions(const RequestContext&) override {
    return std::vector<model::Session>{{.id = "s1",
                                        .created_at = 1700000000,
                                        .last_used_at = 1700000060,
                                        .user_agent = "fuzz",
                                        .current = true}};
  }
};

class FixedMutation : public MutationResolver {
 public:
  base::Result<model::AuthResponse> Signup(const RequestContext&, const model::SignUpInput& p) override {
    return Auth(p.email + p.first_name.value_or("") + p.image.value_or(""));
  }
  base::Result<model::AuthResponse> Login(const RequestContext&, const model::LoginInput& p) override {
    if (p.password.empty()) return base::Fail("bad user credentials");
    return Auth(p.email);
  }
  base::Result<model::Response> Logout(const RequestContext&) override { return model::Response{"ok"}; }
  base::Result<model::Response> UpdateProfile(const RequestContext&,
                                              const model::UpdateProfileInput& p) override {
    return model::Response{p.email.value_or("") + p.new_password.value_or("")};
  }
  base::Result<model::AuthResponse> VerifyEmail(const RequestContext&,
                                                const model::VerifyEmailInput& p) override {
    return Auth(p.token);
  }
  base::Result<model::Response> ResendVerifyEmail(const RequestContext&,
                                                  const model::ResendVerifyEmailInput&) override {
    return base::Fail("email not found");
  }
  base::Result<model::Response> ForgotPassword(const RequestContext&,
                                               const model::ForgotPasswordInput& p) override {
    return model::Response{p.email};
  }
  base::Result<model::Response> ResetPassword(const RequestContext&,
                                              const model::ResetPassowrdInput& p) override {
    return model::Response{p.token + p.password + p.confirm_password};
  }
  base::Result<model::Response> RevokeSession(const RequestContext&,
                                              const model::RevokeSessionInput& p) override {
    return model::Response{p.id};
  }
  base::Result<model::Response> RevokeUserSessions(const RequestContext&,
                                                   const model::RevokeUserSessionsInput&) override {
    return base::Fail("unauthorized");
  }
  base::Result<model::Response> RotateSigningKey(const RequestContext&) override {
    return model::Response{"rotated"};
  }
};

class FixedRoot : public ResolverRoot {
 public:
  QueryResolver& Query() override { return query_; }
  MutationResolver& Mutation() override { return mutation_; }

 private:
  FixedQuery query_;
  FixedMutation mutation_;
};

const graphql::Service& TheService() {
  static FixedRoot root;
  static std::shared_ptr<const graphql::Service> service = [] {
    auto s = NewExecutableSchema(root);
    if (!s) std::abort();
    return *s;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const graphql::Service& service = TheService();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view query = input.substr(0, input.find('\0'));
  std::string_view rest = query.size() < input.size() ? input.substr(query.size() + 1) : std::string_view();
  std::string_view variables_text = rest.substr(0, rest.find('\0'));
  std::string_view operation =
      variables_text.size() < rest.size() ? rest.substr(variables_text.size() + 1) : std::string_view();

  // Both transports take the document and the operation name from JSON, which
  // holds only valid UTF-8; the response writer relies on that.
  if (!base::IsUtf8(query) || !base::IsUtf8(operation)) return 0;
  auto document = graphql::ParseDocument(std::string(query));
  if (!document) return 0;
  if (!graphql::Validate(service.schema(), **document).empty()) return 0;

  boost::json::object variables;
  if (!variables_text.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(variables_text, ec);
    if (ec || !v.is_object()) return 0;
    variables = std::move(v.get_object());
  }
  graphql::Request request{.document = *document, .operation_name = operation, .variables = &variables};
  graphql::Response response = service.Execute(request);
  std::string body = graphql::WriteResponse(response);
  boost::system::error_code ec;
  boost::json::parse(body, ec);
  if (ec) {  // the response must always be JSON
    std::fprintf(stderr, "graphql_execute: the response is not JSON (%s): %s\n", ec.message().c_str(),
                 body.c_str());
    std::abort();
  }
  return 0;
}
