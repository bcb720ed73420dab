// A loopback HTTPS server for tests: makes a throw-away CA and a 127.0.0.1 certificate
// (tests/fixtures/test_ca.sh), starts tests/fixtures/https_server.py on an ephemeral port,
// and points SSL_CERT_FILE at the CA for this process, so the program's client trusts it
// the way it trusts the system store. Stopped and cleaned up on destruction.
//
//   HttpsFixture https;
//   https.put("pkg.tar.gz", bytes);                      // served as {url}/pkg.tar.gz
//   https.set_rules(R"({"/pkg.tar.gz": {"drop_after": 10}})");  // see https_server.py
//   ... https.url("/pkg.tar.gz") ... https.requests() -> one JSON object per request
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/temp_dir.h"

namespace pelk::testing {

namespace detail {

inline void stop_child(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
}

// Runs `python3 args...` with its standard output on a pipe and answers the port of the
// "PORT <n>" line it prints once listening; without one the child is stopped and
// `failure` thrown.
inline int start_python_server(const std::vector<std::string>& args, pid_t& pid, const char* failure) {
  std::vector<char*> argv{const_cast<char*>("python3")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);  // built before the fork: the child only calls exec
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  int port = 0;
  if (!f || std::fscanf(f, "PORT %d", &port) != 1 || port <= 0) {
    if (f) std::fclose(f);
    stop_child(pid);
    throw std::runtime_error(failure);
  }
  std::fclose(f);
  return port;
}

}  // namespace detail

class HttpsFixture {
 public:
  HttpsFixture() {
    namespace fs = std::filesystem;
    const fs::path fixtures = PELK_FIXTURES_DIR;
    pki_ = dir_.path() / "pki";
    root_ = dir_.path() / "www";
    fs::create_directories(root_);
    std::string cmd = "'" + (fixtures / "test_ca.sh").string() + "' '" + pki_.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("test CA creation failed");
    ::setenv("SSL_CERT_FILE", (pki_ / "ca.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");

    const int port = detail::start_python_server(
        {(fixtures / "https_server.py").string(), "--root", root_.string(), "--cert", (pki_ / "server.pem").string(),
         "--key", (pki_ / "server.key").string(), "--rules", rules_path().string(), "--log", log_path().string()},
        pid_, "HTTPS test server did not start");
    base_ = "https://127.0.0.1:" + std::to_string(port);
  }
  ~HttpsFixture() { detail::stop_child(pid_); }
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  // "https://127.0.0.1:<port>" and that followed by a path.
  const std::string& base_url() const { return base_; }
  std::string url(const std::string& path) const { return base_ + path; }
  // The served directory, and a file written into it.
  const std::filesystem::path& root() const { return root_; }
  void put(const std::string& name, const std::string& bytes) const {
    auto path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The CA certificate file that SSL_CERT_FILE names.
  std::filesystem::path ca_file() const { return pki_ / "ca.pem"; }

  // Replaces the misbehaviour rules (read by the server on every request).
  void set_rules(const std::string& json_text) const {
    auto tmp = rules_path().string() + ".tmp";
    std::ofstream(tmp) << json_text;
    std::filesystem::rename(tmp, rules_path());
  }
  // Every request so far, oldest first: {"path", "range", "accept", "acceptEncoding", "headers"}.
  std::vector<json::Json> requests() const {
    std::vector<json::Json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::Json::parse(line));
    return out;
  }
  void clear_requests() const { std::filesystem::remove(log_path()); }

 private:
  std::filesystem::path rules_path() const { return dir_.path() / "rules.json"; }
  std::filesystem::path log_path() const { return dir_.path() / "requests.log"; }

  TempDir dir_;
  std::filesystem::path pki_, root_;
  std::string base_;
  pid_t pid_ = -1;
};

// A loopback proxy that only tunnels (tests/fixtures/connect_proxy.py), named by
// https_proxy for this process while it lives, the way a user's proxy setting reaches
// the program's client. connects() lists the tunnels asked for ("127.0.0.1:<port>").
class ConnectProxy {
 public:
  ConnectProxy() {
    const int port = detail::start_python_server(
        {(std::filesystem::path(PELK_FIXTURES_DIR) / "connect_proxy.py").string(), "--log", log_path().string()},
        pid_, "proxy did not start");
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  ~ConnectProxy() {
    ::unsetenv("https_proxy");
    detail::stop_child(pid_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::vector<std::string> connects() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path log_path() const { return dir_.path() / "connects.log"; }

  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace pelk::testing
