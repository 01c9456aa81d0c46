/*
 * Pins the edges of the input bounds, with a text at the limit and one just past it, and the rule
 * by which a store error gets a caller's wording. The bounds sit in one table whose rows hold
 * finished results, and the loop only compares them with the expected message. Multi-byte letters
 * appear in it to tell limits in bytes from limits in characters.
 */
#include "server/resolvers/input_bounds.h"

#include <gtest/gtest.h>

#include "server/constants/messages.h"
#include "server/resolvers/store_errors.h"

namespace keyvane::resolvers {
namespace {

using std::string;

// Repeats a whole piece, which string(n, c) cannot do for a letter of two bytes: Repeat("é", 129)
// has 258 bytes.
string Repeat(std::string_view piece, int times) {
  string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(InputBoundsTest, FieldsUpToTheirBoundPassAndOneByteMoreIsRefused) {
  // The address rows add the 12 bytes of "@example.com" to their filler: 242 + 12 is 254, the
  // bound, and 243 + 12 is 255.
  struct Case {
    const char* name;
    // Filled while the table is being built, so all checks have run before the loop starts.
    base::Status got;
    std::string_view error;  // empty: passes
  } cases[] = {
      {"names and image at their bounds",
       CheckProfileFields(string(256, 'f'), string(256, 'l'), string(2048, 'i')), ""},
      {"nothing given", CheckProfileFields({}, {}, {}), ""},
      {"firstName of 257 bytes", CheckProfileFields(string(257, 'f'), {}, {}), messages::kFirstNameTooLong},
      {"lastName of 257 bytes", CheckProfileFields({}, string(257, 'l'), {}), messages::kLastNameTooLong},
      {"image of 2049 bytes", CheckProfileFields({}, {}, string(2049, 'i')), messages::kImageTooLong},
      // Bytes, not characters: 129 two-byte letters are 258 bytes.
      {"firstName of 129 two-byte letters", CheckProfileFields(Repeat("é", 129), {}, {}),
       messages::kFirstNameTooLong},
      {"address of 254 bytes", CheckEmailLength(string(242, 'a') + "@example.com"), ""},
      {"address of 255 bytes", CheckEmailLength(string(243, 'a') + "@example.com"), messages::kEmailTooLong},
      {"password of 8 characters", CheckNewPassword("12345678", 8), ""},
      {"password of 7 characters", CheckNewPassword("1234567", 8), "password must be at least 8 characters"},
      {"7 two-byte characters are 7, not 14", CheckNewPassword(Repeat("é", 7), 8),
       "password must be at least 8 characters"},
      {"8 two-byte characters", CheckNewPassword(Repeat("é", 8), 8), ""},
      {"the minimum comes from the caller", CheckNewPassword("12345678", 12),
       "password must be at least 12 characters"},
      {"72 bytes", CheckNewPassword(string(72, 'p'), 8), ""},
      {"73 bytes", CheckNewPassword(string(73, 'p'), 8), messages::kPasswordTooLong},
      {"36 two-byte characters are 72 bytes", CheckNewPassword(Repeat("é", 36), 8), ""},
      {"37 two-byte characters are 74 bytes", CheckNewPassword(Repeat("é", 37), 8),
       messages::kPasswordTooLong},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    } else {
      // ASSERT, because the next line reads the error, which a passing status does not have.
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error().message(), c.error) << c.name;
    }
  }
}

TEST(InputBoundsTest, OnlyNothingFoundTakesTheCallersText) {
  EXPECT_EQ(NotFoundAs(base::Error::NotFound("record not found"), "user with this email not found").message(),
            "user with this email not found");
  // Any error other than not-found keeps its kind and text, so a broken store is not reported to
  // the client as a missing account.
  const base::Error failed = NotFoundAs(base::Error::Internal("server closed the connection"), "not found");
  EXPECT_TRUE(failed.IsInternal());
  EXPECT_EQ(failed.message(), "server closed the connection");
}

}  // namespace
}  // namespace keyvane::resolvers
