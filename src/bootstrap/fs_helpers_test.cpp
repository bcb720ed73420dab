#include "bootstrap/fs_helpers.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {
namespace fs = std::filesystem;
using pelk::testing::TempDir;

TEST(FsHelpers, PresentFollowsLinksAndRemoveTreeTakesEverything) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "file") << "x";
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

  EXPECT_TRUE(present(tree / "a" / "b" / "file"));
  EXPECT_FALSE(present(dir.path() / "missing"));
  EXPECT_FALSE(present(dir.path() / "dangling")) << "a link counts by what it names";

  remove_tree(tree);
  EXPECT_FALSE(fs::exists(tree));
  remove_tree(tree);  // nothing there: quietly nothing to do
}

TEST(FsHelpers, DigestCaseIsIgnoredOnlyForAsciiLetters) {
  EXPECT_EQ(lowercase("09AFaf-XZ"), "09afaf-xz");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"abc09", "ABC09", true}, {"abc", "abd", false},
      {"abc", "abcd", false}, {"@[", "`{", false},      // neighbours of the letter ranges
  };
  for (const auto& c : cases) EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace pelk::bootstrap
