#include "desktop_update/update_http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace pelk::desktop_update {
namespace {

// Debian's libcurl ignores SSL_CERT_FILE/SSL_CERT_DIR; asking OpenSSL for its default paths
// restores them as overrides of the system store.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK
                                                                                : CURLE_SSL_CACERT_BADFILE;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error[CURL_ERROR_SIZE] = {0};
};

Result<std::unique_ptr<Transfer>> prepare(const std::string& url, std::string_view accept,
                                          std::string_view user_agent) {
  global_init();
  auto t = std::make_unique<Transfer>();
  t->curl.reset(curl_easy_init());
  if (!t->curl) return make_error("could not start an HTTP transfer");
  CURL* c = t->curl.get();
  std::string accept_header = "Accept: " + std::string(accept);
  t->headers.reset(curl_slist_append(nullptr, accept_header.c_str()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent).c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of hanging the update forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
  return t;
}

Error transfer_error(const Transfer& t, CURLcode code) {
  std::string text = t.error[0] ? t.error : curl_easy_strerror(code);
  return make_error(ErrorKind::ConnectionFailed, text);
}

struct BodySink {
  std::string body;
  size_t max = 0;
  bool too_big = false;
};

size_t keep_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > sink->max) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

struct DownloadState {
  CURL* curl = nullptr;
  const ChunkSink* sink = nullptr;
  uint64_t received = 0;
  uint64_t max = 0;
  bool too_big = false;
  bool refused = false;
  bool bad_status = false;
};

size_t pass_chunk(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<DownloadState*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    d->bad_status = true;
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (d->received + len > d->max || (announced > 0 && static_cast<uint64_t>(announced) > d->max)) {
    d->too_big = true;
    return 0;
  }
  d->received += len;
  std::optional<uint64_t> size_known;
  if (announced >= 0) size_known = static_cast<uint64_t>(announced);
  if (!(*d->sink)(std::string_view(data, len), size_known)) {
    d->refused = true;
    return 0;
  }
  return len;
}

}  // namespace

void ensure_certificate_environment() {
  // Once per process: setenv races with readers of the environment on other threads.
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
    ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
  });
}

Result<HttpAnswer> http_get(const std::string& url, std::string_view accept, std::string_view user_agent,
                            size_t max_body) {
  auto t = prepare(url, accept, user_agent);
  if (!t) return t.error();
  CURL* c = (*t)->curl.get();
  BodySink sink{.max = max_body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  CURLcode code = curl_easy_perform(c);
  if (sink.too_big) return make_error(ErrorKind::InvalidData, "the update response is too large");
  if (code != CURLE_OK) return transfer_error(**t, code);
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

Status http_download(const std::string& url, std::string_view accept, std::string_view user_agent,
                     uint64_t max_bytes, const ChunkSink& sink) {
  auto t = prepare(url, accept, user_agent);
  if (!t) return t.error();
  CURL* c = (*t)->curl.get();
  DownloadState d{.curl = c, .sink = &sink, .max = max_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, pass_chunk);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (d.too_big) return make_error(ErrorKind::InvalidData, "the update package is too large");
  if (d.refused) return make_error(ErrorKind::Interrupted, "the update download was stopped");
  if (d.bad_status || (code == CURLE_OK && (status < 200 || status > 299)))
    return make_error(ErrorKind::ConnectionFailed,
                      "the update download answered status " + std::to_string(status));
  if (code != CURLE_OK) return transfer_error(**t, code);
  return {};
}

}  // namespace pelk::desktop_update
