/*
 * Turns the program's own request form into one for the shared HTTPS transport and adds the fixed
 * policy: proxy, connection limit, block size and redirect check.
 */
#include "bootstrap/http_client.h"

namespace pelk::bootstrap {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{20'000};
constexpr size_t kMaxVisited = 5;

// At most 4 redirects (5 addresses, the first included), only to HTTPS without credentials.
Status bounded_https_redirect(const https::Redirect& next) {
  // The count includes the first address: the fourth redirect arrives with visited at 4 and
  // passes, the fifth with 5 and is refused.
  if (next.visited >= kMaxVisited || next.scheme != "https" || next.has_credentials)
    return make_error(ErrorKind::InvalidInput, kRedirectRefused);
  return {};
}

}  // namespace

Result<HttpClient> http_client() {
  auto transport = https::Client::create();
  // Keeps the transport's cause and puts the failed step in front.
  if (!transport) return transport.error().context("construct HTTPS client");
  return HttpClient(std::move(*transport));
}

Result<HttpResponse> HttpClient::get(const HttpRequest& request, const HeadFn& on_head, const BlockFn& on_block) {
  https::Request r;
  r.url = request.url;
  r.headers = request.headers;
  r.proxy = https::Proxy::FromEnvironment;
  r.redirects = bounded_https_redirect;
  r.connect_timeout = kConnectTimeout;
  r.timeout = request.timeout;
  r.stall_limit = request.stall_limit;
  r.block_bytes = kBodyBlockBytes;
  return transport_.get(r, {on_head, on_block});
}

}  // namespace pelk::bootstrap
