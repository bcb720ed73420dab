/*
 * Drives whole installs against a test origin and a substitute installer script, and judges them
 * by the journal, cache, staging directories, telemetry, progress events and script calls they
 * leave. A test packs a release, publishes it and then installs with the road's keys. Browser
 * preparation goes on in a thread after the install has returned, so tests wait for it before they
 * read its results or let the road go. Two tests run this same program as a child and kill it,
 * then check what the next launch, install or repair makes of the remains.
 */
#include "bootstrap/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bootstrap/browser_preparation.h"
#include "bootstrap/http_client.h"
#include "bootstrap/reconcile.h"
#include "bootstrap/repair.h"
#include "bootstrap/runtime_root.h"
#include "browser_readiness/browser_readiness.h"
#include "common/crypto.h"
#include "install_telemetry/install_metrics.h"
#include "process_lock/process_lock.h"
#include "runtime_transaction/runtime_transaction.h"
#include "support/child_process.h"
#include "support/install_road.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "update_trust_state/trust_state.h"

namespace pelk::bootstrap {
namespace {

namespace fs = std::filesystem;
using install_telemetry::PhaseOutcome;
using testing::await_browser_preparation;
using testing::InstallRoad;
using testing::PackedRelease;
using testing::RecordingApp;
using testing::records_of;

// Uses at(), which throws when an event has no phase, so a malformed event fails the test instead
// of comparing as an empty text.
std::string phase_of(const json::OJson& p) { return p.at("phase").get<std::string>(); }

// Progress up to and including the install's own "ready"; browser preparation may emit
// after it on the same event.
std::vector<json::OJson> install_progress(RecordingApp& app) {
  std::vector<json::OJson> out;
  for (const auto& p : InstallRoad::progress(app)) {
    // Either mark is enough to drop an event. Without this filter the exact event counts below
    // would depend on how far the preparation thread had got.
    if (p.at("kind") == "browsers" || phase_of(p) == "browsers-ready") continue;
    out.push_back(p);
  }
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, and before road_ and app_ are destroyed, so
  // no preparation thread is left using them.
  void TearDown() override { wait_for_spawned_browser_preparations(); }
  InstallRoad road_;
  RecordingApp app_;
};

TEST_F(InstallTest, InstallsTheSignedReleaseFromStartToFinish) {
  const PackedRelease release = road_.pack("1.4.0");
  road_.publish(release);
  const fs::path root = road_.root();

  auto answer = install_runtime(app_, road_.trust());
  ASSERT_TRUE(answer) << answer.error().text;

  // The answer is the new status.
  EXPECT_TRUE(answer->ready);
  EXPECT_TRUE(answer->launchable);
  EXPECT_EQ(answer->installed_version, std::optional<std::string>("1.4.0"));
  EXPECT_EQ(answer->runtime_root, root.string());
  EXPECT_EQ(answer->channel, "stable");
  EXPECT_FALSE(answer->repairable);

  // The manifest came from {origin}/{channel}/manifest.json, asked for as JSON.
  const auto requests = road_.https().requests();
  // A lower bound only, because browser preparation may already have sent its own request from its
  // thread.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/node/stable/manifest.json");
  EXPECT_EQ(requests[0]["accept"], "application/json");
  EXPECT_EQ(requests[1]["path"], road_.runtime_url_path(release));
  // With no partial file on disk the whole archive is asked for, without a Range header.
  EXPECT_TRUE(requests[1]["range"].is_null());

  // Progress, in order.
  const auto progress = install_progress(app_);
  // Three events before the download, at least one for its bytes and three after it make 3 + 1 + 3
  // = 7. The fixed indexes below rely on this.
  ASSERT_GE(progress.size(), 7u);
  EXPECT_EQ(progress[0], (json::OJson{{"phase", "manifest"}, {"kind", "runtime"}, {"receivedBytes", 0},
                                      {"totalBytes", 0}, {"attempt", 0},
                                      {"message", "Checking for the latest signed Pelk release"}}));
  EXPECT_EQ(phase_of(progress[1]), "release");
  EXPECT_EQ(progress[1]["message"],
            "Pelk 1.4.0 for linux/x64; the installer will verify every downloaded byte before activation");
  // Announces the download with the kind "release" and no bytes, so the byte counting below starts
  // at the next event.
  EXPECT_EQ(progress[2], (json::OJson{{"phase", "downloading"}, {"kind", "release"}, {"receivedBytes", 0},
                                      {"totalBytes", release.runtime.size_bytes}, {"attempt", 1},
                                      {"message", "Fetching the latest access package"}}));
  // Walks the byte reports, whose number depends on how the body arrives. Each must be larger than
  // the one before, and the last must equal the signed size.
  size_t i = 3;
  uint64_t received = 0;
  for (; i < progress.size() && phase_of(progress[i]) == "downloading"; ++i) {
    EXPECT_EQ(progress[i]["kind"], "runtime");
    EXPECT_GT(progress[i]["receivedBytes"].get<uint64_t>(), received);
    received = progress[i]["receivedBytes"].get<uint64_t>();
  }
  EXPECT_EQ(received, release.runtime.size_bytes);
  // The index has stopped at the first event after the download, and exactly three must remain.
  // With two byte reports it stops at 5 and the total is 8.
  ASSERT_EQ(progress.size(), i + 3);
  EXPECT_EQ(progress[i]["message"], "Preparing Pelk 1.4.0");
  EXPECT_EQ(phase_of(progress[i]), "unpacking");
  EXPECT_EQ(progress[i + 1]["message"], "Activating Pelk 1.4.0");
  EXPECT_EQ(phase_of(progress[i + 1]), "activating");
  EXPECT_EQ(progress[i + 2]["message"], "Pelk 1.4.0 is installed");
  EXPECT_EQ(phase_of(progress[i + 2]), "ready");

  // The verified archive stays in the cache; the staging directory is gone.
  const fs::path archive = root / "artifacts/pelk-1.4.0-runtime.tar.gz";
  // Hashes the file on disk again, so the check covers what was stored and not only what was
  // received.
  EXPECT_EQ(crypto::sha256_hex(testing::slurp(archive)), release.runtime.sha256);
  EXPECT_FALSE(fs::exists(root / "artifacts/pelk-1.4.0-runtime.tar.part"));
  EXPECT_FALSE(fs::exists(root / "staging/pelk-1.4.0"));

  // The journal reached "activated", private to the user.
  auto journal = runtime_transaction::read(root, "1.4.0");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, runtime_transaction::RuntimeTransactionPhase::Activated);
  EXPECT_EQ(journal->channel, "stable");
  EXPECT_EQ(journal->runtime_sha256, release.runtime.sha256);
  EXPECT_EQ(journal->browser_sha256, release.browsers->sha256);
  struct stat meta {};
  ASSERT_EQ(::stat(runtime_transaction::journal_path(root, "1.4.0").c_str(), &meta), 0);
  // The mode also holds the file type, so the mask leaves just the permission bits for the
  // comparison.
  EXPECT_EQ(meta.st_mode & 0777, 0600u);

  // The replay floor rose to the manifest's notBefore.
  auto trust = update_trust_state::load(root);
  ASSERT_TRUE(trust);
  // Loading can succeed and still find nothing stored, so the result and the optional inside it
  // are checked separately before both are dereferenced.
  ASSERT_TRUE(trust->has_value());
  EXPECT_EQ((*trust)->channel_floor_ms.at("stable"), static_cast<int64_t>(road_.not_before_ms()));

  // The release's own script ran install, activate and prune, in the runtime root (the
  // substitute script refuses any other working directory).
  EXPECT_EQ(road_.installer_calls(),
            (std::vector<std::string>{"install " + (root / "staging/pelk-1.4.0").string(), "activate pelk-1.4.0",
                                      "prune"}));

  // Telemetry: the download with its signed size, the extraction, the activation.
  const auto download = records_of(root, "download-runtime");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].outcome, PhaseOutcome::Ok);
  EXPECT_EQ(download[0].bytes, std::optional<uint64_t>(release.runtime.size_bytes));
  EXPECT_EQ(download[0].attempts, 1u);
  EXPECT_EQ(download[0].version, "1.4.0");
  // These phases download nothing, so only their single record and its outcome are checked.
  for (const char* phase : {"extract-runtime", "activate-runtime"}) {
    const auto records = records_of(root, phase);
    ASSERT_EQ(records.size(), 1u) << phase;
    EXPECT_EQ(records[0].outcome, PhaseOutcome::Ok) << phase;
  }

  // Browser preparation follows on its own thread and ends ready.
  await_browser_preparation(root, "1.4.0");
  EXPECT_EQ(browser_readiness::read(root)->state, browser_readiness::BrowserState::Ready);
  EXPECT_TRUE(browser_readiness::browsers_installed(root, "1.4.0"));
  // Taken after the wait, so the last event is the one that ends the preparation. An earlier copy
  // could stop anywhere in between.
  const auto events = InstallRoad::progress(app_);
  EXPECT_EQ(phase_of(events.back()), "browsers-ready");
}


TEST_F(InstallTest, TheSameVersionAgainReusesTheCachedDownloadAndRestartsTheJournal) {
  const PackedRelease release = road_.pack("1.4.0");
  road_.publish(release);
  {
    // The first install reports to an app of its own, which leaves app_ with the events of the
    // second alone.
    RecordingApp first;
    ASSERT_TRUE(install_runtime(first, road_.trust()));
    // Must come before the requests are cleared, or a late browser request of the first install
    // would be counted for the second.
    await_browser_preparation(road_.root(), "1.4.0");
  }
  road_.https().clear_requests();
  road_.clear_installer_calls();

  auto again = install_runtime(app_, road_.trust());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->ready);

  // Only the manifest is asked for; the archive comes from the cache, verified.
  const auto requests = road_.https().requests();
  // Exactly one request also rules out a ranged request for the archive.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/node/stable/manifest.json");
  std::vector<json::OJson> downloads;
  for (const auto& p : install_progress(app_))
    if (phase_of(p) == "downloading" && p["kind"] == "runtime") downloads.push_back(p);
  // A cache hit sends one event with received equal to total, in place of the series a real
  // download sends.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0], (json::OJson{{"phase", "downloading"}, {"kind", "runtime"},
                                       {"receivedBytes", release.runtime.size_bytes},
                                       {"totalBytes", release.runtime.size_bytes}, {"attempt", 1},
                                       {"message", "Using the verified cached download"}}));
  EXPECT_EQ(runtime_transaction::read(road_.root(), "1.4.0")->phase,
            runtime_transaction::RuntimeTransactionPhase::Activated);
  EXPECT_EQ(road_.installer_calls(),
            (std::vector<std::string>{"install " + (road_.root() / "staging/pelk-1.4.0").string(),
                                      "activate pelk-1.4.0", "prune"}));
  await_browser_preparation(road_.root(), "1.4.0");
}

TEST_F(InstallTest, AReleaseWithoutABrowserBuildInstallsAndSaysSo) {
  const PackedRelease release = road_.pack("1.6.0", {"--browsers", "none"});
  // An uppercase hash in the manifest must still match the downloaded bytes.
  road_.publish(release, road_.not_before_ms(), /*uppercase_runtime_sha=*/true);

  auto answer = install_runtime(app_, road_.trust());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->ready);
  auto journal = runtime_transaction::read(road_.root(), "1.6.0");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->browser_sha256, "");
  EXPECT_EQ(journal->runtime_sha256, release.runtime.sha256);  // stored in lowercase
  await_browser_preparation(road_.root(), "1.6.0");
  auto readiness = browser_readiness::read(road_.root());
  ASSERT_TRUE(readiness);
  // A missing browser build is an end state of its own and not a failure, so the runtime counts as
  // ready all the same.
  EXPECT_EQ(readiness->state, browser_readiness::BrowserState::Unavailable);
  EXPECT_EQ(readiness->message, "This release has no managed browser build for this platform");
}

// PELK_RUNTIME_ROOT set but empty names the working directory: a fresh install lands there,
// its installer run there and told the same root.
TEST_F(InstallTest, AnEmptyRootInstallsIntoTheWorkingDirectory) {
  const PackedRelease release = road_.pack("1.4.0");
  road_.publish(release);
  const fs::path here = road_.root();
  // The directory has to exist before it can become the working directory, and no install has
  // created it yet.
  fs::create_directories(here);
  testing::ScopedCwd cwd(here);
  testing::ScopedEnv empty_root("PELK_RUNTIME_ROOT", "");
  // Browser preparation reads the root relative to the working directory: it ends before
  // the directory is put back, whatever the test does.
  struct AwaitPreparation {
    // Declared last and so destroyed first, while the empty variable and the working directory are
    // still in force. The wait in TearDown would come too late, since these locals are gone by
    // then.
    ~AwaitPreparation() { wait_for_spawned_browser_preparations(); }
  } await_preparation;

  auto answer = install_runtime(app_, road_.trust());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->ready);
  EXPECT_EQ(answer->installed_version, std::optional<std::string>("1.4.0"));
  // The status gives the root as it was set, empty, while the checks below use the absolute path.
  EXPECT_EQ(answer->runtime_root, "");

  // Seen from outside the working directory: everything lies in it.
  EXPECT_TRUE(runtime_ready(here));
  EXPECT_EQ(installed_version(here), std::optional<std::string>("1.4.0"));
  EXPECT_TRUE(fs::exists(here / "artifacts/pelk-1.4.0-runtime.tar.gz"));
  EXPECT_FALSE(fs::exists(here / "staging/pelk-1.4.0"));
  EXPECT_EQ(runtime_transaction::read(here, "1.4.0")->phase, runtime_transaction::RuntimeTransactionPhase::Activated);
  // The script gets the staging directory as an absolute path although the root was given as an
  // empty text.
  EXPECT_EQ(road_.installer_calls(), (std::vector<std::string>{"install " + (here / "staging/pelk-1.4.0").string(),
                                                                "activate pelk-1.4.0", "prune"}));
  EXPECT_EQ(records_of(here, "activate-runtime").size(), 1u);
  await_browser_preparation(here, "1.4.0");
  EXPECT_EQ(browser_readiness::read(here)->state, browser_readiness::BrowserState::Ready);
}

// Each case has its own road and app, so no journal, cache or trust floor carries over from one to
// the next.
TEST(InstallFailures, StopWhereTheyHappen) {
  struct Case {
    const char* name;
    std::vector<std::string> pack_options;
    // Runs after the release is published and just before the install. It may be null when the
    // packed release alone causes the failure.
    std::function<void(InstallRoad&)> arrange;
    std::string error;  // empty: the install succeeds
    // Subcommand names only, in call order. A step missing from the end shows where the install
    // stopped.
    std::vector<std::string> installer_calls;
    // The last phase the journal reached, or nullopt when the install was refused before it wrote
    // one.
    std::optional<runtime_transaction::RuntimeTransactionPhase> journal;
  };
  using P = runtime_transaction::RuntimeTransactionPhase;
  const std::vector<Case> cases = {
      {"archive without its Node executable",
       {"--omit", "host/node/bin/node"},
       nullptr,
       "downloaded runtime is missing its bundled Node or installer script",
       {},
       P::RuntimeExtracted},
      {"prune fails: ignored",
       {},
       [](InstallRoad&) { ::setenv("PELK_FIXTURE_FAIL", "prune:1", 1); },
       "",
       {"install", "activate", "prune"},
       P::Activated},
      {"activate fails",
       {},
       [](InstallRoad&) { ::setenv("PELK_FIXTURE_FAIL", "activate:5", 1); },
       "packaged runtime installer failed (exit status: 5): fixture installer: forced failure of activate",
       {"install", "activate"},
       P::SmokePassed},
      {"manifest older than the floor",
       {},
       [](InstallRoad& road) {
         // Sets the floor 1000 ms above the manifest's own notBefore, so a correctly signed
         // manifest is refused for its age alone. A failed assertion here leaves only the lambda,
         // not the test.
         ASSERT_TRUE(update_trust_state::record_accepted(road.root(), "stable",
                                                         static_cast<int64_t>(road.not_before_ms()) + 1000));
       },
       "release manifest for channel stable is older than the last accepted release; refusing a replayed update",
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since every case fails on the same lines.
    SCOPED_TRACE(c.name);
    InstallRoad road;
    RecordingApp app;
    const PackedRelease release = road.pack("2.0.0", c.pack_options);
    road.publish(release);
    // Calling an empty std::function throws, so cases without a setup step are skipped here.
    if (c.arrange) c.arrange(road);

    auto answer = install_runtime(app, road.trust());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(phase_of(install_progress(app).back()), "ready");
      // There is no fixture to wait at the end, and the road is destroyed with this iteration, so
      // the preparation has to finish here.
      await_browser_preparation(road.root(), "2.0.0");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, c.error);
      // A failed install may report any progress except the phase that tells the page it has
      // succeeded.
      for (const auto& p : install_progress(app)) EXPECT_NE(phase_of(p), "ready");
    }
    std::vector<std::string> subcommands;
    // Keeps the text before the first space, so "activate pelk-2.0.0" becomes "activate". "prune"
    // has no space, find returns npos and the whole line is kept.
    for (const auto& line : road.installer_calls()) subcommands.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(subcommands, c.installer_calls);
    auto journal = runtime_transaction::read(road.root(), "2.0.0");
    // Both sides are optionals, so a missing journal and a wrong phase are caught by the same
    // comparison.
    EXPECT_EQ(journal ? std::optional(journal->phase) : std::nullopt, c.journal);
    if (!c.journal) {
      // Refused before anything was fetched but the manifest.
      EXPECT_EQ(road.https().requests().size(), 1u);
    }
    ::unsetenv("PELK_FIXTURE_FAIL");
  }
}

// A hostile origin's body under the size cap, its "signatures" list nested 131,000 deep:
// a recursive copy of it would overflow the stack before any signature is checked.
TEST(InstallFailures, ADeeplyNestedEnvelopeFailsAsMalformed) {
  InstallRoad road;
  RecordingApp app;
  constexpr size_t kDepth = 131'000;
  // Two runs of 131,000 brackets and 28 other characters make 262,028 bytes.
  const std::string body = R"({"payload":"","signatures":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  // Makes sure the nesting is what gets refused. A body over the limit could fail for its size and
  // prove nothing about depth.
  ASSERT_LE(body.size(), kManifestBodyLimit);
  // Stored directly under the manifest's path, since publishing would replace it with a proper
  // signed envelope.
  road.https().put("node/stable/manifest.json", body);

  auto answer = install_runtime(app, road.trust());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "release manifest envelope is malformed: nesting deeper than 512 levels");
  // Nothing was written but, at most, the telemetry.
  if (fs::exists(road.root())) {
    // Empty directories are accepted. Files are compared by their path relative to the root, so
    // the same file name in a subdirectory would fail.
    for (const auto& e : fs::recursive_directory_iterator(road.root())) {
      if (!e.is_directory()) {
        EXPECT_EQ(fs::relative(e.path(), road.root()), "install-metrics.json");
      }
    }
  }
}

TEST_F(InstallTest, AnotherInstanceHoldingTheInstallLockIsWaitedForBriefly) {
  const PackedRelease release = road_.pack("1.4.0");
  road_.publish(release);
  // A live process (pid 1) with a fresh heartbeat holds the lock.
  const int64_t now = static_cast<int64_t>(unix_now_ms());
  // Pid 1 lives as long as the system does, so this holder cannot be taken for dead and its lock
  // cannot be taken over, unlike that of the killed child further down.
  ASSERT_TRUE(process_lock::write_owner(process_lock::lock_path(road_.root(), "runtime-install"),
                                        process_lock::LockOwner{1, now, now}));

  auto answer = install_runtime(app_, road_.trust());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "another process is still preparing `runtime-install`");
  // The lock comes before the manifest request and the first progress event, so an install that
  // does not get it leaves no trace at the origin or in the app.
  EXPECT_TRUE(road_.https().requests().empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(InstallTest, TwoInstallsInOneProcessRunOneAfterTheOther) {
  const PackedRelease release = road_.pack("1.4.0");
  road_.publish(release);
  RecordingApp other;
  // A placeholder error, because a result must hold something before its thread assigns it. Each
  // thread writes only its own, and both are read after the joins.
  Result<BootstrapStatus> first = make_error("not run"), second = make_error("not run");
  std::thread a([&] { first = install_runtime(app_, road_.trust()); });
  std::thread b([&] { second = install_runtime(other, road_.trust()); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second) << second.error().text;
  std::vector<std::string> subcommands;
  for (const auto& line : road_.installer_calls()) subcommands.push_back(line.substr(0, line.find(' ')));
  // Overlapping installs would mix the two sequences, for example "install", "install",
  // "activate". Which thread goes first does not matter, since the names are the same.
  EXPECT_EQ(subcommands, (std::vector<std::string>{"install", "activate", "prune", "install", "activate", "prune"}));
  await_browser_preparation(road_.root(), "1.4.0");
}

// The crash test's child: an install with the keys the parent hands over, killed by the
// parent mid-download.
TEST(InstallCrashChild, InstallsUntilKilled) {
  // Set only by start_crash_child, so an ordinary run of the whole program skips this test.
  const char* keys = std::getenv("PELK_TEST_CRASH_CHILD_KEYS");
  if (!keys) GTEST_SKIP() << "run only as the crash test's child process";
  RecordingApp app;
  ReleaseTrust trust;
  // The child builds no road of its own. It gets the keys as text and takes its other settings
  // from the inherited environment.
  trust.trusted_keys = keys;
  auto answer = install_runtime(app, trust);
  if (!answer) std::fprintf(stderr, "crash test child: %s\n", answer.error().text.c_str());
  // Ends the process at once, without exit handlers or the rest of the test framework, and without
  // waiting for browser preparation.
  std::_Exit(answer ? 0 : 1);
}

// Starts this test program again as a separate process, running only the child test
// above with the road's keys and any extra environment.
pid_t start_crash_child(InstallRoad& road, const std::vector<std::string>& extra_env = {}) {
  // All strings and pointer arrays are built before the fork. Other threads may hold the
  // allocator's lock at that moment, so the child must not allocate before its exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("PELK_TEST_CRASH_CHILD_KEYS=" + road.trust().trusted_keys);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, because adding an entry can move the
  // strings and leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The link gives the full path of the running program, whatever its argv[0] or working
  // directory.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=InstallCrashChild.InstallsUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // In the child only execve and _exit follow. Status 127 means that the program could not be
  // started.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return child;
}

// Gone, or a zombie that nobody reaps (the process that started it is dead).
bool process_gone(pid_t pid) {
  // Signal 0 checks for existence and sends nothing. Any error but ESRCH, such as a lack of
  // permission, means that the process is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  return testing::is_zombie(pid);
}

TEST_F(InstallTest, AnInstallKilledMidDownloadIsClosedAtTheNextLaunchAndResumed) {
  // Large enough that a whole body block reaches the partial file before the stall.
  const PackedRelease release = road_.pack("1.5.0", {"--browsers", "none", "--runtime-bytes", "1500000"});
  road_.publish(release);
  const fs::path root = road_.root();
  const std::string archive_path = road_.runtime_url_path(release);
  // One full block gets written to the partial file, and the 100,000 bytes after it leave the
  // child waiting inside the next block.
  const uint64_t sent_before_stall = kBodyBlockBytes + 100'000;
  // The first request stalls half-way for far longer than the test runs; later ones serve.
  road_.https().set_rules(json::dump_compact(json::OJson{
      {archive_path, json::OJson::array({{{"stall_after", sent_before_stall}, {"stall", 600}}, json::OJson::object()})}}));

  const pid_t child = start_crash_child(road_);
  ASSERT_GE(child, 0);

  const fs::path partial = root / "artifacts/pelk-1.5.0-runtime.tar.part";
  const bool stalled = InstallRoad::eventually([&] {
    std::error_code ec;
    // On a missing file file_size returns the largest possible value and sets ec, which would pass
    // the size test alone. The error is therefore looked at after the call, as the second operand.
    return fs::file_size(partial, ec) >= kBodyBlockBytes && !ec;
  });
  ::kill(child, SIGKILL);
  // The child is reaped before its files are examined, so it can write nothing more and its pid no
  // longer names a process.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the kill and the wait, so that a failure here leaves no stalled child
  // behind.
  ASSERT_TRUE(stalled) << "the child never reached the stall";
  // The length on disk is the offset from which the next install has to continue.
  const uint64_t kept = fs::file_size(partial);
  ASSERT_LT(kept, release.runtime.size_bytes);

  auto open_download = records_of(root, "download-runtime");
  ASSERT_EQ(open_download.size(), 1u);
  EXPECT_EQ(open_download[0].outcome, PhaseOutcome::InProgress);
  // The record carries the pid of the process that opened it, here the child and not the test.
  EXPECT_EQ(open_download[0].pid, static_cast<uint32_t>(child));

  // The next launch closes the dead child's record.
  reconcile_after_launch(app_);
  auto closed = records_of(root, "download-runtime");
  // Still one record: reconciliation changes the outcome of the open one in place and adds no
  // second.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].outcome, PhaseOutcome::Interrupted);
  EXPECT_GT(closed[0].duration_ms, 0u);
  EXPECT_EQ(records_of(root, "app-launch").size(), 1u);

  // The next install takes over the dead child's lock and resumes the partial download.
  road_.https().clear_requests();
  auto answer = install_runtime(app_, road_.trust());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->ready);
  const auto requests = road_.https().requests();
  // The manifest and the archive, and nothing more, because this release was packed without a
  // browser build.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], archive_path);
  // The range starts at the first missing byte. With 1,000,000 bytes kept, numbered from 0, the
  // header is "bytes=1000000-".
  EXPECT_EQ(requests[1]["range"], "bytes=" + std::to_string(kept) + "-");
  auto downloads = records_of(root, "download-runtime");
  // The resumed download opens a record of its own after the interrupted one, which stays as
  // history.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].outcome, PhaseOutcome::Ok);
  await_browser_preparation(root, "1.5.0");
}

// The program dies (SIGKILL) while the installer script runs "activate": the script dies
// with it, so it cannot change `current` behind the next start's repair.
TEST_F(InstallTest, AnInstallerDiesWithTheProgramAndTheNextStartEndsConsistent) {
  const PackedRelease release = road_.pack("1.6.0", {"--browsers", "none"});
  road_.publish(release);
  const fs::path root = road_.root();
  // The delay is set in the child's environment only, so the repair later in this process runs
  // without it.
  const pid_t child = start_crash_child(road_, {"PELK_FIXTURE_SLOW=activate"});
  ASSERT_GE(child, 0);
  const fs::path pid_file = root / "fixture-slow-activate.pid";
  // Waits for content and not just for the file, which can exist for a moment before the pid is
  // written into it.
  const bool activating = InstallRoad::eventually([&] { return !testing::slurp(pid_file).empty(); });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(activating) << "the child never reached the installer's activate step";
  const pid_t installer = static_cast<pid_t>(std::stol(testing::slurp(pid_file)));
  // The signal is delivered at once; the fixture would wait 300 s before going on its own.
  const bool gone = InstallRoad::eventually([&] { return process_gone(installer); }, std::chrono::seconds(30));
  // A script that survived is killed before the assertion can end the test, so it does not run on
  // after it.
  if (!gone) ::kill(installer, SIGKILL);
  ASSERT_TRUE(gone) << "the installer outlived the program";

  // The journal stays at the phase before activation, the same one an ordinary failure of
  // "activate" leaves.
  EXPECT_EQ(runtime_transaction::read(root, "1.6.0")->phase, runtime_transaction::RuntimeTransactionPhase::SmokePassed);
  EXPECT_FALSE(runtime_ready(root));
  EXPECT_TRUE(fs::exists(install_staging_dir(root, "1.6.0")));

  // The next start: its launch reconciliation, then the repair the page asks for.
  reconcile_after_launch(app_);
  // The killed install logged its calls too. Clearing them leaves only those of the repair in the
  // list.
  road_.clear_installer_calls();
  auto repaired = repair_runtime(app_, road_.trust());
  ASSERT_TRUE(repaired) << repaired.error().text;
  EXPECT_TRUE(repaired->ready);
  EXPECT_EQ(repaired->installed_version, std::optional<std::string>("1.6.0"));
  EXPECT_EQ(runtime_transaction::read(root, "1.6.0")->phase, runtime_transaction::RuntimeTransactionPhase::Activated);
  std::vector<std::string> subcommands;
  for (const auto& line : road_.installer_calls()) subcommands.push_back(line.substr(0, line.find(' ')));
  // Unlike an install, the repair ends with "activate" and runs no "prune".
  EXPECT_EQ(subcommands, (std::vector<std::string>{"install", "activate"}));
  // The repair also cleared the staging directory the killed install left.
  EXPECT_FALSE(fs::exists(install_staging_dir(root, "1.6.0")));
  EXPECT_FALSE(fs::exists(repair_staging_dir(root, "1.6.0")));
}

TEST_F(InstallTest, StagingLeftByACutOffRepairGoesAtTheVersionsNextInstall) {
  const PackedRelease release = road_.pack("1.7.0", {"--browsers", "none"});
  road_.publish(release);
  const fs::path root = road_.root();
  // One leftover for the version about to be installed and one for another version, to show that
  // clearing goes by version and does not empty the whole staging area.
  for (const auto& leftover : {repair_staging_dir(root, "1.7.0"), repair_staging_dir(root, "1.6.9")}) {
    fs::create_directories(leftover / "host");
    std::ofstream(leftover / "host" / "half") << "cut off";
  }
  auto answer = install_runtime(app_, road_.trust());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_FALSE(fs::exists(repair_staging_dir(root, "1.7.0")));
  // The other version's directory has to survive.
  EXPECT_TRUE(fs::exists(repair_staging_dir(root, "1.6.9"))) << "another version's is not this install's to clear";
}

}  // namespace
}  // namespace pelk::bootstrap
