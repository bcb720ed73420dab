/*
 * Fetches one release artifact into the cache and hands back its path only after length and
 * SHA-256 match. download_artifact wraps the progress callback in an event forwarder and calls
 * download_artifact_with_policy, which accepts a matching cached file or loops over Attempt::run.
 * What one attempt leaves for the next is the partial file on disk, whose length decides the next
 * Range header. Within an attempt the response head opens the file and primes the digest, then the
 * blocks are counted, written and hashed, and last come the final checks and the rename.
 */
#include "bootstrap/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "bootstrap/fs_helpers.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/unique_fd.h"

namespace pelk::bootstrap {
namespace fs = std::filesystem;
namespace {

constexpr size_t kHashReadBytes = 1'048'576;

using files::UniqueFd;

// Feeds the first `len` bytes of a file to the digest (the part a resumed download keeps).
Status hash_prefix(const fs::path& path, uint64_t len, crypto::Sha256& sha) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::string buf(kHashReadBytes, '\0');
  while (len > 0) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min<uint64_t>(len, buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // End of file with len still above zero means the file is now shorter than its measured
    // length; without this exit the loop would spin on zero-byte reads.
    if (n == 0) return make_error(ErrorKind::InvalidData, "partial download shrank while resuming");
    sha.update(buf.data(), static_cast<size_t>(n));
    len -= static_cast<uint64_t>(n);
  }
  return {};
}

uint64_t file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

struct Attempt {
  HttpClient& client;
  const ReleaseArtifact& artifact;
  const fs::path& destination;
  const fs::path& partial;
  const DownloadProgressFn& progress;
  const DownloadPolicy& policy;
  std::string kind;
  uint32_t number;

  Result<fs::path> run() {
    const uint64_t size = artifact.size_bytes;
    uint64_t existing = file_length(partial);
    // Nothing would be left to ask for: with 100 of 100 bytes kept, the range would start past the
    // end. The leftover is dropped and the artifact fetched whole.
    if (existing >= size) {
      remove_quietly(partial);
      existing = 0;
    }
    HttpRequest request{artifact.url, {}, policy.request_timeout, policy.stall_limit};
    if (existing > 0) request.headers.push_back("Range: bytes=" + std::to_string(existing) + "-");

    UniqueFd file;
    uint64_t received = 0;
    // The digest is taken while the bytes stream in (a resumed file's kept prefix is read
    // once first), so the finished file needs no second pass.
    crypto::Sha256 sha;
    auto on_head = [&](const HttpResponse& head) -> Status {
      // A server may ignore Range and send the whole body with 200; appending that to 40 kept
      // bytes would corrupt the file, so only 206 keeps them.
      const bool resume = existing > 0 && head.status == 206;
      if (!resume) remove_quietly(partial);
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC);
      file.reset(::open(partial.c_str(), flags, 0666));
      if (file.get() < 0) return os_error(errno);
      if (resume) {
        PELK_TRY(hash_prefix(partial, existing, sha));
        // Counting from the kept bytes lets the size checks and reports refer to the whole
        // artifact: 40 kept plus a 60-byte block reports 100.
        received = existing;
      }
      return {};
    };
    auto on_block = [&](std::string_view block) -> Status {
      received += block.size();
      // Checked before the write, so a block that would pass the signed size never reaches the
      // partial file, while earlier blocks stay for a resume.
      if (received > size) return make_error(ErrorKind::InvalidData, "artifact stream exceeds the signed size");
      PELK_TRY(files::write_all(file.get(), block));
      sha.update(block);
      if (progress) progress({"downloading", kind, received, size, number, ""});
      return {};
    };

    auto response = client.get(request, on_head, on_block);
    if (!response) return response.error().context("artifact fetch failed");
    if (!response->success()) return make_error("artifact fetch failed with HTTP " + response->status_line());
    if (!response->body) {
      // An error raised by on_head or on_block already says what went wrong, so it is passed on
      // without the stream context.
      if (response->stopped_by_caller) return response->body.error();
      return response->body.error().context("artifact stream failed");
    }
    PELK_TRY(file.close());
    if (received != size)
      return make_error(ErrorKind::InvalidData, "artifact download ended at " + std::to_string(received) + " of " +
                                                    std::to_string(size) + " bytes");
    // A short file was kept above for resuming; a full-length file with the wrong hash gives no
    // clue which bytes are bad, so the next attempt starts from zero.
    if (!equal_ignoring_case(sha.finish_hex(), artifact.sha256)) {
      remove_quietly(partial);
      return make_error(ErrorKind::InvalidData, "artifact hash does not match the signed release manifest");
    }
    // Both paths share a directory, so the rename swaps in the finished file in one step,
    // replacing an older destination if there is one.
    if (::rename(partial.c_str(), destination.c_str()) != 0) return os_error(errno);
    return destination;
  }
};

}  // namespace

fs::path partial_path_for(const fs::path& destination) {
  fs::path partial = destination;
  partial.replace_extension("part");
  return partial;
}

Result<FileDigest> hash_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  crypto::Sha256 sha;
  FileDigest digest;
  std::string buf(kHashReadBytes, '\0');
  PELK_TRY(files::read_all(fd.get(), buf, [&](std::string_view block) {
    sha.update(block);
    digest.bytes += block.size();
  }));
  digest.sha256 = sha.finish_hex();
  return digest;
}

bool payload_matches(const fs::path& path, const ReleaseArtifact& artifact) {
  auto digest = hash_file(path);
  return digest && digest->bytes == artifact.size_bytes && equal_ignoring_case(digest->sha256, artifact.sha256);
}

Result<fs::path> download_artifact_with_policy(HttpClient& client, const ReleaseArtifact& artifact,
                                               const fs::path& destination, const DownloadProgressFn& progress,
                                               const DownloadPolicy& policy) {
  const std::string kind = artifact.kind_or_default();
  const uint64_t size = artifact.size_bytes;
  std::error_code ec;
  if (fs::exists(destination, ec) && payload_matches(destination, artifact)) {
    if (progress) progress({"downloading", kind, size, size, 1, "Using the verified cached download"});
    return destination;
  }
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return os_error(ec.value());

  const fs::path partial = partial_path_for(destination);
  Error last = make_error("no download attempt was made");
  for (uint32_t attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    auto done = Attempt{client, artifact, destination, partial, progress, policy, kind, attempt}.run();
    if (done) return done;
    last = done.error();
    if (attempt == kDownloadAttempts) break;
    // Doubles per failure: attempt 1 waits 1 s, attempt 4 shifts by 3 and waits 8 s; attempt 5 has
    // left the loop before this line.
    const std::chrono::seconds wait(1u << (attempt - 1));
    // The byte count is read from disk because run() may have deleted the partial file, in which
    // case it is 0.
    if (progress)
      progress({"retrying", kind, std::min(file_length(partial), size), size, attempt,
                "Download interrupted (" + last.text + "); resuming in " + std::to_string(wait.count()) + "s"});
    if (policy.sleep)
      policy.sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }
  return last;
}

Result<fs::path> download_artifact(AppHandle& app, HttpClient& client, const ReleaseArtifact& artifact,
                                   const fs::path& destination, uint64_t size_floor, uint32_t& attempts,
                                   const DownloadPolicy& policy) {
  auto forward = [&](const BootstrapProgress& p) {
    // Only ever raised, so a higher starting value from the caller survives.
    if (p.attempt > attempts) attempts = p.attempt;
    BootstrapProgress event = p;
    event.total_bytes = std::max(p.total_bytes, size_floor);
    emit(app, event);
  };
  return download_artifact_with_policy(client, artifact, destination, forward, policy);
}

}  // namespace pelk::bootstrap
