#include "server/graph/generated/generated.h"

#include <boost/json.hpp>

#include <string>

#include "graph/schema_text.h"
#include "graphql/schema.h"

namespace keyvane::graph {
namespace {

namespace json = boost::json;

// --- model records -> JSON objects whose members the runtime selects from ---

json::value Opt(const std::optional<std::string>& v) {
  return v ? json::value(json::string(*v)) : json::value();
}
json::value Opt(const std::optional<int64_t>& v) { return v ? json::value(*v) : json::value(); }

json::object ToJson(const model::Meta& m) {
  return {{"version", m.version},
          {"isGoogleLoginEnabled", m.is_google_login_enabled},
          {"isFacebookLoginEnabled", m.is_facebook_login_enabled},
          {"isTwitterLoginEnabled", m.is_twitter_login_enabled},
          {"isGithubLoginEnabled", m.is_github_login_enabled},
          {"isEmailVerificationEnabled", m.is_email_verification_enabled},
          {"isBasicAuthenticationEnabled", m.is_basic_authentication_enabled}};
}

json::object ToJson(const model::User& u) {
  return {{"id", u.id},
          {"email", u.email},
          {"signupMethod", u.signup_method},
          {"firstName", Opt(u.first_name)},
          {"lastName", Opt(u.last_name)},
          {"emailVerifiedAt", Opt(u.email_verified_at)},
          {"image", Opt(u.image)},
          {"createdAt", Opt(u.created_at)},
          {"updatedAt", Opt(u.updated_at)}};
}

json::object ToJson(const model::VerificationRequest& v) {
  return {{"id", v.id},
          {"identifier", Opt(v.identifier)},
          {"token", Opt(v.token)},
          {"email", Opt(v.email)},
          {"expires", Opt(v.expires)},
          {"createdAt", Opt(v.created_at)},
          {"updatedAt", Opt(v.updated_at)}};
}

json::object ToJson(const model::AuthResponse& r) {
  return {{"message", r.message},
          {"accessToken", Opt(r.access_token)},
          {"accessTokenExpiresAt", Opt(r.access_token_expires_at)},
          {"user", r.user ? json::value(ToJson(*r.user)) : json::value()}};
}

json::object ToJson(const model::Response& r) { return {{"message", r.message}}; }

json::object ToJson(const model::Session& s) {
  return {{"id", s.id},
          {"createdAt", s.created_at},
          {"lastUsedAt", s.last_used_at},
          {"userAgent", Opt(s.user_agent)},
          {"clientAddress", Opt(s.client_address)},
          {"current", s.current}};
}

template <class T>
json::array ToJsonList(const std::vector<T>& items) {
  json::array out;
  out.reserve(items.size());
  for (const T& item : items) out.emplace_back(ToJson(item));
  return out;
}

// A refusal by a limit says so, and when to come back; work refused for load carries the code "BUSY".
graphql::FieldError ToFieldError(const base::Error& error) {
  if (error.code() == base::ErrorCode::kBusy) return graphql::FieldError{error.message(), {{"code", "BUSY"}}};
  if (!error.IsRateLimited()) return graphql::FieldError{error.message(), {}};
  return graphql::FieldError{error.message(),
                             {{"code", "RATE_LIMITED"}, {"retryAfter", error.retry_after_seconds()}}};
}

template <class T>
graphql::FieldResult ToField(const base::Result<T>& result) {
  if (!result) return ToFieldError(result.error());
  return ToJson(*result);
}

template <class T>
graphql::FieldResult ToListField(const base::Result<std::vector<T>>& result) {
  if (!result) return ToFieldError(result.error());
  return ToJsonList(*result);
}

// --- the `params` argument -> input records ----------------------------------
// The runtime has coerced the argument: non-null fields are present, absent
// optional fields are missing or null, and no unknown field gets through.

const json::object& Params(const graphql::ResolveParams& p) {
  static const json::object kEmpty;
  const json::value* v = p.args.if_contains("params");
  return v && v->is_object() ? v->get_object() : kEmpty;
}

std::string Str(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::string> OptStr(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

model::SignUpInput SignUpInputFrom(const json::object& o) {
  return {OptStr(o, "firstName"), OptStr(o, "lastName"),     Str(o, "email"),
          Str(o, "password"),     Str(o, "confirmPassword"), OptStr(o, "image")};
}
model::LoginInput LoginInputFrom(const json::object& o) { return {Str(o, "email"), Str(o, "password")}; }
model::VerifyEmailInput VerifyEmailInputFrom(const json::object& o) { return {Str(o, "token")}; }
model::ResendVerifyEmailInput ResendVerifyEmailInputFrom(const json::object& o) { return {Str(o, "email")}; }
model::UpdateProfileInput UpdateProfileInputFrom(const json::object& o) {
  return {OptStr(o, "oldPassword"), OptStr(o, "newPassword"), OptStr(o, "confirmNewPassword"),
          OptStr(o, "firstName"),   OptStr(o, "lastName"),    OptStr(o, "image"),
          OptStr(o, "email")};
}
model::ForgotPasswordInput ForgotPasswordInputFrom(const json::object& o) { return {Str(o, "email")}; }
model::ResetPassowrdInput ResetPassowrdInputFrom(const json::object& o) {
  return {Str(o, "token"), Str(o, "password"), Str(o, "confirmPassword")};
}

model::RevokeSessionInput RevokeSessionInputFrom(const json::object& o) { return {Str(o, "id")}; }
model::RevokeUserSessionsInput RevokeUserSessionsInputFrom(const json::object& o) { return {Str(o, "id")}; }

}  // namespace

const char* SchemaText() { return kSchemaText; }

base::Result<std::shared_ptr<const graphql::Service>> NewExecutableSchema(ResolverRoot& root) {
  graphql::SchemaOptions options;
  options.scalars["Int64"] = graphql::Int64Scalar();
  auto schema = graphql::BuildSchema(kSchemaText, options);
  if (!schema) {
    std::string message = "invalid schema:";
    for (const auto& e : schema.error()) message += " " + e.message;
    return base::Fail(message);
  }
  auto service = std::make_shared<graphql::Service>(*schema);
  QueryResolver* q = &root.Query();
  MutationResolver* m = &root.Mutation();
  using P = const graphql::ResolveParams&;

  struct Binding {
    const char* type;
    const char* field;
    graphql::Resolver resolver;
  } bindings[] = {
      {"Query", "meta", [q](P p) -> graphql::FieldResult { return ToJson(q->Meta(p.context)); }},
      {"Query", "users", [q](P p) { return ToListField(q->Users(p.context)); }},
      {"Query", "token", [q](P p) { return ToField(q->Token(p.context)); }},
      {"Query", "profile", [q](P p) { return ToField(q->Profile(p.context)); }},
      {"Query", "verificationRequests", [q](P p) { return ToListField(q->VerificationRequests(p.context)); }},
      {"Query", "sessions", [q](P p) { return ToListField(q->Sessions(p.context)); }},
      {"Mutation", "signup", [m](P p) { return ToField(m->Signup(p.context, SignUpInputFrom(Params(p)))); }},
      {"Mutation", "login", [m](P p) { return ToField(m->Login(p.context, LoginInputFrom(Params(p)))); }},
      {"Mutation", "logout", [m](P p) { return ToField(m->Logout(p.context)); }},
      {"Mutation", "updateProfile",
       [m](P p) { return ToField(m->UpdateProfile(p.context, UpdateProfileInputFrom(Params(p)))); }},
      {"Mutation", "verifyEmail",
       [m](P p) { return ToField(m->VerifyEmail(p.context, VerifyEmailInputFrom(Params(p)))); }},
      {"Mutation", "resendVerifyEmail",
       [m](P p) { return ToField(m->ResendVerifyEmail(p.context, ResendVerifyEmailInputFrom(Params(p)))); }},
      {"Mutation", "forgotPassword",
       [m](P p) { return ToField(m->ForgotPassword(p.context, ForgotPasswordInputFrom(Params(p)))); }},
      {"Mutation", "resetPassword",
       [m](P p) { return ToField(m->ResetPassword(p.context, ResetPassowrdInputFrom(Params(p)))); }},
      {"Mutation", "revokeSession",
       [m](P p) { return ToField(m->RevokeSession(p.context, RevokeSessionInputFrom(Params(p)))); }},
      {"Mutation", "revokeUserSessions",
       [m](P p) {
         return ToField(m->RevokeUserSessions(p.context, RevokeUserSessionsInputFrom(Params(p))));
       }},
  };
  for (auto& b : bindings) {
    if (auto bound = service->Bind(b.type, b.field, std::move(b.resolver)); !bound)
      return base::Fail(bound.error());
  }
  for (const char* type : {"Query", "Mutation"}) {
    if (auto unbound = service->UnboundFields(type); !unbound.empty()) {
      return base::Fail("unbound root field " + unbound.front());
    }
  }
  return std::shared_ptr<const graphql::Service>(std::move(service));
}

}  // namespace keyvane::graph
