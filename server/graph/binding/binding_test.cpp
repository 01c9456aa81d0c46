/*
 * Tests the binding in three steps: that the compiled-in schema and the tables agree, that a
 * schema or root list altered in one place is refused with the exact message, and that the tables
 * answer queries as expected. Edited produces the altered schemas, which go to BuildService in
 * place of the compiled-in text. The answering test keeps the real schema and the full list of
 * root fields and swaps only the resolvers it needs, because a root field left out would already
 * fail the start-up check. Jane, SessionOf and Signed build the fixed records that those resolvers
 * return.
 */
#include "server/graph/binding/binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/schema_text.h"
#include "graphql/response.h"

namespace keyvane::graph::binding {
namespace {

// The compiled-in schema with `from` replaced by `to` (which must be there once).
std::string Edited(std::string_view from, std::string_view to) {
  std::string text(kSchemaText);
  size_t at = text.find(from);
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile in
  // a function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // A second match would leave it open which type was edited. After a failed first search, at + 1
  // wraps from npos to 0 and this search finds nothing either, so only the check above reports.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  // replace throws std::out_of_range for a position past the end, which npos is.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BindingTest, TheCompiledSchemaIsBoundWhole) {
  auto service = NewExecutableSchema();
  ASSERT_TRUE(service) << service.error().message();
}

TEST(BindingTest, StartUpRefusesASchemaAndABindingThatDisagree) {
  // schema owns its text because Edited returns a temporary; what and error only view literals,
  // which outlive the loop.
  struct Case {
    std::string_view what;
    std::string schema;
    std::string_view error;
  } cases[] = {
      {"a field of an object type without a line in its table",
       Edited("type User {\n", "type User {\n  probe: String\n"), "schema field User.probe has no binding"},
      {"a line of a table for a field the type does not have",
       Edited("\"The address of the account's picture, empty when none was given.\"\n  image: String\n", ""),
       "binding User.image names no schema field"},
      {"an object type without a table",
       Edited("\"What can be read.\"", "type Probe { at: Int64! }\n\"What can be read.\""),
       "schema field Probe.at has no binding"},
      {"a table whose type the schema lost (renamed)", Edited("type Error {", "type Problem {"),
       "binding Error.message names no schema field; binding Error.reason names no schema field; "
       "schema field Problem.message has no binding; schema field Problem.reason has no binding"},
      {"a field of an input type without a line in its table",
       Edited("input LoginInput {\n", "input LoginInput {\n  probe: String\n"),
       "schema field LoginInput.probe has no binding"},
      {"a line of an input table for a field the input type does not have",
       Edited("  \"The password.\"\n  password: String!\n}\n", "}\n"),
       "binding LoginInput.password names no schema field"},
      {"a root field without a resolver", Edited("type Query {\n", "type Query {\n  probe: String!\n"),
       "schema field Query.probe has no binding"},
      {"a resolver for a root field the schema does not have",
       Edited(
           "  \"Makes a new token signing key current at once; the previous ones keep verifying their tokens "
           "(administrator: the x-keyvane-admin-secret header; key-pair JWT_TYPE only).\"\n"
           "  rotateSigningKey: Response!\n",
           ""),
       "binding Mutation.rotateSigningKey names no schema field"},
  };
  for (const Case& c : cases) {
    auto service = BuildService(c.schema, RootFields());
    ASSERT_FALSE(service) << c.what;
    // The whole message is compared, so the order of the problems counts too: for the renamed
    // type, both bindings of Error come before both fields of Problem.
    EXPECT_EQ(service.error().message(), c.error) << c.what;
  }

  // A binding of a field that is no root field, and every problem named at once.
  std::vector<RootField> roots = RootFields();
  // The schema does have User.id, yet an entry for it among the root fields is refused. The null
  // resolvers are never called, since no service comes out of this build.
  roots.push_back({"User", "id", nullptr});
  roots.push_back({"Query", "probe", nullptr});
  auto service = BuildService(Edited("type User {\n", "type User {\n  probe: String\n"), std::move(roots));
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().message(),
            "binding User.id names no schema field; binding Query.probe names no schema field; "
            "schema field User.probe has no binding");
}

// last_name is left unset; the profile query below expects it as null.
model::User Jane() {
  model::User jane;
  jane.id = "7";
  jane.email = "jane@example.com";
  jane.signup_method = "basic_auth";
  jane.first_name = "Jane";
  jane.email_verified_at = 1700000000;
  return jane;
}

// current also picks the times: 1 and 2 for the current session, 0 and 0 for the other, so zeros
// are seen to be answered as numbers and not as null.
model::Session SessionOf(std::string id, std::optional<std::string> user_agent, bool current) {
  model::Session s;
  s.id = std::move(id);
  s.created_at = current ? 1 : 0;
  s.last_used_at = current ? 2 : 0;
  s.user_agent = std::move(user_agent);
  s.current = current;
  return s;
}

// The access token stays unset whatever the arguments, hence the null beside a set expiry in the
// token case.
model::AuthResponse Signed(std::string message, std::optional<int64_t> expires_at,
                           std::optional<model::User> user) {
  model::AuthResponse r;
  r.message = std::move(message);
  r.access_token_expires_at = expires_at;
  r.user = std::move(user);
  return r;
}

// The real schema with fixed root fields: what the tables answer, read field
// by field (records) and as whole JSON objects (lists).
TEST(BindingTest, RecordsAnswerTheirSelectedFieldsAndListsTheirWholeRecords) {
  std::vector<RootField> roots = RootFields();
  for (RootField& r : roots) {
    if (r.name == "profile") {
      // The unary plus turns the lambda into a function pointer; without it the compiler could not
      // deduce R from the parameter types of Resolve.
      r.resolve = Resolve(+[](const RequestContext&) -> base::Result<model::User> { return Jane(); });
    } else if (r.name == "token") {
      r.resolve = Resolve(+[](const RequestContext&) -> base::Result<model::AuthResponse> {
        return Signed("ok", 1700003600, Jane());
      });
    } else if (r.name == "sessions") {
      r.resolve = Resolve(+[](const RequestContext&) -> base::Result<std::vector<model::Session>> {
        // A vector is no Object, so Answer sends it through JsonOf, which builds each session
        // whole.
        return std::vector<model::Session>{SessionOf("s1", std::nullopt, true),
                                           SessionOf("s2", "curl", false)};
      });
    } else if (r.name == "users") {
      r.resolve = Resolve(+[](const RequestContext&) -> base::Result<std::vector<model::User>> {
        // Takes the error branch of Answer: ToFieldError supplies the code and the 30 seconds that
        // the expected answer shows as retryAfter.
        return base::Fail(base::Error::RateLimited("too many requests", 30));
      });
    } else if (r.name == "login") {
      r.resolve = Resolve(
          +[](const RequestContext&, const model::LoginInput& in) -> base::Result<model::AuthResponse> {
            return Signed(in.email + "/" + in.password, std::nullopt, std::nullopt);
          });
    } else if (r.name == "updateProfile") {
      r.resolve = Resolve(+[](const RequestContext&,
                              const model::UpdateProfileInput& in) -> base::Result<model::Response> {
        // Spells out which optional members were set. For firstName "" and image null with no
        // lastName, the parts are "first=", "" and " no last".
        return model::Response{(in.first_name ? "first=" + *in.first_name : "") + (in.image ? " image" : "") +
                               (in.last_name ? " last=" + *in.last_name : " no last")};
      });
    }
  }
  auto service = NewExecutableSchema(std::move(roots));
  ASSERT_TRUE(service) << service.error().message();

  struct Case {
    std::string_view query;
    std::string_view answer;
  } cases[] = {
      {"{ profile { email id lastName emailVerifiedAt } }",
       R"({"data":{"profile":{"email":"jane@example.com","id":"7","lastName":null,"emailVerifiedAt":1700000000}}})"},
      {"{ token { accessToken accessTokenExpiresAt user { firstName signupMethod } } }",
       R"({"data":{"token":{"accessToken":null,"accessTokenExpiresAt":1700003600,)"
       R"("user":{"firstName":"Jane","signupMethod":"basic_auth"}}}})"},
      {"{ sessions { id current userAgent createdAt lastUsedAt clientAddress } }",
       R"({"data":{"sessions":[{"id":"s1","current":true,"userAgent":null,"createdAt":1,"lastUsedAt":2,)"
       R"("clientAddress":null},{"id":"s2","current":false,"userAgent":"curl","createdAt":0,"lastUsedAt":0,)"
       R"("clientAddress":null}]}})"},
      {"{ users { id } }", R"({"errors":[{"message":"too many requests","path":["users"],)"
                           R"("extensions":{"code":"RATE_LIMITED","retryAfter":30}}],"data":null})"},
      {R"(mutation { login(params: {email: "a@b.c", password: "pw"}) { message } })",
       R"({"data":{"login":{"message":"a@b.c/pw"}}})"},
      {R"(mutation { updateProfile(params: {firstName: "", image: null}) { message } })",
       R"({"data":{"updateProfile":{"message":"first= no last"}}})"},
  };
  for (const Case& c : cases) {
    // Compares the full text, so key order matters: it follows the query (email before id), not
    // the table (id before email).
    EXPECT_EQ(graphql::WriteResponse((*service)->Run(std::string(c.query))), c.answer) << c.query;
  }
}

}  // namespace
}  // namespace keyvane::graph::binding
