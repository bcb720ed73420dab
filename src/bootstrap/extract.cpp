#include "bootstrap/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "common/utf8_lossy.h"

namespace pelk::bootstrap {
namespace fs = std::filesystem;
namespace {

constexpr size_t kReadBlockBytes = 1 << 20;
// Permission bits that survive; setuid and setgid never come out of a download.
constexpr mode_t kFileModeMask = 0777;
constexpr mode_t kDirModeMask = 01777;

using files::UniqueFd;

Error unsafe_entry(std::string_view stored) {
  return make_error(ErrorKind::InvalidData, "unsafe archive entry: " + text::utf8_lossy(stored));
}

// The components of a stored path with the first one (the archive's top-level directory,
// or a leading ".") dropped; none when the path holds a root or ".." component.
// Empty components and "." after the first are skipped, as a path parser normalises them.
std::optional<std::vector<std::string>> member_components(std::string_view stored) {
  if (stored.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  bool first = true;
  while (start <= stored.size()) {
    size_t end = stored.find('/', start);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view part = stored.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == "." && !first) continue;
    parts.emplace_back(part);
    first = false;
  }
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Removes whatever sits at name inside dir so a member can take its place. A directory
// goes only when empty; a non-empty one makes the member fail.
Status clear_place(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_error(errno);
  }
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return os_error(errno);
  return {};
}

timespec mtime_of(archive_entry* e) {
  timespec t{};
  t.tv_sec = archive_entry_mtime(e);
  t.tv_nsec = archive_entry_mtime_nsec(e);
  return t;
}

struct DirFixup {
  std::vector<std::string> parts;
  mode_t mode;
  timespec mtime;
};

class Extractor {
 public:
  Extractor(UniqueFd root, archive* a) : root_(std::move(root)), a_(a) {}

  Status member(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) return make_error(ErrorKind::InvalidData, "archive member without a readable path");
    const std::string stored = raw;
    auto parts = member_components(stored);
    if (!parts) return unsafe_entry(stored);
    if (parts->empty()) return {};  // the top-level directory, or a file beside it

    const std::string& name = parts->back();
    // Parent directories are opened one component at a time without following links, so a
    // link planted by an earlier member (or anyone else) is refused, not written through.
    auto parent = open_dirs(*parts, parts->size() - 1, /*create=*/true, stored);
    if (!parent) return parent.error();
    const int dir = parent->get();

    if (const char* link = archive_entry_hardlink(e)) return hard_link(dir, name, link, stored);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: return directory(dir, *parts, e, stored);
      case AE_IFLNK: return symlink(dir, name, e);
      case AE_IFCHR:
      case AE_IFBLK:
      case AE_IFIFO:
      case AE_IFSOCK:
        return {};  // device nodes and pipes are never made from a download
      default: return regular_file(dir, name, e);
    }
  }

  // Directory modes and times are set last, so that a read-only directory can still be
  // filled and the files written into it do not move its time.
  Status finish() {
    for (auto it = fixups_.rbegin(); it != fixups_.rend(); ++it) {
      auto dir = open_dirs(it->parts, it->parts.size(), /*create=*/false, "");
      if (!dir) continue;  // replaced by a later member
      if (::fchmod(dir->get(), it->mode) != 0) return os_error(errno);
      const timespec times[2] = {it->mtime, it->mtime};
      if (::futimens(dir->get(), times) != 0) return os_error(errno);
    }
    return {};
  }

 private:
  Result<UniqueFd> open_dirs(const std::vector<std::string>& parts, size_t count, bool create, const std::string& stored) {
    const std::string key = joined(parts, count);
    if (cached_ && cached_key_ == key) {
      UniqueFd dup(::fcntl(cached_->get(), F_DUPFD_CLOEXEC, 0));
      if (!dup.valid()) return os_error(errno);
      return dup;
    }
    UniqueFd cur(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur.valid()) return os_error(errno);
    for (size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      UniqueFd next(::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid() && errno == ENOENT && create) {
        if (::mkdirat(cur.get(), part, 0777) != 0 && errno != EEXIST) return os_error(errno);
        next = UniqueFd(::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!next.valid()) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(cur.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return unsafe_entry(stored);
        return os_error(err);
      }
      cur = std::move(next);
    }
    if (create) {
      cached_key_ = key;
      cached_ = UniqueFd(::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
    }
    return cur;
  }

  void forget_cached_dirs() {
    cached_.reset();
    cached_key_.clear();
  }

  Status directory(int dir, const std::vector<std::string>& parts, archive_entry* e, const std::string& stored) {
    const std::string& name = parts.back();
    struct stat st {};
    const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link in a directory's place would be the road out that a later member takes.
    if (exists && S_ISLNK(st.st_mode)) return unsafe_entry(stored);
    if (exists && !S_ISDIR(st.st_mode)) {
      forget_cached_dirs();
      if (::unlinkat(dir, name.c_str(), 0) != 0) return os_error(errno);
    }
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
    // A directory stored twice takes the later entry's mode and time, but keeps its first
    // place in the order, so that its members are still fixed up before it.
    DirFixup fixup{parts, archive_entry_perm(e) & kDirModeMask, mtime_of(e)};
    auto [known, added] = fixup_index_.try_emplace(joined(parts, parts.size()), fixups_.size());
    if (added)
      fixups_.push_back(std::move(fixup));
    else
      fixups_[known->second] = std::move(fixup);
    return {};
  }

  Status regular_file(int dir, const std::string& name, archive_entry* e) {
    PELK_TRY(clear_place(dir, name));
    forget_cached_dirs();
    // O_EXCL with O_NOFOLLOW: the file is created here, never opened through a link.
    UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return os_error(errno);
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = archive_read_data_block(a_, &buf, &len, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return reader_error();
      const char* p = static_cast<const char*>(buf);
      while (len > 0) {
        ssize_t n = ::pwrite(file.get(), p, len, offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          return os_error(errno);
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
      }
    }
    // Sparse members may end in a hole.
    if (archive_entry_size_is_set(e) &&
        ::ftruncate(file.get(), archive_entry_size(e)) != 0)
      return os_error(errno);
    if (::fchmod(file.get(), archive_entry_perm(e) & kFileModeMask) != 0) return os_error(errno);
    const timespec times[2] = {mtime_of(e), mtime_of(e)};
    if (::futimens(file.get(), times) != 0) return os_error(errno);
    return {};
  }

  Status symlink(int dir, const std::string& name, archive_entry* e) {
    const char* target = archive_entry_symlink(e);
    if (!target) return make_error(ErrorKind::InvalidData, "archive symbolic link without a target");
    PELK_TRY(clear_place(dir, name));
    forget_cached_dirs();
    if (::symlinkat(target, dir, name.c_str()) != 0) return os_error(errno);
    const timespec times[2] = {mtime_of(e), mtime_of(e)};
    if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return {};
  }

  // The link name is a member path too: its top-level directory is dropped like every
  // member's, and it may not climb out or pass through a link.
  Status hard_link(int dir, const std::string& name, const char* link, const std::string& stored) {
    auto source = member_components(link);
    if (!source || source->empty()) return unsafe_entry(stored);
    auto source_dir = open_dirs(*source, source->size() - 1, /*create=*/false, stored);
    if (!source_dir) return source_dir.error();
    struct stat st {};
    if (::fstatat(source_dir->get(), source->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return unsafe_entry(stored);
    PELK_TRY(clear_place(dir, name));
    forget_cached_dirs();
    if (::linkat(source_dir->get(), source->back().c_str(), dir, name.c_str(), 0) != 0) return os_error(errno);
    return {};
  }

  Error reader_error() {
    const char* text = archive_error_string(a_);
    int err = archive_errno(a_);
    return make_error(ErrorKind::InvalidData, text ? text : err ? os_error(err).text : "archive read failed");
  }

  UniqueFd root_;
  archive* a_;
  std::optional<UniqueFd> cached_;
  std::string cached_key_;
  std::vector<DirFixup> fixups_;
  std::map<std::string, size_t> fixup_index_;  // joined path -> place in fixups_
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

namespace {

using Reader = std::unique_ptr<archive, ArchiveDeleter>;

// A gzip tar reader over the open archive; only gzip is accepted.
Result<Reader> open_reader(int fd) {
  Reader a(archive_read_new());
  if (!a) return make_error("libarchive could not create a reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // A stream that decompresses to nothing holds no members; it is not an unknown format.
  archive_read_support_format_empty(a.get());
  const int opened = archive_read_open_fd(a.get(), fd, kReadBlockBytes);
  // libarchive would otherwise read a plain tar as well.
  const int filter = archive_filter_code(a.get(), 0);
  if (filter == ARCHIVE_FILTER_NONE) return make_error(ErrorKind::InvalidData, "invalid gzip header");
  if (opened != ARCHIVE_OK) {
    const char* text = archive_error_string(a.get());
    return make_error(ErrorKind::InvalidData, text ? text : "archive could not be opened");
  }
  return a;
}

// The next member's header; none at the end of the archive.
Result<archive_entry*> next_member(archive* a) {
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  if (r < ARCHIVE_WARN) {
    const char* text = archive_error_string(a);
    return make_error(ErrorKind::InvalidData, text ? text : "malformed archive header");
  }
  return entry;
}

}  // namespace

Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return os_error(ec.value());

  UniqueFd input(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return os_error(errno);
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return os_error(errno);

  auto a = open_reader(input.get());
  if (!a) return a.error();
  Extractor extractor(std::move(root), a->get());
  for (;;) {
    auto entry = next_member(a->get());
    if (!entry) return entry.error();
    if (!*entry) break;
    PELK_TRY(extractor.member(*entry));
  }
  return extractor.finish();
}

Status read_tar_gz(const fs::path& archive_path) {
  UniqueFd input(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return os_error(errno);
  auto a = open_reader(input.get());
  if (!a) return a.error();
  for (;;) {
    auto entry = next_member(a->get());
    if (!entry) return entry.error();
    if (!*entry) return {};
    if (archive_read_data_skip(a->get()) < ARCHIVE_WARN) {
      const char* text = archive_error_string(a->get());
      return make_error(ErrorKind::InvalidData, text ? text : "archive read failed");
    }
  }
}

}  // namespace pelk::bootstrap
