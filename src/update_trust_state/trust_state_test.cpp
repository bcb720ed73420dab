/*
 * Checks the time parser and the floor comparison on plain values, then loading and recording on
 * real files under a temporary root. Tables of cases carry most of the rules, and error texts are
 * compared in full where this module words them. File tests plant content with write, which goes
 * around record_accepted, so they can store forms the module would not produce. The last test
 * makes the sync fail and checks that the earlier floor survives.
 */
#include "update_trust_state/trust_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "bootstrap/runtime_root.h"
#include "common/atomic_file.h"
#include "support/temp_dir.h"
#include "support/failing_sync.h"

namespace pelk::update_trust_state {
namespace {

using testing::TempDir;

// 20513 days of 86,400,000 ms plus 43,200,000 ms for twelve hours.
constexpr int64_t k20260301Noon = 1'772'366'400'000;  // 2026-03-01T12:00:00Z

// Creates the directory first, because the state file lies in a subdirectory that a new root
// lacks. The temporary stream closes at the end of its statement, so the text is in the file
// before a test loads it.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ParseNotBefore, AcceptedForms) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  // Several forms must give the very same number, which shows what is dropped: the fraction, the
  // offset, outer white space and extra clock pieces. In the one-digit case, 1:2:3 adds 3,723,000
  // ms to midnight. The second before the epoch is day -1 plus 86,399 seconds, hence -1000.
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", k20260301Noon},
      {"2026-03-01T12:00:00.750Z", k20260301Noon},
      {"2026-03-01T12:00Z", k20260301Noon},
      {"2026-03-01T12:00:00+02:00", k20260301Noon},  // the offset is not applied
      {"  2026-03-01T12:00:00Z\n", k20260301Noon},
      {"+2026-+03-01T12:00:00Z", k20260301Noon},
      {"2026-3-1T1:2:3Z", 1'772'326'923'000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2026-03-01T12:00:60Z", k20260301Noon + 60'000},
      {"2026-03-01T12:00:00:99Z", k20260301Noon},  // pieces past the second are ignored
      {"2026-02-31T00:00:00Z", 1'772'496'000'000},  // runs on to 2026-03-03
      {"2024-02-31T00:00:00Z", 1'709'337'600'000},  // leap year: 2024-03-02
      {"2026-03-01T12:00:00.xyz-05:00Z", k20260301Noon},
  };
  for (const auto& c : cases) {
    auto r = parse_not_before_ms(c.text);
    // Has to be an ASSERT: the next line reads the value, which a failed parse does not have.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.ms) << c.text;
  }
}

TEST(ParseNotBefore, RefusedForms) {
  // The cases fail at different steps: no 'T', no Z or '+', a wrong number of date pieces, fewer
  // than two clock pieces, a value out of range. The long year still fits 64 bits as a number, so
  // it gets as far as the final check on the milliseconds.
  const char* cases[] = {
      "2026-03-01T12:00:00-05:00", "2026-03-01 12:00:00Z", "2026-03-01T12:00:00", "2026-03-01T24:00:00Z",
      "2026-13-01T00:00:00Z",      "2026-00-01T00:00:00Z", "2026-03-32T00:00:00Z", "2026-03-00T00:00:00Z",
      "2026-03-01T12:00:00z",      "2026-03-01t12:00:00Z", "2026-03T12:00Z",       "2026-03-01-01T12:00Z",
      "2026--03-01T12:00Z",        "2026-03-01T12Z",       "2026-03-01T12:60Z",    "2026-03-01T12:00:61Z",
      "2026-03-01T-1:00Z",         "2026-03-01TZ",         "",                     "20a6-03-01T12:00Z",
      "99999999999999999-01-01T00:00:00Z",  // milliseconds past the signed 64-bit range
  };
  for (const char* text : cases) {
    auto r = parse_not_before_ms(text);
    ASSERT_FALSE(r.ok()) << text << " gave " << *r;
    // The raw text can be expected here because no case in the table has white space around it;
    // the check after the loop covers trimming.
    EXPECT_EQ(r.error().text, "release manifest notBefore is not ISO-8601: " + std::string(text)) << text;
  }
  EXPECT_EQ(parse_not_before_ms(" 2026-03-01 \n").error().text,
            "release manifest notBefore is not ISO-8601: 2026-03-01");
}

TEST(ReplayFloor, BoundAndChannels) {
  UpdateTrustState state;
  state.channel_floor_ms["stable"] = 1000;
  state.channel_floor_ms["beta"] = 5000;
  struct Case {
    const char* channel;
    int64_t not_before;
    bool ok;
  };
  // 4999 is well above the stable floor and still refused for beta, so the comparison must use the
  // channel's own entry. With no entry for nightly, even a negative time passes.
  const Case cases[] = {{"stable", 999, false}, {"stable", 1000, true}, {"stable", 1001, true},
                        {"beta", 4999, false},  {"nightly", -5, true}};
  for (const auto& c : cases) {
    auto s = ensure_not_replayed(state, c.channel, c.not_before);
    EXPECT_EQ(s.ok(), c.ok) << c.channel << " " << c.not_before;
  }
  EXPECT_EQ(ensure_not_replayed(state, "stable", 999).error().text,
            "release manifest for channel stable is older than the last accepted release; refusing a replayed update");
  EXPECT_TRUE(ensure_not_replayed(std::nullopt, "stable", -1).ok());
}

TEST(TrustStateFile, LoadCases) {
  struct Case {
    const char* content;  // null: no file
    const char* error;    // null: loads
    size_t floors;
  };
  const std::string unreadable = "update trust state is unreadable; refusing to install without a replay floor: ";
  // A missing file and a file without floors both load, but the first gives an empty optional and
  // the second a state with an empty map. 9223372036854775808 is one more than int64_t can hold.
  const Case cases[] = {
      {nullptr, nullptr, 0},
      {R"({"schema": 1})", nullptr, 0},
      {R"({"schema": 1, "channelFloorMs": {"stable": -3, "beta": 9}, "other": true})", nullptr, 2},
      {"{}", "unsupported update trust state schema: 0", 0},
      {R"({"schema": 2, "channelFloorMs": {}})", "unsupported update trust state schema: 2", 0},
      {R"({"schema": 1, "schema": 1})", "duplicate field `schema`", 0},
      {R"({"schema": 1, "channelFloorMs": {"stable": "1"}})", "invalid type for `stable`: expected an integer, found a string", 0},
      {R"({"schema": 1, "channelFloorMs": {"stable": 9223372036854775808}})", "invalid value for `stable`: 9223372036854775808 is out of range", 0},
      {R"({"schema": 1, "channelFloorMs": []})", "invalid type for `channelFloorMs`: expected an object, found an array", 0},
      {R"({"schema": null, "channelFloorMs": {}})", "invalid type for `schema`: expected an unsigned integer, found null", 0},
      {R"({"schema": 1, "channelFloorMs": null})", "invalid type for `channelFloorMs`: expected an object, found null", 0},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.content) write(bootstrap::trust_state_path(root.path()), c.content);
    auto r = load(root.path());
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->has_value(), c.content != nullptr);
      if (*r) {
        EXPECT_EQ((*r)->channel_floor_ms.size(), c.floors);
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.content;
    std::string want = c.error;
    // The schema message stands alone, since that content was readable; the other expected errors
    // get the prefix.
    if (want.rfind("unsupported", 0) != 0) want = unreadable + want;
    EXPECT_EQ(r.error().text, want);
  }
  // Garbage says what the JSON reader found.
  TempDir root;
  write(bootstrap::trust_state_path(root.path()), "not json");
  auto r = load(root.path());
  ASSERT_FALSE(r.ok());
  // Compares the start alone, leaving the reader's own wording for broken JSON open.
  EXPECT_EQ(r.error().text.rfind(unreadable, 0), 0u);
}

TEST(TrustStateFile, OtherReadFailureKeepsTheSystemText) {
  TempDir root;
  // A directory in the file's place exists but cannot be read as a file, which gives an error
  // other than "not found", even for root.
  std::filesystem::create_directories(bootstrap::trust_state_path(root.path()));
  auto r = load(root.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
}

TEST(TrustStateFile, RecordRaisesNeverLowersAndWritesPrivately) {
  TempDir root;
  ::umask(022);
  ASSERT_TRUE(record_accepted(root.path(), "stable", 1000).ok());
  // A lower time is no error: the call succeeds and the floor stays at 1000.
  ASSERT_TRUE(record_accepted(root.path(), "stable", 900).ok());
  ASSERT_TRUE(record_accepted(root.path(), "beta", 7).ok());
  // Recorded last but expected first in the file, which shows that channels are stored by name and
  // not by order of arrival.
  ASSERT_TRUE(record_accepted(root.path(), "a", -2).ok());
  const auto path = bootstrap::trust_state_path(root.path());
  EXPECT_EQ(*files::read_file(path),
            "{\n  \"schema\": 1,\n  \"channelFloorMs\": {\n    \"a\": -2,\n    \"beta\": 7,\n    \"stable\": 1000\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Under the umask of 022 set above, a file created with the usual 0666 would end up as 0644, so
  // 0600 has to come from the writer's own mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(record_accepted(root.path(), "stable", 1001).ok());
  EXPECT_EQ((*load(root.path()))->channel_floor_ms.at("stable"), 1001);
  // Nothing but the file is left in the directory.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  // A leftover temporary file from one of the five writes would raise the count.
  EXPECT_EQ(entries, 1u);
}

TEST(TrustStateFile, UnreadableFileIsNeitherRepairedNorReplaced) {
  TempDir root;
  const auto path = bootstrap::trust_state_path(root.path());
  // An empty object is valid JSON but reads as schema 0, so load refuses it and record_accepted
  // must stop before writing.
  write(path, "{}");
  EXPECT_FALSE(record_accepted(root.path(), "stable", 1).ok());
  EXPECT_EQ(*files::read_file(path), "{}");
  EXPECT_EQ(to_json_text(UpdateTrustState{}), "{\n  \"schema\": 1,\n  \"channelFloorMs\": {}\n}");
}

// A floor that is not on the disk yet must not count as raised: after a power loss it could
// read as an empty file, which blocks every later install.
TEST(TrustStateFile, AFloorThatCannotReachTheDiskIsNotRecorded) {
  TempDir root;
  // Gives the file a good earlier floor, so that the check at the end can tell an untouched file
  // from a missing or half-written one.
  ASSERT_TRUE(record_accepted(root.path(), "stable", 1000).ok());
  auto outcome = pelk::testing::run_with_failing_sync([&] { return record_accepted(root.path(), "stable", 2000); });
  // Without the filter the sync cannot be made to fail, so the test is skipped rather than counted
  // as passed.
  if (outcome == pelk::testing::SyncOutcome::Unsupported) GTEST_SKIP() << "no seccomp filter for this test process";
  EXPECT_EQ(outcome, pelk::testing::SyncOutcome::WriterFailed);
  EXPECT_EQ(load(root.path()).value()->channel_floor_ms.at("stable"), 1000);
}

}  // namespace
}  // namespace pelk::update_trust_state
