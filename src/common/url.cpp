/*
 * Splits a URL text into scheme, credentials, host, port, path, query and fragment, and rebuilds
 * one normalised href from them. parse cleans the input, reads the scheme, then cuts off the
 * fragment and the query, which leaves the authority and the path. The host text goes to
 * parse_host, which chooses between IPv6, an opaque host and a domain that may prove to be an IPv4
 * address. Whether the scheme is special steers the separators, the host rules and the encoding of
 * the query. The first failure ends the parse, so a caller gets a complete Url or an error.
 */
#include "common/url.h"

#include "common/idna.h"

#include <array>
#include <vector>

namespace pelk::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first; "B" gives 'b' - 'a' + 10 = 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

Error fail(std::string why) { return make_error(ErrorKind::InvalidInput, std::move(why)); }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets of the standard, as predicates over one byte.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Unlike the query set, this one leaves "#" alone: parse cuts at the first "#", so later ones are
// plain fragment text.
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

// None of the sets holds "%", so escapes already in the text pass unchanged and are not encoded
// twice. The loop needs unsigned bytes: 0xC3 must index the digits with 12 and 3 to give "%C3",
// where a negative char would index outside them.
template <class Set>
std::string encode(std::string_view in, Set in_set) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (in_set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes in a single pass: "%2541" becomes "%41" and is not decoded again. A "%" without two hex
// digits after it is kept as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// --- IPv4 -----------------------------------------------------------------------------

std::vector<std::string> split_dots(std::string_view s) {
  // There is at least one part, even for empty text, so callers may use back() unchecked. A final
  // dot yields an empty last part: "1.2." gives "1", "2" and "".
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Reads one part in the base its prefix names: "0x7f" is 127, "010" is 8, and "08" is no number
// because 8 is not an octal digit. A bare "0x" counts as 0, while an empty part is no number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    n = n * radix + d;
    // The cap also keeps the next multiplication within 64 bits, and it lies above the largest
    // limit parse_ipv4 applies, 2^32.
    if (n > 0xFFFFFFFFFFull) n = 0xFFFFFFFFFFull;  // saturate: already out of range
  }
  return n;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string& last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (const auto& p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave. For "127.1" there are two numbers,
  // so the limit is 2^24, and the sum 1 + (127 << 24) reads 127.0.0.1. With one to four numbers
  // the shift stays between 8 and 32.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t ip = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// --- IPv6 -----------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  // piece is the next slot to fill; compress is the slot just after a "::", or -1 while none was
  // seen.
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  // Past the end this answers a zero byte, which is neither a digit nor a separator, so the
  // look-ahead below needs no bounds checks of its own.
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("invalid IPv6 address");
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail("invalid IPv6 address");
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (compress != -1) return fail("invalid IPv6 address");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("invalid IPv6 address");
      p -= length;
      if (piece > 6) return fail("invalid IPv6 address");
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail("invalid IPv6 address");
        }
        if (!is_digit(at(p))) return fail("invalid IPv6 address");
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // A piece that is already 0 takes no further digit, so "01" is refused here, although
          // parse_ipv4 would read it as octal.
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return fail("invalid IPv6 address");
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return fail("invalid IPv6 address");
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("invalid IPv6 address");
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, as in "1:2:". "1::" passes, because its second colon
      // is still unread here.
      if (p >= in.size()) return fail("invalid IPv6 address");
    } else if (p < in.size()) {
      return fail("invalid IPv6 address");
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the right end and leaves zeros in the gap. For "::1",
  // piece is 2 and compress 1, so one swap takes the 1 from slot 1 to slot 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("invalid IPv6 address");
  }
  // Serialise: the first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  // best_len starts at 1, so a lone zero piece is not compressed, and the strict comparison keeps
  // the first of equal runs: 1:0:0:2:0:0:3:4 is written as 1::2:0:0:3:4.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written its own colon; only a run at the very start
      // must write both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    unsigned v = address[i];
    // The body runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      h.insert(h.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- Domains --------------------------------------------------------------------------

// Domain to ASCII with UTS #46 as the URL Standard asks for it: non-transitional, CheckBidi
// and CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
Result<std::string> domain_to_ascii(const std::string& domain) {
  // An ASCII domain without "xn--" labels maps to itself in lower case.
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string lowered;
    for (char c : domain) lowered += lower(c);
    // The search runs on the lowered text, so "XN--" is found too. Such labels are ASCII already
    // but still need the checks of idna_to_ascii.
    bool ace = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
    if (!ace) return lowered;
  }
  return idna_to_ascii(domain);
}

bool forbidden_host_byte(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}
// Domains are percent-decoded before this test, so a "%" still present is refused; an opaque host
// is not decoded and may keep its escapes.
bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_byte(c)) return fail("invalid host");
    return encode(input, in_c0_set);
  }
  // Decoding comes before the test for forbidden bytes, because it can produce them: "a%2Fb" turns
  // into "a/b" and is refused. The IPv4 test comes last, so it sees the form that will be stored.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii.ok()) return ascii.error();
  if (ascii->empty()) return fail("empty host");
  for (unsigned char c : *ascii)
    if (forbidden_domain_byte(c)) return fail("invalid host");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return *ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, so "/a/%2E%2e/b" comes out as "/b". The three lengths are those of
// two dots with none, one or both of them escaped.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e.";
  }
  if (s.size() == 6) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == "%2e%2e";
  }
  return false;
}

// A hierarchical path that starts with a separator (or is empty).
std::string parse_path(std::string_view in, bool special) {
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  // With the leading separator gone, an empty path still passes the loop once and adds one empty
  // segment, so the result is "/".
  if (!in.empty() && is_sep(in.front())) in.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < in.size() && !is_sep(in[end])) ++end;
    std::string_view seg = in.substr(start, end - start);
    bool last = end >= in.size();
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one, which keeps the closing slash: "/a/b/.."
      // gives "/a/". A ".." with nothing left to remove is dropped.
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

Result<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  size_t colon = 0;
  // Relative references are not resolved: "example.com/x" fails at the "/", and "example.com"
  // fails for want of a colon.
  if (input.empty() || !is_alpha(input[0])) return fail("missing scheme");
  while (colon < input.size() && input[colon] != ':') {
    char c = input[colon];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("missing scheme");
    url.scheme += lower(c);
    ++colon;
  }
  if (colon == input.size()) return fail("missing scheme");
  // rest and the views cut from it point into input, which must not change from here on.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special_scheme(url.scheme);
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Split off the fragment and the query first; neither may hold the other's marker.
  size_t hash = rest.find('#');
  // The fragment goes before the query because a "?" behind the "#" belongs to it: "a#b?c" has the
  // fragment "b?c" and no query. A bare "#" sets an empty fragment, and href keeps the mark.
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  size_t qmark = rest.find('?');
  if (qmark != std::string_view::npos) {
    url.query = special ? encode(rest.substr(qmark + 1), in_special_query_set)
                        : encode(rest.substr(qmark + 1), in_query_set);
    rest = rest.substr(0, qmark);
  }

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (url.scheme != "file") {
      // The last "@" ends the credentials and the first ":" inside them starts the password: in
      // "a@b:c:d@h" the username is stored as "a%40b" and the password as "c%3Ad".
      size_t at = authority.rfind('@');
      if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t sep = userinfo.find(':');
        url.username = encode(userinfo.substr(0, sep), in_userinfo_set);
        if (sep != std::string_view::npos) url.password = encode(userinfo.substr(sep + 1), in_userinfo_set);
        if (authority.empty()) return fail("missing host");
      }
    }
    // The host ends at the first ":" outside brackets.
    size_t host_end = 0;
    bool in_brackets = false;
    while (host_end < authority.size()) {
      char c = authority[host_end];
      // Colons inside an IPv6 address do not start the port: "[::1]:8080" is cut after the "]".
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) break;
      ++host_end;
    }
    std::string_view host_text = authority.substr(0, host_end);
    if (host_end < authority.size()) {
      if (url.scheme == "file") return fail("invalid port");
      std::string_view port_text = authority.substr(host_end + 1);
      if (host_text.empty()) return fail("missing host");
      if (!port_text.empty()) {
        uint32_t port = 0;
        for (char c : port_text) {
          if (!is_digit(c)) return fail("invalid port");
          port = port * 10 + (c - '0');
          // Testing after each digit also keeps port from overflowing on a long run of digits.
          if (port > 65535) return fail("port out of range");
        }
        if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
      }
    }
    if (host_text.empty()) {
      if (special && url.scheme != "file") return fail("empty host");
      // An empty host is still a host: href then writes "//", which it omits when host is unset.
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host.ok()) return host.error();
      url.host = (url.scheme == "file" && *host == "localhost") ? std::string() : *host;
    }
  }

  if (special) {
    if (!url.host) url.host = "";  // "file:/x" has an empty host
    url.path = parse_path(rest, true);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = parse_path(rest, false);
  } else if (has_authority) {
    url.path = "";
  } else {
    url.path = encode(rest, in_c0_set);  // opaque path ("mailto:x@example.com")
  }

  std::string href = url.scheme + ":";
  if (url.host) {
    href += "//";
    if (!url.username.empty() || !url.password.empty()) {
      href += url.username;
      if (!url.password.empty()) href += ":" + url.password;
      href += "@";
    }
    href += *url.host;
    if (url.port) href += ":" + std::to_string(*url.port);
  } else if (url.path.rfind("//", 0) == 0) {
    // Without this, a path that begins with "//" would be read back as an authority. "foo:/.//p"
    // has the path "//p", and the added "/." restores the same text.
    href += "/.";
  }
  href += url.path;
  if (url.query) href += "?" + *url.query;
  if (url.fragment) href += "#" + *url.fragment;
  url.href = std::move(href);
  return url;
}

}  // namespace pelk::url
