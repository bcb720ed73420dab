/*
 * Makes the updater's check and download requests from one common setup. update_request fixes the
 * policy both share and hooks in https_redirect to judge redirects. http_get gathers the body in
 * memory, while http_download counts the bytes and hands each block to the caller's sink without
 * keeping it. Both enforce their size limits inside the transfer callbacks, where a returned error
 * refuses the block.
 */
#include "desktop_update/update_http.h"

#include <cstdlib>

#include "common/https.h"

namespace pelk::desktop_update {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{30'000};
constexpr std::chrono::milliseconds kCheckTimeout{120'000};
constexpr size_t kMaxRedirects = 10;

// The update server may move its files around, but only ever over https.
Status https_redirect(const https::Redirect& next) {
  if (next.visited > kMaxRedirects)
    return make_error(ErrorKind::ConnectionFailed,
                      "the update server redirected more than " + std::to_string(kMaxRedirects) + " times");
  if (next.scheme != "https")
    return make_error(ErrorKind::ConnectionFailed, "the update server redirected to an address that is not https");
  return {};
}

// The updater's own requests: never through a proxy, with its user agent; a download that
// stops sending fails after the stall limit rather than holding the update for good.
https::Request update_request(const std::string& url, std::string_view accept, std::string_view user_agent) {
  https::Request r;
  r.url = url;
  r.headers = {"Accept: " + std::string(accept)};
  r.user_agent = std::string(user_agent);
  r.proxy = https::Proxy::None;
  r.redirects = https_redirect;
  r.connect_timeout = kConnectTimeout;
  r.stall_limit = https::kStallLimit;
  return r;
}

}  // namespace

// The final 0 makes setenv keep a value that is already present, so certificate paths chosen by
// the user win.
void ensure_certificate_environment() {
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

Result<HttpAnswer> http_get(const std::string& url, std::string_view accept, std::string_view user_agent,
                            size_t max_body) {
  auto client = https::Client::create();
  if (!client) return client.error();
  https::Request request = update_request(url, accept, user_agent);
  // Set for the check alone; http_download does not apply kCheckTimeout and relies on the stall
  // limit from update_request.
  request.timeout = kCheckTimeout;
  std::string body;
  auto answer = client->get(request, {nullptr, [&](std::string_view block) -> Status {
                                        // body never grows past max_body, so the subtraction
                                        // cannot wrap. With a limit of 100 and 90 bytes kept, a
                                        // block of 10 fits and one of 11 is refused.
                                        if (block.size() > max_body - body.size())
                                          return make_error(ErrorKind::InvalidData, "the update response is too large");
                                        body.append(block);
                                        return {};
                                      }});
  if (!answer) return answer.error();
  if (!answer->body) return answer->body.error();
  // The status is passed on unjudged, so the caller has to tell a 204 from a 500.
  return HttpAnswer{answer->status, std::move(body)};
}

Status http_download(const std::string& url, std::string_view accept, std::string_view user_agent,
                     uint64_t max_bytes, const ChunkSink& sink) {
  auto client = https::Client::create();
  if (!client) return client.error();
  const Error too_big = make_error(ErrorKind::InvalidData, "the update package is too large");
  std::optional<uint64_t> announced;
  uint64_t received = 0;
  auto answer = client->get(update_request(url, accept, user_agent),
                            {[&](const https::Answer& head) -> Status {
                               announced = head.content_length;
                               // An announced length over the limit is refused on the headers
                               // alone; without one, the running count below is what bounds the
                               // body.
                               if (announced && *announced > max_bytes) return too_big;
                               return {};
                             },
                             [&](std::string_view block) -> Status {
                               // Checked before the sink runs, so the sink is never handed a byte
                               // past max_bytes.
                               if (block.size() > max_bytes - received) return too_big;
                               received += block.size();
                               if (!sink(block, announced))
                                 return make_error(ErrorKind::Interrupted, "the update download was stopped");
                               return {};
                             }});
  if (!answer) return answer.error();
  // Looked at before the status, so that a refusal from the callbacks above reaches the caller as
  // its own error, such as Interrupted when the sink answers false.
  if (answer->stopped_by_caller) return answer->body.error();
  if (!answer->success())
    return make_error(ErrorKind::ConnectionFailed,
                      "the update download answered status " + std::to_string(answer->status));
  if (!answer->body) return answer->body.error();
  return {};
}

}  // namespace pelk::desktop_update
