// The update endpoint's answer: the release record, the platform entry for this build and
// the address of the check request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop_update/semver.h"

namespace pelk::desktop_update {

// What this build is: target "linux", processor "x86_64", package kind "deb".
struct BuildTarget {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "deb";
};

struct ReleaseRecord {
  std::string version;  // as written in the record
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Parses the record and picks the download for the build target ("linux-x86_64-deb", then
// "linux-x86_64"); its url is the parsed address's serialised form.
Result<ReleaseRecord> parse_release_record(std::string_view body, const BuildTarget& build);

// RFC 3339 date-time ("2026-12-17T06:00:00Z", "...+01:00", fractional seconds allowed).
bool is_rfc3339(std::string_view text);

// The download address as the URL parser serialises it; refuses anything that does not
// parse as an "https" URL with a non-empty host and no user name or password, and any text
// holding a blank or a control character.
Result<std::string> download_address(std::string_view url);
Status check_download_address(std::string_view url);

// Replaces the endpoint's placeholders, plain or percent-encoded.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            const BuildTarget& build);

}  // namespace pelk::desktop_update
