// The executable's start-up failures, run as a real process.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome run_program(const std::string& env) {
  // stderr is pointed at the popen pipe before stdout goes to /dev/null, so only stderr is
  // captured; in the other order both would be discarded.
  std::string command = "env " + env + " " PELK_BINARY_DIR "/src/lib/pelk_desktop 2>&1 >/dev/null";
  Outcome out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out.err += buf.data();
  int raw = ::pclose(p);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST(Startup, WithoutAWindowSystemTheProgramStopsWithStatus101) {
  auto out = run_program("-u DISPLAY -u WAYLAND_DISPLAY");
  EXPECT_EQ(out.status, 101);
  EXPECT_EQ(out.err.rfind("fatal error: Pelk desktop runtime failed: ", 0), 0u) << out.err;
  // The first newline must also be the last byte. Empty output would pass here, as both sides
  // become npos, so the prefix check above has to reject it.
  EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << "one line: " << out.err;
}

}  // namespace
