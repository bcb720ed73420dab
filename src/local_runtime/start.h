// Bringing up the local services of the active runtime release: read and check the
// packaged manifest, work out the data directory, PATH and environment, probe for a local
// server that already answers (then nothing is started), start the PTY service and the
// local server, wait until the server accepts connections, and put the managed agent
// extensions in place. A failure after the first spawn stops what was started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/app_handle.h"
#include "common/clock.h"
#include "common/result.h"
#include "local_runtime/extensions.h"
#include "local_runtime/process.h"

namespace pelk::local_runtime {

// Where the local server is expected; tests point the probe and the wait elsewhere.
struct LocalServerAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 3000;
};

struct StartOptions {
  LocalServerAddress server;
  Clock* clock = nullptr;  // the system clock when null
  std::filesystem::path broker_socket = std::filesystem::path(kBrokerSocket);
};

// How long the server gets to accept connections, and the text when it does not.
inline constexpr std::chrono::seconds kServerListenLimit{45};
inline constexpr const char* kServerDidNotListen =
    "packaged Pelk server did not listen on 127.0.0.1:3000 within 45 seconds";

Result<RuntimeChildren> start(AppHandle& app, const StartOptions& options = {});

// A plain "GET /api/terminal/health" answered by any HTTP/1.0 or HTTP/1.1 status line.
bool server_already_listening(const LocalServerAddress& address = {});

// Polls every 100 ms: fails when a service has exited or after 45 s; from the first
// second on, succeeds once a TCP connection to the server is accepted.
Status wait_for_local_server(RuntimeChildren& children, const StartOptions& options = {});

// "<pi dir>:<node dir>" followed by the entries of `inherited` (empty entries kept).
Result<std::string> packaged_path(const std::filesystem::path& pi_dir, const std::filesystem::path& node_dir,
                                  const std::optional<std::string>& inherited);

}  // namespace pelk::local_runtime
