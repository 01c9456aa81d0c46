/*
 * Drives a graphql::Service end to end against small schemas and compares the exact JSON text it
 * answers with. In the fixture tests a schema is built first, then resolvers are bound, then a
 * query is parsed, validated and executed; binding has to come before execution. The fixture keeps
 * the last Response beside the returned text, so a test can also look at the failure kind and the
 * error list, and it passes a log of strings as the request context, where resolvers record the
 * order of their calls. Later tests build a schema of their own where the shared one lacks what
 * they need. Because whole texts are compared, the order of keys, errors and list items is part of
 * what is checked.
 */
#include "graphql/execution.h"

#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/validation.h"

#include "base/log.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace graphql {
namespace {

// The nullability here is what many tests depend on. `me` is a non-null root field, so its failure
// nulls the whole data, while `maybe` has the same type but is nullable and stops a null there.
// `friends` is a nullable list of non-null items, so a bad item takes the list with it but not the
// user. Adding a field to Query changes the count expected from UnboundFields.
constexpr std::string_view kSchema = R"(
scalar Int64
interface Pet { name: String! }
type Dog implements Pet { name: String! barks: Boolean }
type Cat implements Pet { name: String! lives: Int }
union Animal = Dog | Cat
enum Color { RED GREEN }
input LoginInput { email: String!, password: String!, remember: Boolean = false, tags: [String!] }
type User { id: ID! email: String! first: String age: Int64 friends: [User!] color: Color score: Float count: Int }
type AuthResponse { message: String! token: String user: User }
type Query {
  me: User!
  token: AuthResponse
  maybe: User
  pets: [Pet]
  animal: Animal
  echo(text: String, n: Int = 3, list: [Int!], color: Color, big: Int64): String
  boom: String
  slow(tag: String!): String!
  find(by: PetBy!): String
}
input PetBy @oneOf { id: ID name: String }
type Mutation { login(params: LoginInput!): AuthResponse! logout: String! }
)";

// Malformed text makes boost::json::parse throw, so a typing mistake in a test's variables fails
// that test instead of passing as null.
boost::json::value Json(std::string_view text) { return boost::json::parse(text); }

// Gives each test a fresh service, call log and last response, since gtest constructs a new
// fixture object per test; resolvers bound in one test are never seen by another.
class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaOptions options;
    // The hooks must be in the options before BuildSchema runs. A custom scalar without hooks
    // passes values through unchanged, and then the string "12" would not be refused as an Int64.
    options.scalars["Int64"] = Int64Scalar();
    auto schema = BuildSchema(kSchema, options);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on to use a
    // null service_.
    ASSERT_TRUE(schema.has_value()) << schema.error().front().message;
    service_ = std::make_unique<Service>(*schema);
  }

  // Stops the helper when the service refuses the binding, which shows a misspelt type or field
  // name at once instead of as an unexpected null in an answer.
  void Bind(std::string_view type, std::string_view field, Resolver r) {
    ASSERT_TRUE(service_->Bind(type, field, std::move(r)).has_value());
  }

  // The response's JSON text.
  std::string Run(std::string query, const char* variables = nullptr, std::string_view operation = {},
                  Spawn spawn = nullptr) {
    // ASSERT macros need a function returning void, so this one uses EXPECT and returns an empty
    // string itself when parsing fails, before the document is dereferenced.
    auto doc = ParseDocument(std::move(query));
    EXPECT_TRUE(doc.has_value()) << doc.error().message;
    if (!doc) return {};
    auto errors = Validate(service_->schema(), **doc);
    EXPECT_TRUE(errors.empty()) << errors.front().message;
    return RunDocument(*doc, variables, operation, std::move(spawn));
  }

  // Runs a parsed and validated document, as a server runs a cached one.
  std::string RunDocument(const DocumentPtr& doc, const char* variables = nullptr,
                          std::string_view operation = {}, Spawn spawn = nullptr) {
    // Declared outside the `if` because the request only points at the variables: the object has
    // to live until Execute has returned.
    boost::json::object vars;
    if (variables) vars = Json(variables).as_object();
    Request request;
    request.document = doc;
    request.operation_name = operation;
    request.variables = variables ? &vars : nullptr;
    // The context holds a pointer to a vector of strings, so a resolver must ask for exactly
    // Context<std::vector<std::string>>(); with another type it gets nullptr.
    request.context = &calls_;
    request.spawn = std::move(spawn);
    // The response is stored before it is written, so that tests can inspect failure, errors and
    // data after the call, including details that the JSON text does not show.
    last_ = service_->Execute(request);
    return WriteResponse(last_);
  }

  std::unique_ptr<Service> service_;
  std::vector<std::string> calls_;  // the request context: resolvers log into it
  Response last_;
};

// A user as one JSON object, from which unbound fields are read by name. It leaves out `score` and
// `count` on purpose of the lookup rules: a missing member answers null. `first` is an empty
// string, which must stay distinct from null, and `age` is too large for 32 bits.
boost::json::object UserRecord() {
  return boost::json::object{{"id", "42"},
                             {"email", "a@b.c"},
                             {"first", ""},
                             {"age", int64_t{1700000000123}},
                             {"friends", boost::json::array{}},
                             {"color", "RED"}};
}

// The lookup uses the field name and the answer uses the alias: `mail: email` reads the member
// "email" and writes "mail". Keys come out in the order of the selection, so `first` precedes
// `age` and `color` whatever else the record holds, and `friends`, which is not selected, does not
// appear.
TEST_F(ExecutionTest, ResolvesWholeRecordsByFieldNameWithAliasesAndTypename) {
  Bind("Query", "me", [](const ResolveParams&) -> FieldResult { return UserRecord(); });
  EXPECT_EQ(Run("{ me { __typename id mail: email first age color missing: count } __typename }"),
            R"({"data":{"me":{"__typename":"User","id":"42","mail":"a@b.c","first":"","age":1700000000123,)"
            R"("color":"RED","missing":null},"__typename":"Query"}})");
  EXPECT_EQ(last_.failure, Failure::kNone);
  EXPECT_TRUE(last_.errors.empty());
}

// A record as a C++ struct: its fields read by name, its JSON form built whole.
struct TestUser {
  // An empty email stands for a missing one, whereas `first` is optional and so can tell an empty
  // name from none.
  std::string id, email;
  std::optional<std::string> first;
};

// Must agree with the field hook of kTestUserType on what counts as null, since the same expected
// answers are used for both forms.
boost::json::object TestUserJson(const TestUser& u) {
  boost::json::object o{{"id", u.id}};
  o["email"] = u.email.empty() ? nullptr : boost::json::value(u.email);  // none: null
  o["first"] = u.first ? boost::json::value(*u.first) : nullptr;
  return o;
}

struct TestAuth {
  std::string message;
  std::optional<TestUser> user;
};

extern const RecordType kTestUserType;
// RecordType holds plain function pointers, so the lambdas capture nothing and reach the user only
// through `data`. Every return of the field hook is spelled as a FieldResult because its return
// type is deduced and has to be the same on each path.
const RecordType kTestUserType{
    [](const std::shared_ptr<const void>& data, std::string_view name, const boost::json::storage_ptr&) {
      // The type was erased to void when the Record was made, so this cast is valid only while
      // kTestUserType is paired with a pointer to a TestUser.
      const auto& u = *static_cast<const TestUser*>(data.get());
      if (name == "id") return FieldResult(u.id);
      if (name == "email") return u.email.empty() ? FieldResult() : FieldResult(u.email);
      if (name == "first") return u.first ? FieldResult(*u.first) : FieldResult();
      // A name the struct does not know, such as `count`, gives null, just as a missing member of
      // a JSON object does.
      return FieldResult();
    },
    [](const void* data, const boost::json::storage_ptr&) -> boost::json::value {
      return TestUserJson(*static_cast<const TestUser*>(data));
    }};

const RecordType kTestAuthType{
    [](const std::shared_ptr<const void>& data, std::string_view name, const boost::json::storage_ptr&) {
      const auto& r = *static_cast<const TestAuth*>(data.get());
      if (name == "message") return FieldResult(r.message);
      // The aliasing constructor makes a pointer to the user inside the TestAuth that shares
      // ownership of the whole TestAuth. The nested record therefore needs no copy and stays valid
      // even if the outer record's own pointer is released first. Without a user the code falls
      // through to null.
      if (name == "user" && r.user)
        return FieldResult(Record{std::shared_ptr<const void>(data, &*r.user), &kTestUserType});
      return FieldResult();
    },
    [](const void* data, const boost::json::storage_ptr&) -> boost::json::value {
      const auto& r = *static_cast<const TestAuth*>(data);
      boost::json::object o{{"message", r.message}};
      // The nested user is written out in full here, whereas the field hook hands it over as
      // another record to be read field by field.
      o["user"] = r.user ? boost::json::value(TestUserJson(*r.user)) : nullptr;
      return o;
    }};

// Runs the same queries twice, with resolvers returning JSON objects and then records, and holds
// both rounds to one set of expected texts. Afterwards it covers two cases where a record has to
// be turned into JSON as a whole.
TEST_F(ExecutionTest, RecordsAnswerAsTheirJsonFormsDo) {
  const TestUser jane{"42", "jane@example.com", "Jane"};
  const TestUser nameless{"7", "", std::nullopt};  // email is non-null: null propagates
  const TestAuth auth{"hello", jane};
  const std::vector<std::string> queries = {
      "{ me { __typename id mail: email first missing: count } }",
      "{ maybe { id email first } }",
      "{ token { message user { id first } user2: user { email } } }",
      "{ token { user { id } } me { id } }",
  };
  for (bool as_record : {false, true}) {
    SCOPED_TRACE(as_record ? "records" : "JSON");
    // `value` is taken by value, so decltype gives a plain type and make_shared puts a const copy
    // on the heap that the record owns. The struct in the test is thus not referred to by the
    // result. In the JSON round the same value goes through `json` instead.
    auto give = [as_record](auto value, const RecordType& type, auto json) -> FieldResult {
      if (as_record) return Record{std::make_shared<const decltype(value)>(value), &type};
      return json(value);
    };
    // The second round binds the same three fields again, so Bind has to accept a field that
    // already has a resolver. The [=] captures copy `give` and the structs into each resolver,
    // which outlives this pass of the loop.
    Bind("Query", "me", [=](const ResolveParams&) { return give(jane, kTestUserType, TestUserJson); });
    Bind("Query", "maybe", [=](const ResolveParams&) { return give(nameless, kTestUserType, TestUserJson); });
    // The inner lambda captures `p` by reference, which holds because `give` calls it before the
    // resolver returns.
    Bind("Query", "token", [=](const ResolveParams& p) {
      return give(auth, kTestAuthType, [&](const TestAuth& a) { return kTestAuthType.json(&a, p.storage); });
    });
    std::vector<std::string> answers;
    for (const auto& q : queries) answers.push_back(Run(q));
    EXPECT_EQ(answers[0], R"({"data":{"me":{"__typename":"User","id":"42","mail":"jane@example.com",)"
                          R"("first":"Jane","missing":null}}})");
    // `nameless` has an empty email, which both forms report as null. `email` is String!, so the
    // null moves up to `maybe`, the nearest nullable parent, and the `id` of "7" is lost with it.
    EXPECT_EQ(answers[1], R"({"errors":[{"message":"must not be null","path":["maybe","email"]}],)"
                          R"("data":{"maybe":null}})");
    // The same nested user is selected twice under different aliases and with different fields, so
    // reading it once must not use it up.
    EXPECT_EQ(answers[2], R"({"data":{"token":{"message":"hello","user":{"id":"42","first":"Jane"},)"
                          R"("user2":{"email":"jane@example.com"}}}})");
    EXPECT_EQ(answers[3], R"({"data":{"token":{"user":{"id":"42"}},"me":{"id":"42"}}})");
  }
  // A resolver bound on a field of a record's type is handed the record's JSON form.
  Bind("User", "first", [](const ResolveParams& p) -> FieldResult {
    // Reads `email` from the parent although the query selects only `first`, which works because
    // the parent is the whole record and not just the selected fields.
    return std::string(p.parent.at("email").as_string()) + "!";
  });
  EXPECT_EQ(Run("{ me { first } }"), R"({"data":{"me":{"first":"jane@example.com!"}}})");
  // A record given for an abstract type answers through its JSON form.
  static const RecordType kDogType{[](const std::shared_ptr<const void>&, std::string_view,
                                      const boost::json::storage_ptr&) { return FieldResult(); },
                                   [](const void*, const boost::json::storage_ptr&) -> boost::json::value {
                                     return boost::json::object{{"__typename", "Dog"}, {"name", "Rex"}};
                                   }};
  // The field hook of kDogType gives null for any name, so "Rex" can only have come from the JSON
  // form, which also supplies the "__typename" that picks Dog. Neither hook looks at the data,
  // hence the bare int.
  Bind("Query", "animal", [](const ResolveParams&) -> FieldResult {
    return Record{std::make_shared<const int>(0), &kDogType};
  });
  EXPECT_EQ(Run("{ animal { ... on Dog { name } } }"), R"({"data":{"animal":{"name":"Rex"}}})");
}

TEST_F(ExecutionTest, ResolverGetsCoercedArgumentsAndTheContext) {
  Bind("Query", "echo", [](const ResolveParams& p) -> FieldResult {
    p.Context<std::vector<std::string>>()->push_back("echo");
    // The view points into the temporary string from serialize. That string lives until the return
    // expression is complete, by which time the FieldResult constructor has copied the text.
    return std::string_view(boost::json::serialize(p.args));
  });
  // One query covers several coercions. The single value 7 becomes the list [7], the omitted `n`
  // gets its default 3, and GREEN arrives as a string. `big` is 2^53 + 1, which a double cannot
  // hold, so an exact answer shows it stayed an integer. The arguments appear in the order the
  // schema defines them, with `n` second.
  EXPECT_EQ(
      Run("query Q($l: [Int!], $b: Int64) { echo(text: \"hi\", list: $l, color: GREEN, big: $b) }",
          R"({"l": 7, "b": 9007199254740993})"),
      R"({"data":{"echo":"{\"text\":\"hi\",\"n\":3,\"list\":[7],\"color\":\"GREEN\",\"big\":9007199254740993}"}})");
  EXPECT_EQ(calls_, std::vector<std::string>{"echo"});
}

// The same kind of failure is tried on a nullable and on a non-null root field. `token` becomes
// null under its alias `t` and `echo` keeps its value; `me` is User!, so the finished value of
// `echo` is dropped and data itself is null.
TEST_F(ExecutionTest, FailedNonNullRootFieldNullsTheDataAndNullableOnesStayLocal) {
  Bind("Query", "me", [](const ResolveParams&) -> FieldResult { return FieldError{"unauthorized", {}}; });
  Bind("Query", "token", [](const ResolveParams&) -> FieldResult {
    return FieldError{"invalid token", boost::json::object{{"code", "TOKEN"}}};
  });
  Bind("Query", "echo", [](const ResolveParams&) -> FieldResult { return "ok"; });
  EXPECT_EQ(Run("{ echo t: token { message } }"),
            R"({"errors":[{"message":"invalid token","path":["t"],"extensions":{"code":"TOKEN"}}],)"
            R"("data":{"echo":"ok","t":null}})");
  EXPECT_EQ(Run("{ echo me { id } }"),
            R"({"errors":[{"message":"unauthorized","path":["me"]}],"data":null})");
}

TEST_F(ExecutionTest, NullInNonNullFieldPropagatesToTheNearestNullableParent) {
  Bind("Query", "maybe", [](const ResolveParams&) -> FieldResult {
    boost::json::object user = UserRecord();
    // The second friend has no email. The null at index 1 fails the String! field, then the User!
    // item, and stops at the nullable list, so `friends` is null while the user's `id` survives.
    // The path still names the place where the null arose.
    user["friends"] = boost::json::array{UserRecord(), boost::json::object{{"id", "7"}}};
    return user;
  });
  Bind("Query", "me", [](const ResolveParams&) -> FieldResult { return nullptr; });
  EXPECT_EQ(Run("{ maybe { id friends { id email } } }"),
            R"({"errors":[{"message":"must not be null","path":["maybe","friends",1,"email"]}],)"
            R"("data":{"maybe":{"id":"42","friends":null}}})");
  EXPECT_EQ(Run("{ me { id } }"), R"({"errors":[{"message":"must not be null","path":["me"]}],"data":null})");
}

TEST_F(ExecutionTest, ResultCoercionErrorsAreFieldErrors) {
  Bind("Query", "maybe", [](const ResolveParams&) -> FieldResult {
    // Each member tests one rule: an integer is accepted as an ID and answered as "5", and as a
    // Float; 1.5 is no Int; BLUE is not in the enum; a numeric string is no Int64. The three
    // refused fields are nullable, so each becomes null alone with its own error.
    return boost::json::object{{"id", 5},      {"email", "e"},    {"score", 2},
                               {"count", 1.5}, {"color", "BLUE"}, {"age", "12"}};
  });
  EXPECT_EQ(
      Run("{ maybe { id score count color age } }"),
      R"({"errors":[{"message":"Int cannot represent non-integer value: 1.5","path":["maybe","count"]},)"
      R"({"message":"Enum \"Color\" cannot represent value: \"BLUE\"","path":["maybe","color"]},)"
      R"({"message":"Int64 cannot represent value: \"12\"","path":["maybe","age"]}],)"
      R"("data":{"maybe":{"id":"5","score":2,"count":null,"color":null,"age":null}}})");
}

TEST_F(ExecutionTest, ResolverExceptionBecomesInternalSystemErrorAndIsLogged) {
  Bind("Query", "boom",
       [](const ResolveParams&) -> FieldResult { throw std::runtime_error("disk on fire"); });
  Bind("Query", "echo", [](const ResolveParams&) -> FieldResult { return "still here"; });
  // The sink is a pointer to this local stream, so it is reset right after the run, before the
  // stream can go out of scope and before the checks.
  std::ostringstream log;
  base::SetLogSink(&log);
  std::string out = Run("{ boom echo }");
  base::SetLogSink(nullptr);
  EXPECT_EQ(
      out,
      R"({"errors":[{"message":"internal system error","path":["boom"]}],"data":{"boom":null,"echo":"still here"}})");
  // The exception's text belongs in the log only, along with the type, field and path; the client
  // sees just the general message. The query goes on, as `echo` still answers.
  EXPECT_NE(log.str().find("Query.boom at boom: disk on fire\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("\n 0# "), std::string::npos) << "a stack trace follows the fault: " << log.str();
}

// `login` is non-null, so its first failure already settles that data will be null. `logout` and
// the second login must run all the same, because mutations have side effects; the call log proves
// both that they ran and in what order. Both failures are reported.
TEST_F(ExecutionTest, MutationFieldsRunInOrderAndAFailureDoesNotStopTheRest) {
  Bind("Mutation", "login", [](const ResolveParams& p) -> FieldResult {
    p.Context<std::vector<std::string>>()->push_back(
        "login " + std::string(p.args.at("params").at("email").as_string()));
    return FieldError{"invalid credentials", {}};
  });
  Bind("Mutation", "logout", [](const ResolveParams& p) -> FieldResult {
    p.Context<std::vector<std::string>>()->push_back("logout");
    return "bye";
  });
  EXPECT_EQ(
      Run(R"(mutation M($p: LoginInput!) { a: login(params: $p) { message } logout b: login(params: {email: "x", password: "y"}) { message } })",
          R"({"p": {"email": "a@b.c", "password": "pw"}})"),
      R"({"errors":[{"message":"invalid credentials","path":["a"]},{"message":"invalid credentials","path":["b"]}],"data":null})");
  EXPECT_EQ(calls_, (std::vector<std::string>{"login a@b.c", "logout", "login x"}));
}

TEST_F(ExecutionTest, QueryRootFieldsRunConcurrentlyThroughTheSpawnHook) {
  // Every `slow` waits until all three are in flight: this only finishes when
  // they really run at the same time.
  std::mutex mutex;
  std::condition_variable cv;
  int in_flight = 0;
  // Counts itself in, then waits for the other two. The limit of ten seconds turns a lack of
  // concurrency into a wrong answer instead of a hang: run one after another, the first two calls
  // would time out with counts 1 and 2 and answer "1 alone" and "2 alone", and only the third
  // would see 3.
  Bind("Query", "slow", [&](const ResolveParams& p) -> FieldResult {
    std::unique_lock<std::mutex> lock(mutex);
    ++in_flight;
    cv.notify_all();
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight >= 3; });
    return std::string(p.args.at("tag").as_string()) + (all ? "" : " alone");
  });
  std::vector<std::thread> threads;
  Spawn spawn = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  std::string out = Run(R"({ a: slow(tag: "1") b: slow(tag: "2") c: slow(tag: "3") })", nullptr, {}, spawn);
  // Execute has waited for the tasks, but the thread objects are still joinable, and destroying a
  // joinable std::thread ends the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(out, R"({"data":{"a":"1","b":"2","c":"3"}})");
}

// The hook throws on every call, so the exception must not reach the caller or lose a field. Both
// errors have to appear, `token` before `me` as selected, even though the failure of `me` makes
// data null.
TEST_F(ExecutionTest, ConcurrentRootFieldsKeepErrorsInSelectionOrder) {
  Bind("Query", "token", [](const ResolveParams&) -> FieldResult { return FieldError{"first", {}}; });
  Bind("Query", "me", [](const ResolveParams&) -> FieldResult { return FieldError{"second", {}}; });
  // A pool that refuses work: the calling thread must run everything itself.
  Spawn refuse = [](std::function<void()>) { throw std::runtime_error("pool stopped"); };
  EXPECT_EQ(
      Run("{ token { message } me { id } }", nullptr, {}, refuse),
      R"({"errors":[{"message":"first","path":["token"]},{"message":"second","path":["me"]}],"data":null})");
}

TEST_F(ExecutionTest, AbstractTypesResolveByTypenameOrTypeResolver) {
  // The items cover a Dog, a Cat, a type that exists but does not implement Pet, and a plain null.
  // Only the third is an error, at index 2; the null at index 3 is a valid value of a nullable
  // item.
  Bind("Query", "pets", [](const ResolveParams&) -> FieldResult {
    return boost::json::array{boost::json::object{{"__typename", "Dog"}, {"name", "Rex"}, {"barks", true}},
                              boost::json::object{{"__typename", "Cat"}, {"name", "Tom"}, {"lives", 9}},
                              boost::json::object{{"__typename", "User"}, {"name", "?"}}, nullptr};
  });
  Bind("Query", "animal", [](const ResolveParams&) -> FieldResult {
    return boost::json::object{{"lives", 7}};
  });
  // The object for `animal` carries no "__typename", so its type can only come from this resolver.
  // Naming Cat is what makes the fragment on Cat apply.
  ASSERT_TRUE(
      service_->BindTypeResolver("Animal", [](const boost::json::value&, const std::any&) { return "Cat"; }));
  EXPECT_EQ(
      Run("{ pets { __typename name ... on Dog { barks } ...C } animal { ...C } } fragment C on Cat { lives "
          "}"),
      R"({"errors":[{"message":"Runtime object type \"User\" is not a possible type for \"Pet\".","path":["pets",2]}],)"
      R"("data":{"pets":[{"__typename":"Dog","name":"Rex","barks":true},{"__typename":"Cat","name":"Tom","lives":9},)"
      R"(null,null],"animal":{"lives":7}}})");
}

// With `yes` true, include keeps `a` and skip drops `b`. The condition on the inline fragment
// removes `c` with it, so dropped fields leave no key at all, not even a null.
TEST_F(ExecutionTest, SkipAndIncludeFollowVariables) {
  Bind("Query", "echo", [](const ResolveParams&) -> FieldResult { return "x"; });
  EXPECT_EQ(Run("query Q($yes: Boolean!) { a: echo @include(if: $yes) b: echo @skip(if: $yes) ... "
                "@include(if: false) { c: echo } }",
                R"({"yes": true})"),
            R"({"data":{"a":"x"}})");
}

// A server runs one parsed document for many requests: nothing the earlier
// runs worked out may change the answer of a later one, whether it ran its
// root fields concurrently or not.
TEST_F(ExecutionTest, OneDocumentRunsAgainWithOtherValuesAndVariables) {
  // Switches `pets` from an empty list to two animals between runs. It is a plain int read by
  // resolvers on other threads, so it is changed only after the first run's threads have been
  // joined.
  int run = 0;
  Bind("Query", "echo", [](const ResolveParams&) -> FieldResult { return "x"; });
  Bind("Query", "me", [](const ResolveParams&) -> FieldResult { return UserRecord(); });
  Bind("Query", "pets", [&run](const ResolveParams&) -> FieldResult {
    if (run == 0) return boost::json::array{};  // the items' fields are not collected in the first run
    return boost::json::array{boost::json::object{{"__typename", "Dog"}, {"name", "Rex"}, {"barks", true}},
                              boost::json::object{{"__typename", "Cat"}, {"name", "Tom"}, {"lives", 9}}};
  });
  // Returns the shared document so that all later runs use the very same parsed object; going
  // through Run would parse a new one each time and test nothing about reuse.
  auto parse = [&](std::string text) {
    auto doc = ParseDocument(std::move(text));
    EXPECT_TRUE(doc.has_value());
    EXPECT_TRUE(Validate(service_->schema(), **doc).empty());
    return *doc;
  };
  std::vector<std::thread> threads;
  Spawn spawn = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  // `me` is selected twice, and the two selections must merge into one object with both `id` and
  // `email`.
  auto fixed =
      parse("{ pets { name ... on Dog { barks } ...C } me { id } me { email } } fragment C on Cat { lives }");
  const std::string empty = R"({"data":{"pets":[],"me":{"id":"42","email":"a@b.c"}}})";
  const std::string full = R"({"data":{"pets":[{"name":"Rex","barks":true},{"name":"Tom","lives":9}],)"
                           R"("me":{"id":"42","email":"a@b.c"}}})";
  EXPECT_EQ(RunDocument(fixed, nullptr, {}, spawn), empty);
  for (auto& t : threads) t.join();
  // The joined threads are removed because joining them a second time after the next concurrent
  // run would throw.
  threads.clear();
  run = 1;
  EXPECT_EQ(RunDocument(fixed), full);
  EXPECT_EQ(RunDocument(fixed, nullptr, {}, spawn), full);
  for (auto& t : threads) t.join();
  EXPECT_EQ(RunDocument(fixed), full);

  // The same selection gives different fields depending on the variable, so fields collected for
  // one run must not be reused for the next. Alternating true and false twice catches that in both
  // directions.
  auto varying = parse("query Q($yes: Boolean!) { me { id @include(if: $yes) email @skip(if: $yes) } }");
  for (const char* yes : {"true", "false", "true", "false"}) {
    EXPECT_EQ(RunDocument(varying, (std::string(R"({"yes":)") + yes + "}").c_str()),
              std::string_view(yes) == "true" ? R"({"data":{"me":{"id":"42"}}})"
                                              : R"({"data":{"me":{"email":"a@b.c"}}})")
        << yes;
  }
}

// Variables that cannot be coerced stop the request before any resolver runs, which is why `login`
// needs no binding here. A missing or unknown field is reported against the whole object, while a
// bad value inside it is reported at its path, such as "p.tags[1]".
TEST_F(ExecutionTest, VariableCoercionErrorsAreValidationFailures) {
  struct Case {
    const char* variables;
    std::string_view message;
  } cases[] = {
      {R"({})", "Variable \"$p\" of required type \"LoginInput!\" was not provided."},
      {R"({"p": null})", "Variable \"$p\" of non-null type \"LoginInput!\" must not be null."},
      {R"({"p": {"email": "a"}})",
       "Variable \"$p\" got invalid value { email: \"a\" }; Field \"password\" of required type \"String!\" "
       "was not provided."},
      {R"({"p": {"email": "a", "password": "b", "extra": 1}})",
       "Variable \"$p\" got invalid value { email: \"a\", password: \"b\", extra: 1 }; Field \"extra\" is "
       "not defined by type \"LoginInput\"."},
      {R"({"p": {"email": 5, "password": "b"}})",
       "Variable \"$p\" got invalid value 5 at \"p.email\"; String cannot represent a non string value: 5"},
      {R"({"p": {"email": "a", "password": "b", "tags": ["x", null]}})",
       "Variable \"$p\" got invalid value null at \"p.tags[1]\"; "
       "Expected non-nullable type \"String!\" not to be null."},
  };
  for (const Case& c : cases) {
    Run("mutation M($p: LoginInput!) { login(params: $p) { message } }", c.variables);
    EXPECT_EQ(last_.failure, Failure::kValidation) << c.variables;
    // Data is absent, not null: null would mean that execution started and a non-null root field
    // failed.
    EXPECT_FALSE(last_.data.has_value());
    // Fatal on purpose, since the next lines index the first error.
    ASSERT_EQ(last_.errors.size(), 1u) << c.variables;
    EXPECT_EQ(last_.errors[0].message, c.message);
    EXPECT_EQ(last_.errors[0].code(), kValidationFailedCode);
    // The location is that of `$p` in the definition: "mutation M(" takes eleven characters, so
    // the variable starts at column 12. The parentheses around Location keep the macro from
    // splitting its argument at the comma.
    EXPECT_EQ(last_.errors[0].locations, std::vector<Location>{(Location{1, 12})});
  }
}

TEST_F(ExecutionTest, OneOfInputObjectsArriveWithTheirOneField) {
  Bind("Query", "find", [](const ResolveParams& p) -> FieldResult {
    return boost::json::string(boost::json::serialize(p.args.at("by")));
  });
  // The one key may come from a literal, from a variable for the whole object, or from a variable
  // inside a literal. In each case the resolver sees only the given key, with no null for the
  // other, and the id 7 arrives coerced to "7".
  EXPECT_EQ(Run(R"({ find(by: {name: "Rex"}) })"), R"({"data":{"find":"{\"name\":\"Rex\"}"}})");
  EXPECT_EQ(Run("query Q($b: PetBy!) { find(by: $b) }", R"({"b": {"id": 7}})"),
            R"({"data":{"find":"{\"id\":\"7\"}"}})");
  EXPECT_EQ(Run("query Q($n: String!) { find(by: {name: $n}) }", R"({"n": "Rex"})"),
            R"({"data":{"find":"{\"name\":\"Rex\"}"}})");
  // Two keys and no key break the same rule and are reported on the object. A single key with null
  // has the right count, so it is reported at the field, "b.id".
  struct Case {
    const char* variables;
    std::string_view message;
  } cases[] = {
      {R"({"b": {"id": "1", "name": "x"}})",
       "Variable \"$b\" got invalid value { id: \"1\", name: \"x\" }; Exactly one key must be specified for "
       "OneOf type "
       "\"PetBy\"."},
      {R"({"b": {}})",
       "Variable \"$b\" got invalid value {}; Exactly one key must be specified for OneOf type \"PetBy\"."},
      {R"({"b": {"id": null}})",
       "Variable \"$b\" got invalid value null at \"b.id\"; Field \"id\" must be non-null."},
  };
  for (const Case& c : cases) {
    Run("query Q($b: PetBy!) { find(by: $b) }", c.variables);
    EXPECT_EQ(last_.failure, Failure::kValidation) << c.variables;
    ASSERT_EQ(last_.errors.size(), 1u) << c.variables;
    EXPECT_EQ(last_.errors[0].message, c.message);
  }
}

TEST_F(ExecutionTest, OperationSelection) {
  // The arguments are valid only during the call; the result takes its own copy of the value.
  Bind("Query", "echo", [](const ResolveParams& p) -> FieldResult { return p.args.at("text"); });
  const std::string doc = R"(query A { echo(text: "a") } query B { echo(text: "b") })";
  EXPECT_EQ(Run(doc, nullptr, "B"), R"({"data":{"echo":"b"}})");
  EXPECT_EQ(Run(doc, nullptr, "C"), R"({"errors":[{"message":"operation C not found"}]})");
  EXPECT_EQ(last_.failure, Failure::kOperation);
  // With two operations an empty name selects neither, and the message has two spaces because the
  // empty name is printed between them. The next check shows that an empty name does work when
  // there is just one operation.
  EXPECT_EQ(Run(doc), R"({"errors":[{"message":"operation  not found"}]})");
  EXPECT_EQ(Run(R"({ echo(text: "only") })", nullptr, {}), R"({"data":{"echo":"only"}})");
}

// Covers the type wrappers and defaults: a default is given as printed text, "false" in quotes,
// and wrapper types such as the NON_NULL inside `tags` have a null name. An unknown type name
// answers null without an error.
TEST_F(ExecutionTest, IntrospectionAnswersFromTheSchema) {
  EXPECT_EQ(
      Run(R"({ __type(name: "LoginInput") { kind name inputFields { name defaultValue type { kind ofType { name } } } }
                    none: __type(name: "Nope") { name } __schema { queryType { name } mutationType { name } } })"),
      R"({"data":{"__type":{"kind":"INPUT_OBJECT","name":"LoginInput","inputFields":[)"
      R"({"name":"email","defaultValue":null,"type":{"kind":"NON_NULL","ofType":{"name":"String"}}},)"
      R"({"name":"password","defaultValue":null,"type":{"kind":"NON_NULL","ofType":{"name":"String"}}},)"
      R"({"name":"remember","defaultValue":"false","type":{"kind":"SCALAR","ofType":null}},)"
      R"({"name":"tags","defaultValue":null,"type":{"kind":"LIST","ofType":{"name":null}}}]},)"
      R"("none":null,"__schema":{"queryType":{"name":"Query"},"mutationType":{"name":"Mutation"}}}})");
  Response full = service_->Run(std::string(kIntrospectionQuery));
  EXPECT_TRUE(full.errors.empty());
  EXPECT_TRUE(full.data->at("__schema").at("types").is_array());
}

TEST_F(ExecutionTest, BindRefusesUnknownAndBuiltinFields) {
  EXPECT_FALSE(service_->Bind("Query", "nope", nullptr).has_value());
  EXPECT_FALSE(service_->Bind("Nope", "me", nullptr).has_value());
  EXPECT_FALSE(service_->Bind("__Type", "name", nullptr).has_value());
  // User is an object type, so there is no type left to resolve; only interfaces and unions take a
  // type resolver.
  EXPECT_FALSE(service_->BindTypeResolver("User", nullptr).has_value());
  Bind("Query", "me", [](const ResolveParams&) -> FieldResult { return nullptr; });
  auto unbound = service_->UnboundFields("Query");
  // Query declares nine fields and one is now bound. Meta-fields such as `__schema` are not
  // counted, and the first name shows that the list follows the order of the schema.
  EXPECT_EQ(unbound.size(), 8u);
  EXPECT_EQ(unbound.front(), "Query.token");
}

// Run has to turn failures of the earlier stages into a Response with its own failure kind and
// code. The validation error points at column 8, where `nope` starts, and has a location but no
// path, as nothing was executed.
TEST_F(ExecutionTest, RunReportsSyntaxAndValidationFailures) {
  Response syntax = service_->Run("{ me { id ");
  EXPECT_EQ(syntax.failure, Failure::kSyntax);
  EXPECT_EQ(syntax.errors[0].code(), kParseFailedCode);
  Response invalid = service_->Run("{ me { nope } }");
  EXPECT_EQ(invalid.failure, Failure::kValidation);
  EXPECT_EQ(
      WriteResponse(invalid),
      R"({"errors":[{"message":"Cannot query field \"nope\" on type \"User\".","locations":[{"line":1,"column":8}],)"
      R"("extensions":{"code":"GRAPHQL_VALIDATION_FAILED"}}]})");
}

}  // namespace
}  // namespace graphql

namespace graphql {
namespace {

// Asks for each list twice, plainly and with includeDeprecated, for fields, arguments, enum values
// and input fields. The flag does not carry over: `args` needs its own to show `b`. `g` is
// deprecated without a reason and gets the default text "No longer supported".
TEST(IntrospectionTest, HidesDeprecatedEntriesUnlessAskedFor) {
  auto schema = BuildSchema(R"(
    scalar Url @specifiedBy(url: "https://url.spec.whatwg.org/")
    enum E { A B @deprecated(reason: "use A") }
    input In { keep: Int old: Int @deprecated }
    type Query { f(a: Int, b: Int @deprecated): Url g: Int @deprecated e(i: In): E }
  )");
  ASSERT_TRUE(schema.has_value()) << schema.error().front().message;
  Service service(*schema);
  Response r = service.Run(R"({
    q: __type(name: "Query") {
      now: fields { name args { name } }
      all: fields(includeDeprecated: true) { name isDeprecated deprecationReason args(includeDeprecated: true) { name isDeprecated } }
    }
    e: __type(name: "E") { enumValues { name } all: enumValues(includeDeprecated: true) { name deprecationReason } }
    i: __type(name: "In") { inputFields { name } all: inputFields(includeDeprecated: true) { name } }
    u: __type(name: "Url") { kind specifiedByURL }
  })");
  EXPECT_EQ(
      WriteResponse(r),
      R"({"data":{"q":{"now":[{"name":"f","args":[{"name":"a"}]},{"name":"e","args":[{"name":"i"}]}],)"
      R"("all":[{"name":"f","isDeprecated":false,"deprecationReason":null,"args":[{"name":"a","isDeprecated":false},)"
      R"({"name":"b","isDeprecated":true}]},{"name":"g","isDeprecated":true,"deprecationReason":"No longer supported",)"
      R"("args":[]},{"name":"e","isDeprecated":false,"deprecationReason":null,"args":[{"name":"i","isDeprecated":false}]}]},)"
      R"("e":{"enumValues":[{"name":"A"}],"all":[{"name":"A","deprecationReason":null},{"name":"B","deprecationReason":"use A"}]},)"
      R"("i":{"inputFields":[{"name":"keep"}],"all":[{"name":"keep"},{"name":"old"}]},)"
      R"("u":{"kind":"SCALAR","specifiedByURL":"https://url.spec.whatwg.org/"}}})");
}

TEST(CustomScalarTest, ScalarsWithoutHooksPassValuesThrough) {
  auto schema = BuildSchema("scalar Json type Query { echo(v: Json): Json }");
  ASSERT_TRUE(schema.has_value());
  Service service(*schema);
  ASSERT_TRUE(
      service.Bind("Query", "echo", [](const ResolveParams& p) -> FieldResult { return p.args.at("v"); }));
  boost::json::object vars{{"x", boost::json::array{1, "two"}}};
  // With no hooks a literal is converted by its own form: numbers and null stay as they are and
  // the enum name RED becomes a string. The same scalar also takes a JSON array through a variable
  // unchanged.
  EXPECT_EQ(
      WriteResponse(service.Run(
          R"(query Q($x: Json) { a: echo(v: {k: [1, 2.5, "s", RED, null]}) b: echo(v: $x) })", "Q", &vars)),
      R"({"data":{"a":{"k":[1,2.5,"s","RED",null]},"b":[1,"two"]}})");
}

TEST(VariablesTest, DefaultsApplyOnlyWhenAValueIsMissing) {
  auto schema = BuildSchema("type Query { echo(v: Int): Int }");
  ASSERT_TRUE(schema.has_value());
  Service service(*schema);
  ASSERT_TRUE(service.Bind("Query", "echo", [](const ResolveParams& p) -> FieldResult {
    // Tells a missing argument from a null one. "absent" is not an Int, so if the argument were
    // missing, the answer would hold an error and not match the expected texts.
    auto* v = p.args.if_contains("v");
    return v ? *v : boost::json::value("absent");
  }));
  const std::string query = "query Q($v: Int = 7) { echo(v: $v) }";
  // Four inputs for a variable with default 7: missing gives 7, an explicit null stays null, 1
  // stays 1, and 1.0 is accepted as an Int because it has no fraction, answering 1.
  boost::json::object none, null{{"v", nullptr}}, one{{"v", 1}}, fraction{{"v", 1.0}};
  EXPECT_EQ(WriteResponse(service.Run(query, {}, &none)), R"({"data":{"echo":7}})");
  EXPECT_EQ(WriteResponse(service.Run(query, {}, &null)), R"({"data":{"echo":null}})");
  EXPECT_EQ(WriteResponse(service.Run(query, {}, &one)), R"({"data":{"echo":1}})");
  EXPECT_EQ(WriteResponse(service.Run(query, {}, &fraction)), R"({"data":{"echo":1}})");
}

}  // namespace
}  // namespace graphql
