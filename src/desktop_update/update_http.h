// The updater's two HTTPS requests, on the program's HTTPS transport: the check (a small
// JSON answer) and the package download, whose body is handed over chunk by chunk.
// Certificates are verified against the system store, with SSL_CERT_FILE / SSL_CERT_DIR as
// overrides; no proxy; https only, redirects included (at most 10); the updater's own user
// agent; a request that receives nothing for the transport's stall limit fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::desktop_update {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Sets SSL_CERT_FILE and SSL_CERT_DIR to Debian's store when they are unset; they stay set
// for the rest of the process, so the local services, and the program after an update's
// restart, inherit them. Start-up calls it first thing, while the process has one thread:
// setenv may move and free the environment under a thread that reads it (getenv, a copy of
// environ for a child), so nothing may change the environment once other threads run. The
// updater's checks therefore only read it.
void ensure_certificate_environment();

// GET with Accept: accept. The body of a 2xx answer is kept up to max_body bytes; more is
// an error.
Result<HttpAnswer> http_get(const std::string& url, std::string_view accept, std::string_view user_agent,
                            size_t max_body);

// Called for every piece received: its bytes and the announced Content-Length (none when
// the answer announced none). Answer false to abort the transfer.
using ChunkSink = std::function<bool(std::string_view bytes, std::optional<uint64_t> announced)>;

// GET of a download; any status outside 200-299 fails. max_bytes bounds the body.
Status http_download(const std::string& url, std::string_view accept, std::string_view user_agent,
                     uint64_t max_bytes, const ChunkSink& sink);

}  // namespace pelk::desktop_update
