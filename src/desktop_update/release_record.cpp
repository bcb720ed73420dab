/*
 * Builds the address of an update query and turns the JSON answer into a ReleaseRecord.
 * expand_endpoint fills the placeholders of a configured endpoint. parse_release_record reads the
 * version, notes and date, then takes the download address and signature either from the entry
 * matching this build under `platforms` or from the top level of the document. Whichever way it
 * was found, the address must pass download_address, and the record keeps the parsed form of it.
 * The signature is only carried along here, not checked.
 */
#include "desktop_update/release_record.h"

#include <cctype>

#include "common/json.h"
#include "common/url.h"

namespace pelk::desktop_update {
namespace {

Error refused(std::string text) { return make_error(ErrorKind::InvalidData, std::move(text)); }

// The length test comes first, so callers may pass offsets past the end and simply get false.
bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Does no checks of its own: the range must already have passed digits, as "07" at a month's place
// gives 7.
int number(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that contains the placeholder is not
  // expanded again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Case-insensitive replacement, for percent-encoded braces written as %7b or %7B.
void replace_all_nocase(std::string& s, std::string_view from, std::string_view to) {
  auto lower = [](std::string v) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  // Lowercasing works byte by byte and keeps the length, so a position found in the lowered copy
  // is also right in s. The copy is made anew each round because the replacement shifts what
  // follows. The text sought must not be empty, or the search would match forever.
  std::string needle = lower(std::string(from));
  for (size_t at = lower(s).find(needle); at != std::string::npos; at = lower(s).find(needle, at + to.size()))
    s.replace(at, from.size(), to);
}

Result<std::pair<std::string, std::string>> download_entry(const json::Json& entry, std::string_view where) {
  PELK_TRY(json::require_object(entry, where));
  auto url = json::req_string(entry, "url");
  if (!url) return url.error();
  auto sig = json::req_string(entry, "signature");
  if (!sig) return sig.error();
  return std::make_pair(*url, *sig);
}

}  // namespace

// Besides "T" and "Z" it takes their lowercase forms, and a space between date and time. The
// offset is mandatory: "2024-05-01T10:00:00Z" passes with its 20 characters, the same text without
// "Z" is too short.
bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  int month = number(s, 5, 2), day = number(s, 8, 2);
  int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
  int year = number(s, 0, 4);
  // February is given 29 days here; the leap-year test below turns the 29th down in other years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  // 2000 is a leap year and 1900 is not: both divide by 100, but only 2000 divides by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  // Second 60 is allowed for leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return false;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    // Moves past the dot and remembers where the fraction starts, so that a dot with no digit
    // after it is refused.
    size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == start) return false;
  }
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  // From the sign on, exactly six characters must remain, as in "+05:30": hours at at + 1, the
  // colon at at + 3, minutes at at + 4.
  if (!digits(s, at + 1, 2) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2) ||
      at + 6 != s.size())
    return false;
  return number(s, at + 1, 2) <= 23 && number(s, at + 4, 2) <= 59;
}

Result<std::string> download_address(std::string_view url) {
  // The cast to unsigned keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and
  // being refused as control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return refused("update download address holds a blank or a control character");
  // Judged on what the URL parser reads, not on the text: "https://\\/u:p@h/x" has no "@"
  // in what a text check takes for its authority, yet carries a user and a password.
  auto parsed = url::parse(url);
  if (!parsed) return refused("update download address is not a valid URL: " + parsed.error().text);
  if (parsed->scheme != "https") return refused("update download address must use https");
  if (!parsed->host || parsed->host->empty()) return refused("update download address names no host");
  if (!parsed->username.empty() || !parsed->password.empty())
    return refused("update download address must not carry credentials");
  // Hands back the parser's own spelling of the address, the one the checks above were made on,
  // rather than the caller's text.
  return std::move(parsed->href);
}

// Applies the same rules for callers that need only the verdict.
Status check_download_address(std::string_view url) {
  auto address = download_address(url);
  if (!address) return address.error();
  return {};
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            const BuildTarget& build) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", current_version},
      {"target", build.target},
      {"arch", build.arch},
      {"bundle_type", build.bundle_type},
  };
  // Each name is replaced in both spellings. With target "linux" and arch "x86_64",
  // "/{{target}}/%7b%7barch%7d%7d" becomes "/linux/x86_64". Placeholders with other names stay as
  // they are.
  for (auto [name, value] : values) {
    std::string key(name);
    replace_all(out, "{{" + key + "}}", value);
    replace_all_nocase(out, "%7B%7B" + key + "%7D%7D", value);
  }
  return out;
}

Result<ReleaseRecord> parse_release_record(std::string_view body, const BuildTarget& build) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return refused("the update response is not valid JSON: " + parsed.error().text);
  const json::Json& doc = *parsed;
  PELK_TRY(json::require_object(doc, "the update response"));

  ReleaseRecord r;
  // "name" is consulted only when "version" is absent; a "version" that is present but null does
  // not fall back to it.
  const char* version_key = doc.contains("version") ? "version" : "name";
  auto version = json::req_string(doc, version_key);
  if (!version) return refused("the update response has no version: " + version.error().text);
  auto semver = parse_semver(*version);
  if (!semver) return semver.error();
  r.version = *version;
  r.semver = *semver;

  auto notes = json::opt_string(doc, "notes");
  if (!notes) return notes.error();
  r.notes = *notes;
  auto date = json::opt_string(doc, "pub_date");
  if (!date) return date.error();
  // The outer star opens the Result and the inner one the optional: a missing date is accepted, a
  // malformed one rejects the whole response.
  if (*date && !is_rfc3339(**date))
    return refused("the update response's `pub_date` is not an RFC 3339 date and time: " + **date);
  r.pub_date = *date;

  // A null `platforms` counts as absent and leads to the top-level fields.
  if (doc.contains("platforms") && !doc["platforms"].is_null()) {
    const json::Json& platforms = doc["platforms"];
    PELK_TRY(json::require_object(platforms, "`platforms`"));
    const std::string with_kind = build.target + "-" + build.arch + "-" + build.bundle_type;
    const std::string without_kind = build.target + "-" + build.arch;
    const json::Json* entry = nullptr;
    std::string key;
    // The more specific key wins: for a deb build "linux-x86_64-deb" is tried before
    // "linux-x86_64". The entry found points into the parsed document, which lives until the
    // function returns.
    for (const std::string& k : {with_kind, without_kind}) {
      if (auto it = platforms.find(k); it != platforms.end()) {
        entry = &*it;
        key = k;
        break;
      }
    }
    if (!entry)
      return refused("the platform `" + with_kind + "` (or `" + without_kind +
                     "`) was not found in the response `platforms` object");
    auto download = download_entry(*entry, "`platforms." + key + "`");
    if (!download) return download.error();
    r.url = download->first;
    r.signature = download->second;
  } else {
    // Absent and null are treated alike and reported here by field name, before download_entry
    // reads the values.
    if (!doc.contains("url") || doc["url"].is_null())
      return refused("the `url` field was not set on the updater response");
    if (!doc.contains("signature") || doc["signature"].is_null())
      return refused("the `signature` field was not set on the updater response");
    auto download = download_entry(doc, "the update response");
    if (!download) return download.error();
    r.url = download->first;
    r.signature = download->second;
  }
  // The download fetches the address as parsed, so no other parser gets to read it differently.
  auto address = download_address(r.url);
  if (!address) return address.error();
  r.url = std::move(*address);
  return r;
}

}  // namespace pelk::desktop_update
