/*
 * Parses semantic versions strictly and orders them by precedence. parse_semver peels the text
 * from the right: build metadata after the first '+', then the pre-release after the first '-',
 * and the rest must be three plain numbers. compare_precedence walks the parsed fields in order
 * and settles at the first difference.
 */
#include "desktop_update/semver.h"

#include <charconv>

namespace pelk::desktop_update {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece;
// the callers' checks then refuse them. The views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// "0" passes but "01" does not. A value beyond 64 bits makes from_chars report an error instead of
// wrapping.
bool numeric(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return make_error(ErrorKind::InvalidData,
                      "invalid semantic version `" + std::string(text) + "`: " + std::string(why));
  };
  SemVer v;
  std::string_view rest = text;
  // Build metadata comes off first because it may hold a '-' itself: the dash in "1.0.0+a-b" must
  // not start a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return bad("bad build metadata");
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first '-' splits, so "1.0.0-rc-1.2" yields the identifiers "rc-1" and "2".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return bad("bad pre-release identifier");
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad("leading zero in pre-release");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad("expected major.minor.patch");
  if (!numeric(core[0], v.major) || !numeric(core[1], v.minor) || !numeric(core[2], v.patch))
    return bad("bad number");
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numbers of any length, without leading zeros (parse refuses them): the longer one
      // is larger, and equal lengths compare digit by digit.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: "1.0.0-rc" is
  // below "1.0.0-rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace pelk::desktop_update
