// Checks on the processes tests start: whether one is gone for good, what /proc says of
// one, and the environment a script wrote out with `env`.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pelk::testing {

// Not ours to wait for (reaped, or never our child) and no longer there.
inline bool gone(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0;
}

// A file under /proc, or "" once its process has gone: a read then fails, and the stream
// library throws for that.
inline std::string read_proc_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (...) {
    return "";
  }
}

// The fields of /proc/PID/stat after the command name, from the state (field 3) on; none
// once the process has gone.
inline std::vector<std::string> proc_stat_fields(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

inline bool is_zombie(pid_t pid) {
  const auto fields = proc_stat_fields(pid);
  return !fields.empty() && fields[0] == "Z";
}

// The NAME=value lines of a file, as a map; lines without '=' are passed over.
inline std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

}  // namespace pelk::testing
