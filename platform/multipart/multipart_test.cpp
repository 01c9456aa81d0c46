/*
 * Exercises the multipart parser on literal bodies with the boundary XX. BoundaryOf is checked by
 * itself, and Parse gets its boundary directly, so a failure points at one of the two. Well-formed
 * bodies are compared field by field, broken ones just have to fail.
 */
#include "multipart/multipart.h"

#include <gtest/gtest.h>

namespace {

TEST(MultipartTest, Boundary) {
  EXPECT_EQ(multipart::BoundaryOf("multipart/form-data; boundary=abc").value(), "abc");
  EXPECT_EQ(multipart::BoundaryOf("Multipart/Form-Data; charset=x; boundary=\"a b:c\"").value(), "a b:c");
  for (const char* bad : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                          "multipart/form-data; boundary=\"open", "multipart/mixed; boundary=a"}) {
    EXPECT_FALSE(multipart::BoundaryOf(bad).has_value()) << bad;
  }
}

TEST(MultipartTest, FieldsAndFiles) {
  // The text before the first delimiter is skipped, and the second body holds a line that starts
  // with two dashes but not with --XX, so it has to stay in the body. The CRLF before a delimiter
  // belongs to the delimiter, hence no trailing break in the expected bodies.
  std::string body =
      "preamble\r\n--XX\r\n"
      "Content-Disposition: form-data; name=\"operations\"\r\n\r\n"
      "{\"query\":\"{ meta { version } }\"}\r\n"
      "--XX\r\n"
      "Content-Disposition: form-data; name=\"0\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line1\r\n--not-the-boundary\r\nline3\r\n"
      "--XX--\r\n";
  auto parts = multipart::Parse(body, "XX");
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "operations");
  EXPECT_FALSE((*parts)[0].has_filename);
  EXPECT_EQ((*parts)[0].body, "{\"query\":\"{ meta { version } }\"}");
  EXPECT_EQ((*parts)[1].filename, "a.txt");
  EXPECT_EQ((*parts)[1].content_type, "text/plain");
  EXPECT_EQ((*parts)[1].body, "line1\r\n--not-the-boundary\r\nline3");
}

TEST(MultipartTest, StopsPastTheBoundOfParts) {
  std::string body;
  for (int i = 0; i < 3; ++i) body += "--XX\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  body += "--XX--";
  // The bound is inclusive: three parts pass with 3 and fail with 2.
  EXPECT_EQ(multipart::Parse(body, "XX", 3).value().size(), 3u);
  auto over = multipart::Parse(body, "XX", 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code(), base::ErrorCode::kTooLarge);
}

TEST(MultipartTest, MalformedBodies) {
  const char* cases[] = {
      "",
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--XX\r\nContent-Type: text/plain\r\n\r\nx\r\n--XX--",
      "--XX\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XX--",
      "--XX\r\nno colon here\r\n\r\nx\r\n--XX--",
      "--XXjunk\r\n",
  };
  for (const char* c : cases) EXPECT_FALSE(multipart::Parse(c, "XX").has_value()) << c;
}

}  // namespace
