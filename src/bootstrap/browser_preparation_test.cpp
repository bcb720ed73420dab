/*
 * Runs browser preparation against a local HTTPS server and temporary runtime roots, then checks
 * the answer, the stored readiness record, the telemetry, the progress events and what is left on
 * disk. Scene supplies the server and a packed release for runs that download; tests whose run
 * must end before the download write the record, payload or lock by hand into a bare TempDir. The
 * intent has to be recorded before a run, because prepare_browsers takes URL, digest and size from
 * the stored record and not from its arguments. HookedApp's hook runs inside the preparation, so a
 * test can change the disk or start a rival run in mid-download.
 */
#include "bootstrap/browser_preparation.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "install_telemetry/install_metrics.h"
#include "process_lock/process_lock.h"
#include "support/https_fixture.h"
#include "support/runtime_release.h"
#include "common/crypto.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {
namespace fs = std::filesystem;
namespace br = browser_readiness;
using br::BrowserState;
using pelk::testing::TempDir;

// A handle that records events and can run a hook on each one, on the emitting thread:
// the test's way to act at an exact point of a running preparation.
class HookedApp final : public AppHandle {
 public:
  // Set this before the run starts: emit reads it without the mutex. An empty function is skipped.
  std::function<void(const json::OJson&)> on_event;
  void emit(std::string_view, const json::OJson& payload) override {
    {
      // The lock covers just the append. It is released before the hook runs, so a hook may call
      // events() without deadlock on this non-recursive mutex, and a hook that sleeps blocks no
      // other emitter.
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(payload);
    }
    if (on_event) on_event(payload);
  }
  // Returns a copy made under the lock, so the caller can walk it while another thread still
  // emits.
  std::vector<json::OJson> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  WindowControl* window(std::string_view) override { return nullptr; }
  // Tasks run inline on the caller's thread and are finished when the call returns, so no work
  // handed to this handle outlives it.
  void spawn_async(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }
  void run_on_main(std::function<void()> task) override { task(); }
  Status restart() override { return {}; }
  Result<fs::path> home_dir() override { return fs::path("/nonexistent-home"); }
  std::string package_version() override { return "1.0.8"; }
  UpdaterPlugin* updater() override { return nullptr; }

 protected:
  void* state_slot(std::type_index) override { return nullptr; }

 private:
  std::mutex mu_;
  std::vector<json::OJson> events_;
};

// The wait between download tries is replaced by a function that returns at once, so a run that
// uses up its tries ends without real delays. The other options keep their defaults, on which the
// request counts below depend.
const BrowserPreparationOptions kNoWaits{DownloadPolicy{[](std::chrono::seconds) {}}};

// The runtime root, a packed release, and a server that offers its browser archive.
struct Scene {
  // Declared first because root and the packed release are built under it. Members are destroyed
  // in reverse order, so the directory goes last, after the server has been torn down.
  TempDir dir;
  fs::path root = dir.path() / "root";
  pelk::testing::HttpsFixture https;
  pelk::testing::PackedRelease release;
  br::BrowserArtifactRef artifact;

  explicit Scene(const pelk::testing::PackOptions& pack = {}) {
    release = pelk::testing::pack_runtime_release(dir.path() / "out", pack);
    const auto& b = release.browsers.value();
    https.put("browsers.tar.gz", files::read_file(b.path).value());
    // Digest and size come from the packed archive itself, so the bytes on the server pass
    // verification. A test that serves other bytes must change this field too.
    artifact = {https.url("/browsers.tar.gz"), b.sha256, b.size_bytes};
  }
  // Copies `artifact` into the record as it is now, so changes to that field must come before this
  // call. Storing the "preparing" state also counts as the version's first attempt.
  void record_intent() {
    record_browser_intent(root, "1.0.0",
                          ReleaseArtifact{"linux", "x64", "browsers", artifact.url, artifact.sha256, artifact.size_bytes});
  }
  Result<br::BrowserReadiness> prepare(AppHandle* app) { return prepare_browsers(app, root, "1.0.0", "stable", kNoWaits); }
  std::vector<install_telemetry::PhaseRecord> telemetry() { return install_telemetry::read(root).records; }
  // A staging directory that was never created counts as nothing left, as does an empty one; a run
  // may leave the parent behind but not its own subdirectory.
  bool staging_left() {
    std::error_code ec;
    return fs::exists(root / "staging", ec) && !fs::is_empty(root / "staging", ec);
  }
};

// Joins phase and kind of each event in order, for example "retrying/browsers", so a whole
// sequence can be compared at once.
std::vector<std::string> phases(const std::vector<json::OJson>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["phase"].get<std::string>() + "/" + e["kind"].get<std::string>());
  return out;
}

TEST(PrepareBrowsers, DownloadsUnpacksAndMarksReady) {
  Scene s;
  s.record_intent();
  HookedApp app;
  auto answer = s.prepare(&app);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->state, BrowserState::Ready);
  EXPECT_EQ(answer->message, "Browser features are ready");
  EXPECT_EQ(answer->attempts, 2u);  // the intent and this run
  EXPECT_EQ(answer->artifact, s.artifact);
  // The answer and the file must agree in full, since later runs and the status command go by the
  // stored record.
  EXPECT_EQ(br::read(s.root), *answer);
  EXPECT_TRUE(br::browsers_installed(s.root, "1.0.0"));
  EXPECT_TRUE(fs::exists(s.root / "artifacts" / "pelk-1.0.0-browsers.tar.gz"));
  EXPECT_FALSE(s.staging_left());
  // The lock is a local of prepare_browsers, so its file must be gone by the time the answer is
  // here.
  EXPECT_FALSE(fs::exists(process_lock::lock_path(s.root, "browsers-1.0.0")));

  auto events = app.events();
  // How many download events arrive is left open; only the first and the last are fixed.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "downloading");
  EXPECT_EQ(events.front()["kind"], "browsers");
  // The closing event is sent through phase(), not by the download, so it carries the kind
  // "runtime" and zero counts although browsers were prepared.
  EXPECT_EQ(events.back(), (json::OJson{{"phase", "browsers-ready"}, {"kind", "runtime"}, {"receivedBytes", 0},
                                        {"totalBytes", 0}, {"attempt", 0}, {"message", "Browser features are ready"}}));
  auto records = s.telemetry();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].phase, "browser-ready");
  EXPECT_EQ(records[0].outcome, install_telemetry::PhaseOutcome::Ok);
  EXPECT_EQ(records[0].bytes, s.artifact.size_bytes);
  // Telemetry counts the tries of this one download, starting from 1, while the record's count of
  // 2 above adds up preparations.
  EXPECT_EQ(records[0].attempts, 1u);
  EXPECT_EQ(records[0].channel, "stable");
}

// Each case must end before the "preparing" mark and the telemetry timer, so neither an event nor
// a metrics file may appear.
TEST(PrepareBrowsers, AnswersAtOnceWithoutDownloading) {
  // The odd values 3 and 1234 make a rewritten record show up: marking it again would not leave
  // both the count and the time as they were.
  const auto stored = [](BrowserState state, std::optional<br::BrowserArtifactRef> artifact,
                         const char* version = "1.0.0") {
    br::BrowserReadiness r = br::BrowserReadiness::make(version, state, "stored");
    r.attempts = 3;
    r.updated_at_ms = 1234;
    r.artifact = std::move(artifact);
    return r;
  };
  // This reference passes each check of download_is_usable: an https URL without '@', 64 hex
  // digits and a size above 0. The cases below spoil one property at a time, so a refusal can have
  // just one cause.
  const br::BrowserArtifactRef good{"https://127.0.0.1:1/b.tar.gz", std::string(64, 'a'), 10};
  auto with = [&](auto change) {
    br::BrowserArtifactRef a = good;
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    std::optional<br::BrowserReadiness> record;
    BrowserState state;
    const char* message;
  } cases[] = {
      {"no record", std::nullopt, BrowserState::Error, "No verified browser download is available yet"},
      {"record of another version", stored(BrowserState::Preparing, good, "0.9.0"), BrowserState::Error,
       "No verified browser download is available yet"},
      {"record without a download", stored(BrowserState::Preparing, std::nullopt), BrowserState::Error,
       "No verified browser download is available yet"},
      {"download over plain HTTP", stored(BrowserState::Preparing, with([](auto& a) { a.url = "http://h/b.tar.gz"; })),
       BrowserState::Error, "No verified browser download is available yet"},
      {"download with credentials", stored(BrowserState::Preparing, with([](auto& a) { a.url = "https://u:p@h/b"; })),
       BrowserState::Error, "No verified browser download is available yet"},
      {"short digest", stored(BrowserState::Error, with([](auto& a) { a.sha256 = "abc"; })), BrowserState::Error,
       "No verified browser download is available yet"},
      {"zero size", stored(BrowserState::Ready, with([](auto& a) { a.size_bytes = 0; })), BrowserState::Error,
       "No verified browser download is available yet"},
      {"unavailable", stored(BrowserState::Unavailable, good), BrowserState::Unavailable, "stored"},
  };
  // A fresh root for each case keeps one case's record from reaching the next. In the "zero size"
  // case the stored state is "ready", yet no payload exists on disk, so the run goes on to check
  // the download and ends in "error".
  for (const auto& c : cases) {
    TempDir dir;
    if (c.record) {
      ASSERT_TRUE(br::write(dir.path(), *c.record).ok());
    }
    HookedApp app;
    auto answer = prepare_browsers(&app, dir.path(), "1.0.0", "stable", kNoWaits);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(answer->state, c.state) << c.name;
    EXPECT_EQ(answer->message, c.message) << c.name;
    EXPECT_EQ(answer->version, "1.0.0") << c.name;
    // "Unavailable" is answered before the download is looked at, so even a usable reference
    // starts nothing. The whole record is compared, which shows that no new mark was made.
    if (c.state == BrowserState::Unavailable) {
      EXPECT_EQ(*answer, *c.record) << c.name;
    }
    EXPECT_TRUE(app.events().empty()) << c.name;
    EXPECT_FALSE(fs::exists(install_telemetry::metrics_path(dir.path()))) << c.name;
  }
}

// The payload on disk is checked before the record is read, so a stored "error" gives way to
// "ready" without its download being tried.
TEST(PrepareBrowsers, VerifiedPayloadIsReadyWithoutDownload) {
  TempDir dir;
  fs::path payload = br::browser_root(dir.path(), "1.0.0");
  fs::create_directories(payload);
  std::ofstream(payload / "chrome") << "binary";
  // The manifest is built from what the directory holds, so the file has to be in place first.
  ASSERT_TRUE(br::write_manifest(payload, "1.0.0").ok());
  br::BrowserReadiness r = br::BrowserReadiness::make("1.0.0", BrowserState::Error, "stored");
  r.attempts = 4;
  r.artifact = br::BrowserArtifactRef{"https://127.0.0.1:1/never", std::string(64, 'b'), 9};
  ASSERT_TRUE(br::write(dir.path(), r).ok());

  auto answer = prepare_browsers(nullptr, dir.path(), "1.0.0", "stable", kNoWaits);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->state, BrowserState::Ready);
  EXPECT_EQ(answer->message, "Browser features are ready");
  // Marking "ready" is not a new attempt: the count stays at 4 and the stored download is kept.
  EXPECT_EQ(answer->attempts, 4u);
  EXPECT_EQ(answer->artifact, r.artifact);
  EXPECT_FALSE(fs::exists(install_telemetry::metrics_path(dir.path())));
}

TEST(PrepareBrowsers, LockHeldByAnotherLiveProcess) {
  TempDir dir;
  ASSERT_TRUE(br::mark(dir.path(), "1.0.0", BrowserState::Preparing, br::kPreparingMessage,
                       br::BrowserArtifactRef{"https://127.0.0.1:1/b", std::string(64, 'c'), 5})
                  .ok());
  // The raw bytes are kept so that the check at the end catches any rewrite, even one that stores
  // the same state.
  const std::string before = files::read_file(br::readiness_path(dir.path())).value();
  // Process 1 is always alive; a fresh heartbeat keeps its claim.
  const int64_t now = static_cast<int64_t>(unix_now_ms());
  fs::path lock_file = process_lock::lock_path(dir.path(), "browsers-1.0.0");
  fs::create_directories(lock_file.parent_path());
  // The last time lies 60 s ahead, far beyond the 750 ms that the run waits for the lock, so the
  // claim holds for the whole test.
  ASSERT_TRUE(process_lock::write_owner(lock_file, {1, now, now + 60'000}).ok());

  HookedApp app;
  // The run gives up on the lock and answers the effective state, which here is the stored
  // "preparing" with its single attempt.
  auto answer = prepare_browsers(&app, dir.path(), "1.0.0", "stable", kNoWaits);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->state, BrowserState::Preparing);
  EXPECT_EQ(answer->attempts, 1u);
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(fs::exists(install_telemetry::metrics_path(dir.path())));
  EXPECT_EQ(files::read_file(br::readiness_path(dir.path())).value(), before);
  EXPECT_TRUE(fs::exists(lock_file));  // someone else's lock stays
}

TEST(PrepareBrowsers, EveryAttemptFails) {
  Scene s;
  s.record_intent();
  s.https.set_rules(R"({"/browsers.tar.gz": {"status": 404}})");
  HookedApp app;
  auto answer = s.prepare(&app);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->state, BrowserState::Error);
  EXPECT_EQ(answer->message, "Browser features are unavailable: artifact fetch failed with HTTP 404 Not Found");
  EXPECT_EQ(answer->artifact, s.artifact);  // kept for the next run
  // Five tries have four gaps between them, and a retry is reported only in a gap. That gives five
  // requests but four events, and since the run's count is the highest attempt seen in an event,
  // telemetry ends at 4, not 5.
  EXPECT_EQ(s.https.requests().size(), 5u);
  EXPECT_EQ(phases(app.events()), (std::vector<std::string>(4, "retrying/browsers")));
  auto records = s.telemetry();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, install_telemetry::PhaseOutcome::Failed);
  EXPECT_EQ(records[0].bytes, s.artifact.size_bytes);
  EXPECT_EQ(records[0].attempts, 4u);  // the highest attempt any report carried
}

// Faults after the download: the run ends in "error" and leaves no staging directory.
TEST(PrepareBrowsers, UnpackingFailuresCleanUp) {
  struct Case {
    const char* name;
    pelk::testing::PackOptions pack;
    bool corrupt;
    const char* message_start;
  } cases[] = {
      {"archive without any file", {.browsers = "empty"}, false,
       "Browser features are unavailable: browser payload holds no regular file"},
      {"archive that is not gzip", {}, true, "Browser features are unavailable: "},
  };
  for (const auto& c : cases) {
    Scene s(c.pack);
    // The junk is recorded with its own digest and size, so it passes the download's verification
    // and the fault first shows when it is unpacked. This has to happen before record_intent,
    // which copies the reference.
    if (c.corrupt) {
      std::string junk(300, 'j');
      s.https.put("browsers.tar.gz", junk);
      s.artifact = {s.artifact.url, crypto::sha256_hex(junk), junk.size()};
    }
    s.record_intent();
    HookedApp app;
    auto answer = s.prepare(&app);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(answer->state, BrowserState::Error) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // For the second case it leaves the unpacker's own wording open.
    EXPECT_EQ(answer->message.rfind(c.message_start, 0), 0u) << c.name << ": " << answer->message;
    EXPECT_FALSE(s.staging_left()) << c.name;
    // Unpacking and writing the manifest both happen in staging, and the move comes last, so a
    // failure in either never creates the final directory.
    EXPECT_FALSE(fs::exists(br::browser_root(s.root, "1.0.0"))) << c.name;
    for (const auto& e : app.events()) EXPECT_NE(e["phase"], "browsers-ready") << c.name;
    EXPECT_EQ(s.telemetry().at(0).outcome, install_telemetry::PhaseOutcome::Failed) << c.name;
    EXPECT_TRUE(fs::exists(s.root / "artifacts" / "pelk-1.0.0-browsers.tar.gz")) << c.name;  // reused next time
  }
}

// Another process puts a verified payload in place while this run downloads: its copy
// stands, and this run removes its own staging directory.
TEST(PrepareBrowsers, AnotherProcessFinishesFirst) {
  Scene s;
  s.record_intent();
  HookedApp app;
  bool placed = false;
  // The hook fires after the run's first look for an installed payload and before its second look,
  // just ahead of the move. An ASSERT in here leaves only the hook, not the test.
  app.on_event = [&](const json::OJson& e) {
    // A download may report several times; the flag lets just the first report place the payload.
    if (placed || e["phase"] != "downloading") return;
    placed = true;
    fs::path theirs = br::browser_root(s.root, "1.0.0");
    fs::create_directories(theirs);
    std::ofstream(theirs / "their-chrome") << "their build";
    ASSERT_TRUE(br::write_manifest(theirs, "1.0.0").ok());
  };
  auto answer = s.prepare(&app);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->state, BrowserState::Ready);
  // This file exists only in the other build, so finding it proves that the run did not replace
  // the directory with its own.
  EXPECT_TRUE(fs::exists(br::browser_root(s.root, "1.0.0") / "their-chrome"));
  EXPECT_FALSE(s.staging_left());
  // Finding another process's copy counts as success, so the page is still told that browsers are
  // ready.
  EXPECT_EQ(app.events().back()["phase"], "browsers-ready");
}

// A second run in the same process waits for the first, then finds the payload verified.
TEST(PrepareBrowsers, TwoRunsInOneProcess) {
  Scene s;
  s.record_intent();
  HookedApp app;
  // Written by the second thread and read only after the join, so it needs no lock of its own.
  std::optional<Result<br::BrowserReadiness>> second;
  std::thread second_run;
  app.on_event = [&](const json::OJson& e) {
    // The thread object doubles as the flag: it is joinable from its start until the join after
    // the first run, so later download events do not start another one.
    if (second_run.joinable() || e["phase"] != "downloading") return;
    // This run gets no handle, so it emits nothing and cannot enter the hook from its own thread.
    second_run = std::thread([&] { second = s.prepare(nullptr); });
    // Give the second run ample time to reach the mutex while this one holds it; a run
    // without the mutex would meet the lock instead, give up after 750 ms and answer
    // "preparing".
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  auto first = s.prepare(&app);
  second_run.join();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.has_value() && second->ok());
  EXPECT_EQ(first->state, BrowserState::Ready);
  EXPECT_EQ((*second)->state, BrowserState::Ready);
  // Only the first run stored "preparing", which is what raises the count; the second found the
  // payload and marked "ready".
  EXPECT_EQ((*second)->attempts, first->attempts);  // no new download, no new attempt
  EXPECT_EQ(s.https.requests().size(), 1u);
  EXPECT_EQ(s.telemetry().size(), 1u);
}

TEST(PrepareBrowsers, SpawnedRunEndsReady) {
  Scene s;
  s.record_intent();
  HookedApp app;
  // The thread keeps a reference to the handle but its own copies of root, version and channel. It
  // runs with the default options, not with kNoWaits.
  spawn_browser_preparation(app, s.root, "1.0.0", "stable");
  // Needed before the checks and before app and the scene's directory go out of scope, because the
  // detached thread uses both until it ends.
  wait_for_spawned_browser_preparations();
  EXPECT_EQ(br::read(s.root)->state, BrowserState::Ready);
  EXPECT_EQ(app.events().back()["phase"], "browsers-ready");
}

// An install of 2.0.0 records its browser download while the 1.0.0 payload is still being
// prepared: the 1.0.0 run must not replace that record, or 2.0.0 is never prepared.
TEST(PrepareBrowsers, ARunThatEndsAfterAnotherVersionsIntentLeavesThatIntent) {
  Scene s;
  s.record_intent();
  // The same archive can serve both versions, since the version in the payload manifest is the one
  // the caller passes and does not come from the archive.
  const ReleaseArtifact next{"linux", "x64", "browsers", s.artifact.url, s.artifact.sha256, s.artifact.size_bytes};
  HookedApp app;
  bool recorded = false;
  app.on_event = [&](const json::OJson& e) {
    if (recorded || e["phase"] != "downloading") return;
    recorded = true;
    record_browser_intent(s.root, "2.0.0", next);
  };
  auto first = s.prepare(&app);
  ASSERT_TRUE(first.ok()) << first.error().text;
  // The answer describes the version that was asked for, although the file now holds the record of
  // another one.
  EXPECT_EQ(first->version, "1.0.0");
  EXPECT_EQ(first->state, BrowserState::Ready);
  EXPECT_TRUE(br::browsers_installed(s.root, "1.0.0"));

  auto stored = br::read(s.root);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, "2.0.0");
  EXPECT_EQ(stored->state, BrowserState::Preparing);
  EXPECT_EQ(stored->artifact, s.artifact);

  // This works only because the 2.0.0 record survived: with a 1.0.0 record in its place, the run
  // would answer that no download is available.
  auto second = prepare_browsers(nullptr, s.root, "2.0.0", "stable", kNoWaits);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second->state, BrowserState::Ready) << second->message;
  EXPECT_TRUE(br::browsers_installed(s.root, "2.0.0"));
}

TEST(PrepareBrowsers, StagingLeftByEndedProcessesGoesAtTheVersionsNextRun) {
  Scene s;
  s.record_intent();
  // A child that exits at once yields a process id that did exist and has ended. It uses _exit so
  // that it runs none of the parent's exit handlers and flushes none of its buffers.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  // The child must be reaped: until then it is a zombie, signal 0 still reaches it, and the
  // clean-up would take its directory for a live process's.
  int status;
  ::waitpid(dead, &status, 0);
  const fs::path staging = s.root / "staging";
  const fs::path of_dead = browser_staging_dir(s.root, "1.0.0", dead);
  const fs::path of_live = browser_staging_dir(s.root, "1.0.0", 1);  // init: alive
  // This name also starts with "browsers-pelk-1.0.0-", but what follows is "beta-" and the id, not
  // digits alone, so the clean-up must see that it belongs to another version.
  const fs::path other_version = browser_staging_dir(s.root, "1.0.0-beta", dead);
  for (const auto& d : {of_dead, of_live, other_version}) {
    fs::create_directories(d / "chrome");
    std::ofstream(d / "chrome" / "bin") << "half unpacked";
  }
  auto answer = s.prepare(nullptr);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->state, BrowserState::Ready);
  EXPECT_FALSE(fs::exists(of_dead));
  EXPECT_TRUE(fs::exists(of_live));
  EXPECT_TRUE(fs::exists(other_version));
}

// The digest goes in as 64 'A' and comes back as 64 'a', because the intent stores it in lower
// case. The second call leaves the count at 1, since "unavailable" is no attempt.
TEST(BrowserIntent, RecordsTheDownloadOrItsAbsence) {
  TempDir dir;
  record_browser_intent(dir.path(), "1.0.0",
                        ReleaseArtifact{"linux", "x64", "browsers", "https://h/b", std::string(64, 'A'), 7});
  auto r = br::read(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, BrowserState::Preparing);
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_EQ(r->artifact, (br::BrowserArtifactRef{"https://h/b", std::string(64, 'a'), 7}));

  record_browser_intent(dir.path(), "1.0.0", std::nullopt);
  r = br::read(dir.path());
  EXPECT_EQ(r->state, BrowserState::Unavailable);
  EXPECT_EQ(r->message, "This release has no managed browser build for this platform");
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_TRUE(r->artifact.has_value());  // an earlier download of the version stays
}

TEST(BrowserCommands, WithoutAnInstalledRuntime) {
  TempDir dir;
  ::setenv("PELK_RUNTIME_ROOT", dir.path().c_str(), 1);
  HookedApp app;
  // Both commands find their root through the environment variable, so they run while it is set.
  // It is cleared before the first ASSERT, which could otherwise leave the test early and pass the
  // setting on to later tests.
  auto prepared = bootstrap_prepare_browsers(app);
  auto status = bootstrap_browser_status();
  ::unsetenv("PELK_RUNTIME_ROOT");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().text, "no installed runtime to prepare browsers for");
  ASSERT_TRUE(status.ok());
  // With nothing installed the status asks about the empty version, and with no record either it
  // answers the default "preparing" instead of an error.
  EXPECT_EQ((*status)["version"], "");
  EXPECT_EQ((*status)["state"], "preparing");
  EXPECT_EQ((*status)["message"], "Preparing browser features");
  // Neither command may create anything: the first stops before prepare_browsers, and the second
  // only reads.
  EXPECT_FALSE(fs::exists(dir.path() / "browsers"));
}

}  // namespace
}  // namespace pelk::bootstrap
