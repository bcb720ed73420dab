// The replay floor: per release channel, the notBefore of the newest release manifest that
// was installed. An install refuses a manifest older than its channel's floor, so that an
// old but validly signed manifest cannot bring back an older runtime. Only raised after a
// runtime has been activated; never lowered.
//
// Stored as update/trust-state.json under the runtime root (mode 0600). A missing file
// means no floor; a file that cannot be read stops the install rather than letting it run
// without a floor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::update_trust_state {

struct UpdateTrustState {
  uint32_t schema = 1;
  // Channel name -> floor in milliseconds since the UNIX epoch; ordered by name bytes.
  std::map<std::string, int64_t> channel_floor_ms;
};

// None when the file does not exist; another read failure comes back unchanged; content
// that cannot be read or a schema other than 1 fails.
Result<std::optional<UpdateTrustState>> load(const std::filesystem::path& runtime_root);

// The stored form's content alone: keys, types and ranges (no schema check). Fails with the
// JSON reader's description.
Result<UpdateTrustState> parse_state(std::string_view text);

// Fails when not_before_ms is below the channel's floor; equal passes (a reinstall).
Status ensure_not_replayed(const std::optional<UpdateTrustState>& state, std::string_view channel,
                           int64_t not_before_ms);

// Raises (never lowers) the channel's floor to not_before_ms and rewrites the file atomically.
Status record_accepted(const std::filesystem::path& runtime_root, std::string_view channel, int64_t not_before_ms);

// The stored form: pretty JSON, "schema" then "channelFloorMs", no final newline.
std::string to_json_text(const UpdateTrustState& state);

// A UTC time of the forms 2026-03-01T12:00:00Z, ...T12:00Z, ...T12:00:00.750Z and
// ...T12:00:00+02:00 (the offset is not applied), as milliseconds since the UNIX epoch.
// Fails with "release manifest notBefore is not ISO-8601: " and the trimmed text.
Result<int64_t> parse_not_before_ms(std::string_view text);

}  // namespace pelk::update_trust_state
