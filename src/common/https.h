// The program's one HTTPS transport, over libcurl; no other module talks to libcurl.
//
// It owns what every request needs the same way: libcurl's process-wide set-up, the easy
// handle and header lists, https as the only protocol, server certificates checked against
// the system store (SSL_CERT_FILE and SSL_CERT_DIR honoured as overrides), undecoded bodies
// handed to the caller's sink, time-outs and the stall rule. What differs between callers
// comes with each request as their policy: which redirects to follow, whether the
// environment's proxy is used, the user agent and headers, the limits and how the body is
// cut into blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelk::https {

// A request that receives no byte for this long fails, so that a server which stops
// sending ends the attempt instead of holding it for its whole time-out.
inline constexpr std::chrono::seconds kStallLimit{60};

// A redirect the server asked for, as the caller's rule sees it.
struct Redirect {
  size_t visited = 0;  // addresses visited so far in this request, the first included
  std::string url;     // the next address, absolute
  std::string scheme;  // lowercase; empty when the address cannot be read
  bool has_credentials = false;
};
// Allows a redirect, or answers the error that ends the request.
using RedirectRule = std::function<Status(const Redirect&)>;

enum class Proxy { FromEnvironment, None };

struct Request {
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // Empty: no User-Agent header is sent.
  std::string user_agent;
  Proxy proxy = Proxy::FromEnvironment;
  // Decides each redirect. Without one, a redirect answer is the answer.
  RedirectRule redirects;
  std::chrono::milliseconds connect_timeout{20'000};
  // Total time of the request, redirects included; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Longest time without a received byte; zero: no limit.
  std::chrono::milliseconds stall_limit = kStallLimit;
  // Body bytes are gathered into blocks of this many bytes (the last one shorter); zero
  // hands them over as they arrive.
  size_t block_bytes = 0;
};

struct Answer {
  long status = 0;
  // The canonical reason phrase of the status ("Not Found"), else the server's own.
  std::string reason;
  // The answer's Content-Length, when it announced one.
  std::optional<uint64_t> content_length;
  // How reading the body ended. When the sink stopped the transfer, this holds the sink's
  // own error unchanged and stopped_by_caller is set.
  Status body;
  bool stopped_by_caller = false;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_line() const;
};

// Where a 2xx answer goes; answers outside 2xx have their bodies dropped. An error from
// either function stops the transfer. Bytes gathered before a transfer ends, however it
// ends, are still handed over, so a download keeps everything that arrived.
struct Sink {
  // Once the head is in, before any block.
  std::function<Status(const Answer& head)> on_head;
  std::function<Status(std::string_view block)> on_block;
};

// What one line of an answer's head says; libcurl hands the lines over one by one.
struct HeadLine {
  enum class Kind { Status, ContentLength, End, Other };
  Kind kind = Kind::Other;
  long status = 0;  // Status: the code, 0 when unreadable
  std::string reason;  // Status: the server's reason phrase
  std::optional<uint64_t> content_length;  // ContentLength: none unless plain digits that fit
};
HeadLine read_head_line(std::string_view line);

// One libcurl handle, reused by the requests made through it (one thread at a time).
class Client {
 public:
  // Fails with libcurl's description when it cannot be set up.
  static Result<Client> create();

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One GET. An error means the request failed to send or no final answer head arrived
  // (connection, TLS, time-out, stall, refused redirect); a failure after the head is the
  // answer's `body`.
  Result<Answer> get(const Request& request, const Sink& sink);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace pelk::https
