// The one blocking HTTPS client of the program's own requests (release manifest, artifact
// downloads), on the program's HTTPS transport. Its policy: redirects are decided here, at
// most 4 and only to credential-free HTTPS; the environment's proxy is used; no user agent;
// bodies are handed over undecoded, in blocks of at most 524,288 bytes; a request that
// receives nothing for the stall limit fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/https.h"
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
  // Longest time without a received byte.
  std::chrono::milliseconds stall_limit = https::kStallLimit;
};

// Status, reason, and how reading the body ended (see https::Answer).
using HttpResponse = https::Answer;

class HttpClient {
 public:
  // Called once when the head of a 2xx answer is in, before any body block.
  using HeadFn = std::function<Status(const HttpResponse&)>;
  // Called for each body block of a 2xx answer; an error stops the transfer.
  using BlockFn = std::function<Status(std::string_view block)>;

  // One GET. An error means the request failed to send or no answer head arrived
  // (connection, TLS, time-out, stall, refused redirect). Answers outside 2xx come back with
  // their status and their body discarded; the callbacks only see 2xx answers.
  Result<HttpResponse> get(const HttpRequest& request, const HeadFn& on_head, const BlockFn& on_block);

 private:
  friend Result<HttpClient> http_client();
  explicit HttpClient(https::Client transport) : transport_(std::move(transport)) {}
  https::Client transport_;
};

// A client with a 20 s connection time-out. Fails with "construct HTTPS client: " and the cause.
Result<HttpClient> http_client();

}  // namespace pelk::bootstrap
