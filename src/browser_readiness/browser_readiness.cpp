/*
 * Decides whether the browser payload of a runtime version is usable, from a manifest of sizes and
 * SHA-256 digests inside the payload and from the record readiness.json. write_manifest lists and
 * hashes an unpacked payload, and browsers_installed later checks the files against that list. The
 * two marking functions update the record under one mutex. effective_state combines record and
 * check, and the check takes precedence.
 */
#include "browser_readiness/browser_readiness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"

namespace pelk::browser_readiness {
namespace fs = std::filesystem;
namespace {

// One table serves writing and parsing. A state added to the enum needs a row here: without it,
// state_text would store it as "preparing", and it would be read back as that.
constexpr std::pair<BrowserState, std::string_view> kStates[] = {
    {BrowserState::Preparing, "preparing"},
    {BrowserState::Ready, "ready"},
    {BrowserState::Error, "error"},
    {BrowserState::Unavailable, "unavailable"},
};

// The verification runs on the main thread over every listed file: large sequential
// reads into one buffer per thread keep it close to the speed of the hash itself.
constexpr size_t kHashBlock = 1 << 20;

int64_t now_ms() { return static_cast<int64_t>(unix_now_ms()); }

Result<BrowserArtifactRef> parse_artifact(const json::Json& j) {
  PELK_TRY(json::require_object(j, "artifact"));
  BrowserArtifactRef a;
  auto url = json::req_string(j, "url");
  if (!url) return url.error();
  auto sha = json::req_string(j, "sha256");
  if (!sha) return sha.error();
  auto size = json::req_u64(j, "sizeBytes");
  if (!size) return size.error();
  a.url = std::move(*url);
  a.sha256 = std::move(*sha);
  a.size_bytes = *size;
  return a;
}

}  // namespace

std::string_view state_text(BrowserState state) {
  for (const auto& [s, text] : kStates)
    if (s == state) return text;
  return "preparing";
}

std::optional<BrowserState> parse_state(std::string_view text) {
  for (const auto& [s, t] : kStates)
    if (t == text) return s;
  return std::nullopt;
}

BrowserReadiness BrowserReadiness::make(std::string version, BrowserState state, std::string message) {
  BrowserReadiness r;
  r.version = std::move(version);
  r.state = state;
  r.message = std::move(message);
  r.updated_at_ms = now_ms();
  return r;
}

json::OJson to_json(const BrowserReadiness& r) {
  json::OJson j;
  j["schema"] = r.schema;
  j["version"] = r.version;
  j["state"] = std::string(state_text(r.state));
  j["message"] = r.message;
  j["attempts"] = r.attempts;
  j["updatedAtMs"] = r.updated_at_ms;
  // The key is left out when there is no artifact; parse_readiness accepts both an absent key and
  // null.
  if (r.artifact) {
    json::OJson a;
    a["url"] = r.artifact->url;
    a["sha256"] = r.artifact->sha256;
    a["sizeBytes"] = r.artifact->size_bytes;
    j["artifact"] = std::move(a);
  }
  return j;
}

// Parses without judging the schema: read is what insists on 1. An unknown state name is an error
// here, so read treats such a record as none.
Result<BrowserReadiness> parse_readiness(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  const json::Json& j = *parsed;
  PELK_TRY(json::require_object(j, "browser readiness"));
  BrowserReadiness r;
  auto schema = json::req_u32(j, "schema");
  if (!schema) return schema.error();
  auto version = json::req_string(j, "version");
  if (!version) return version.error();
  auto state_name = json::req_string(j, "state");
  if (!state_name) return state_name.error();
  auto state = parse_state(*state_name);
  if (!state) return make_error(ErrorKind::InvalidData, "unknown browser state `" + *state_name + "`");
  auto message = json::req_string(j, "message");
  if (!message) return message.error();
  auto attempts = json::req_u32(j, "attempts");
  if (!attempts) return attempts.error();
  auto updated = json::req_i64(j, "updatedAtMs");
  if (!updated) return updated.error();
  r.schema = *schema;
  r.version = std::move(*version);
  r.state = *state;
  r.message = std::move(*message);
  r.attempts = *attempts;
  r.updated_at_ms = *updated;
  if (auto it = j.find("artifact"); it != j.end() && !it->is_null()) {
    auto artifact = parse_artifact(*it);
    if (!artifact) return artifact.error();
    r.artifact = std::move(*artifact);
  }
  return r;
}

json::OJson to_json(const BrowserManifest& m) {
  json::OJson files = json::OJson::array();
  for (const auto& f : m.required) {
    json::OJson entry;
    entry["path"] = f.path;
    entry["sizeBytes"] = f.size_bytes;
    entry["sha256"] = f.sha256;
    files.push_back(std::move(entry));
  }
  json::OJson j;
  j["schema"] = m.schema;
  j["version"] = m.version;
  j["required"] = std::move(files);
  return j;
}

Result<BrowserManifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  const json::Json& j = *parsed;
  PELK_TRY(json::require_object(j, "browser manifest"));
  BrowserManifest m;
  auto schema = json::req_u32(j, "schema");
  if (!schema) return schema.error();
  auto version = json::req_string(j, "version");
  if (!version) return version.error();
  auto it = j.find("required");
  // An absent list is an error, but an empty one parses; browsers_installed refuses it.
  if (it == j.end()) return make_error(ErrorKind::InvalidData, "missing field `required`");
  if (!it->is_array()) return make_error(ErrorKind::InvalidData, "invalid type for `required`: expected an array");
  for (const auto& entry : *it) {
    PELK_TRY(json::require_object(entry, "browser file"));
    auto path = json::req_string(entry, "path");
    if (!path) return path.error();
    auto size = json::req_u64(entry, "sizeBytes");
    if (!size) return size.error();
    auto sha = json::req_string(entry, "sha256");
    if (!sha) return sha.error();
    m.required.push_back({std::move(*path), *size, std::move(*sha)});
  }
  m.schema = *schema;
  m.version = std::move(*version);
  return m;
}

fs::path browser_root(const fs::path& root, std::string_view version) {
  return root / "browsers" / ("pelk-" + std::string(version));
}

fs::path readiness_path(const fs::path& root) { return root / "browsers" / "readiness.json"; }

// A missing file, malformed text and another schema all give none. For a marking this means a
// fresh start: attempts count from 0 again, and the write replaces the file.
std::optional<BrowserReadiness> read(const fs::path& root) {
  auto text = files::read_file(readiness_path(root));
  if (!text) return std::nullopt;
  auto record = parse_readiness(*text);
  if (!record || record->schema != 1) return std::nullopt;
  return std::move(*record);
}

Status write(const fs::path& root, const BrowserReadiness& record) {
  // Every writer of readiness.json (an install recording its intent, any preparation)
  // goes through atomic_write, which serialises writers of the same temporary name in
  // this process: two threads never interleave their bytes in readiness.tmp-{pid}.
  return files::atomic_write(readiness_path(root), json::dump_pretty(to_json(record)), {.durable = true});
}

namespace {

// One read-change-write of readiness.json at a time in this process: a marking that reads
// the record between another's read and write would otherwise undo it.
std::mutex& marking_mutex() {
  static std::mutex mu;
  return mu;
}

// The caller holds marking_mutex, which is not recursive, so nothing called from here may lock it
// again. Attempts and artifact are inherited only from a stored record of the same version.
Result<BrowserReadiness> mark_locked(const fs::path& root, std::string_view version, BrowserState state,
                                     std::string_view message, std::optional<BrowserArtifactRef> artifact,
                                     bool keep_other_version) {
  std::optional<BrowserReadiness> previous = read(root);
  const bool other_version = previous && previous->version != version;
  if (other_version) previous.reset();

  BrowserReadiness r;
  r.version = std::string(version);
  r.state = state;
  r.message = std::string(message);
  r.attempts = previous ? previous->attempts : 0;
  // Only Preparing counts as an attempt: a stored 2 becomes 3, and a following Error keeps 3. At
  // the uint32 maximum the count stays put instead of wrapping to 0.
  if (state == BrowserState::Preparing && r.attempts < std::numeric_limits<uint32_t>::max()) ++r.attempts;
  r.updated_at_ms = now_ms();
  // Without a new artifact the stored one for this version is kept, so marking Ready or Error does
  // not lose it.
  r.artifact = artifact ? std::move(artifact) : (previous ? previous->artifact : std::nullopt);
  // The other version's record stays on disk, and the caller gets a record that was not stored.
  // With no readable record, other_version is false and the write goes ahead.
  if (other_version && keep_other_version) return r;
  PELK_TRY(write(root, r));
  return r;
}

}  // namespace

Result<BrowserReadiness> mark(const fs::path& root, std::string_view version, BrowserState state,
                              std::string_view message, std::optional<BrowserArtifactRef> artifact) {
  std::lock_guard<std::mutex> lock(marking_mutex());
  return mark_locked(root, version, state, message, std::move(artifact), false);
}

Result<BrowserReadiness> mark_unless_superseded(const fs::path& root, std::string_view version, BrowserState state,
                                                std::string_view message) {
  std::lock_guard<std::mutex> lock(marking_mutex());
  return mark_locked(root, version, state, message, std::nullopt, true);
}

// Leaves readiness.json unchanged. A payload that verifies is ready whatever the record says, and
// a record for another version is ignored. The check hashes the listed files on each call, so its
// cost grows with the payload.
BrowserReadiness effective_state(const fs::path& root, std::string_view version) {
  const bool installed = browsers_installed(root, version);
  std::optional<BrowserReadiness> previous = read(root);
  if (!previous || previous->version != version) {
    return installed ? BrowserReadiness::make(std::string(version), BrowserState::Ready, std::string(kReadyMessage))
                     : BrowserReadiness::make(std::string(version), BrowserState::Preparing,
                                              std::string(kPreparingMessage));
  }
  if (installed) {
    previous->state = BrowserState::Ready;
    previous->message = std::string(kReadyMessage);
  } else if (previous->state == BrowserState::Ready) {
    // A stored Ready that the disk does not bear out falls back to Preparing. Error and
    // Unavailable keep their state and message.
    previous->state = BrowserState::Preparing;
    previous->message = std::string(kPreparingMessage);
  }
  return std::move(*previous);
}

// Stops at the first mismatch, and a failed read also answers false. Files that the manifest does
// not list are not looked at.
bool browsers_installed(const fs::path& root, std::string_view version) {
  const fs::path dir = browser_root(root, version);
  auto text = files::read_file(dir / kManifestName);
  if (!text) return false;
  auto manifest = parse_manifest(*text);
  if (!manifest || manifest->schema != 1 || manifest->version != version) return false;
  // The loop below would accept an empty list without checking a single file.
  if (manifest->required.empty()) return false;
  for (const auto& file : manifest->required) {
    const fs::path path = dir / file.path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // The size is compared first: a cheap refusal before a full hash.
    if (static_cast<uint64_t>(st.st_size) != file.size_bytes) return false;
    auto digest = hash_file(path);
    // Digests are compared as text, so the manifest must use the same letter case as finish_hex.
    if (!digest || *digest != file.sha256) return false;
  }
  return true;
}

Result<std::string> hash_file(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Allocated on a thread's first call and kept until the thread ends, so many files share one 1
  // MiB buffer, and threads hashing at the same time do not share theirs.
  thread_local std::unique_ptr<char[]> buffer(new char[kHashBlock]);
  crypto::Sha256 sha;
  Status read = files::read_all(fd.get(), {buffer.get(), kHashBlock}, [&sha](std::string_view block) { sha.update(block); });
  if (!read) return read.error();
  return sha.finish_hex();
}

// Appends the regular files below directory, with paths relative to base, which stays the same
// through the recursion. After an error, files may hold a partial list that the caller must not
// use.
Status collect_files(const fs::path& directory, const fs::path& base, bool executables_only,
                     std::vector<BrowserFile>& files) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return os_error(ec.value());
  const std::string base_text = base.string();
  // On failure increment sets ec and moves to the end, so the loop stops as if finished; the check
  // after it tells a broken listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    struct stat st {};
    // lstat describes a link itself, so a link to a directory is not entered and a cycle of links
    // cannot trap the recursion.
    if (::lstat(entry.c_str(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) {
      PELK_TRY(collect_files(entry, base, executables_only, files));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, sockets, pipes and devices are not listed
    if (executables_only && (st.st_mode & 0111) == 0) continue;

    const std::string entry_text = entry.string();
    if (entry_text.compare(0, base_text.size(), base_text) != 0)
      return make_error("browser payload escaped its root");
    // With base /r/browsers/pelk-1.0, the entry /r/browsers/pelk-1.0/bin/chrome leaves
    // /bin/chrome, then bin/chrome. With its leading slash kept, the path would be absolute, and
    // joining it to the payload directory would discard that directory.
    std::string_view rest = std::string_view(entry_text).substr(base_text.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string rel = text::utf8_lossy(rest);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    auto digest = hash_file(entry);
    if (!digest) return digest.error();
    files.push_back({std::move(rel), static_cast<uint64_t>(st.st_size), std::move(*digest)});
  }
  if (ec) return os_error(ec.value());
  return {};
}

Status write_manifest(const fs::path& directory, std::string_view version) {
  std::vector<BrowserFile> files;
  PELK_TRY(collect_files(directory, directory, true, files));
  // A payload without executables falls back to its regular files. The first pass added nothing in
  // that case, so no entry appears twice.
  if (files.empty()) PELK_TRY(collect_files(directory, directory, false, files));
  if (files.empty()) return make_error("browser payload holds no regular file");
  // Directory order is unspecified; sorting by path gives the same payload the same manifest
  // bytes.
  std::stable_sort(files.begin(), files.end(),
                   [](const BrowserFile& a, const BrowserFile& b) { return a.path < b.path; });
  BrowserManifest manifest{1, std::string(version), std::move(files)};
  const std::string bytes = json::dump_pretty(to_json(manifest));
  const fs::path target = directory / kManifestName;
  // The directory holds what an archive unpacked: an entry of this name (a symbolic link
  // above all) is removed, never written through, and the file is created afresh.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  // O_EXCL makes creation fail if the name has reappeared since the unlink, so an existing file or
  // link is not opened.
  files::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return os_error(errno);
  PELK_TRY(files::write_all(file.get(), bytes));
  return file.close();
}

}  // namespace pelk::browser_readiness
