/*
 * Brings up the PTY service and the local server of the installed runtime and hands their
 * processes to the caller. The start first resolves paths, versions and the environment, then
 * probes the server address over HTTP; an answer ends it there with an empty set of children.
 * Otherwise each spawned process goes into one RuntimeChildren, which the wait watches for early
 * exits and which stops them when it is destroyed. Probe and wait share one timed connect, but the
 * probe also demands an HTTP status line, while the wait is content with an accepted connection.
 */
#include "local_runtime/start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bootstrap/runtime_root.h"
#include "common/unicode_text.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"
#include "local_runtime/runtime_manifest.h"

namespace pelk::local_runtime {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kProbeConnectTimeout{200};
constexpr std::chrono::milliseconds kProbeReadTimeout{500};
constexpr std::chrono::milliseconds kWaitConnectTimeout{150};
constexpr std::chrono::milliseconds kWaitPoll{100};
// "Connection: close" matters because the probe reads until end of stream: a server that kept the
// connection open would run into the read time-out and count as not answering.
constexpr std::string_view kHealthRequest =
    "GET /api/terminal/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A loopback TCP connection; invalid when it is refused or not accepted within the time.
files::UniqueFd connect_within(const LocalServerAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  // inet_pton takes numeric IPv4 only, so a host name such as "localhost" gives an invalid
  // descriptor without any lookup.
  if (::inet_pton(AF_INET, address.host.c_str(), &sa.sin_addr) != 1) return {};
  files::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return {};
  const int fd = sock.get();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // On a non-blocking socket EINPROGRESS means the handshake is still under way; any other error
    // is final.
    if (errno != EINPROGRESS) return {};
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    // A failed connect also makes the socket writable, so poll returning 1 proves nothing by
    // itself; SO_ERROR tells a refusal from success. A time-out leaves r at 0 and fails the same
    // test.
    int err = 0;
    socklen_t len = sizeof err;
    if (r != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  // Back to blocking mode: the probe's receive time-out works only on a blocking socket, and
  // otherwise recv would fail at once with EAGAIN while the reply is on its way.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

// The services run in a directory of their own: every path under the root reaches them
// absolute.
Result<fs::path> resolved_runtime_root() {
  auto root = bootstrap::runtime_root();
  if (!root.ok()) return root.error();
  auto resolved = bootstrap::absolute_root(*root);
  if (!resolved.ok()) return io_error("resolve the runtime root", resolved.error());
  return resolved;
}

}  // namespace

bool server_already_listening(const LocalServerAddress& address) {
  {
    // This connection sends nothing and is closed at the end of the block; the request travels
    // over a second one.
    files::UniqueFd first(connect_within(address, kProbeConnectTimeout));
    if (first.get() < 0) return false;
  }
  files::UniqueFd conn(connect_within(address, kProbeConnectTimeout));
  if (conn.get() < 0) return false;
  timeval tv{};
  // 500 ms becomes 500000 µs with tv_sec left at 0. tv_usec must stay below 1000000, so a time-out
  // of a second or more would have to fill tv_sec too. The limit applies to each recv, not to the
  // whole reply.
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(kProbeReadTimeout).count());
  if (::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  size_t sent = 0;
  while (sent < kHealthRequest.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(conn.get(), kHealthRequest.data() + sent, kHealthRequest.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // Only the status line matters; the rest is read away until the server closes.
  std::string head;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // a read error, or a pause longer than the read time-out
    if (n == 0) break;
    // Nine bytes are the length of "HTTP/1.1 ", and they may arrive in pieces: after "HTT", the
    // next read adds only the six bytes "P/1.1 ".
    if (head.size() < 9) head.append(buf, std::min<size_t>(static_cast<size_t>(n), 9 - head.size()));
  }
  return head.size() >= 9 && (head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "));
}

Status wait_for_local_server(RuntimeChildren& children, const StartOptions& options) {
  Clock& clock = options.clock ? *options.clock : system_clock();
  const auto began = clock.monotonic();
  for (;;) {
    const auto waited = clock.monotonic() - began;
    if (waited >= kServerListenLimit) return make_error(ErrorKind::TimedOut, kServerDidNotListen);
    // Exits are checked before connecting, so a dead service is reported even if some other
    // process accepts on that port.
    PELK_TRY(children.check_none_exited());
    // During the first second only exits are looked for, which gives a service that fails at once
    // time to be noticed before a connection can end the wait as a success.
    if (waited >= std::chrono::seconds(1)) {
      files::UniqueFd conn(connect_within(options.server, kWaitConnectTimeout));
      if (conn.get() >= 0) return {};
    }
    clock.sleep_for(kWaitPoll);
  }
}

Result<std::string> packaged_path(const fs::path& pi_dir, const fs::path& node_dir,
                                  const std::optional<std::string>& inherited) {
  std::vector<std::string> entries = {pi_dir.native(), node_dir.native()};
  // An unset PATH adds nothing, but one set to an empty string adds one empty entry and so a
  // trailing colon. "/usr/bin::/bin:" splits into "/usr/bin", "", "/bin" and "".
  if (inherited) {
    size_t from = 0;
    for (;;) {
      const size_t colon = inherited->find(':', from);
      entries.push_back(inherited->substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Inherited entries were split at colons, so only the two packaged directories can fail here;
    // a colon inside one would make PATH read it as two directories.
    if (entries[i].find(':') != std::string::npos) {
      return make_error("construct packaged PATH: path segment contains separator `:`");
    }
    if (i) joined += ':';
    joined += entries[i];
  }
  return text::utf8_lossy(joined);
}

Result<RuntimeChildren> start(AppHandle& app, const StartOptions& options) {
  auto root = resolved_runtime_root();
  if (!root.ok()) return root.error();
  const fs::path current = bootstrap::current_dir(root.value());
  auto manifest = read_manifest(current);
  if (!manifest.ok()) return manifest.error();
  const RuntimeManifest& m = manifest.value();

  auto home = app.home_dir();
  if (!home.ok()) return home.error().context("resolve user home directory");
  const fs::path data_dir = home.value() / ".pelk";

  auto node = safe_resource(current, m.entrypoints.node);
  if (!node.ok()) return node.error();
  auto pi = safe_resource(current, m.entrypoints.pi);
  if (!pi.ok()) return pi.error();
  auto core_extensions = safe_resource(current, m.entrypoints.core_extensions);
  if (!core_extensions.ok()) return core_extensions.error();

  auto path = packaged_path(pi.value().parent_path(), node.value().parent_path(), bootstrap::process_env("PATH"));
  if (!path.ok()) return path.error();

  const fs::path agent_config = data_dir / "runtime" / "config";
  const fs::path agent_sessions = data_dir / "runtime" / "sessions";
  const fs::path packaged_root = current / "host";

  auto root_again = resolved_runtime_root();
  if (!root_again.ok()) return root_again.error();
  // The version names a directory: it must be a plain release version first. It is read
  // trimmed, as the status reads it, so a runtime shown launchable also launches.
  auto version = bootstrap::safe_version(text::trim_unicode(m.pelk_version));
  if (!version.ok()) return version.error();
  const fs::path browsers = bootstrap::browser_payload_dir(root_again.value(), version.value());

  // Both services get this table. PELK_RELEASE_VERSION keeps the manifest's text as it stands,
  // blanks included, while the browsers path uses the trimmed, checked version.
  const ServiceEnvironment common = {
      {"NODE_ENV", "production"},
      {"PELK_PACKAGED_RELEASE", "1"},
      {"PELK_RELEASE_VERSION", m.pelk_version},
      {"PELK_DATA_ROOT", path_text(data_dir)},
      {"PELK_PACKAGED_RUNTIME_ROOT", path_text(packaged_root)},
      {"PELK_RUNTIME_NODE", path_text(node.value())},
      {"PELK_REAL_PI_BIN", path_text(pi.value())},
      {"PELK_MANAGED_PI_BIN", path_text(pi.value())},
      {"PI_CODING_AGENT_DIR", path_text(agent_config)},
      {"PI_CODING_AGENT_SESSION_DIR", path_text(agent_sessions)},
      {"PELK_CORE_EXTENSIONS_DIR", path_text(core_extensions.value())},
      {"PLAYWRIGHT_BROWSERS_PATH", path_text(browsers)},
      {"PATH", path.value()},
  };

  auto program = safe_resource(current, m.entrypoints.node);
  if (!program.ok()) return program.error();
  auto pty_script = safe_resource(current, m.entrypoints.pty);
  if (!pty_script.ok()) return pty_script.error();
  auto server_script = safe_resource(current, m.entrypoints.server);
  if (!server_script.ok()) return server_script.error();
  const fs::path working_dir = current / "host" / "app";

  RuntimeChildren children;
  // This comes after all the checks above, so a broken manifest is an error even when a server
  // answers.
  if (server_already_listening(options.server)) return children;

  // From here an error return destroys `children`, which stops what was started.
  const fs::path log_dir = data_dir / "logs";
  const ServiceTable pty_table = {
      {"PTY_PORT", "3001"}, {"PTY_HOST", "127.0.0.1"}, {"PELK_STALE_PI_PTY_CLEANUP_MS", "3600000"}};
  // PTY_SERVICE_URL must match PTY_HOST and PTY_PORT above. PORT is fixed and does not follow
  // options.server, which steers only the probe and the wait.
  const ServiceTable server_table = {{"PORT", "3000"},
                                     {"HTTPS_PORT", "3443"},
                                     {"HOST", "0.0.0.0"},  // the runtime's own access control guards it
                                     {"PTY_SERVICE_URL", "http://127.0.0.1:3001"},
                                     {"PELK_ISSUE_RUNNER_ENABLED", "0"}};
  auto pty = spawn_service("pelk-pty", program.value(), pty_script.value(), working_dir, log_dir, common, pty_table,
                           m.resource_policy.services.pty.node_heap_mb, m.resource_policy.logs);
  if (!pty.ok()) return pty.error();
  // The PTY service is handed over before the server is spawned, so a failed server spawn stops it
  // too.
  PELK_TRY(children.push(std::move(pty.value())));
  auto server = spawn_service("pelk-server", program.value(), server_script.value(), working_dir, log_dir, common,
                              server_table, m.resource_policy.services.server.node_heap_mb, m.resource_policy.logs);
  if (!server.ok()) return server.error();
  PELK_TRY(children.push(std::move(server.value())));

  PELK_TRY(wait_for_local_server(children, options));
  // Extensions are written only once the server accepts connections; a failure here still stops
  // both services.
  PELK_TRY(ensure_prompt_inbox_extension(data_dir));
  PELK_TRY(reconcile_capability_extension(data_dir, options.broker_socket));
  return children;
}

}  // namespace pelk::local_runtime
