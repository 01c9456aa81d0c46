/*
 * Runs tables of address texts through ParseMailbox and IsValidEmail and compares the outcome with
 * what each row expects. An accepted row gives the display name, local part and domain the parser
 * must return; a refused row gives the complete error message, so rewording an error in the parser
 * fails here too. Another test feeds in comments nested 200000 deep, and the last checks just the
 * yes or no of IsValidEmail. The tests share no state and can run in any order.
 */
#include "mailaddr/mailaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace mailaddr {
namespace {

TEST(ParseMailboxTest, Accepted) {
  struct Case {
    // Views are enough here because the rows are string literals, which live as long as the
    // program.
    std::string_view text;
    std::string_view display_name, local_part, domain;
  } cases[] = {
      // addr-spec
      {"jane@example.com", "", "jane", "example.com"},
      {"jane.q.doe@mail.example.co.uk", "", "jane.q.doe", "mail.example.co.uk"},
      {"user+tag@localhost", "", "user+tag", "localhost"},  // no dot needed in the domain
      {"!#$%&'*+-/=?^_`{|}~@x", "", "!#$%&'*+-/=?^_`{|}~", "x"},
      {"\"jane doe\"@example.com", "", "\"jane doe\"", "example.com"},
      {"\"a\\\"b\\\\c\"@example.com", "", "\"a\\\"b\\\\c\"", "example.com"},
      {"\"\"@example.com", "", "\"\"", "example.com"},
      {"\"a..b\"@example.com", "", "\"a..b\"", "example.com"},
      {"jane@[192.0.2.1]", "", "jane", "[192.0.2.1]"},
      {"jane@[IPv6:2001:db8::1]", "", "jane", "[IPv6:2001:db8::1]"},
      {"jane@[ 192.0.2.1 ]", "", "jane", "[ 192.0.2.1 ]"},
      // CFWS around the parts, comments nested
      {"  jane@example.com\t", "", "jane", "example.com"},
      {"(home) jane @ example.com (work (nested \\) paren))", "", "jane", "example.com"},
      {"jane(c)@(c)example.com", "", "jane", "example.com"},
      // name-addr
      {"Jane Doe <jane@example.com>", "Jane Doe", "jane", "example.com"},
      {"<jane@example.com>", "", "jane", "example.com"},
      {"Jane<jane@example.com>", "Jane", "jane", "example.com"},
      {"\"Doe, Jane\" <jane@example.com>", "Doe, Jane", "jane", "example.com"},
      {"\"Jane \\\"JD\\\" Doe\" <jane@example.com>", "Jane \"JD\" Doe", "jane", "example.com"},
      {"John Q. Public <jqp@example.com>", "John Q. Public", "jqp", "example.com"},
      {"Jane   (the boss)  Doe < jane @ example.com > (x)", "Jane Doe", "jane", "example.com"},
      {"=?utf-8?q?J=C3=B6rg?= <j@example.com>", "=?utf-8?q?J=C3=B6rg?=", "j", "example.com"},
      // UTF-8 (RFC 6532)
      {"Jörg <jörg@bücher.example>", "Jörg", "jörg", "bücher.example"},
      {"用户@例子.广告", "", "用户", "例子.广告"},
      // a group of exactly one mailbox
      {"Team: jane@example.com;", "", "jane", "example.com"},
      {"Team : Jane <jane@example.com> ; (end)", "Jane", "jane", "example.com"},
      {"\"The Team\":jane@example.com;", "", "jane", "example.com"},
  };
  for (const auto& c : cases) {
    auto m = ParseMailbox(c.text);
    // Has to be an ASSERT: reading the fields of a result that holds an error is undefined, so a
    // failing row ends the test. The message, with its call to error(), is evaluated only on
    // failure.
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().message();
    // Compared decoded: quotes and escapes are gone, and a run of blanks and comments between two
    // words counts as one space, so "Jane   (the boss)  Doe" gives "Jane Doe".
    EXPECT_EQ(m->display_name, c.display_name) << c.text;
    // Compared as written, so a quoted local part keeps its quotes and backslashes.
    EXPECT_EQ(m->local_part, c.local_part) << c.text;
    EXPECT_EQ(m->domain, c.domain) << c.text;
  }
}

TEST(ParseMailboxTest, Refused) {
  struct Case {
    // Owns its text, unlike the table above: the row with an embedded NUL is built from a
    // temporary std::string, and a view of it would dangle once the table is initialised. That row
    // passes the length 17 because a plain literal would end at the NUL.
    std::string text;
    std::string_view error;
  } cases[] = {
      {"", "mailaddr: no address"},
      {"   ", "mailaddr: no address"},
      {"(only a comment)", "mailaddr: no address"},
      // more or fewer than one mailbox
      {"a@example.com, b@example.com", "mailaddr: expected exactly one mailbox"},
      {"Jane <a@example.com>, b@example.com", "mailaddr: expected exactly one mailbox"},
      {"a@example.com,", "mailaddr: expected exactly one mailbox"},
      {"Team:;", "mailaddr: expected exactly one mailbox"},
      {"Team: (nobody) ;", "mailaddr: expected exactly one mailbox"},
      {"Team: a@example.com, b@example.com;", "mailaddr: expected exactly one mailbox"},
      // syntax
      {"jane", "mailaddr: invalid address"},
      {"@example.com", "mailaddr: invalid address"},
      {"jane@", "mailaddr: invalid address"},
      {"jane@@example.com", "mailaddr: invalid address"},
      {"ja@ne@example.com", "mailaddr: invalid address"},
      {"jane doe@example.com", "mailaddr: invalid address"},
      {".jane@example.com", "mailaddr: invalid address"},
      {"jane.@example.com", "mailaddr: invalid address"},
      {"ja..ne@example.com", "mailaddr: invalid address"},
      {"jane@example..com", "mailaddr: invalid address"},
      {"jane@.example.com", "mailaddr: invalid address"},
      {"jane@example.com.", "mailaddr: invalid address"},
      {"jane@exa mple.com", "mailaddr: invalid address"},
      {"ja(ne@example.com", "mailaddr: invalid address"},
      {"jane@example.com (unclosed", "mailaddr: invalid address"},
      {"\"unclosed@example.com", "mailaddr: invalid address"},
      {"jane@[1.2.3.4", "mailaddr: invalid address"},
      {"jane@[1.2[3].4]", "mailaddr: invalid address"},
      {"jane@[a\\]b]", "mailaddr: invalid address"},
      {"<jane@example.com", "mailaddr: invalid address"},
      {"jane@example.com>", "mailaddr: invalid address"},
      {"Jane <jane@example.com> trailing", "mailaddr: invalid address"},
      {"<jane@example.com> <joe@example.com>", "mailaddr: invalid address"},
      {"Jane <>", "mailaddr: invalid address"},
      {"<@route.example:jane@example.com>", "mailaddr: invalid address"},  // obsolete route
      {".Jane <jane@example.com>", "mailaddr: invalid address"},
      {"Team: jane@example.com", "mailaddr: invalid address"},  // group without ";"
      {"Team: jane@example.com; more", "mailaddr: invalid address"},
      {"jane@example.com;", "mailaddr: invalid address"},
      {"jane\"x\"@example.com", "mailaddr: invalid address"},
      // control characters, folding and broken UTF-8
      {"jane@example.com\r\n", "mailaddr: invalid address"},
      {"jane@example.com\r\n (folded)", "mailaddr: invalid address"},
      {"jane@exam\nple.com", "mailaddr: invalid address"},
      {std::string("jane\0@example.com", 17), "mailaddr: invalid address"},
      {"ja\x01ne@example.com", "mailaddr: invalid address"},
      {"ja\x7fne@example.com", "mailaddr: invalid address"},
      {"j\xC3@example.com", "mailaddr: invalid address"},              // truncated sequence
      {"j\xC0\xAF@example.com", "mailaddr: invalid address"},          // overlong
      {"j\xED\xA0\x80@example.com", "mailaddr: invalid address"},      // surrogate
      {"j\xF4\x90\x80\x80@example.com", "mailaddr: invalid address"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto m = ParseMailbox(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().message(), c.error) << c.text;
  }
}

// Guards the depth counter in the parser's comment skipping: with a recursive call per '(' this
// input could overflow the stack. The second text never closes its comments, so the parser must
// reach the end with the depth above zero and refuse it.
TEST(ParseMailboxTest, DeeplyNestedCommentsNeedNoStack) {
  std::string deep = std::string(200000, '(') + std::string(200000, ')');
  EXPECT_TRUE(ParseMailbox(deep + "jane@example.com" + deep).has_value());
  EXPECT_FALSE(ParseMailbox(std::string(200000, '(') + "jane@example.com").has_value());
}

// The cases the sign-up, address-change and reset paths rely on.
TEST(IsValidEmailTest, ExactlyOneMailbox) {
  // A true result does not mean a bare address: a display name or a group of one passes as well.
  // Code that needs the bare form takes it from ParseMailbox's Address().
  struct Case {
    std::string_view email;
    bool valid;
  } cases[] = {
      {"jane@example.com", true},
      {"Jane Doe <jane@example.com>", true},
      {"jane@localhost", true},
      {"Team: jane@example.com;", true},
      {"", false},
      {"jane", false},
      {"jane@example.com, joe@example.com", false},
      {"Team: jane@example.com, joe@example.com;", false},
      {"Team:;", false},
      {"jane@example.com\r\nBcc: joe@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidEmail(c.email), c.valid) << c.email;
}

}  // namespace
}  // namespace mailaddr
