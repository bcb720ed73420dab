// Archive extraction, and the read-only check of an archive. The first byte picks what the rest is: odd, a gzip stream as the
// download would hold it; even, tar bytes that this target compresses first, so that the
// fuzzer works on the tar headers rather than on the compression.
//
// After each input nothing may exist or have changed outside the destination: the sandbox
// around it (a directory "outside" with a file, a directory and a link) is compared with
// its state before, and the target aborts on any difference.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/extract.h"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  fs::path root, dest, archive;
  std::vector<std::string> before;
};

std::string read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(4096, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Every entry of the sandbox but the destination and the archive, without following links.
std::vector<std::string> snapshot(const Sandbox& s) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == s.dest || p == s.archive) {
      if (p == s.dest) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string line = p.string() + "|" + std::to_string(st.st_mode) + "|" + std::to_string(st.st_size) + "|" +
                       std::to_string(st.st_nlink);
    if (S_ISLNK(st.st_mode)) line += "|" + fs::read_symlink(p, ec).string();
    if (S_ISREG(st.st_mode)) line += "|" + read_small(p);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  DIR* d = ::fdopendir(::dup(dir));
  if (!d) return names;
  ::rewinddir(d);  // the duplicate shares its position with `dir`, at the end since the last listing
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

// Removes a tree relative to descriptors and without recursion, since an archive may nest
// it deeper than any path can name: each pass moves the grandchildren of the top directory
// up into it and removes the children thus emptied. Members may be stored without
// permissions, so every directory is opened up first.
void remove_tree(const fs::path& p) {
  ::chmod(p.c_str(), 0700);
  const int top = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    ::unlink(p.c_str());
    return;
  }
  unsigned long serial = 0;
  for (bool removed = true; removed;) {
    removed = false;
    for (const std::string& name : names_in(top)) {
      struct stat st;
      if (::fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        ::fchmodat(top, name.c_str(), 0700, 0);
        const int child = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
          for (const std::string& inner : names_in(child)) {
            while (::renameat2(child, inner.c_str(), top, ("~" + std::to_string(serial++)).c_str(),
                               RENAME_NOREPLACE) != 0 && errno == EEXIST) {
            }
          }
          ::close(child);
        }
      }
      if (::unlinkat(top, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) removed = true;
    }
  }
  ::close(top);
  ::rmdir(p.c_str());
}

Sandbox& sandbox() {
  static Sandbox s = [] {
    // libFuzzer may end the process without running exit handlers: scripts/fuzz.sh points
    // TMPDIR at a scratch directory it removes itself.
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelk-fuzz-extract-XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    Sandbox b;
    b.root = templ.c_str();
    b.dest = b.root / "dest";
    b.archive = b.root / "archive.tar.gz";
    fs::create_directories(b.root / "outside" / "dir");
    std::ofstream(b.root / "outside" / "file") << "outside";
    fs::create_symlink("outside", b.root / "link");
    b.before = snapshot(b);
    std::atexit([] { remove_tree(sandbox().root); });
    return b;
  }();
  return s;
}

std::string gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Sandbox& s = sandbox();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    std::ofstream out(s.archive, std::ios::binary | std::ios::trunc);
    const std::string bytes = (data[0] & 1) ? std::string(rest) : gzip(rest);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The repair's readability check reads the same archive and must write nothing at all.
  (void)pelk::bootstrap::read_tar_gz(s.archive);
  if (::access(s.dest.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "reading the archive created its destination\n");
    std::abort();
  }
  (void)pelk::bootstrap::extract_tar_gz(s.archive, s.dest);

  struct stat st;
  if (::lstat(s.dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "the destination is no longer a directory\n");
    std::abort();
  }
  if (snapshot(s) != s.before) {
    std::fprintf(stderr, "extraction changed something outside its destination\n");
    std::abort();
  }
  remove_tree(s.dest);
  return 0;
}
