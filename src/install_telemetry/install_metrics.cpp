/*
 * Turns phase records into JSON and back, and rewrites the metrics file under a lock shared
 * between processes. An update runs in one line through update_file: take the lock, read, apply
 * the caller's change, merge the failure counter, trim, serialize, replace the file. parse names
 * the exact defect it met, while read turns any failure into empty metrics, so an update over a
 * file that cannot be parsed starts from nothing and overwrites it.
 */
#include "install_telemetry/install_metrics.h"

#include "common/atomic_file.h"
#include "process_lock/process_lock.h"

namespace pelk::install_telemetry {
namespace {

using json::Json;

// Stops at the first key that fails, and parse passes that error on, so a single bad record makes
// the whole file unreadable.
Result<PhaseRecord> parse_record(const Json& obj) {
  PELK_TRY(json::require_object(obj, "a record"));
  PhaseRecord r;
// Returns from parse_record itself on error and relies on the name obj. For opt_u64 the unwrapped
// value is itself an optional, so absent bytes stay absent.
#define PELK_FIELD(target, reader, key)   \
  do {                                    \
    auto value = json::reader(obj, key);  \
    if (!value) return value.error();     \
    target = std::move(*value);           \
  } while (0)
  PELK_FIELD(r.operation_id, req_string, "operationId");
  PELK_FIELD(r.pid, req_u32, "pid");
  PELK_FIELD(r.phase, req_string, "phase");
  std::string outcome;
  PELK_FIELD(outcome, req_string, "outcome");
  PELK_FIELD(r.duration_ms, req_u64, "durationMs");
  PELK_FIELD(r.bytes, opt_u64, "bytes");
  PELK_FIELD(r.attempts, req_u32, "attempts");
  PELK_FIELD(r.at_ms, req_i64, "atMs");
  PELK_FIELD(r.version, req_string, "version");
  PELK_FIELD(r.channel, req_string, "channel");
  PELK_FIELD(r.platform, req_string, "platform");
  PELK_FIELD(r.arch, req_string, "arch");
#undef PELK_FIELD
  // Translated only after all keys were read: a record with outcome "done" and no version is
  // reported for the missing version.
  auto parsed = outcome_from_text(outcome);
  if (!parsed) return make_error(ErrorKind::InvalidData, "unknown variant `" + outcome + "` for `outcome`");
  r.outcome = *parsed;
  return r;
}

}  // namespace

std::atomic<uint64_t> RECORDING_FAILURES{0};

std::string_view outcome_text(PhaseOutcome outcome) {
  switch (outcome) {
    case PhaseOutcome::InProgress: return "in_progress";
    case PhaseOutcome::Ok: return "ok";
    case PhaseOutcome::Failed: return "failed";
    case PhaseOutcome::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enumerators; it still yields a text that can be read back.
  return "interrupted";
}

// Searches through outcome_text, so the spellings exist once. A new enumerator must join this list
// too: otherwise its text could be written but not parsed, and read would answer empty metrics for
// the whole file.
std::optional<PhaseOutcome> outcome_from_text(std::string_view text) {
  for (auto o : {PhaseOutcome::InProgress, PhaseOutcome::Ok, PhaseOutcome::Failed, PhaseOutcome::Interrupted})
    if (outcome_text(o) == text) return o;
  return std::nullopt;
}

fs::path metrics_path(const fs::path& runtime_root) { return runtime_root / "install-metrics.json"; }

json::OJson to_json(const PhaseRecord& r) {
  json::OJson out = json::OJson::object();
  out["operationId"] = r.operation_id;
  out["pid"] = r.pid;
  out["phase"] = r.phase;
  out["outcome"] = outcome_text(r.outcome);
  out["durationMs"] = r.duration_ms;
  if (r.bytes) out["bytes"] = *r.bytes;
  out["attempts"] = r.attempts;
  out["atMs"] = r.at_ms;
  out["version"] = r.version;
  out["channel"] = r.channel;
  out["platform"] = r.platform;
  out["arch"] = r.arch;
  return out;
}

json::OJson to_json(const InstallMetrics& m) {
  json::OJson out = json::OJson::object();
  out["schema"] = m.schema;
  out["records"] = json::OJson::array();
  for (const auto& r : m.records) out["records"].push_back(to_json(r));
  out["droppedRecords"] = m.dropped_records;
  out["recordingFailures"] = m.recording_failures;
  return out;
}

std::string serialize(const InstallMetrics& metrics) { return json::dump_pretty(to_json(metrics)); }

Result<InstallMetrics> parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  PELK_TRY(json::require_object(*doc, "the metrics"));
  InstallMetrics m;
  auto schema = json::req_u32(*doc, "schema");
  if (!schema) return schema.error();
  // Checked before the records, so those of another schema are not interpreted.
  if (*schema != 1) return make_error(ErrorKind::InvalidData, "unsupported schema " + std::to_string(*schema));
  auto records = doc->find("records");
  if (records == doc->end()) return make_error(ErrorKind::InvalidData, "missing field `records`");
  if (!records->is_array()) return make_error(ErrorKind::InvalidData, "invalid type for `records`: expected an array");
  for (const auto& item : *records) {
    auto r = parse_record(item);
    if (!r) return r.error();
    m.records.push_back(std::move(*r));
  }
  auto dropped = json::opt_u64(*doc, "droppedRecords");
  if (!dropped) return dropped.error();
  // An absent counter becomes 0; one that cannot be read is an error for the whole file.
  m.dropped_records = dropped->value_or(0);
  auto failures = json::opt_u64(*doc, "recordingFailures");
  if (!failures) return failures.error();
  m.recording_failures = failures->value_or(0);
  return m;
}

InstallMetrics read(const fs::path& runtime_root) {
  auto text = files::read_file(metrics_path(runtime_root));
  if (!text) return {};
  auto metrics = parse(*text);
  if (!metrics) return {};
  return std::move(*metrics);
}

Status update_file(const fs::path& runtime_root, const std::function<void(InstallMetrics&)>& change,
                   Clock& clock) {
  if (Status created = files::ensure_directories(runtime_root); !created)
    return created.error().context("create " + runtime_root.string());

  // The lock has to span both the read and the write. Two processes that read the same state would
  // otherwise each write it back with only their own change.
  auto lock = process_lock::ProcessLock::acquire(runtime_root, kLockName, kLockWait, clock);
  if (!lock) {
    RECORDING_FAILURES.fetch_add(1);
    return lock.error();
  }
  InstallMetrics metrics = read(runtime_root);
  metrics.schema = 1;
  try {
    // If the change throws, the function leaves before the write: the file stays as it was and
    // nothing is counted.
    change(metrics);
  } catch (const std::exception& e) {
    return make_error(std::string("change install metrics: ") + e.what());
  }
  // The larger value, not the sum: the counter covers the whole life of the process, so adding it
  // at each update would count the same losses again. Stored 3 with counter 2 stays 3; with
  // counter 5 it becomes 5.
  metrics.recording_failures = std::max(metrics.recording_failures, RECORDING_FAILURES.load());
  // Records are appended, so the oldest are at the front: with 201, one is erased. The size test
  // also keeps end() minus 200 from landing before begin(). dropped_records is left alone.
  if (metrics.records.size() > kMaxRecords)
    metrics.records.erase(metrics.records.begin(),
                          metrics.records.end() - static_cast<std::ptrdiff_t>(kMaxRecords));
  std::string bytes;
  try {
    bytes = serialize(metrics);
  } catch (const std::exception& e) {
    return make_error(std::string("serialize install metrics: ") + e.what());
  }
  Status written = files::atomic_write(metrics_path(runtime_root), bytes);
  if (!written) {
    // This loss can reach the file only through a later update by this process that succeeds.
    RECORDING_FAILURES.fetch_add(1);
    return written.error();
  }
  return {};
}

}  // namespace pelk::install_telemetry
