// Micro-benchmarks of the GraphQL runtime on the server's schema: parsing,
// validation and execution of a login mutation with variables and of the full
// introspection query. graphql_js_bench.mjs times the same texts in graphql-js.
//
//   build/bench/graphql/graphql_bench
#include "graphql/execution.h"
#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/validation.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Reads a whole file from the directory compiled in as KEYVANE_GRAPHQL_BENCH_DIR. A file that
// can't be opened ends the process with status 1, so no benchmark runs on empty text.
std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(KEYVANE_GRAPHQL_BENCH_DIR) + "/" + name);
  if (!in) {
    std::cerr << "cannot read " << name << "\n";
    std::exit(1);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Inputs shared by the benchmarks, prepared once so that their loops time only the step they name.
// The login resolver captures this and answers from login_result, so a Fixture must stay at one
// address and outlive every Execute call; the static in F() gives it both.
struct Fixture {
  Fixture() {
    graphql::SchemaOptions options;
    // BM_BuildSchema registers the same scalar, so it builds the schema under the same options as
    // this one.
    options.scalars["Int64"] = graphql::Int64Scalar();
    auto built = graphql::BuildSchema(ReadFile("keyvane.graphqls"), options);
    if (!built) {
      std::cerr << built.error().front().message << "\n";
      std::exit(1);
    }
    schema = *built;
    service = std::make_unique<graphql::Service>(schema);
    login_result = boost::json::parse(ReadFile("login_result.json"));
    (void)service->Bind("Mutation", "login", [this](const graphql::ResolveParams&) -> graphql::FieldResult {
      return graphql::FieldResult::Borrow(login_result);
    });
    variables = boost::json::parse(ReadFile("login_variables.json")).as_object();
    login_text = ReadFile("login.graphql");
    introspection_text = ReadFile("introspection.graphql");
    // Parsed once here, so the validation and execution benchmarks carry no parsing cost.
    login_doc = *graphql::ParseDocument(login_text);
    introspection_doc = *graphql::ParseDocument(introspection_text);
  }

  graphql::SchemaPtr schema;
  std::unique_ptr<graphql::Service> service;
  boost::json::value login_result;
  boost::json::object variables;
  std::string login_text, introspection_text;
  graphql::DocumentPtr login_doc, introspection_doc;
};

// The first call builds the fixture and later calls return the same object. A run filtered to
// BM_BuildSchema never builds it.
Fixture& F() {
  static Fixture fixture;
  return fixture;
}

// DoNotOptimize keeps the otherwise unused result alive, so the compiler can't drop the work being
// timed.
void BM_ParseLogin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(graphql::ParseDocument(F().login_text));
}
BENCHMARK(BM_ParseLogin);

void BM_ParseIntrospection(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(graphql::ParseDocument(F().introspection_text));
}
BENCHMARK(BM_ParseIntrospection);

void BM_ValidateLogin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(graphql::Validate(*F().schema, *F().login_doc));
}
BENCHMARK(BM_ValidateLogin);

void BM_ValidateIntrospection(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(graphql::Validate(*F().schema, *F().introspection_doc));
}
BENCHMARK(BM_ValidateIntrospection);

// Parses afresh in each iteration, so the figure covers both steps together. The double
// dereference goes through the parse result first and then the document pointer it holds.
void BM_ParseValidateLogin(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = graphql::ParseDocument(F().login_text);
    benchmark::DoNotOptimize(graphql::Validate(*F().schema, **doc));
  }
}
BENCHMARK(BM_ParseValidateLogin);

void BM_ParseValidateIntrospection(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = graphql::ParseDocument(F().introspection_text);
    benchmark::DoNotOptimize(graphql::Validate(*F().schema, **doc));
  }
}
BENCHMARK(BM_ParseValidateIntrospection);

// Execution plus writing the JSON answer, as the endpoint does per request.
void BM_ExecuteLogin(benchmark::State& state) {
  // One request serves all iterations. It points at the fixture's variables, which outlive the
  // loop.
  graphql::Request request;
  request.document = F().login_doc;
  request.variables = &F().variables;
  for (auto _ : state) {
    graphql::Response response = F().service->Execute(request);
    benchmark::DoNotOptimize(graphql::WriteResponse(response));
  }
}
BENCHMARK(BM_ExecuteLogin);

void BM_ExecuteIntrospection(benchmark::State& state) {
  // The variables stay at their default, as this benchmark passes none.
  graphql::Request request;
  request.document = F().introspection_doc;
  for (auto _ : state) {
    graphql::Response response = F().service->Execute(request);
    benchmark::DoNotOptimize(graphql::WriteResponse(response));
  }
}
BENCHMARK(BM_ExecuteIntrospection);

// The schema text is read and the options are set before the loop, so file access isn't timed.
void BM_BuildSchema(benchmark::State& state) {
  std::string sdl = ReadFile("keyvane.graphqls");
  graphql::SchemaOptions options;
  options.scalars["Int64"] = graphql::Int64Scalar();
  for (auto _ : state) benchmark::DoNotOptimize(graphql::BuildSchema(sdl, options));
}
BENCHMARK(BM_BuildSchema);

}  // namespace

BENCHMARK_MAIN();
