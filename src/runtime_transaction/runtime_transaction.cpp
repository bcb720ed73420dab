/*
 * Keeps one JSON journal per version that records the last phase a runtime transaction reached.
 * checkpoint advances the phase in memory and rewrites the whole file; read loads it and parse
 * checks it field by field. Both directions share one phase table, so a phase that is written can
 * be recognised again.
 */
#include "runtime_transaction/runtime_transaction.h"

#include <array>

#include "common/atomic_file.h"
#include "common/json.h"

namespace pelk::runtime_transaction {
namespace fs = std::filesystem;
namespace {

using Phase = RuntimeTransactionPhase;

// These texts are the stored format, so changing one makes existing journals fail to parse. The
// row order is free, as both lookups scan the table. Keep the size equal to the number of rows: a
// spare element would have an empty text that parse_phase accepts.
constexpr std::array<std::pair<Phase, std::string_view>, 10> kPhases = {{
    {Phase::ManifestAccepted, "manifest_accepted"},
    {Phase::RuntimeCached, "runtime_cached"},
    {Phase::BrowserCached, "browser_cached"},
    {Phase::RuntimeExtracted, "runtime_extracted"},
    {Phase::BrowserExtracted, "browser_extracted"},
    {Phase::VersionInstalled, "version_installed"},
    {Phase::SmokePassed, "smoke_passed"},
    {Phase::Activated, "activated"},
    {Phase::BootConfirmed, "boot_confirmed"},
    {Phase::RolledBack, "rolled_back"},
}};

}  // namespace

std::string_view phase_text(Phase phase) {
  for (const auto& [p, text] : kPhases)
    if (p == phase) return text;
  // Reached only by a value without a row in kPhases; a new phase needs its row, or it would be
  // stored as this one.
  return "manifest_accepted";
}

std::optional<Phase> parse_phase(std::string_view text) {
  for (const auto& [p, t] : kPhases)
    if (t == text) return p;
  return std::nullopt;
}

fs::path journal_path(const fs::path& root, std::string_view version) {
  return root / "transactions" / ("pelk-" + std::string(version) + ".json");
}

std::string serialize(const RuntimeTransaction& t) {
  json::OJson j;
  j["schema"] = t.schema;
  j["version"] = t.version;
  j["channel"] = t.channel;
  j["runtimeSha256"] = t.runtime_sha256;
  j["browserSha256"] = t.browser_sha256;
  j["phase"] = std::string(phase_text(t.phase));
  return json::dump_pretty(j);
}

Status checkpoint(const fs::path& root, RuntimeTransaction& transaction, Phase phase) {
  // Repeating the current phase and skipping ahead both pass. The phase is set before the write
  // and stays set if that fails, so the same call can be repeated.
  if (phase < transaction.phase) return make_error("runtime transaction phase cannot move backwards");
  transaction.phase = phase;
  // The temporary sibling is pelk-{v}.tmp-{pid}; it is created 0600, so the record is
  // never readable by others, not even for a moment.
  return files::atomic_write(journal_path(root, transaction.version), serialize(transaction), {.mode = 0600, .durable = true});
}

// Fills a local object and returns at the first error, so a caller gets a complete transaction or
// none.
Result<RuntimeTransaction> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  const json::Json& j = *parsed;
  PELK_TRY(json::require_object(j, "runtime transaction"));
  RuntimeTransaction t;
  auto schema = json::req_u32(j, "schema");
  if (!schema) return schema.error();
  t.schema = *schema;
  // Pairs each key with the address of the member it fills, so the four strings share one check.
  for (auto [key, slot] : {std::pair{"version", &t.version}, {"channel", &t.channel},
                           {"runtimeSha256", &t.runtime_sha256}, {"browserSha256", &t.browser_sha256}}) {
    auto value = json::req_string(j, key);
    if (!value) return value.error();
    *slot = std::move(*value);
  }
  auto phase_name = json::req_string(j, "phase");
  if (!phase_name) return phase_name.error();
  auto phase = parse_phase(*phase_name);
  // An unknown text is an error here, with no fallback like the one in phase_text.
  if (!phase) return make_error(ErrorKind::InvalidData, "unknown runtime transaction phase `" + *phase_name + "`");
  t.phase = *phase;
  return t;
}

Result<RuntimeTransaction> read(const fs::path& root, std::string_view version) {
  auto text = files::read_file(journal_path(root, version));
  if (!text) return text.error();
  return parse(*text);
}

}  // namespace pelk::runtime_transaction
