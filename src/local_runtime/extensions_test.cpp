/*
 * Runs both extension calls against temporary data directories and checks the bytes, modes and
 * error texts they leave behind. Replacement is told from leaving alone by inode and mode, not by
 * content only. Failures are provoked by putting an entry of the wrong kind in the way, which
 * works whatever user runs the tests.
 */
#include "local_runtime/extensions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/temp_dir.h"

namespace pelk::local_runtime {
namespace {
namespace fs = std::filesystem;
using pelk::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  // A failed stat gives 0, which matches none of the modes expected below, so a missing file fails
  // the comparison.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
ino_t inode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PromptInboxExtension, BuiltInTextIsTheConfigFileByteForByte) {
  auto source = files::read_file(fs::path(PELK_SOURCE_DIR) / "config" / "pelk-prompt-inbox.ts");
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(prompt_inbox_extension_text(), source.value());
  // Guards against an empty source matching an empty built-in text.
  EXPECT_NE(source.value().find("export default function mcPromptInbox"), std::string::npos);
}

TEST(PromptInboxExtension, WritesPrivatelyAndOnlyWhenItDiffers) {
  TempDir data;
  const fs::path dir = extension_dir(data.path());
  const fs::path managed = dir / kPromptInboxFile;
  EXPECT_EQ(dir, data.path() / "runtime" / "config" / "extensions");

  ASSERT_TRUE(ensure_prompt_inbox_extension(data.path()).ok());
  EXPECT_EQ(files::read_file(managed).value(), prompt_inbox_extension_text());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(managed), 0600u);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path(), managed) << "no temporary left";

  // Equal bytes: left alone, even with a looser mode; the directory mode is set again.
  ::chmod(managed.c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  // A replacement is created while the old file still holds its inode, so it must have a different
  // number. An equal number afterwards shows that no new file was renamed in.
  const ino_t before = inode_of(managed);
  ASSERT_TRUE(ensure_prompt_inbox_extension(data.path()).ok());
  EXPECT_EQ(inode_of(managed), before);
  EXPECT_EQ(mode_of(managed), 0644u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // One byte off: replaced.
  std::string changed(prompt_inbox_extension_text());
  // Only the last byte changes and the length stays the same, so a check by size alone would miss
  // it.
  changed.back() = changed.back() == 'x' ? 'y' : 'x';
  std::ofstream(managed, std::ios::binary | std::ios::trunc) << changed;
  ASSERT_TRUE(ensure_prompt_inbox_extension(data.path()).ok());
  EXPECT_EQ(files::read_file(managed).value(), prompt_inbox_extension_text());
  // The file was 0644 until now; the mode returns to 0600 because a new file took its place.
  EXPECT_EQ(mode_of(managed), 0600u);
}

TEST(PromptInboxExtension, UnwritableTemporaryLeavesTheFileAndGivesTheSystemText) {
  TempDir data;
  const fs::path dir = extension_dir(data.path());
  fs::create_directories(dir);
  const fs::path managed = dir / kPromptInboxFile;
  std::ofstream(managed) << "old";
  // A directory in the temporary's place: opening it for writing fails, even as root.
  fs::create_directory(dir / ("." + std::string(kPromptInboxFile) + ".tmp-" + std::to_string(::getpid())));
  auto status = ensure_prompt_inbox_extension(data.path());
  ASSERT_FALSE(status.ok());
  // The error from opening the temporary arrives without added context. It comes before the
  // unlink, which is why the old content survives.
  EXPECT_EQ(status.error().text, "Is a directory (os error 21)");
  EXPECT_EQ(files::read_file(managed).value(), "old");
}

TEST(PromptInboxExtension, DirectoryNotCreatable) {
  TempDir data;
  // A plain file takes the name of the first directory to be made, so create_directories fails.
  std::ofstream(data.path() / "runtime") << "a file";
  auto status = ensure_prompt_inbox_extension(data.path());
  ASSERT_FALSE(status.ok());
  // io_error joins context and cause with a colon and a space; their absence shows that the bare
  // system error was returned.
  EXPECT_EQ(status.error().text.find(": "), std::string::npos) << "no context: " << status.error().text;
  EXPECT_NE(status.error().text.find("(os error"), std::string::npos) << status.error().text;
}

// The line is tied to an actual deletion, so of the two cases without a broker only the one that
// has an extension prints it.
TEST(CapabilityExtension, RemovedOnlyWhileTheBrokerIsAbsent) {
  struct Case {
    const char* name;
    bool socket;
    bool extension;
    bool kept;
    bool line;
  } cases[] = {
      {"broker present", true, true, true, false},
      {"broker absent, extension present", false, true, false, true},
      {"broker absent, no extension", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const fs::path ext = extension_dir(data.path()) / kCapabilityClientFile;
    fs::create_directories(ext.parent_path());
    if (c.extension) std::ofstream(ext) << "client";
    const fs::path socket = data.path() / "invoke.sock";
    if (c.socket) std::ofstream(socket) << "";  // any kind of entry counts
    ::testing::internal::CaptureStderr();
    auto status = reconcile_capability_extension(data.path(), socket);
    // The capture ends before the assertions, since a failing ASSERT returns at once and would
    // leave stderr redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(fs::exists(ext), c.kept);
    EXPECT_EQ(err, c.line ? std::string(kBrokerUnavailableLine) + "\n" : "");
  }
}

TEST(CapabilityExtension, DeletionFailureCarriesItsContext) {
  TempDir data;
  const fs::path ext = extension_dir(data.path()) / kCapabilityClientFile;
  fs::create_directories(ext / "inside");  // a directory cannot be unlinked
  auto status = reconcile_capability_extension(data.path(), data.path() / "no.sock");
  ASSERT_FALSE(status.ok());
  // Only the prefix is compared, because the error number for unlinking a directory differs
  // between systems.
  EXPECT_EQ(status.error().text.rfind("disable unavailable capability extension: ", 0), 0u) << status.error().text;
}

}  // namespace
}  // namespace pelk::local_runtime
