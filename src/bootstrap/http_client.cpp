#include "bootstrap/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <exception>
#include <mutex>

namespace pelk::bootstrap {
namespace {

constexpr long kConnectTimeoutMs = 20'000;
constexpr size_t kMaxVisited = 5;

// The registered reason phrases: the code's own phrase is reported whatever the server sent
// (HTTP/2 answers carry none at all).
const char* canonical_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Debian's libcurl ignores SSL_CERT_FILE/SSL_CERT_DIR, and with CAINFO/CAPATH unset it has no
// trust anchors at all; OpenSSL's default paths give the system store with both honoured.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct CurlGlobal {
  CURLcode code;
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

// State of one hop of a request while libcurl runs it.
struct Transfer {
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::BlockFn* on_block = nullptr;
  HttpResponse response;
  std::string server_reason;
  bool head_done = false;
  bool deliver = false;  // a 2xx answer whose body goes to the caller
  std::string pending;   // body bytes gathered into a block
  Status caller_error;

  Status flush() {
    if (pending.empty()) return {};
    Status s = guarded([&] { return *on_block ? (*on_block)(pending) : Status(); });
    pending.clear();
    return s;
  }

  // Callbacks run inside libcurl's C frames, which no exception may cross.
  template <typename F>
  static Status guarded(F&& f) {
    try {
      return f();
    } catch (const std::exception& e) {
      return make_error(std::string("body callback failed: ") + e.what());
    } catch (...) {
      return make_error("body callback failed");
    }
  }
};

size_t header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (informational answers come before the final one).
    t->head_done = false;
    t->server_reason.clear();
    auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      size_t i = sp + 1;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') status = status * 10 + (line[i++] - '0');
      if (i < line.size() && line[i] == ' ') {
        std::string_view reason = line.substr(i + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        t->server_reason = std::string(reason);
      }
    }
    t->response.status = status;
    return size * n;
  }
  if ((line == "\r\n" || line == "\n") && t->response.status >= 200) {
    t->head_done = true;
    const char* canonical = canonical_reason(t->response.status);
    t->response.reason = canonical ? canonical : t->server_reason;
    t->deliver = t->response.success();
    if (t->deliver && *t->on_head) {
      Status s = Transfer::guarded([&] { return (*t->on_head)(t->response); });
      if (!s) {
        t->caller_error = s;
        return 0;
      }
    }
  }
  return size * n;
}

size_t body_bytes(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->deliver) return len;  // redirect and error bodies are dropped
  std::string_view rest(data, len);
  while (!rest.empty()) {
    size_t take = std::min(rest.size(), kBodyBlockBytes - t->pending.size());
    t->pending.append(rest.substr(0, take));
    rest.remove_prefix(take);
    if (t->pending.size() == kBodyBlockBytes) {
      Status s = t->flush();
      if (!s) {
        t->caller_error = s;
        return 0;
      }
    }
  }
  return len;
}

// The functions libcurl calls: nothing may unwind through it, so a failure stops the transfer.
template <size_t (*Step)(char*, size_t, size_t, void*)>
size_t guarded(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Status s = Transfer::guarded([&]() -> Status {
    size_t done = Step(data, size, n, user);
    return done == size * n ? Status() : make_error("");
  });
  if (!s.ok() && t->caller_error.ok()) t->caller_error = s;
  return s.ok() ? size * n : 0;
}

Error curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  ErrorKind kind = ErrorKind::Other;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::TimedOut;
  if (code == CURLE_COULDNT_CONNECT) kind = ErrorKind::ConnectionFailed;
  return make_error(kind, std::move(text));
}

}  // namespace

std::string HttpResponse::status_line() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

struct HttpClient::Impl {
  CURL* curl = nullptr;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> http_client() {
  static CurlGlobal global;
  if (global.code != CURLE_OK) return curl_error(global.code, nullptr).context("construct HTTPS client");
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return make_error("construct HTTPS client: libcurl could not create a handle");
  return HttpClient(std::move(impl));
}

bool redirect_allowed(size_t visited, const std::string& next_url) {
  if (visited >= kMaxVisited) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, next_url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* user = nullptr;
    char* password = nullptr;
    bool https = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https";
    bool has_user = curl_url_get(u, CURLUPART_USER, &user, 0) != CURLUE_NO_USER;
    bool has_password = curl_url_get(u, CURLUPART_PASSWORD, &password, 0) != CURLUE_NO_PASSWORD;
    ok = https && !has_user && !has_password;
    curl_free(scheme);
    curl_free(user);
    curl_free(password);
  }
  curl_url_cleanup(u);
  return ok;
}

Result<HttpResponse> HttpClient::get(const HttpRequest& request, const HeadFn& on_head, const BlockFn& on_block) {
  CURL* curl = impl_->curl;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url = request.url;
  size_t visited = 1;
  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return make_error(ErrorKind::TimedOut, "operation timed out");

    Transfer t;
    t.on_head = &on_head;
    t.on_block = &on_block;
    t.pending.reserve(kBodyBlockBytes);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Through a proxy, the tunnel's own "200 Connection established" must not pass for the
    // answer: a download would take it as the head of its body and reset its partial file.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Artifacts are verified byte for byte as the server sends them: no content decoding.
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, guarded<header_line>);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, guarded<body_bytes>);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 262'144L);

    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);

    if (!t.head_done) {
      if (!t.caller_error.ok()) {
        t.response.body = t.caller_error;
        t.response.stopped_by_caller = true;
        return t.response;
      }
      return curl_error(code == CURLE_OK ? CURLE_GOT_NOTHING : code, errbuf);
    }

    if (is_redirect_status(t.response.status)) {
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        std::string next = location;
        if (!redirect_allowed(visited, next)) return make_error(ErrorKind::InvalidInput, kRedirectRefused);
        ++visited;
        url = std::move(next);
        continue;
      }
    }

    // Bytes gathered before the end (or before a failure) still reach the caller, so a
    // download keeps everything that arrived.
    if (t.caller_error.ok() && t.deliver) {
      Status s = t.flush();
      if (!s) t.caller_error = s;
    }
    if (!t.caller_error.ok()) {
      t.response.body = t.caller_error;
      t.response.stopped_by_caller = true;
    } else if (code != CURLE_OK) {
      t.response.body = curl_error(code, errbuf);
    }
    return t.response;
  }
}

}  // namespace pelk::bootstrap
