/*
 * Runs HTTPS GET requests on a reused libcurl easy handle and hands 2xx bodies to the caller's
 * sink. Client::get makes one pass per address, each with a fresh Transfer that the header, body
 * and progress callbacks share through a raw pointer. Header lines fill in the answer and decide
 * whether the body is delivered; body bytes then go straight to the sink or are gathered into
 * blocks. Callback failures are stored in the Transfer and stop libcurl, and get sorts them out
 * from transport errors afterwards. Redirects go through the caller's rule before the next pass.
 */
#include "common/https.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace pelk::https {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl's receive buffer: large reads keep a fast download cheap.
constexpr long kReceiveBufferBytes = 262'144;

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
    // Null sends header_line back to the phrase the server sent, so an unlisted code such as 599
    // still keeps its text if it had one.
    default: return nullptr;
  }
}

// The other 3xx codes, 304 among them, come back as plain answers even when the request has a
// redirect rule.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Debian's libcurl ignores SSL_CERT_FILE/SSL_CERT_DIR, and with CAINFO/CAPATH unset it has no
// trust anchors at all; OpenSSL's default paths give the system store with both honoured.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  // A result other than CURLE_OK makes libcurl give up the connection, so a store that cannot be
  // loaded ends the request.
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The detail is libcurl's error buffer, which may be null or still empty; the general description
// then stands alone. Only time-outs and refused connections get a kind of their own, which callers
// can test without reading the text.
Error curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  ErrorKind kind = ErrorKind::Other;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::TimedOut;
  if (code == CURLE_COULDNT_CONNECT) kind = ErrorKind::ConnectionFailed;
  return make_error(kind, std::move(text));
}

Error stall_error(milliseconds limit) {
  // Whole seconds are written as seconds: 60,000 ms gives "60 s", while 1,500 ms stays "1500 ms".
  const std::string span = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                     : std::to_string(limit.count()) + " ms";
  return make_error(ErrorKind::TimedOut, "transfer stalled: nothing received for " + span);
}

Status global_init() {
  // Function-local, so the first request of any thread sets libcurl up exactly once.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The code is kept for the life of the process, so after a failed set-up later calls report the
  // same failure without trying again.
  if (code != CURLE_OK) return curl_error(code, nullptr);
  return {};
}

// Frees the whole list through its first element, also on the early returns of Client::get.
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Callbacks run inside libcurl's C frames, which no exception may cross.
template <typename F>
Status guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return make_error(std::string("body callback failed: ") + e.what());
  } catch (...) {
    return make_error("body callback failed");
  }
}

// Only the text is lowered, so the prefix must be given in lowercase. The cast matters because
// std::tolower is undefined for negative char values.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string_view trim_line(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Plain decimal digits that fit, else none.
std::optional<uint64_t> decimal(std::string_view v) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which is below 2^64, so the loop
  // cannot overflow. Longer input is refused by its length alone, leading zeros included.
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// State of one hop of a request while libcurl runs it.
struct Transfer {
  const Sink* sink = nullptr;
  size_t block_bytes = 0;
  milliseconds stall_limit{0};
  Answer answer;
  // Held back until the end of the head, where it is used only if the status has no canonical
  // phrase.
  std::string server_reason;
  // Set when a head with a status of 200 or more has ended. Client::get uses it to choose between
  // returning an error and returning an answer.
  bool head_done = false;
  bool deliver = false;  // a 2xx answer whose body goes to the sink
  std::string pending;   // body bytes gathered into a block
  // The first failure raised in a callback, kept so that get can return it instead of libcurl's
  // general write error.
  Status sink_error;
  Clock::time_point last_byte = Clock::now();
  // Tells a stop by watch_for_stall apart from the other ways a transfer can fail.
  bool stalled = false;

  // A sink without on_block accepts the bytes and they are dropped.
  Status hand_over(std::string_view block) {
    return guarded([&] { return sink->on_block ? sink->on_block(block) : Status(); });
  }
  Status flush() {
    if (pending.empty()) return {};
    Status s = hand_over(pending);
    // Cleared even when the sink failed, so the same block is not offered twice.
    pending.clear();
    return s;
  }
};

// Builds the answer line by line. With "100 Continue" followed by "200 OK", the first blank line
// ends an informational head and changes nothing; the next status line then overwrites the status
// and reason and clears the length, and the second blank line completes the head.
Status header_line(Transfer& t, std::string_view text) {
  const HeadLine line = read_head_line(text);
  switch (line.kind) {
    case HeadLine::Kind::Status:
      // A new answer (informational answers come before the final one).
      t.head_done = false;
      t.answer.status = line.status;
      t.server_reason = line.reason;
      t.answer.content_length.reset();
      return {};
    case HeadLine::Kind::ContentLength:
      t.answer.content_length = line.content_length;
      return {};
    case HeadLine::Kind::End: {
      // An unreadable status line leaves 0 here, so it never counts as a final head either.
      if (t.answer.status < 200) return {};
      // Must come before on_head is called: if the sink refuses the head, get then still returns
      // the answer with the sink's error in its body.
      t.head_done = true;
      const char* canonical = canonical_reason(t.answer.status);
      t.answer.reason = canonical ? canonical : t.server_reason;
      t.deliver = t.answer.success();
      if (t.deliver && t.sink->on_head) return guarded([&] { return t.sink->on_head(t.answer); });
      return {};
    }
    case HeadLine::Kind::Other:
      return {};
  }
  return {};
}

Status body_bytes(Transfer& t, std::string_view data) {
  if (!t.deliver) return {};  // redirect and error bodies are dropped
  // Without this case the loop below would take zero bytes each time round and never end.
  if (t.block_bytes == 0) return t.hand_over(data);
  while (!data.empty()) {
    // Tops up the current block without passing its size. With blocks of 1,000 bytes, 900 pending
    // and 2,300 arriving, it takes 100, 1,000 and 1,000, flushing after each, and leaves 200
    // pending for the next call or the final flush in get.
    size_t take = std::min(data.size(), t.block_bytes - t.pending.size());
    t.pending.append(data.substr(0, take));
    data.remove_prefix(take);
    if (t.pending.size() == t.block_bytes) PELK_TRY(t.flush());
  }
  return {};
}

// The functions libcurl calls: nothing may unwind through it, so a failure stops the transfer.
template <Status (*Step)(Transfer&, std::string_view)>
size_t receive(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Header lines count as received bytes too, so a slow head also holds off the stall rule.
  t->last_byte = Clock::now();
  Status s = guarded([&] { return Step(*t, std::string_view(data, len)); });
  if (s.ok()) return len;
  if (t->sink_error.ok()) t->sink_error = s;
  // A count other than the one offered tells libcurl that the callback failed, and it ends the
  // transfer.
  return 0;
}

// Called by libcurl about once a second even while nothing arrives.
int watch_for_stall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // last_byte is set just before the transfer starts, so time spent connecting counts as silence
  // as well. Since the check runs only when libcurl calls it, a stall may be noticed somewhat
  // after the limit.
  if (t->stall_limit.count() > 0 && Clock::now() - t->last_byte >= t->stall_limit) {
    t->stalled = true;
    // Non-zero makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

Redirect redirect_to(size_t visited, std::string url) {
  Redirect r{visited, std::move(url), "", false};
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // The address has been moved into r, so it is read from there. If it cannot be parsed, the rule
  // sees an empty scheme and has_credentials false, and must refuse on the scheme.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) return r;
  char* scheme = nullptr;
  char* user = nullptr;
  char* password = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) r.scheme = scheme;
  std::transform(r.scheme.begin(), r.scheme.end(), r.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Anything but a plain "no user" or "no password" counts as credentials, so a failed lookup errs
  // towards reporting them. When a user is found the password is not looked up and its pointer
  // stays null.
  r.has_credentials = curl_url_get(u.get(), CURLUPART_USER, &user, 0) != CURLUE_NO_USER ||
                      curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_NO_PASSWORD;
  curl_free(scheme);
  curl_free(user);
  curl_free(password);
  return r;
}

}  // namespace

// Sorts one raw line, line ending included, and keeps no state between calls. A malformed value
// keeps its kind: a status line without a code has status 0, and an unusable Content-Length has no
// length.
HeadLine read_head_line(std::string_view line) {
  HeadLine out;
  if (line.starts_with("HTTP/")) {
    out.kind = HeadLine::Kind::Status;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return out;
    size_t i = sp + 1;
    // The bound keeps a long run of digits from overflowing: for 20000000000000000000 the value
    // goes 2, 20, 200, 2000 and stops. The next character is then a digit and not a space, so no
    // reason is read.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && out.status < 1000)
      out.status = out.status * 10 + (line[i++] - '0');
    if (i < line.size() && line[i] == ' ') {
      std::string_view reason = line.substr(i + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      out.reason = std::string(reason);
    }
    return out;
  }
  constexpr std::string_view kContentLength = "content-length:";
  if (starts_with_ignoring_case(line, kContentLength)) {
    out.kind = HeadLine::Kind::ContentLength;
    out.content_length = decimal(trim_line(line.substr(kContentLength.size())));
    return out;
  }
  if (line == "\r\n" || line == "\n") out.kind = HeadLine::Kind::End;
  return out;
}

std::string Answer::status_line() const {
  // Without a reason the code stands alone, with no trailing space.
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Handle type.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create() {
  // libcurl's process-wide set-up has to succeed before the first easy handle is made.
  PELK_TRY(global_init());
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return make_error("libcurl could not create a handle");
  return Client(std::move(handle));
}

// Each pass of the loop requests one address. It ends by returning an answer or an error, or goes
// round again after an allowed redirect. No number of hops is fixed here, so the caller's rule has
// to end a redirect loop.
Result<Answer> Client::get(const Request& request, const Sink& sink) {
  CURL* curl = handle_->curl;
  const auto started = Clock::now();
  std::string url = request.url;
  size_t visited = 1;
  for (;;) {
    milliseconds remaining{0};
    if (request.timeout.count() > 0) {
      remaining = request.timeout - std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit. With a 300 ms time-out
      // and 120 ms used by the first address, the second gets 180 ms.
      if (remaining.count() <= 0) return make_error(ErrorKind::TimedOut, "operation timed out");
    }

    Transfer t;
    t.sink = &sink;
    t.block_bytes = request.block_bytes;
    t.stall_limit = request.stall_limit;
    t.pending.reserve(request.block_bytes);
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    for (const auto& h : request.headers) {
      // A failed append leaves the existing list as it was, still owned by headers.
      curl_slist* longer = curl_slist_append(headers.get(), h.c_str());
      if (!longer) return make_error("out of memory for the request headers");
      if (!headers) headers.reset(longer);  // later appends keep the list's first element
    }

    // Clears the options of the previous pass or request but keeps live connections and the DNS
    // cache, so everything needed is set again below.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Stops libcurl from using signals for its time-outs, which would not suit a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are the caller's decision, taken below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string switches proxies off; left unset, libcurl reads the proxy environment
    // variables.
    if (request.proxy == Proxy::None) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Through a proxy, the tunnel's own "200 Connection established" must not pass for the
    // answer: a download would take it as the head of its body and reset its partial file.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Bodies are handed over byte for byte as the server sends them: no content decoding.
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate matches the host name in the address.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receive<header_line>);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive<body_bytes>);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default, and then watch_for_stall would never be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_for_stall);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

    t.last_byte = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    // After a stall libcurl only knows that a callback aborted it, so the message is built from
    // the limit instead.
    const Error failure = t.stalled ? stall_error(request.stall_limit) : curl_error(code, errbuf);

    if (!t.head_done) {
      if (!t.sink_error.ok()) {
        t.answer.body = t.sink_error;
        t.answer.stopped_by_caller = true;
        return t.answer;
      }
      // libcurl can finish without error and still have delivered no final head; that is reported
      // as an empty reply, since there is no answer to return.
      return code == CURLE_OK ? curl_error(CURLE_GOT_NOTHING, errbuf) : failure;
    }

    if (request.redirects && is_redirect_status(t.answer.status)) {
      char* location = nullptr;
      // The handle owns this string, so redirect_to copies it before the next pass resets the
      // handle. It is null when the answer named no location, and the redirect is then returned as
      // the answer.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        Redirect next = redirect_to(visited, location);
        PELK_TRY(request.redirects(next));
        // The first redirect is shown to the rule with visited 1, the next with 2, so the rule can
        // limit the hops.
        ++visited;
        url = std::move(next.url);
        continue;
      }
    }

    // Runs also after a time-out or broken connection, so a partly filled block still reaches the
    // sink. It is skipped once the sink has failed, because the sink must not get more data after
    // refusing some.
    if (t.sink_error.ok() && t.deliver) {
      Status s = t.flush();
      if (!s) t.sink_error = s;
    }
    // Comes before the check of code: a sink failure makes libcurl report a write error, which
    // would otherwise hide the real cause.
    if (!t.sink_error.ok()) {
      t.answer.body = t.sink_error;
      t.answer.stopped_by_caller = true;
    } else if (code != CURLE_OK) {
      t.answer.body = failure;
    }
    return t.answer;
  }
}

}  // namespace pelk::https
