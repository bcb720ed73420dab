/*
 * Exercises the downloader end to end against a fixture HTTPS server whose behaviour is set per
 * path by JSON rules. A download case builds a Rig, which serves some bytes, describes them as an
 * artifact and points at its own cache directory; the download then runs with a sleep that only
 * notes its argument, so backoff costs no time. The checks read the files left in the cache, the
 * Range headers the server saw, the progress reports and the waits. Rules and leftover files must
 * be in place before the run, and cases sharing a server need distinct file names.
 */
#include "bootstrap/download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::HttpsFixture;
using testing::TempDir;

// The same size with another seed gives different bytes: seeds 7 and 9 start with 0x07 and 0x09.
// That yields content with the right length and the wrong hash.
std::string pattern(size_t n, int seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Creates parent directories because the Rig leaves the artifacts directory for the downloader to
// make.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  auto r = files::read_file(path);
  return r ? *r : "<missing>";
}

// One served artifact (named per case, so that the cases of a table share one server)
// and a cache directory, with every report and wait recorded.
struct Rig {
  HttpsFixture& https;
  std::string name;
  TempDir cache;
  std::string bytes;
  ReleaseArtifact artifact;
  fs::path destination;
  std::vector<BootstrapProgress> reports;
  std::vector<int> waits;
  DownloadPolicy policy;

  Rig(HttpsFixture& server, std::string content, std::string kind = "runtime", std::string file = "pelk.tar.gz")
      : https(server), name(std::move(file)), bytes(std::move(content)) {
    https.put(name, bytes);
    artifact.platform = "linux";
    artifact.arch = "x64";
    artifact.kind = kind;
    artifact.url = https.url("/" + name);
    artifact.sha256 = crypto::sha256_hex(bytes);
    artifact.size_bytes = bytes.size();
    destination = cache.path() / "artifacts" / ("pelk-1.2.0-" + kind + ".tar.gz");
    // Captures this, so a Rig has to stay where it was built; a moved or copied one would still
    // record into the old object.
    policy.sleep = [this](std::chrono::seconds s) { waits.push_back(static_cast<int>(s.count())); };
  }
  fs::path partial() const { return partial_path_for(destination); }
  // Rules for this artifact's path only.
  void rule(const std::string& json_rule) const { https.set_rules("{\"/" + name + "\": " + json_rule + "}"); }
  Result<fs::path> run() {
    auto client = http_client();
    return download_artifact_with_policy(*client, artifact, destination,
                                         [this](const BootstrapProgress& p) { reports.push_back(p); }, policy);
  }
  std::vector<json::Json> requests() const {
    std::vector<json::Json> out;
    for (auto& r : https.requests())
      if (r["path"] == "/" + name) out.push_back(r);
    return out;
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    // A dash stands for a request without a Range header, so a dash followed by "bytes=10-" reads
    // as a fresh start and then a resume.
    for (auto& r : requests()) out.push_back(r["range"].is_null() ? "-" : r["range"].get<std::string>());
    return out;
  }
  std::vector<BootstrapProgress> retries() const {
    std::vector<BootstrapProgress> out;
    for (auto& p : reports)
      if (p.phase == "retrying") out.push_back(p);
    return out;
  }
};

TEST(Download, PartialPathReplacesTheLastExtension) {
  EXPECT_EQ(partial_path_for("/r/artifacts/pelk-1.2.0-runtime.tar.gz"), "/r/artifacts/pelk-1.2.0-runtime.tar.part");
}

TEST(Download, FreshDownloadStreamsVerifiesAndRenames) {
  HttpsFixture https;
  Rig rig(https, pattern(1'200'000));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, rig.destination);
  EXPECT_EQ(read(rig.destination), rig.bytes);
  EXPECT_FALSE(fs::exists(rig.partial()));
  EXPECT_EQ(rig.ranges(), std::vector<std::string>{"-"});
  ASSERT_GE(rig.reports.size(), 3u);  // blocks of at most 524,288 bytes
  uint64_t last = 0;
  for (const auto& p : rig.reports) {
    EXPECT_EQ(p.phase, "downloading");
    EXPECT_EQ(p.kind, "runtime");
    EXPECT_EQ(p.total_bytes, 1'200'000u);
    EXPECT_EQ(p.attempt, 1u);
    EXPECT_EQ(p.message, "");
    // Strictly rising, so an empty or repeated report fails as well; each step is limited to one
    // block.
    EXPECT_GT(p.received_bytes, last);
    EXPECT_LE(p.received_bytes - last, kBodyBlockBytes);
    last = p.received_bytes;
  }
  EXPECT_EQ(last, 1'200'000u);
}

TEST(Download, VerifiedCachedFileCausesNoRequest) {
  HttpsFixture https;
  Rig rig(https, pattern(100), "browsers");
  rig.artifact.sha256 = crypto::sha256_hex(rig.bytes);
  for (auto& c : rig.artifact.sha256) c = static_cast<char>(std::toupper(c));  // capitals verify too
  write(rig.destination, rig.bytes);
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(rig.requests().empty());
  ASSERT_EQ(rig.reports.size(), 1u);
  // The cached path reports the full size as received on attempt 1, so a listener sees a complete
  // download without any transfer.
  EXPECT_EQ(rig.reports[0], (BootstrapProgress{"downloading", "browsers", 100, 100, 1, "Using the verified cached download"}));
}

TEST(Download, WrongCachedFileStaysUntilAVerifiedOneReplacesIt) {
  HttpsFixture https;
  Rig rig(https, pattern(100));
  write(rig.destination, "stale bytes");
  rig.rule(R"({"status": 404})");
  ASSERT_FALSE(rig.run().ok());
  EXPECT_EQ(read(rig.destination), "stale bytes");
  rig.rule("{}");
  ASSERT_TRUE(rig.run().ok());
  EXPECT_EQ(read(rig.destination), rig.bytes);
}

// Leftovers made of exclamation marks cannot give the right hash, so those cases pass only if the
// bytes were dropped. first_report is 100 throughout because the content fits one block: 40 kept +
// 60 received, or 0 + 100. Had the 200 case counted the kept bytes, it would reach 140 and be
// refused.
TEST(Download, ResumeCases) {
  struct Case {
    const char* name;
    std::string partial;  // left by an earlier run
    const char* rule;
    const char* range;     // header sent
    uint64_t first_report;
  };
  const std::string bytes = pattern(100);
  const Case cases[] = {
      {"206 continues the partial file", bytes.substr(0, 40), "{}", "bytes=40-", 100},
      {"200 replaces the partial file", std::string(40, '!'), R"({"ignore_range": true})", "bytes=40-", 100},
      {"partial as long as the signed size starts over", std::string(100, '!'), "{}", "-", 100},
      {"partial longer than the signed size starts over", std::string(150, '!'), "{}", "-", 100},
  };
  HttpsFixture https;
  for (const auto& c : cases) {
    // The index in the table gives each case its own path (case0.bin, case1.bin), so ranges() sees
    // just that case's requests.
    Rig rig(https, bytes, "runtime", std::string("case") + std::to_string(&c - cases) + ".bin");
    rig.rule(c.rule);
    write(rig.partial(), c.partial);
    auto r = rig.run();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(read(rig.destination), bytes) << c.name;
    EXPECT_FALSE(fs::exists(rig.partial())) << c.name;
    EXPECT_EQ(rig.ranges(), std::vector<std::string>{c.range}) << c.name;
    ASSERT_FALSE(rig.reports.empty());
    EXPECT_EQ(rig.reports[0].received_bytes, c.first_report) << c.name;
  }
}

// Behind a proxy the tunnel's "200 Connection established" comes first; it is not the
// answer, so the partial file is resumed, not thrown away.
TEST(Download, ResumesThroughAProxyTunnel) {
  const std::string bytes = pattern(100);
  HttpsFixture https;
  testing::ConnectProxy proxy;
  Rig rig(https, bytes);
  write(rig.partial(), bytes.substr(0, 40));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(read(rig.destination), bytes);
  // A single ranged request shows that the first attempt succeeded with the kept bytes; losing
  // them would have led to a retry.
  EXPECT_EQ(rig.ranges(), std::vector<std::string>{"bytes=40-"});
  EXPECT_TRUE(rig.retries().empty());
  ASSERT_FALSE(rig.reports.empty());
  EXPECT_EQ(rig.reports[0].received_bytes, 100u);
  EXPECT_EQ(rig.reports[0].attempt, 1u);
}

TEST(Download, ResumedTailCountsFromTheKeptBytes) {
  const std::string bytes = pattern(700'000);
  HttpsFixture https;
  Rig rig(https, bytes);
  write(rig.partial(), bytes.substr(0, 40));
  ASSERT_TRUE(rig.run().ok());
  ASSERT_GE(rig.reports.size(), 2u);
  // The tail is 699,960 bytes, so its first block is a full 524,288 and the count reads 40 +
  // 524,288 = 524,328.
  EXPECT_EQ(rig.reports[0].received_bytes, 40 + kBodyBlockBytes);
  EXPECT_EQ(read(rig.destination), bytes);
}

TEST(Download, BodyEndingEarlyEveryTimeResumesFiveTimesThenFails) {
  HttpsFixture https;
  Rig rig(https, pattern(100));
  // Each answer ends after 10 bytes, so five attempts reach 50 of 100, and each new range starts
  // where the previous answer stopped.
  rig.rule(R"({"truncate": 10})");
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "artifact download ended at 50 of 100 bytes");
  EXPECT_EQ(rig.ranges(), (std::vector<std::string>{"-", "bytes=10-", "bytes=20-", "bytes=30-", "bytes=40-"}));
  EXPECT_EQ(rig.waits, (std::vector<int>{1, 2, 4, 8}));
  auto retries = rig.retries();
  ASSERT_EQ(retries.size(), 4u);
  // For i = 2 the third attempt has failed: 30 bytes kept, attempt 3, a wait of 4 s. The fifth
  // failure has no retrying report, hence four entries.
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t kept = 10 * (i + 1);
    EXPECT_EQ(retries[i], (BootstrapProgress{"retrying", "runtime", kept, 100, i + 1,
                                             "Download interrupted (artifact download ended at " +
                                                 std::to_string(kept) + " of 100 bytes); resuming in " +
                                                 std::to_string(1 << i) + "s"}));
  }
  // The partial file stays for a later run.
  EXPECT_EQ(read(rig.partial()), rig.bytes.substr(0, 50));
}

// The attempt loop does not sort errors into lasting and passing ones: a 404 and a refused
// redirect use up all five attempts just like a dropped connection. With one extra byte the
// 101-byte body fits a single block, so it is refused before anything is written.
TEST(Download, EveryAttemptFailureIsRetried) {
  struct Case {
    const char* name;
    const char* rule;
    std::string error;  // ends with "*": prefix
  };
  const Case cases[] = {
      {"404", R"({"status": 404})", "artifact fetch failed with HTTP 404 Not Found"},
      {"redirect to http", R"({"redirect": "http://127.0.0.1:1/x"})",
       std::string("artifact fetch failed: ") + kRedirectRefused},
      {"connection dropped", R"({"drop_after": 10})", "artifact stream failed: *"},
      {"wrong content", R"({"file": "other.bin"})", "artifact hash does not match the signed release manifest"},
      {"one byte too many", R"({"extra_bytes": 1})", "artifact stream exceeds the signed size"},
  };
  HttpsFixture https;
  https.put("other.bin", pattern(100, 9));
  for (const auto& c : cases) {
    Rig rig(https, pattern(100), "runtime", std::string("case") + std::to_string(&c - cases) + ".bin");
    rig.rule(c.rule);
    auto r = rig.run();
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.error.back() == '*')
      EXPECT_EQ(r.error().text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_EQ(rig.requests().size(), 5u) << c.name;
    EXPECT_EQ(rig.waits, (std::vector<int>{1, 2, 4, 8})) << c.name;
    EXPECT_EQ(rig.retries().size(), 4u) << c.name;
    EXPECT_FALSE(fs::exists(rig.destination)) << c.name;
  }
}

TEST(Download, PassingFaultsHealOnTheNextAttempt) {
  struct Case {
    const char* name;
    const char* rule;
    std::vector<std::string> ranges;
    std::string retry_message_prefix;
  };
  // After the drop, 30 bytes are on disk and the second request continues from there. After a hash
  // mismatch the partial file is deleted, so the second request carries no range.
  const Case cases[] = {
      {"dropped, then resumed", R"([{"drop_after": 30}, {}])", {"-", "bytes=30-"},
       "Download interrupted (artifact stream failed: "},
      {"wrong content deleted, then fetched whole", R"([{"file": "other.bin"}, {}])", {"-", "-"},
       "Download interrupted (artifact hash does not match the signed release manifest); resuming in 1s"},
  };
  HttpsFixture https;
  https.put("other.bin", pattern(100, 9));
  for (const auto& c : cases) {
    Rig rig(https, pattern(100), "runtime", std::string("case") + std::to_string(&c - cases) + ".bin");
    rig.rule(c.rule);
    auto r = rig.run();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(read(rig.destination), rig.bytes) << c.name;
    EXPECT_EQ(rig.ranges(), c.ranges) << c.name;
    ASSERT_EQ(rig.retries().size(), 1u);
    EXPECT_EQ(rig.retries()[0].message.rfind(c.retry_message_prefix, 0), 0u) << rig.retries()[0].message;
    EXPECT_EQ(rig.waits, std::vector<int>{1});
  }
}

TEST(Download, SurplusBlockIsNotWrittenAndEarlierBlocksStay) {
  const std::string bytes = pattern(600'000);
  HttpsFixture https;
  Rig rig(https, bytes);
  // The 600,001 bytes arrive as a block of 524,288 and a remainder of 75,713; the remainder would
  // bring the count past 600,000, so it is refused as a whole, including its 75,712 valid bytes.
  // Every resume from 524,288 meets the same surplus.
  rig.rule(R"({"extra_bytes": 1})");
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "artifact stream exceeds the signed size");
  // Each attempt keeps the first full block and resumes after it.
  EXPECT_EQ(read(rig.partial()), bytes.substr(0, kBodyBlockBytes));
  auto ranges = rig.ranges();
  ASSERT_EQ(ranges.size(), 5u);
  EXPECT_EQ(ranges[0], "-");
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(ranges[i], "bytes=" + std::to_string(kBodyBlockBytes) + "-");
}

TEST(Download, UncreatableDirectoryFailsWithoutAttempts) {
  HttpsFixture https;
  Rig rig(https, pattern(100));
  // A regular file where create_directories needs a directory gives ENOTDIR (20). That step comes
  // before the attempt loop, hence no request and no wait.
  write(rig.cache.path() / "artifacts", "a file where the directory belongs");
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
  EXPECT_TRUE(rig.requests().empty());
  EXPECT_TRUE(rig.waits.empty());
}

TEST(Download, InstallForwarderEmitsWithSizeFloorAndCountsAttempts) {
  HttpsFixture https;
  Rig rig(https, pattern(100));
  // Two failures give retrying events for attempts 1 and 2, then the single 100-byte block gives a
  // downloading event for attempt 3: three events, and attempts goes from 1 to 3.
  rig.rule(R"([{"status": 500}, {"status": 500}, {}])");
  testing::RecordingApp app;
  uint32_t attempts = 1;
  auto client = http_client();
  auto r = download_artifact(app, *client, rig.artifact, rig.destination, 4096, attempts, rig.policy);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(attempts, 3u);
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, kProgressEvent);
    // The floor of 4096 exceeds the artifact's 100 bytes, so it wins in both phases; receivedBytes
    // stays the real count.
    EXPECT_EQ(e.payload["totalBytes"], 4096);
  }
  EXPECT_EQ(events[0].payload["phase"], "retrying");
  EXPECT_EQ(events[0].payload["message"],
            "Download interrupted (artifact fetch failed with HTTP 500 Internal Server Error); resuming in 1s");
  EXPECT_EQ(events[2].payload["phase"], "downloading");
  EXPECT_EQ(events[2].payload["receivedBytes"], 100);
  EXPECT_EQ(events[2].payload["attempt"], 3);
}

// A server that stops sending mid-body: the attempt fails once nothing has arrived for the
// stall limit, the page hears "retrying", and the next attempt resumes after the bytes kept.
TEST(Download, StalledAttemptFailsAndTheNextResumes) {
  const std::string bytes = pattern(100'000);
  HttpsFixture https;
  Rig rig(https, bytes);
  rig.rule(R"([{"stall_after": 30000, "stall": 60}, {}])");
  // Shortened so that the stall is noticed after 1 s; the wait before the retry is still only
  // recorded.
  rig.policy.stall_limit = std::chrono::milliseconds(1000);
  testing::RecordingApp app;
  uint32_t attempts = 1;
  auto client = http_client();
  auto r = download_artifact(app, *client, rig.artifact, rig.destination, bytes.size(), attempts, rig.policy);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(read(rig.destination), bytes);
  EXPECT_EQ(rig.ranges(), (std::vector<std::string>{"-", "bytes=30000-"}));
  EXPECT_EQ(rig.waits, std::vector<int>{1});
  EXPECT_EQ(attempts, 2u);
  std::vector<json::OJson> retrying;
  for (const auto& e : app.events())
    if (e.payload["phase"] == "retrying") retrying.push_back(e.payload);
  ASSERT_EQ(retrying.size(), 1u);
  // Comparing the serialised text also pins the key names and their order. receivedBytes is the
  // partial file's length on disk after the stall, the same 30,000 the next Range starts from.
  EXPECT_EQ(json::dump_compact(retrying[0]),
            R"({"phase":"retrying","kind":"runtime","receivedBytes":30000,"totalBytes":100000,"attempt":1,)"
            R"("message":"Download interrupted (artifact stream failed: transfer stalled: nothing received for 1 s); )"
            R"(resuming in 1s"})");
}

}  // namespace
}  // namespace pelk::bootstrap
