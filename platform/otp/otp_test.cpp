/*
 * Holds one-time codes, Base32, the enrolment URI and its QR drawing to fixed values, then
 * compares codes and URI with pyotp as a second implementation. Hotp is checked against known
 * codes first, and the Verify cases then make their codes by giving Hotp a step number. Base32 is
 * tested in both directions because the URI carries the secret in that form, and the QR test reads
 * the modules back from the SVG text. The tests share constant keys only, so their order does not
 * matter.
 */
#include "otp/otp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace otp {
namespace {

// The keys are raw bytes, not Base32 text. Their lengths of 20, 32 and 64 bytes match the output
// sizes of SHA-1, SHA-256 and SHA-512, and the expected codes hold for these lengths alone.
const std::string kKey20 = "12345678901234567890";
const std::string kKey32 = "12345678901234567890123456789012";
const std::string kKey64 = "1234567890123456789012345678901234567890123456789012345678901234";

TEST(OtpHotp, AppendixDValues) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(Hotp(kKey20, counter), expected[counter]) << "counter " << counter;
  }
}

TEST(OtpTotp, Rfc6238Vectors) {
  struct Case {
    std::int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // Time 59 lies in step 59 / 30 = 1, so its SHA-1 code 94287082 ends in 287082, the HOTP value
  // for counter 1 above. The last time does not fit in 32 bits, which would expose a narrowing of
  // the seconds.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Totp(kKey20, c.time, {Algorithm::kSha1, 8, 30}), c.sha1) << c.time;
    EXPECT_EQ(Totp(kKey32, c.time, {Algorithm::kSha256, 8, 30}), c.sha256) << c.time;
    EXPECT_EQ(Totp(kKey64, c.time, {Algorithm::kSha512, 8, 30}), c.sha512) << c.time;
  }
  // The default is what authenticator apps show: the last six digits of the SHA-1 code.
  EXPECT_EQ(Totp(kKey20, 59), "287082");
  EXPECT_EQ(Totp(kKey20, -1), "");
}

TEST(OtpTotp, VerifyWindowAndReplay) {
  const std::int64_t now = 1'700'000'015;  // in the middle of its step
  // With 30 s steps this is step 56666667, which began at 1700000010. The dereference relies on
  // now not being negative.
  const std::uint64_t s = *StepAt(now);
  auto code = [](std::uint64_t step) { return Hotp(kKey20, step); };
  struct Case {
    std::string name;
    std::string code;
    std::optional<std::uint64_t> last_used;
    std::optional<std::uint64_t> want;
  };
  // The default window reaches one step either way. A last_used step shuts out itself and what
  // came before it: with last_used = s the code of s - 1 fails although the window covers it,
  // while s + 1 passes.
  const std::vector<Case> cases = {
      {"current step", code(s), std::nullopt, s},
      {"one step behind", code(s - 1), std::nullopt, s - 1},
      {"one step ahead", code(s + 1), std::nullopt, s + 1},
      {"two steps behind", code(s - 2), std::nullopt, std::nullopt},
      {"two steps ahead", code(s + 2), std::nullopt, std::nullopt},
      {"replay of the used step", code(s), s, std::nullopt},
      {"a step before the used one", code(s - 1), s, std::nullopt},
      {"the step after the used one", code(s + 1), s, s + 1},
      {"used step was the previous", code(s), s - 1, s},
      {"five digits", code(s).substr(1), std::nullopt, std::nullopt},
      {"a blank inside", code(s).substr(0, 3) + " " + code(s).substr(3), std::nullopt, std::nullopt},
      {"seven digits", code(s) + "0", std::nullopt, std::nullopt},
      {"not digits", "12345a", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) { EXPECT_EQ(Verify(kKey20, c.code, now, c.last_used), c.want) << c.name; }
  // Window 0 accepts the current step only, a wider one more; before the epoch nothing is accepted.
  EXPECT_EQ(Verify(kKey20, code(s - 1), now, std::nullopt, {}, 0), std::nullopt);
  EXPECT_EQ(Verify(kKey20, code(s - 2), now, std::nullopt, {}, 2), s - 2);
  // A window of 11 is refused as a whole, so even the current step's code fails.
  EXPECT_EQ(Verify(kKey20, code(s), now, std::nullopt, {}, 11), std::nullopt);
  EXPECT_EQ(Verify(kKey20, code(0), -1, std::nullopt), std::nullopt);
  // At step 0 the window does not wrap around below zero.
  EXPECT_EQ(Verify(kKey20, code(0), 5, std::nullopt), 0u);
}

TEST(OtpBase32, RoundTripsAndRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Base32Encode(bytes), text);
    EXPECT_EQ(Base32Decode(text), bytes) << text;
  }
  // Lengths 0 to 69 cover each remainder modulo 5, the bytes in a Base32 group. As 37 is odd, the
  // bytes within one string all differ, so a swapped byte shows.
  for (std::size_t n = 0; n < 70; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + n);
    EXPECT_EQ(Base32Decode(Base32Encode(bytes)), bytes) << n;
  }
  const auto secret = GenerateSecret();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 20u);
  EXPECT_EQ(Base32Decode(Base32Encode(*secret)), *secret);
  EXPECT_NE(*GenerateSecret(), *secret);
}

TEST(OtpBase32, DecodeAcceptsWhatPeopleTypeAndRefusesTheRest) {
  const std::pair<std::string, std::string> accepted[] = {
      {"mzxw 6ytb oi", "foobar"},     {"MZXW-6YTB-OI", "foobar"},
      {"\tMzXw6YtBoI ", "foobar"},    {"MY======", "f"},
      {"MZXW6YQ=", "foob"},           {"MZXW6===", "foo"},
      {"MZXW6YTBOI======", "foobar"},
  };
  for (const auto& [text, bytes] : accepted) EXPECT_EQ(Base32Decode(text), bytes) << text;
  // Eight symbols hold 5 bytes, and no byte string encodes to 1, 3 or 6 symbols over a group. "MB"
  // is 01100 00001: eight bits make the byte and 01 is left, so accepting it would give "MA" and
  // "MB" the same meaning.
  const char* refused[] = {
      "M",          // one symbol over a group
      "MZX",        // three over
      "MZXW6Y",     // six over
      "MZ0",        // outside the alphabet
      "MZ1W",       // outside the alphabet
      "MZ=X",       // padding before the end
      "MZXW6YQ==",  // padding past the group
      "MZXW6YTB=",  // padding after a whole group
      "MY=",        // padding short of the group
      "MB",         // unused bits not zero
      "MZ\nXW",     // a line break is not a blank
      "MZ.XW",
  };
  for (const char* text : refused) EXPECT_EQ(Base32Decode(text), std::nullopt) << text;
}

TEST(OtpUri, EncodesLabelAndParameters) {
  EXPECT_EQ(TotpUri("Key Vane", "jane@example.com", "foobar"),
            "otpauth://totp/Key%20Vane:jane%40example.com?secret=MZXW6YTBOI&issuer=Key%20Vane"
            "&algorithm=SHA1&digits=6&period=30");
  // Without an issuer, both the label prefix and the issuer parameter disappear. The ':' in the
  // account is escaped, since a bare one would read as the end of an issuer.
  EXPECT_EQ(TotpUri("", "a:b&c", "f", {Algorithm::kSha512, 8, 60}),
            "otpauth://totp/a%3Ab%26c?secret=MY&algorithm=SHA512&digits=8&period=60");
}

// The modules of the SVG, read back from its path: the quiet zone is light and
// the three finder patterns stand in their corners.
TEST(OtpQrSvg, DrawsTheCodeWithAQuietZone) {
  const auto svg = QrSvg(TotpUri("Keyvane", "jane@example.com", kKey20));
  ASSERT_TRUE(svg.has_value()) << svg.error().message();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")));
  ASSERT_EQ(m[1], m[2]);
  const int size = std::stoi(m[1]);
  // The view box includes 4 light modules on either side, hence the 8. QR widths are 17 + 4 *
  // version, starting at 21.
  const int width = size - 8;
  ASSERT_GE(width, 21);
  ASSERT_EQ((width - 17) % 4, 0) << "not a QR version's width";
  std::set<std::pair<int, int>> dark;
  // One run is a closed box a single module high: right by n, down 1, back by n. The regex needs a
  // name because sregex_iterator keeps a pointer to it.
  const std::regex run(R"re(M(\d+) (\d+)h(\d+)v1h-(\d+)z)re");
  for (auto it = std::sregex_iterator(svg->begin(), svg->end(), run); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    ASSERT_EQ(n, std::stoi((*it)[4]));
    for (int i = 0; i < n; ++i) dark.insert({x + i, y});
  }
  for (const auto& [x, y] : dark) {
    ASSERT_TRUE(x >= 4 && y >= 4 && x < 4 + width && y < 4 + width) << x << "," << y;
  }
  // A finder is a dark 7 by 7 ring, a light ring inside it and a dark 3 by 3 core. Light modules
  // are compared too, so a solid block fails.
  auto finder_at = [&](int left, int top) {
    for (int dy = 0; dy < 7; ++dy) {
      for (int dx = 0; dx < 7; ++dx) {
        const bool ring = dx == 0 || dy == 0 || dx == 6 || dy == 6;
        const bool core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
        if (dark.contains({left + dx, top + dy}) != (ring || core)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(finder_at(4, 4));
  EXPECT_TRUE(finder_at(4 + width - 7, 4));
  EXPECT_TRUE(finder_at(4, 4 + width - 7));
  EXPECT_FALSE(finder_at(4 + width - 7, 4 + width - 7));

  // Lowercase letters need byte mode, which holds at most 2953 bytes in the largest symbol.
  const auto too_long = QrSvg(std::string(4000, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "otp: text too long for a QR code");
}

// pyotp stands for an authenticator app: it reads our URI and must show the codes we accept.
// Debian's interpreter, where Debian's python3-pyotp is installed (not a python3 of PATH).
constexpr const char* kPython = "/usr/bin/python3";

TEST(OtpInterop, PyotpReadsOurUriAndAgrees) {
  // An absent interpreter and an absent module both give a nonzero status, so one probe covers
  // them. With the variable set to 1 the test fails instead of skipping.
  if (std::system((std::string(kPython) + " -c 'import pyotp' >/dev/null 2>&1").c_str()) != 0) {
    const char* required = std::getenv("KEYVANE_TEST_REQUIRE_SERVICES");
    if (required != nullptr && std::string(required) == "1")
      FAIL() << "/usr/bin/python3 with pyotp is missing";
    GTEST_SKIP() << "/usr/bin/python3 with pyotp is missing (Debian: python3-pyotp)";
  }
  struct Case {
    Params params;
    std::int64_t time;
  };
  const Case cases[] = {
      {{}, 1'700'000'000},
      {{}, 59},
      {{Algorithm::kSha256, 8, 30}, 1'234'567'890},
      {{Algorithm::kSha512, 6, 60}, 2'000'000'000},
  };
  std::vector<std::string> secrets, uris, ours;
  for (const Case& c : cases) {
    secrets.push_back(*GenerateSecret());
    // (pyotp 2.6 decodes the whole URI before splitting it, so an escaped "&" would confuse it.)
    uris.push_back(TotpUri("Key Vane", "jane+x@example.com", secrets.back(), c.params));
    ours.push_back(Totp(secrets.back(), c.time, c.params));
  }
  const std::string script = testing::TempDir() + "otp_pyotp.py";
  {
    // The inner block closes the file, and so flushes it, before the interpreter opens it.
    std::ofstream py(script);
    py << "import pyotp\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      py << "t = pyotp.parse_uri('" << uris[i] << "')\n"
         << "print(t.issuer + '|' + t.name + '|' + t.at(" << cases[i].time << "))\n";
    }
  }
  FILE* pipe = popen((std::string(kPython) + " " + script).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose returns the script's exit status, so a Python exception fails here, before any line is
  // compared.
  ASSERT_EQ(pclose(pipe), 0) << output;
  std::istringstream lines(output);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << output;
    EXPECT_EQ(line, "Key Vane|jane+x@example.com|" + ours[i]) << uris[i];
    // Verify must accept the same code under the same parameters and name the step of its time.
    const auto step = Verify(secrets[i], ours[i], cases[i].time, std::nullopt, cases[i].params);
    EXPECT_EQ(step, StepAt(cases[i].time, cases[i].params));
  }
}

}  // namespace
}  // namespace otp
