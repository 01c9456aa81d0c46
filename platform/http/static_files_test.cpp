/*
 * Tests path resolution against a real directory tree, and content types by name alone. Each path
 * test gets a fresh tree with an existing file outside the root and with links that lead inside
 * and outside, so refusing those links comes from the checks and not from a missing target.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace http {
namespace {
namespace fs = std::filesystem;

class StaticPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart.
    base_ = fs::temp_directory_path() / ("http_static_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    Write(root_ / "bundle.js", "js");
    Write(root_ / "sub" / "a b.txt", "ab");
    Write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "out_link");
    fs::create_symlink(root_ / "bundle.js", root_ / "in_link");
    // Through this link "/out_dir/secret.txt" names an existing file, base_/secret.txt, with no
    // dot segment in it.
    fs::create_symlink(base_, root_ / "out_dir");
  }
  // remove_all deletes symlinks without following them, so out_dir, which points back at base_,
  // causes no loop.
  void TearDown() override { fs::remove_all(base_); }
  // The stream is a temporary, so the file is written and closed by the end of the statement. The
  // directory must exist already.
  static void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  fs::path base_, root_;
};

TEST_F(StaticPathTest, ServesFilesInsideTheRoot) {
  // Expected paths are made canonical too, since the temporary directory may itself lie behind a
  // symlink.
  EXPECT_EQ(ResolveStaticPath(root_, "/bundle.js"), fs::canonical(root_ / "bundle.js"));
  EXPECT_EQ(ResolveStaticPath(root_, "/sub/a%20b.txt"), fs::canonical(root_ / "sub" / "a b.txt"));
  EXPECT_EQ(ResolveStaticPath(root_, "/%62undle.js"), fs::canonical(root_ / "bundle.js"));
  EXPECT_EQ(ResolveStaticPath(root_, "/in_link"),
            fs::canonical(root_ / "bundle.js"));  // a symlink that stays inside
}

TEST_F(StaticPathTest, RefusesWhatCouldLeaveTheRootOrIsNoFile) {
  for (std::string_view rest : {
           "",
           "/",
           "bundle.js",
           "/sub",
           "/sub/",
           "/missing.js",  // nothing, directories, missing
           "/../secret.txt",
           "/sub/../bundle.js",
           "/./bundle.js",  // dot segments
           "/%2e%2e/secret.txt",
           "/%2E%2E/secret.txt",  // encoded dots
           "/sub%2F..%2F..%2Fsecret.txt",
           "/..%2fsecret.txt",  // encoded slashes
           "/..%5csecret.txt",
           "/sub%5ca%20b.txt",  // encoded backslashes
           "/bundle.js%00.png",
           "/bundle%zz.js",
           "//bundle.js",  // NUL, bad escape, empty segment
           "/out_link",
           "/out_dir/secret.txt",  // symlinks out of the root
       }) {
    EXPECT_EQ(ResolveStaticPath(root_, rest), std::nullopt) << rest;
  }
}

TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(ContentTypeByExtension("bundle.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("a.b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("logo.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeByExtension("noext"), "");
  EXPECT_EQ(ContentTypeByExtension("x.unknownext"), "");
}

}  // namespace
}  // namespace http
