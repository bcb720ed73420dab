// The one blocking HTTPS client of the program's own requests (release manifest, artifact
// downloads), over libcurl. Redirects are decided here, not by libcurl: at most 4, and only
// to credential-free HTTPS. Bodies are handed over undecoded, in blocks of at most 524,288
// bytes, as they arrive. Server certificates are checked against the system store, with
// SSL_CERT_FILE and SSL_CERT_DIR honoured as overrides.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelk::bootstrap {

// Largest block handed to a body callback.
inline constexpr size_t kBodyBlockBytes = 524'288;

// The cause of every refused redirect.
inline constexpr const char kRedirectRefused[] = "bootstrap redirect must remain bounded, credential-free HTTPS";

struct HttpRequest {
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // Total time for the request, redirects included.
  std::chrono::milliseconds timeout{30'000};
};

struct HttpResponse {
  long status = 0;
  // The canonical reason phrase of the status ("Not Found"), else the server's own.
  std::string reason;
  // How reading the body ended. When a callback stopped the transfer, this holds the
  // callback's own error unchanged and stopped_by_caller is set.
  Status body;
  bool stopped_by_caller = false;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_line() const;
};

class HttpClient {
 public:
  // Called once when the head of a 2xx answer is in, before any body block.
  using HeadFn = std::function<Status(const HttpResponse&)>;
  // Called for each body block of a 2xx answer; an error stops the transfer.
  using BlockFn = std::function<Status(std::string_view block)>;

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One GET. An error means the request failed to send or no answer head arrived
  // (connection, TLS, time-out, refused redirect). Answers outside 2xx come back with their
  // status and their body discarded; the callbacks only see 2xx answers.
  Result<HttpResponse> get(const HttpRequest& request, const HeadFn& on_head, const BlockFn& on_block);

 private:
  friend Result<HttpClient> http_client();
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client with a 20 s connection time-out. Fails with "construct HTTPS client: " and the cause.
Result<HttpClient> http_client();

// Whether a redirect may be followed after `visited` addresses (the first one included).
bool redirect_allowed(size_t visited, const std::string& next_url);

}  // namespace pelk::bootstrap
