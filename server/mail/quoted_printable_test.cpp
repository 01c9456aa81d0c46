#include "server/mail/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace keyvane::mail {
namespace {

// Undoes the encoding (soft breaks, =XX) so that round trips can be checked.
std::string Decode(const std::string& qp) {
  std::string out;
  for (std::size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] != '=') {
      out += qp[i];
    } else if (qp.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// The body with every line break (LF, CR, CR LF) written as CR LF.
std::string WithCrlf(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      out += "\r\n";
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Lines(const std::string& qp) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t end; (end = qp.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(qp.substr(pos, end - pos));
  }
  lines.push_back(qp.substr(pos));
  return lines;
}

TEST(QuotedPrintableTest, Cases) {
  const std::string a72(72, 'a'), a74(74, 'a'), a75(75, 'a');
  struct Case {
    std::string body, encoded;
  } cases[] = {
      {"", ""},
      {"<a href=\"x\">", "<a href=3D\"x\">"},
      {"plain text ~!", "plain text ~!"},
      {"\n\t", "\r\n=09"},  // the mail templates' ending
      {"tab\t\nspace \r\nend ", "tab=09\r\nspace=20\r\nend=20"},
      {"in \t the middle", "in \t the middle"},
      {"a\nb\rc\r\nd\n\re", "a\r\nb\r\nc\r\nd\r\n\r\ne"},
      {"a\r\xC3\n", "a\r\n=C3\r\n"},  // CR and LF apart are two breaks
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr=C3=BC=C3=9Fe"},  // one triple per byte
      {std::string("nul\0del\x7f", 8), "nul=00del=7F"},
      {a75 + "b", a75 + "=\r\nb"},          // the 76th character goes to the next line
      {a72 + "=", a72 + "=3D"},             // a triple that just fits
      {a74 + "=", a74 + "=\r\n=3D"},        // a triple never split
      {a74 + " \n", a74 + "=\r\n=20\r\n"},  // a trailing blank at the edge
      {".starts with a dot", ".starts with a dot"},
  };
  for (const Case& c : cases) { EXPECT_EQ(EncodeQuotedPrintable(c.body), c.encoded) << "body: " << c.body; }
}

TEST(QuotedPrintableTest, LongLineIsSoftBroken) {
  std::string line(200, 'x');
  std::string qp = EncodeQuotedPrintable(line);
  std::vector<std::string> lines = Lines(qp);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u);
    if (i + 1 < lines.size()) { EXPECT_EQ(lines[i].back(), '='); }
  }
  EXPECT_EQ(lines[0], std::string(75, 'x') + "=");
  EXPECT_EQ(Decode(qp), line);
}

// Random bodies: the output holds only allowed characters, no line passes 76,
// no line ends in a blank, and decoding gives the body back (breaks as CR LF).
TEST(QuotedPrintableTest, RandomBodiesRoundTrip) {
  std::mt19937 rng(20240601);
  const std::string alphabet = std::string("ab =\t\r\n.~!\x7f\xC3\xA9\xFF") + std::string(1, '\0');
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    std::size_t n = rng() % 300;
    for (std::size_t i = 0; i < n; ++i) { body += rng() % 3 == 0 ? 'x' : alphabet[rng() % alphabet.size()]; }
    std::string qp = EncodeQuotedPrintable(body);
    for (const std::string& line : Lines(qp)) {
      ASSERT_LE(line.size(), 76u) << "body: " << body;
      ASSERT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << "body: " << body;
      for (char c : line) {
        ASSERT_TRUE((c >= '!' && c <= '~') || c == ' ' || c == '\t') << "body: " << body;
      }
    }
    ASSERT_EQ(Decode(qp), WithCrlf(body)) << "body: " << body;
  }
}

}  // namespace
}  // namespace keyvane::mail
