/*
 * Exercises the error-passing macros inside small lambdas that return a Result, because the macros
 * leave the enclosing function on failure. A counting source supplies a status, a plain value and
 * a move-only value, each of which can be told to fail. The tests then compare both the error that
 * comes out and the number of calls, which shows that an expression runs once and that nothing
 * after a failure runs. The last test covers the ways of building the error itself.
 */
#include "base/status_macros.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Counts its calls, so that a test sees how often a macro evaluated it.
struct Source {
  int calls = 0;
  base::Result<int> Int(bool ok) {
    ++calls;
    // Carries a retry time besides its text, so that a test can tell whether the whole error
    // survived and not just the message.
    if (!ok) return std::unexpected(base::Error::RateLimited("slow down", 7));
    return 42;
  }
  base::Status Check(bool ok) {
    ++calls;
    if (!ok) return base::Fail("refused", base::ErrorCode::kInvalidArgument);
    return {};
  }
  base::Result<std::unique_ptr<std::string>> Owned(bool ok) {
    ++calls;
    if (!ok) return base::Fail("no box");
    return std::make_unique<std::string>("boxed");
  }
};

// Looks at text, kind and retry time together; an error rebuilt from its message alone would fail
// the later two.
void ExpectRateLimited(const base::Error& e) {
  EXPECT_EQ(e.message(), "slow down");
  EXPECT_TRUE(e.IsRateLimited());
  EXPECT_EQ(e.retry_after_seconds(), 7);
}

TEST(StatusMacrosTest, ReturnIfErrorPassesTheErrorOnAndGoesOnOtherwise) {
  // The two flags choose which step fails, so the call count tells how far the lambda got: 1 after
  // a refused Check, 2 once Int has run.
  auto run = [](Source& s, bool ok_status, bool ok_result) -> base::Result<std::string> {
    KV_RETURN_IF_ERROR(s.Check(ok_status));
    KV_RETURN_IF_ERROR(s.Int(ok_result));  // a Result<T> counts by its error alone
    return std::string("reached");
  };
  Source s;
  EXPECT_EQ(run(s, true, true).value(), "reached");
  EXPECT_EQ(s.calls, 2);

  // A fresh Source sets the count back to zero, so the numbers below belong to the next run alone.
  s = {};
  base::Result<std::string> refused = run(s, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(refused.error().code(), base::ErrorCode::kInvalidArgument);
  EXPECT_EQ(s.calls, 1) << "evaluated once, nothing after it runs";

  s = {};
  base::Result<std::string> limited = run(s, true, false);
  ASSERT_FALSE(limited);
  ExpectRateLimited(limited.error());
  EXPECT_EQ(s.calls, 2);
}

TEST(StatusMacrosTest, AssignOrReturnDeclaresOrAssignsOnceAndPassesTheErrorOn) {
  struct Out {
    int declared = 0;
    int assigned = 0;
  };
  auto run = [](Source& s, bool first, bool second) -> base::Result<Out> {
    Out out;
    // The left-hand side may be a whole declaration, const included, and the variable stays
    // visible to the statements after the macro.
    KV_ASSIGN_OR_RETURN(const int declared, s.Int(first));
    // A second use in one scope compiles because each expansion names its temporary with a new
    // __COUNTER__ value.
    KV_ASSIGN_OR_RETURN(out.assigned, s.Int(second));  // an existing lvalue, in the same scope
    out.declared = declared;
    return out;
  };
  Source s;
  base::Result<Out> both = run(s, true, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->declared, 42);
  EXPECT_EQ(both->assigned, 42);
  EXPECT_EQ(s.calls, 2) << "each expression evaluated once";

  s = {};
  base::Result<Out> failed = run(s, false, true);
  ASSERT_FALSE(failed);
  ExpectRateLimited(failed.error());
  EXPECT_EQ(s.calls, 1);

  s = {};
  // The first assignment succeeds and the second fails, so both expressions have run and the count
  // is 2.
  ASSERT_FALSE(run(s, true, false));
  EXPECT_EQ(s.calls, 2);
}

TEST(StatusMacrosTest, AssignOrReturnMovesAMoveOnlyValue) {
  auto run = [](Source& s, bool ok) -> base::Result<std::string> {
    // A unique_ptr cannot be copied, so this line compiles only if the macro moves the value out
    // of the result.
    KV_ASSIGN_OR_RETURN(std::unique_ptr<std::string> box, s.Owned(ok));
    return *box + "!";
  };
  Source s;
  EXPECT_EQ(run(s, true).value(), "boxed!");
  base::Result<std::string> none = run(s, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no box");
  // The source is not reset between the two runs, so this is one call for each.
  EXPECT_EQ(s.calls, 2);
}

TEST(StatusMacrosTest, FailTakesEveryFormOfText) {
  const std::string owned = "from a string";
  const std::string_view constant = "from a constant";
  // Each case holds a finished Status, so the conversions happen while the table is built and the
  // loop merely reads the results. Cases without a code expect kUnknown, and a ready-made Error
  // keeps its own.
  struct Case {
    base::Status status;
    std::string_view message;
    base::ErrorCode code;
  } cases[] = {
      {base::Fail("from a literal"), "from a literal", base::ErrorCode::kUnknown},
      {base::Fail(constant), "from a constant", base::ErrorCode::kUnknown},
      {base::Fail(owned, base::ErrorCode::kInternal), "from a string", base::ErrorCode::kInternal},
      {base::Fail(owned + " joined", base::ErrorCode::kNotFound), "from a string joined",
       base::ErrorCode::kNotFound},
      {base::Fail(base::Error::Busy("as it is")), "as it is", base::ErrorCode::kBusy},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.message;
    EXPECT_EQ(c.status.error().message(), c.message);
    EXPECT_EQ(c.status.error().code(), c.code) << c.message;
  }
}

}  // namespace
