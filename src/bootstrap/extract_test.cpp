#include "bootstrap/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::TarBuilder;
using testing::TempDir;

// A sandbox holding the destination, the archive and an "outside" directory with a file
// that no archive may reach.
struct Sandbox {
  TempDir dir;
  fs::path dest = dir.path() / "dest";
  fs::path outside = dir.path() / "outside";
  fs::path archive = dir.path() / "a.tgz";

  Sandbox() {
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "secret";
    ::chmod(outside.c_str(), 0700);
  }

  // Everything under the destination: "f <mode> <content>", "d <mode>" or "l <target>".
  std::map<std::string, std::string> dest_tree() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(dest)) return out;
    for (auto& e : fs::recursive_directory_iterator(dest)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      std::string rel = e.path().lexically_relative(dest).string();
      if (S_ISLNK(st.st_mode))
        out[rel] = "l " + fs::read_symlink(e.path()).string();
      else if (S_ISDIR(st.st_mode))
        out[rel] = std::string("d ") + mode;
      else
        out[rel] = std::string("f ") + mode + " " + *files::read_file(e.path());
    }
    return out;
  }

  // Everything in the sandbox outside the destination.
  std::set<std::string> rest() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(dir.path()).string();
      if (rel == "dest") {
        it.disable_recursion_pending();
        continue;
      }
      out.insert(rel);
    }
    return out;
  }
};

using Tree = std::map<std::string, std::string>;

struct Case {
  const char* name;
  std::function<void(TarBuilder&, const Sandbox&)> build;
  std::string error;  // empty: succeeds
  Tree tree;          // the destination afterwards
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Sandbox box;
    TarBuilder tar;
    c.build(tar, box);
    tar.write(box.archive);
    auto s = extract_tar_gz(box.archive, box.dest);
    // "*" at the end of an expected text, or as a link target, stands for a sandbox path.
    const std::string got = s.ok() ? "" : s.error().text;
    if (!c.error.empty() && c.error.back() == '*')
      EXPECT_EQ(got.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.error) << c.name;
    Tree tree = box.dest_tree();
    for (auto& [path, what] : tree)
      if (what.starts_with("l " + box.dir.path().string())) what = "l *";
    EXPECT_EQ(tree, c.tree) << c.name;
    EXPECT_EQ(box.rest(), (std::set<std::string>{"a.tgz", "outside", "outside/secret"})) << c.name;
    EXPECT_EQ(*files::read_file(box.outside / "secret"), "secret") << c.name;
    struct stat st {};
    ::stat(box.outside.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
  }
}

TEST(Extract, LayoutDropsTheTopLevelDirectory) {
  ::umask(022);
  run_cases({
      {"top-level directory dropped",
       [](TarBuilder& t, const Sandbox&) {
         t.dir("pkg/").dir("pkg/bin/").file("pkg/bin/node", "N", 0755).file("pkg/app/index.js", "J");
       },
       "",
       {{"bin", "d 0755"}, {"bin/node", "f 0755 N"}, {"app", "d 0755"}, {"app/index.js", "f 0644 J"}}},
      {"leading ./ is the dropped component",
       [](TarBuilder& t, const Sandbox&) { t.dir("./").file("./bin/node", "N", 0755); },
       "",
       {{"bin", "d 0755"}, {"bin/node", "f 0755 N"}}},
      {"inner . components vanish", [](TarBuilder& t, const Sandbox&) { t.file("pkg/./lib/a.js", "A"); }, "",
       {{"lib", "d 0755"}, {"lib/a.js", "f 0644 A"}}},
      {"files at the top level are skipped",
       [](TarBuilder& t, const Sandbox&) { t.file("README", "R").file("pkg/x", "X"); },
       "",
       {{"x", "f 0644 X"}}},
      {"relative link inside is kept as stored",
       [](TarBuilder& t, const Sandbox&) { t.file("pkg/lib/npx.js", "js").symlink("pkg/bin/npx", "../lib/npx.js"); },
       "",
       {{"lib", "d 0755"}, {"lib/npx.js", "f 0644 js"}, {"bin", "d 0755"}, {"bin/npx", "l ../lib/npx.js"}}},
      {"long names through extended headers",
       [](TarBuilder& t, const Sandbox&) { t.file("pkg/" + std::string(120, 'n') + "/" + std::string(130, 'm'), "L"); },
       "",
       {{std::string(120, 'n'), "d 0755"}, {std::string(120, 'n') + "/" + std::string(130, 'm'), "f 0644 L"}}},
      {"hard link name keeps the top-level directory",
       [](TarBuilder& t, const Sandbox&) { t.file("pkg/a", "same").hardlink("pkg/sub/b", "pkg/a"); },
       "",
       {{"a", "f 0644 same"}, {"sub", "d 0755"}, {"sub/b", "f 0644 same"}}},
  });
}

TEST(Extract, HardLinkSharesTheFile) {
  Sandbox box;
  TarBuilder().file("pkg/a", "same").hardlink("pkg/b", "pkg/a").write(box.archive);
  ASSERT_TRUE(extract_tar_gz(box.archive, box.dest).ok());
  struct stat a {}, b {};
  ::stat((box.dest / "a").c_str(), &a);
  ::stat((box.dest / "b").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(Extract, NothingLandsOutsideTheDestination) {
  const std::string unsafe = "unsafe archive entry: ";
  run_cases({
      {"absolute path", [](TarBuilder& t, const Sandbox& b) { t.file((b.outside / "secret").string(), "pwned"); },
       unsafe + "*", {}},
      {"parent components, after a member that stays",
       [](TarBuilder& t, const Sandbox&) { t.file("pkg/a", "A").file("pkg/../../outside/secret", "pwned"); },
       unsafe + "pkg/../../outside/secret",
       {{"a", "f 0644 A"}}},
      {"parent component deep inside", [](TarBuilder& t, const Sandbox&) { t.file("pkg/a/../b", "B"); },
       unsafe + "pkg/a/../b", {}},
      {"a link pointing out, then a member beneath it",
       [](TarBuilder& t, const Sandbox& b) { t.symlink("pkg/lib", b.outside.string()).file("pkg/lib/secret", "pwned"); },
       unsafe + "pkg/lib/secret",
       {{"lib", "l *"}}},
      {"a relative link pointing out, then a directory beneath it",
       [](TarBuilder& t, const Sandbox&) { t.symlink("pkg/up", "../../outside").dir("pkg/up/sub/", 0777); },
       unsafe + "pkg/up/sub/",
       {{"up", "l ../../outside"}}},
      {"a link pointing inside still is no road",
       [](TarBuilder& t, const Sandbox&) { t.dir("pkg/real/").symlink("pkg/alias", "real").file("pkg/alias/x", "X"); },
       unsafe + "pkg/alias/x",
       {{"real", "d 0755"}, {"alias", "l real"}}},
      {"a dangling link, then a file of the same name replaces the link",
       [](TarBuilder& t, const Sandbox& b) {
         t.symlink("pkg/f", (b.outside / "new").string()).file("pkg/f", "mine");
       },
       "",
       {{"f", "f 0644 mine"}}},
      {"a link to an outside file, then a file of the same name",
       [](TarBuilder& t, const Sandbox& b) {
         t.symlink("pkg/f", (b.outside / "secret").string()).file("pkg/f", "mine", 0600);
       },
       "",
       {{"f", "f 0600 mine"}}},
      {"a link to an outside directory, then a directory of the same name",
       [](TarBuilder& t, const Sandbox& b) { t.symlink("pkg/d", b.outside.string()).dir("pkg/d/", 0777); },
       unsafe + "pkg/d/",
       {{"d", "l *"}}},
      {"a link to an inside directory, then a directory of the same name",
       [](TarBuilder& t, const Sandbox&) { t.dir("pkg/real/").symlink("pkg/d", "real").dir("pkg/d/", 0777); },
       unsafe + "pkg/d/",
       {{"real", "d 0755"}, {"d", "l real"}}},
      {"hard link to an absolute name",
       [](TarBuilder& t, const Sandbox& b) { t.hardlink("pkg/h", (b.outside / "secret").string()); },
       unsafe + "pkg/h", {}},
      {"hard link climbing out", [](TarBuilder& t, const Sandbox&) { t.hardlink("pkg/h", "pkg/../../outside/secret"); },
       unsafe + "pkg/h", {}},
      {"hard link through a link to outside",
       [](TarBuilder& t, const Sandbox& b) { t.symlink("pkg/l", b.outside.string()).hardlink("pkg/h", "pkg/l/secret"); },
       unsafe + "pkg/h",
       {{"l", "l *"}}},
      {"hard link to the top-level directory", [](TarBuilder& t, const Sandbox&) { t.hardlink("pkg/h", "pkg"); },
       unsafe + "pkg/h", {}},
  });
}

TEST(Extract, UnsafeTextNamesTheStoredPath) {
  Sandbox box;
  TarBuilder().file("/etc/hosts", "x").write(box.archive);
  auto s = extract_tar_gz(box.archive, box.dest);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "unsafe archive entry: /etc/hosts");

  Sandbox bad_utf8;
  TarBuilder().file("pkg/../\xff", "x").write(bad_utf8.archive);
  s = extract_tar_gz(bad_utf8.archive, bad_utf8.dest);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "unsafe archive entry: pkg/../\xef\xbf\xbd");

  // A cut-off sequence is one replacement character, not one per byte.
  Sandbox cut_utf8;
  TarBuilder().file("pkg/../\xe2\x82x", "x").write(cut_utf8.archive);
  s = extract_tar_gz(cut_utf8.archive, cut_utf8.dest);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "unsafe archive entry: pkg/../\xef\xbf\xbdx");
}

TEST(Extract, ModesAreRestoredWithoutSetuidWhateverTheUmask) {
  const mode_t old = ::umask(077);
  Sandbox box;
  fs::create_directories(box.dest);
  std::ofstream(box.dest / "tool") << "old content";
  ::chmod((box.dest / "tool").c_str(), 0600);
  TarBuilder()
      .dir("pkg/", 0755)
      .file("pkg/tool", "new", 0755)
      .file("pkg/suid", "s", 04755)
      .file("pkg/sgid", "s", 02750)
      .dir("pkg/ro/", 0555)
      .file("pkg/ro/inside", "i", 0444)
      .dir("pkg/shared/", 0775)
      .write(box.archive);
  auto s = extract_tar_gz(box.archive, box.dest);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(box.dest_tree(), (Tree{{"tool", "f 0755 new"},
                                   {"suid", "f 0755 s"},
                                   {"sgid", "f 0750 s"},
                                   {"ro", "d 0555"},
                                   {"ro/inside", "f 0444 i"},
                                   {"shared", "d 0775"}}));
}

TEST(Extract, TimesAreRestored) {
  Sandbox box;
  TarBuilder().mtime(1'600'000'000).dir("pkg/d/").file("pkg/d/f", "x").write(box.archive);
  ASSERT_TRUE(extract_tar_gz(box.archive, box.dest).ok());
  struct stat f {}, d {};
  ::stat((box.dest / "d/f").c_str(), &f);
  ::stat((box.dest / "d").c_str(), &d);
  EXPECT_EQ(f.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(d.st_mtim.tv_sec, 1'600'000'000);
}

TEST(Extract, ADirectoryStoredTwiceTakesTheLaterEntrysModeAndTime) {
  Sandbox box;
  TarBuilder()
      .mtime(1'500'000'000)
      .dir("pkg/d/", 0700)
      .file("pkg/d/f", "x")
      .mtime(1'600'000'000)
      .dir("pkg/d/", 0755)
      .write(box.archive);
  ASSERT_TRUE(extract_tar_gz(box.archive, box.dest).ok());
  struct stat d {};
  ASSERT_EQ(::stat((box.dest / "d").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0755u);
  EXPECT_EQ(d.st_mtim.tv_sec, 1'600'000'000);
}

TEST(Extract, InputThatIsNotGzipFailsAndLeavesAnEmptyDestination) {
  struct Input {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: any
  };
  const Input inputs[] = {
      {"plain tar", [](const fs::path& p) { TarBuilder().file("pkg/a", "A").write(p, false); }, "invalid gzip header"},
      {"text", [](const fs::path& p) { std::ofstream(p) << "hello, not an archive\n"; }, "invalid gzip header"},
      {"empty file", [](const fs::path& p) { std::ofstream(p).flush(); }, ""},
      {"truncated gzip",
       [](const fs::path& p) {
         TarBuilder().file("pkg/a", std::string(100'000, 'x')).write(p);
         fs::resize_file(p, 20);
       },
       ""},
  };
  for (const auto& in : inputs) {
    Sandbox box;
    in.make(box.archive);
    auto s = extract_tar_gz(box.archive, box.dest);
    ASSERT_FALSE(s.ok()) << in.name;
    if (!in.error.empty()) {
      EXPECT_EQ(s.error().text, in.error) << in.name;
    }
    EXPECT_TRUE(fs::is_directory(box.dest)) << in.name;
    EXPECT_TRUE(box.dest_tree().empty()) << in.name;
  }
}

TEST(Extract, GzipOfNothingHoldsNoMembers) {
  Sandbox box;
  std::string cmd = "gzip -c < /dev/null > '" + box.archive.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto s = extract_tar_gz(box.archive, box.dest);
  EXPECT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(fs::is_directory(box.dest));
  EXPECT_TRUE(box.dest_tree().empty());
}

TEST(Extract, MemberDataEndingEarlyFails) {
  Sandbox box;
  TarBuilder().file("pkg/a", "A").file("pkg/big", std::string(300'000, 'b')).write(box.archive, false);
  // Cut the plain tar inside the second member, then compress what is left.
  fs::resize_file(box.archive, 2048 + 100'000);
  fs::path tgz = box.dir.path() / "cut.tgz";
  std::string cmd = "gzip -c '" + box.archive.string() + "' > '" + tgz.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto s = extract_tar_gz(tgz, box.dest);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(box.dest_tree().at("a"), "f 0644 A");
}

TEST(Extract, MissingArchiveIsTheSystemError) {
  Sandbox box;
  auto s = extract_tar_gz(box.dir.path() / "none.tgz", box.dest);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelk::bootstrap
