// Validation and execution of a fuzzed document against Keyvane's own schema.
//
// Input: the document, optionally followed by a NUL byte and the variables as
// a JSON object, optionally followed by another NUL byte and the operation
// name. The schema is the real one (graph::binding::NewExecutableSchema) with
// root fields that return fixed records: the real resolvers need a database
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
#include <vector>

#include <boost/json/parse.hpp>

#include "base/utf8.h"
#include "graphql/parser.h"
#include "graphql/response.h"
#include "graphql/validation.h"
#include "server/graph/binding/binding.h"

namespace {

using namespace keyvane::graph;
using binding::RequestContext;

// The one user record that all answers share; callers vary only the id. last_name and image stay
// empty on purpose of coverage, so a selection of them takes the null path while the other fields
// take the value path. Designated initialisers must keep the order in which model::User declares
// its members.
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

// Callers pass text from the fuzzed input as the message, so arbitrary strings reach the response
// writer inside an otherwise fixed record. The nested user lets a query descend one object
// further.
base::Result<model::AuthResponse> Auth(std::string message) {
  return model::AuthResponse{.message = std::move(message),
                             .access_token = "token",
                             .access_token_expires_at = 1700003600,
                             .user = FixedUser("1")};
}

// The fixed answers, by root field; a root field missing here fails.
graphql::Resolver Fixed(std::string_view field) {
  using binding::Resolve;
  using R = base::Result<model::Response>;
  // The unary plus turns each lambda into a plain function pointer, which works only without
  // captures. A resolver here can therefore use its parameters and objects of static storage, but
  // no local of Fixed.
  if (field == "meta") {
    return Resolve(+[](const RequestContext&) {
      return model::Meta{.version = "fuzz", .is_github_login_enabled = true};
    });
  }
  // Two records, so that completing the list goes past its first item.
  if (field == "users") {
    return Resolve(+[](const RequestContext&) -> base::Result<std::vector<model::User>> {
      return std::vector<model::User>{FixedUser("1"), FixedUser("2")};
    });
  }
  // Fails whatever the request, which drives the error path of a field that otherwise yields an
  // object; verificationRequests below does the same for a list.
  if (field == "token") {
    return Resolve(+[](const RequestContext&) -> base::Result<model::AuthResponse> {
      return base::Fail("unauthorized");
    });
  }
  if (field == "verificationRequests") {
    return Resolve(+[](const RequestContext&) -> base::Result<std::vector<model::VerificationRequest>> {
      return base::Fail("unauthorized");
    });
  }
  if (field == "profile") {
    return Resolve(+[](const RequestContext&) -> base::Result<model::User> { return FixedUser("7"); });
  }
  if (field == "sessions") {
    return Resolve(+[](const RequestContext&) -> base::Result<std::vector<model::Session>> {
      return std::vector<model::Session>{{.id = "s1",
                                          .created_at = 1700000000,
                                          .last_used_at = 1700000060,
                                          .user_agent = "fuzz",
                                          .current = true}};
    });
  }
  if (field == "passkeys") {
    return Resolve(+[](const RequestContext&) -> base::Result<std::vector<model::Passkey>> {
      return std::vector<model::Passkey>{{.id = "0123456789abcdef0123456789abcdef",
                                          .name = "fuzz",
                                          .created_at = 1700000000,
                                          .transports = {"internal", "hybrid"}}};
    });
  }
  if (field == "signup") {
    // The optional inputs fall back to empty text, so absent names and images add nothing: email
    // "a" with first_name "b" and no image gives the message "ab".
    return Resolve(+[](const RequestContext&, const model::SignUpInput& p) {
      return Auth(p.email + p.first_name.value_or("") + p.image.value_or(""));
    });
  }
  if (field == "login") {
    return Resolve(
        +[](const RequestContext&, const model::LoginInput& p) -> base::Result<model::AuthResponse> {
          // The input picks the outcome: an empty password takes the error path, any other one
          // echoes the email in a full answer. One document with two aliased logins can thus mix
          // both in a single response.
          if (p.password.empty()) return base::Fail("bad user credentials");
          return Auth(p.email);
        });
  }
  if (field == "logout") return Resolve(+[](const RequestContext&) -> R { return model::Response{"ok"}; });
  if (field == "updateProfile") {
    // With neither an email nor a new password the message is the empty string, which is still a
    // successful answer.
    return Resolve(+[](const RequestContext&, const model::UpdateProfileInput& p) -> R {
      return model::Response{p.email.value_or("") + p.new_password.value_or("")};
    });
  }
  if (field == "verifyEmail") {
    return Resolve(+[](const RequestContext&, const model::VerifyEmailInput& p) { return Auth(p.token); });
  }
  if (field == "resendVerifyEmail") {
    return Resolve(+[](const RequestContext&, const model::ResendVerifyEmailInput&) -> R {
      return base::Fail("email not found");
    });
  }
  if (field == "forgotPassword") {
    return Resolve(+[](const RequestContext&, const model::ForgotPasswordInput& p) -> R {
      return model::Response{p.email};
    });
  }
  if (field == "resetPassword") {
    return Resolve(+[](const RequestContext&, const model::ResetPassowrdInput& p) -> R {
      return model::Response{p.token + p.password + p.confirm_password};
    });
  }
  if (field == "revokeSession") {
    return Resolve(+[](const RequestContext&, const model::RevokeSessionInput& p) -> R {
      return model::Response{p.id};
    });
  }
  if (field == "revokeUserSessions") {
    return Resolve(+[](const RequestContext&, const model::RevokeUserSessionsInput&) -> R {
      return base::Fail("unauthorized");
    });
  }
  if (field == "usersPage") {
    return Resolve(+[](const RequestContext&, const model::UsersPageInput&) -> base::Result<model::UserPage> {
      // The page is consistent in itself: one user listed out of a total of 2, hence has_next_page
      // is true and a cursor is set.
      model::UserPage page;
      page.users = {FixedUser("1")};
      page.page_info.end_cursor = "QzE6MQ";
      page.page_info.has_next_page = true;
      page.total = 2;
      return page;
    });
  }
  if (field == "verificationRequestsPage") {
    return Resolve(
        +[](const RequestContext&,
            const model::VerificationRequestsPageInput&) -> base::Result<model::VerificationRequestPage> {
          // A default-made page, the counterpart of the filled one that usersPage returns.
          return model::VerificationRequestPage{};
        });
  }
  if (field == "adminCreateUser") {
    return Resolve(
        +[](const RequestContext&, const model::AdminCreateUserInput&) -> base::Result<model::User> {
          return FixedUser("3");
        });
  }
  if (field == "adminUpdateUser") {
    return Resolve(
        +[](const RequestContext&, const model::AdminUpdateUserInput& p) -> base::Result<model::User> {
          // The id comes from the input, so fuzzed text also passes through the id field of a
          // user, not just through messages.
          return FixedUser(p.id);
        });
  }
  // The three fields share one resolver because they take the same input record, which is still
  // coerced before the failure is returned.
  if (field == "blockUser" || field == "unblockUser" || field == "deleteUser") {
    return Resolve(
        +[](const RequestContext&, const model::UserIdInput&) -> R { return base::Fail("unauthorized"); });
  }
  if (field == "deleteAccount") {
    return Resolve(+[](const RequestContext&, const model::DeleteAccountInput&) -> R {
      return base::Fail("unauthorized");
    });
  }
  if (field == "rotateSigningKey")
    return Resolve(+[](const RequestContext&) -> R { return model::Response{"rotated"}; });
  // Both names enter this block to share kClient; the inner test then tells the creation from the
  // listing.
  if (field == "oauthClients" || field == "createOAuthClient") {
    // Static storage is what lets the captureless lambdas below name this record. It is const, so
    // one input cannot change what the next one sees.
    static const model::OAuthClient kClient{.client_id = "c1",
                                            .client_secret = "s1",
                                            .name = "fuzz",
                                            .redirect_uris = {"https://a.example/cb"},
                                            .scopes = {"openid"},
                                            .grant_types = {"authorization_code"},
                                            .created_at = 1700000000};
    if (field == "createOAuthClient") {
      return Resolve(+[](const RequestContext&, const model::CreateOAuthClientInput& p) {
        // Works on a copy. Scopes left out keep the copied {"openid"}, whereas an explicit empty
        // list replaces them with no scopes at all.
        model::OAuthClient c = kClient;
        c.name = p.name;
        c.redirect_uris = p.redirect_uris;
        c.scopes = p.scopes.value_or(c.scopes);
        return c;
      });
    }
    return Resolve(+[](const RequestContext&) { return std::vector<model::OAuthClient>{kClient}; });
  }
  if (field == "enrollTotp") {
    return Resolve(
        +[](const RequestContext&, const model::EnrollTotpInput& p) -> base::Result<model::TotpEnrollment> {
          // Members are filled by position, so reordering model::TotpEnrollment would silently
          // swap these strings. The second one carries the password when given, otherwise "uri".
          return model::TotpEnrollment{"JBFHX9CSUMMI2IFV", p.password.value_or("uri"), "<svg/>"};
        });
  }
  if (field == "confirmTotp") {
    return Resolve(
        +[](const RequestContext&, const model::ConfirmTotpInput& p) -> base::Result<model::RecoveryCodes> {
          // The inner braces are the list of codes: the submitted code first, then a fixed one.
          return model::RecoveryCodes{{p.code, "abcde-fghij"}};
        });
  }
  // A field added since.
  return [](const graphql::ResolveParams&) -> graphql::FieldResult {
    // A new root field still gets a resolver and cannot reach the real one, but execution stops at
    // this error. Its result type is exercised only once it has a branch above.
    return graphql::FieldError{"unauthorized", {}};
  };
}

// Builds the schema on the first call and reuses it for every later input. The static pointer
// keeps the service alive, so the returned reference stays valid between inputs.
const graphql::Service& TheService() {
  static std::shared_ptr<const graphql::Service> service = [] {
    std::vector<binding::RootField> roots = binding::RootFields();
    // Every resolver is replaced before the schema is built, since the roots are moved into it on
    // the next line.
    for (binding::RootField& root : roots) root.resolve = Fixed(root.name);
    auto s = binding::NewExecutableSchema(std::move(roots));
    // A schema that cannot be built would make every run meaningless, so this stops at once
    // instead of skipping inputs.
    if (!s) std::abort();
    return *s;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const graphql::Service& service = TheService();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Without a NUL byte find gives npos and the whole input is the document.
  std::string_view query = input.substr(0, input.find('\0'));
  // The query is shorter than the input only if a NUL was found, so skipping that byte stays in
  // range. For the nine bytes of {a}, NUL, {}, NUL, Op the query has size 3, rest starts at 4, the
  // variables have size 2 and the operation is "Op". Any further NUL stays in the operation name.
  std::string_view rest = query.size() < input.size() ? input.substr(query.size() + 1) : std::string_view();
  std::string_view variables_text = rest.substr(0, rest.find('\0'));
  std::string_view operation =
      variables_text.size() < rest.size() ? rest.substr(variables_text.size() + 1) : std::string_view();

  // Both transports take the document and the operation name from JSON, which
  // holds only valid UTF-8; the response writer relies on that.
  if (!base::IsUtf8(query) || !base::IsUtf8(operation)) return 0;
  // The result holds a pointer to the document: the request below takes the pointer, validation
  // the document behind it.
  auto document = graphql::ParseDocument(std::string(query));
  if (!document) return 0;
  if (!graphql::Validate(service.schema(), **document).empty()) return 0;

  // Declared outside the block because the request keeps its address; it must live until Execute
  // returns. With no variables text it stays an empty object.
  boost::json::object variables;
  if (!variables_text.empty()) {
    boost::system::error_code ec;
    // The variables need no IsUtf8 check of their own: Boost.JSON refuses invalid UTF-8 by
    // default.
    boost::json::value v = boost::json::parse(variables_text, ec);
    // Valid JSON of another kind, such as [1], is skipped too, as get_object below needs an
    // object.
    if (ec || !v.is_object()) return 0;
    variables = std::move(v.get_object());
  }
  graphql::Request request{.document = *document, .operation_name = operation, .variables = &variables};
  // Errors in the response are an expected outcome here and are not inspected; only the form of
  // the written body is checked.
  graphql::Response response = service.Execute(request);
  std::string body = graphql::WriteResponse(response);
  boost::system::error_code ec;
  boost::json::parse(body, ec);
  if (ec) {  // the response must always be JSON
    // Printed before the abort so that the crash report shows the offending body.
    std::fprintf(stderr, "graphql_execute: the response is not JSON (%s): %s\n", ec.message().c_str(),
                 body.c_str());
    std::abort();
  }
  return 0;
}
