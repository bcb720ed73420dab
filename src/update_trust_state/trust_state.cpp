/*
 * Turns a manifest's notBefore text into milliseconds, compares that number with the floor stored
 * for its channel, and writes a raised floor back. load yields the state that ensure_not_replayed
 * judges, and record_accepted goes through load again before it merges and rewrites the file.
 * Nothing is cached between calls: the file is the shared state. A file that exists but fails to
 * load therefore blocks both the check and the update.
 */
#include "update_trust_state/trust_state.h"

#include <sys/stat.h>

#include <limits>
#include <vector>

#include "bootstrap/runtime_root.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/unicode_text.h"

namespace pelk::update_trust_state {
namespace {

// load puts the JSON reader's description behind this prefix; an unsupported schema number gets a
// message of its own instead.
constexpr const char kUnreadable[] = "update trust state is unreadable; refusing to install without a replay floor: ";

Result<UpdateTrustState> parse_state(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  const json::Json& obj = *parsed;
  PELK_TRY(json::require_object(obj, "update trust state"));
  // Only an absent key takes the default; null is a value of the wrong type.
  UpdateTrustState state;
  // Replaces the struct's default of 1, so that a file without the key, such as {}, reads as
  // schema 0 and is refused by load.
  state.schema = 0;
  if (auto schema = obj.find("schema"); schema != obj.end()) {
    auto n = json::as_u32(*schema, "`schema`");
    if (!n) return n.error();
    state.schema = *n;
  }
  auto floors = obj.find("channelFloorMs");
  if (floors != obj.end()) {
    PELK_TRY(json::require_object(*floors, "`channelFloorMs`"));
    for (auto it = floors->begin(); it != floors->end(); ++it) {
      // Looked up by name so that an error names the channel, as in "invalid type for `stable`".
      // Negative floors are accepted.
      auto ms = json::req_i64(*floors, it.key());
      if (!ms) return ms.error();
      state.channel_floor_ms[it.key()] = *ms;
    }
  }
  return state;
}

// Decimal digits with an optional sign (allowed as given); none on any other text or overflow.
std::optional<int64_t> parse_int(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Also catches a sign with nothing after it.
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v stays far inside 128 bits however long the text is. The bound
    // applies to the magnitude, so -9223372036854775808 is refused although it would fit.
    if (v > std::numeric_limits<int64_t>::max()) return std::nullopt;
  }
  return static_cast<int64_t>(negative ? -v : v);
}

// Empty pieces are kept: "2026--03-01" gives four pieces, the second empty, and "" gives one. The
// pieces are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Days from 1970-01-01 in the proleptic Gregorian calendar; the day is not checked against
// its month, so it runs on into the next one.
__int128 days_from_civil(__int128 y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last. For
  // 2026-03-01 the year stays 2026, era is 5, yoe 26, doy 0 and doe 9496, so the result is 730485
  // + 9496 - 719468 = 20513.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down. January of
  // year 0 arrives here as -1 and must land in era -1, with yoe 399.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const __int128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Result<std::optional<UpdateTrustState>> load(const std::filesystem::path& runtime_root) {
  auto text = files::read_file(bootstrap::trust_state_path(runtime_root));
  if (!text) {
    // Just this error kind means that no floor has been recorded yet. Treating other read failures
    // the same way would let an install run without its floor.
    if (text.error().kind == ErrorKind::NotFound) return std::optional<UpdateTrustState>{};
    return text.error();
  }
  auto state = parse_state(*text);
  if (!state) return make_error(ErrorKind::InvalidData, kUnreadable + state.error().text);
  if (state->schema != 1)
    return make_error(ErrorKind::InvalidData, "unsupported update trust state schema: " + std::to_string(state->schema));
  return std::optional<UpdateTrustState>{std::move(*state)};
}

Status ensure_not_replayed(const std::optional<UpdateTrustState>& state, std::string_view channel,
                           int64_t not_before_ms) {
  if (!state) return {};
  auto it = state->channel_floor_ms.find(std::string(channel));
  // A channel without an entry passes, whatever the other channels hold.
  if (it == state->channel_floor_ms.end() || not_before_ms >= it->second) return {};
  return make_error(ErrorKind::InvalidData, "release manifest for channel " + std::string(channel) +
                                                " is older than the last accepted release; refusing a replayed update");
}

std::string to_json_text(const UpdateTrustState& state) {
  json::OJson floors = json::OJson::object();
  for (const auto& [name, ms] : state.channel_floor_ms) floors[name] = ms;
  return json::dump_pretty(json::OJson{{"schema", state.schema}, {"channelFloorMs", floors}});
}

Status record_accepted(const std::filesystem::path& runtime_root, std::string_view channel, int64_t not_before_ms) {
  auto loaded = load(runtime_root);
  // Leaving here keeps an unreadable file as it is; writing on would replace its floors with a
  // single new one.
  if (!loaded) return loaded.error();
  UpdateTrustState state = loaded->value_or(UpdateTrustState{});
  state.schema = 1;
  // emplace leaves an existing entry alone, so the old floor is still there to compare with: 1000
  // stays at 900 and rises at 1001.
  auto [it, inserted] = state.channel_floor_ms.emplace(std::string(channel), not_before_ms);
  if (!inserted && not_before_ms > it->second) it->second = not_before_ms;

  const auto path = bootstrap::trust_state_path(runtime_root);
  if (!path.has_parent_path()) return make_error("trust state path has no parent");
  return files::atomic_write(path, to_json_text(state), {.mode = 0600, .durable = true});
}

Result<int64_t> parse_not_before_ms(std::string_view raw) {
  const std::string_view text = text::trim_unicode(raw);
  auto fail = [&] { return make_error(ErrorKind::InvalidData, "release manifest notBefore is not ISO-8601: " + std::string(text)); };

  const size_t t = text.find('T');
  if (t == std::string_view::npos) return fail();
  const std::string_view date = text.substr(0, t);
  const std::string_view rest = text.substr(t + 1);
  std::string_view time;
  // The Z is tested first, so a '+' matters just when there is no Z. A negative offset such as
  // -05:00 without a Z matches neither form and fails.
  if (!rest.empty() && text.back() == 'Z') {
    time = rest.substr(0, rest.size() - 1);
  } else if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    time = rest.substr(0, plus);  // the offset is not applied
  } else {
    return fail();
  }

  auto date_parts = split(date, '-');
  if (date_parts.size() != 3) return fail();
  auto year = parse_int(date_parts[0], false);
  auto month = parse_int(date_parts[1], false);
  auto day = parse_int(date_parts[2], false);
  // These bounds also make the narrowing to int below lossless. The year has no upper bound here;
  // the range check at the end handles it.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return fail();

  // Cuts off the fraction unread, so .750 and .xyz both count as zero milliseconds.
  const std::string_view clock = time.substr(0, time.find('.'));
  auto pieces = split(clock, ':');
  if (pieces.size() < 2) return fail();
  // A minus gets through parse_int here but must pass the range check: -1 is refused, -0 counts as
  // 0.
  auto hour = parse_int(pieces[0], true);
  auto minute = parse_int(pieces[1], true);
  std::optional<int64_t> second = pieces.size() >= 3 ? parse_int(pieces[2], true) : std::optional<int64_t>(0);
  // Second 60 is allowed for leap seconds and runs on, so 12:00:60 equals 12:01:00.
  if (!hour || !minute || !second || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 ||
      *second > 60)
    return fail();

  // Computed in 128 bits because a year near the 64-bit limit would overflow int64_t before the
  // range check could see it.
  const __int128 ms = days_from_civil(*year, static_cast<int>(*month), static_cast<int>(*day)) * 86'400'000 +
                      static_cast<__int128>(*hour * 3600 + *minute * 60 + *second) * 1000;
  // Years so far out that the milliseconds do not fit are refused rather than wrapped.
  if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min()) return fail();
  return static_cast<int64_t>(ms);
}

}  // namespace pelk::update_trust_state
