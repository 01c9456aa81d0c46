/*
 * Connects the GraphQL runtime to the resolver interfaces. For each request, a bound lambda turns
 * the `params` argument into an input record where the field takes one, calls the resolver, and
 * converts its result or error into a field result. Single Meta, User and AuthResponse values
 * travel as shared records read field by field, while lists and the other types become JSON in the
 * answer's storage. Binding happens once, in NewExecutableSchema: the schema is built first, then
 * the resolvers are bound, then both root types are checked for fields left without one. The
 * lambdas keep bare pointers to the resolvers, so those must live as long as the service.
 */
#include "server/graph/generated/generated.h"

#include <boost/json.hpp>

#include <concepts>
#include <memory>
#include <string>

#include "graph/schema_text.h"
#include "graphql/schema.h"
#include "server/constants/messages.h"

namespace keyvane::graph {
namespace {

namespace json = boost::json;

// --- model records -> JSON objects whose members the runtime selects from ---
// They are built in the storage of the answer (ResolveParams::storage).

json::value Opt(const std::optional<std::string>& v, const json::storage_ptr& sp) {
  // An empty optional becomes a JSON null rather than a missing member, so the key stays in the
  // object. A present but empty string stays "".
  return v ? json::value(json::string(*v, sp)) : json::value(sp);
}
// The test is for presence, not for the number: a stored 0 comes out as 0, and only an empty
// optional as null.
json::value Opt(const std::optional<int64_t>& v, const json::storage_ptr& sp) {
  return v ? json::value(*v, sp) : json::value(sp);
}
// Here too `v` asks whether a value is present, so an optional holding false gives false, not
// null.
json::value Opt(const std::optional<bool>& v, const json::storage_ptr& sp) {
  return v ? json::value(*v, sp) : json::value(sp);
}

json::object ToJson(const model::Meta& m, const json::storage_ptr& sp) {
  // The inner braces are the member list and `sp` is the second constructor argument, which places
  // the object and its members in the answer's storage.
  return {{{"version", m.version},
           {"isGoogleLoginEnabled", m.is_google_login_enabled},
           {"isFacebookLoginEnabled", m.is_facebook_login_enabled},
           {"isTwitterLoginEnabled", m.is_twitter_login_enabled},
           {"isGithubLoginEnabled", m.is_github_login_enabled},
           {"isEmailVerificationEnabled", m.is_email_verification_enabled},
           {"isBasicAuthenticationEnabled", m.is_basic_authentication_enabled}},
          sp};
}

// The member names here and in RecordField<model::User> describe the same record by two routes, so
// a field added to one must be added to the other. This form also serves the elements of user
// lists and the user nested in an AuthResponse.
json::object ToJson(const model::User& u, const json::storage_ptr& sp) {
  return {{{"id", u.id},
           {"email", u.email},
           {"signupMethod", u.signup_method},
           {"firstName", Opt(u.first_name, sp)},
           {"lastName", Opt(u.last_name, sp)},
           {"emailVerifiedAt", Opt(u.email_verified_at, sp)},
           {"image", Opt(u.image, sp)},
           {"createdAt", Opt(u.created_at, sp)},
           {"updatedAt", Opt(u.updated_at, sp)}},
          sp};
}

json::object ToJson(const model::VerificationRequest& v, const json::storage_ptr& sp) {
  return {{{"id", v.id},
           {"identifier", Opt(v.identifier, sp)},
           {"token", Opt(v.token, sp)},
           {"email", Opt(v.email, sp)},
           {"expires", Opt(v.expires, sp)},
           {"createdAt", Opt(v.created_at, sp)},
           {"updatedAt", Opt(v.updated_at, sp)},
           {"delivered", Opt(v.delivered, sp)}},
          sp};
}

// A response without a user carries an explicit null under "user". The nested object is built with
// the same `sp`, so it can be moved into place instead of being copied between storages.
json::object ToJson(const model::AuthResponse& r, const json::storage_ptr& sp) {
  return {{{"message", r.message},
           {"accessToken", Opt(r.access_token, sp)},
           {"accessTokenExpiresAt", Opt(r.access_token_expires_at, sp)},
           {"user", r.user ? json::value(ToJson(*r.user, sp)) : json::value(sp)}},
          sp};
}

json::object ToJson(const model::Response& r, const json::storage_ptr& sp) {
  return {{{"message", r.message}}, sp};
}

json::object ToJson(const model::Session& s, const json::storage_ptr& sp) {
  return {{{"id", s.id},
           {"createdAt", s.created_at},
           {"lastUsedAt", s.last_used_at},
           {"userAgent", Opt(s.user_agent, sp)},
           {"clientAddress", Opt(s.client_address, sp)},
           {"current", s.current}},
          sp};
}

// The array and its elements share `sp`, which lets each finished object be moved in. The order of
// `items` is kept, and an empty vector gives an empty array, not null.
template <class T>
json::array ToJsonList(const std::vector<T>& items, const json::storage_ptr& sp) {
  json::array out(sp);
  out.reserve(items.size());
  for (const T& item : items) out.emplace_back(ToJson(item, sp));
  return out;
}

// --- model records handed to the runtime as they are --------------------------
// The answer reads only the fields a query selects from them, with no JSON
// object built for the whole record (graphql::Record); a record's JSON form
// (ToJson above) is built only when the runtime needs it.

template <class T>
graphql::FieldResult RecordField(const std::shared_ptr<const void>& data, std::string_view name,
                                 const json::storage_ptr& sp);

// The cast is unchecked: `data` must point to a T. That holds because the function is reached
// through kRecordType<T>, which is stored next to a pointer to that same T.
template <class T>
json::value RecordJson(const void* data, const json::storage_ptr& sp) {
  return ToJson(*static_cast<const T*>(data), sp);
}

// Pairs the two readers for one T, so that a type-erased pointer is always read as the type it was
// made from. Records keep the address of this constant, which has static lifetime.
template <class T>
constexpr graphql::RecordType kRecordType{&RecordField<T>, &RecordJson<T>};

// Takes the value by copy or move and gives it shared ownership, so the record can outlive the
// resolver call that produced it. The T of the pointer and the T of kRecordType must stay the
// same.
template <class T>
graphql::FieldResult AsRecord(T value) {
  return graphql::Record{std::make_shared<const T>(std::move(value)), &kRecordType<T>};
}

// The general template is only declared, so each type used as a record needs its own
// specialization, like this one. Strings are copied into `sp`; the booleans are returned as they
// are.
template <>
graphql::FieldResult RecordField<model::Meta>(const std::shared_ptr<const void>& data, std::string_view name,
                                              const json::storage_ptr& sp) {
  const auto& m = *static_cast<const model::Meta*>(data.get());
  if (name == "version") return json::string(m.version, sp);
  if (name == "isGoogleLoginEnabled") return m.is_google_login_enabled;
  if (name == "isFacebookLoginEnabled") return m.is_facebook_login_enabled;
  if (name == "isTwitterLoginEnabled") return m.is_twitter_login_enabled;
  if (name == "isGithubLoginEnabled") return m.is_github_login_enabled;
  if (name == "isEmailVerificationEnabled") return m.is_email_verification_enabled;
  if (name == "isBasicAuthenticationEnabled") return m.is_basic_authentication_enabled;
  // A name that matches nothing yields null and no error, so a field left out of this chain would
  // show up only as a null in answers.
  return nullptr;
}

// This specialization has to stand before the one for AuthResponse, which names
// kRecordType<model::User> and would otherwise use the template before it is specialized.
template <>
graphql::FieldResult RecordField<model::User>(const std::shared_ptr<const void>& data, std::string_view name,
                                              const json::storage_ptr& sp) {
  const auto& u = *static_cast<const model::User*>(data.get());
  if (name == "id") return json::string(u.id, sp);
  if (name == "email") return json::string(u.email, sp);
  if (name == "signupMethod") return json::string(u.signup_method, sp);
  if (name == "firstName") return Opt(u.first_name, sp);
  if (name == "lastName") return Opt(u.last_name, sp);
  if (name == "emailVerifiedAt") return Opt(u.email_verified_at, sp);
  if (name == "image") return Opt(u.image, sp);
  if (name == "createdAt") return Opt(u.created_at, sp);
  if (name == "updatedAt") return Opt(u.updated_at, sp);
  return nullptr;
}

template <>
graphql::FieldResult RecordField<model::AuthResponse>(const std::shared_ptr<const void>& data,
                                                      std::string_view name, const json::storage_ptr& sp) {
  const auto& r = *static_cast<const model::AuthResponse*>(data.get());
  if (name == "message") return json::string(r.message, sp);
  if (name == "accessToken") return Opt(r.access_token, sp);
  if (name == "accessTokenExpiresAt") return Opt(r.access_token_expires_at, sp);
  if (name == "user") {
    // The aliasing constructor takes ownership from `data` but points at the member. Holding just
    // the user therefore keeps the whole response alive.
    if (!r.user) return nullptr;
    // The user lives inside the response: shared with it, not copied.
    return graphql::Record{std::shared_ptr<const void>(data, &*r.user), &kRecordType<model::User>};
  }
  return nullptr;
}

// Selects the types that ToField passes on as records. A type added here also needs a RecordField
// specialization and a ToJson overload, since kRecordType<T> refers to both.
template <class T>
concept HasRecordType =
    std::same_as<T, model::Meta> || std::same_as<T, model::User> || std::same_as<T, model::AuthResponse>;

// A refusal by a limit says so, and when to come back; work refused for load carries the code "BUSY".
// A fault inside the server says only that (its detail was logged where it happened).
graphql::FieldError ToFieldError(const base::Error& error) {
  // Tested first, so an internal error's own message is replaced by the fixed text before any
  // later branch could return it.
  if (error.IsInternal()) {
    return graphql::FieldError{std::string(messages::kInternalError), {{"code", messages::kInternalCode}}};
  }
  if (error.code() == base::ErrorCode::kBusy) return graphql::FieldError{error.message(), {{"code", "BUSY"}}};
  // Ordinary errors carry their message with no extensions. What falls through is rate limited:
  // with a retry time of 30 seconds, the extensions are code "RATE_LIMITED" and retryAfter 30.
  if (!error.IsRateLimited()) return graphql::FieldError{error.message(), {}};
  return graphql::FieldError{error.message(),
                             {{"code", "RATE_LIMITED"}, {"retryAfter", error.retry_after_seconds()}}};
}

// The result is taken by value so that a record type can be moved out of it without a copy. The
// choice is made at compile time, so AsRecord is never instantiated for a type such as
// model::Response that has no RecordField.
template <class T>
graphql::FieldResult ToField(base::Result<T> result, const json::storage_ptr& sp) {
  if (!result) return ToFieldError(result.error());
  if constexpr (HasRecordType<T>) {
    return AsRecord(std::move(*result));
  } else {
    return ToJson(*result, sp);
  }
}

// Lists are converted to JSON in full even when the element type could be a record, as with Users.
// Each element is built with all its members, whatever the query selects.
template <class T>
graphql::FieldResult ToListField(const base::Result<std::vector<T>>& result, const json::storage_ptr& sp) {
  if (!result) return ToFieldError(result.error());
  return ToJsonList(*result, sp);
}

// --- the `params` argument -> input records ----------------------------------
// The runtime has coerced the argument: non-null fields are present, absent
// optional fields are missing or null, and no unknown field gets through.

const json::object& Params(const graphql::ResolveParams& p) {
  // Static, because the function returns a reference and the fallback must outlive the call.
  // Otherwise the reference points into `p.args` and is valid only as long as those arguments are.
  static const json::object kEmpty;
  const json::value* v = p.args.if_contains("params");
  return v && v->is_object() ? v->get_object() : kEmpty;
}

// Missing, null and non-string values all become "", so a caller cannot tell them from an empty
// string. Use OptStr where that difference matters.
std::string Str(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Missing and null both give nullopt, while "" gives a present, empty string.
std::optional<std::string> OptStr(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The values are matched to the record's members by position. Neighbours of the same type, such as
// password and confirmPassword, could be swapped without a compile error, so the order must follow
// the struct.
model::SignUpInput SignUpInputFrom(const json::object& o) {
  return {OptStr(o, "firstName"), OptStr(o, "lastName"),     Str(o, "email"),
          Str(o, "password"),     Str(o, "confirmPassword"), OptStr(o, "image")};
}
model::LoginInput LoginInputFrom(const json::object& o) { return {Str(o, "email"), Str(o, "password")}; }
model::VerifyEmailInput VerifyEmailInputFrom(const json::object& o) { return {Str(o, "token")}; }
model::ResendVerifyEmailInput ResendVerifyEmailInputFrom(const json::object& o) { return {Str(o, "email")}; }
// Every member is optional, so the resolver can tell a field the client left out (nullopt) from
// one sent as "". All seven share one type, so only their order ties them to the right members.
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

// Query() and Mutation() are called once, here, and the addresses they return are captured by the
// resolvers, so both must return objects that stay in place, not ones made per call.
base::Result<std::shared_ptr<const graphql::Service>> NewExecutableSchema(ResolverRoot& root) {
  graphql::SchemaOptions options;
  // Must be set before BuildSchema, which receives the options.
  options.scalars["Int64"] = graphql::Int64Scalar();
  auto schema = graphql::BuildSchema(kSchemaText, options);
  if (!schema) {
    std::string message = "invalid schema:";
    // All schema errors are joined into one message: two errors "A" and "B" give "invalid schema:
    // A B".
    for (const auto& e : schema.error()) message += " " + e.message;
    return base::Fail(message);
  }
  auto service = std::make_shared<graphql::Service>(*schema);
  QueryResolver* q = &root.Query();
  MutationResolver* m = &root.Mutation();
  using P = const graphql::ResolveParams&;

  // One row per root field. The lambdas capture `q` or `m` by value, since these local pointers
  // are gone by the time a request arrives. Meta returns a plain value instead of a Result, so its
  // row calls AsRecord directly and has no error path.
  struct Binding {
    const char* type;
    const char* field;
    graphql::Resolver resolver;
  } bindings[] = {
      {"Query", "meta", [q](P p) -> graphql::FieldResult { return AsRecord(q->Meta(p.context)); }},
      {"Query", "users", [q](P p) { return ToListField(q->Users(p.context), p.storage); }},
      {"Query", "token", [q](P p) { return ToField(q->Token(p.context), p.storage); }},
      {"Query", "profile", [q](P p) { return ToField(q->Profile(p.context), p.storage); }},
      {"Query", "verificationRequests",
       [q](P p) { return ToListField(q->VerificationRequests(p.context), p.storage); }},
      {"Query", "sessions", [q](P p) { return ToListField(q->Sessions(p.context), p.storage); }},
      {"Mutation", "signup",
       [m](P p) { return ToField(m->Signup(p.context, SignUpInputFrom(Params(p))), p.storage); }},
      {"Mutation", "login",
       [m](P p) { return ToField(m->Login(p.context, LoginInputFrom(Params(p))), p.storage); }},
      {"Mutation", "logout", [m](P p) { return ToField(m->Logout(p.context), p.storage); }},
      {"Mutation", "updateProfile",
       [m](P p) {
         // The input record is a temporary that lives until this full expression ends, so the
         // resolver may read `params` during the call but must not keep a reference to it.
         return ToField(m->UpdateProfile(p.context, UpdateProfileInputFrom(Params(p))), p.storage);
       }},
      {"Mutation", "verifyEmail",
       [m](P p) { return ToField(m->VerifyEmail(p.context, VerifyEmailInputFrom(Params(p))), p.storage); }},
      {"Mutation", "resendVerifyEmail",
       [m](P p) {
         return ToField(m->ResendVerifyEmail(p.context, ResendVerifyEmailInputFrom(Params(p))), p.storage);
       }},
      {"Mutation", "forgotPassword",
       [m](P p) {
         return ToField(m->ForgotPassword(p.context, ForgotPasswordInputFrom(Params(p))), p.storage);
       }},
      {"Mutation", "resetPassword",
       [m](P p) {
         return ToField(m->ResetPassword(p.context, ResetPassowrdInputFrom(Params(p))), p.storage);
       }},
      {"Mutation", "revokeSession",
       [m](P p) {
         return ToField(m->RevokeSession(p.context, RevokeSessionInputFrom(Params(p))), p.storage);
       }},
      {"Mutation", "revokeUserSessions",
       [m](P p) {
         return ToField(m->RevokeUserSessions(p.context, RevokeUserSessionsInputFrom(Params(p))), p.storage);
       }},
      {"Mutation", "rotateSigningKey",
       [m](P p) { return ToField(m->RotateSigningKey(p.context), p.storage); }},
  };
  for (auto& b : bindings) {
    // Each resolver is moved out of the table, which is not used again. The first binding that is
    // refused ends the start-up with its error.
    if (auto bound = service->Bind(b.type, b.field, std::move(b.resolver)); !bound)
      return base::Fail(bound.error());
  }
  // The loop above covers rows that the service refuses; this one covers the opposite case, a
  // schema field with no row. Only the first such field of a type is named, so several gaps
  // surface one run at a time.
  for (const char* type : {"Query", "Mutation"}) {
    if (auto unbound = service->UnboundFields(type); !unbound.empty()) {
      return base::Fail("unbound root field " + unbound.front());
    }
  }
  // Binding needs a mutable service; from here on callers share it as const.
  return std::shared_ptr<const graphql::Service>(std::move(service));
}

}  // namespace keyvane::graph
