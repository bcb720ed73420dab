// The local services of the substitute runtime release on their real ports (3000 and
// 3001): ctest runs this alone on those ports.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "local_runtime/start.h"
#include "support/child_process.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace pelk::local_runtime {
namespace {
namespace fs = std::filesystem;
using pelk::testing::gone;
using pelk::testing::RecordingApp;
using pelk::testing::TempDir;

TEST(SubstituteServices, StartsBothServicesOnceAndAnswersTheProbeAfterwards) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  fs::copy(fs::path(PELK_FIXTURES_DIR) / "runtime-release", root / "current", fs::copy_options::recursive);
  ::setenv("PELK_RUNTIME_ROOT", root.c_str(), 1);
  RecordingApp app;
  app.home = dir.path() / "home";
  ASSERT_FALSE(server_already_listening()) << "something already serves 127.0.0.1:3000";

  auto children = start(app, {.broker_socket = dir.path() / "no-broker.sock"});
  ASSERT_TRUE(children.ok()) << children.error().text;
  const auto procs = children->processes();
  ASSERT_EQ(procs.size(), 2u);
  // The server accepts connections by now; its health answer follows shortly after.
  bool answering = false;
  for (int i = 0; i < 100 && !(answering = server_already_listening()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answering);

  // The start waits for the server only; give the PTY service its moment to say it listens
  // before the services are stopped.
  const fs::path logs = app.home / ".pelk" / "logs";
  auto logged = [&](const char* file, const char* line) {
    return files::read_file(logs / file).value_or("").find(line) != std::string::npos;
  };
  for (int i = 0; i < 200 && !logged("pelk-pty.out.log", "listening on http://127.0.0.1:3001"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // A second start finds the server answering and starts nothing.
  auto again = start(app, {.broker_socket = dir.path() / "no-broker.sock"});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->size(), 0u);

  { RuntimeChildren stop = std::move(children.value()); }
  for (const auto& [name, pid] : procs) EXPECT_TRUE(gone(pid)) << name;
  EXPECT_TRUE(logged("pelk-server.out.log", "listening on http://0.0.0.0:3000"));
  EXPECT_TRUE(logged("pelk-pty.out.log", "listening on http://127.0.0.1:3001"));
  EXPECT_EQ(files::read_file(app.home / ".pelk/runtime/config/extensions" / kPromptInboxFile).value_or(""),
            prompt_inbox_extension_text());
  EXPECT_FALSE(server_already_listening());
}

}  // namespace
}  // namespace pelk::local_runtime
