/*
 * Reads the control fields of a Debian package held in memory, without writing anything to disk.
 * read_deb_control checks the leading bytes with looks_like_deb, then walks the outer ar archive
 * to its control.tar member and unpacks that into a string. control_file opens this string as a
 * second archive and returns the text of its control file, which field then searches line by line.
 * Errors from either archive come back as InvalidData results.
 */
#include "desktop_update/deb_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace pelk::desktop_update {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

Error invalid(std::string text) { return make_error(ErrorKind::InvalidData, std::move(text)); }

// libarchive leaves the text unset for some failures (a truncated compressed member).
std::string error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "malformed archive";
}

// Control files are small; a larger member is not a package this program made.
constexpr size_t kMaxControlMember = 16 * 1024 * 1024;

// Expects the archive to stand on an entry whose header was just read. The size is tested before
// each append, so the result never grows past limit even when a small compressed member expands
// hugely; exactly limit bytes still pass. An empty entry gives an empty string.
Result<std::string> read_entry(archive* a, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return invalid("package member unreadable: " + error_text(a));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return invalid("package member is too large");
    out.append(buf, static_cast<size_t>(n));
  }
}

// Returns the first match, with blanks around the value removed. A missing field and one with an
// empty value both give an empty string. Continuation lines begin with a blank, so they can't
// match a name.
std::string field(std::string_view control, std::string_view name) {
  size_t at = 0;
  while (at < control.size()) {
    size_t end = control.find('\n', at);
    std::string_view line = control.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The strict size test keeps the index of the colon in range. Requiring the colon right after
    // the name stops "Package" from matching a line such as "Package-Type: x".
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

Result<std::string> control_file(std::string_view control_tar) {
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads straight from this memory, so control_tar must outlive the handle.
  if (archive_read_open_memory(a.get(), control_tar.data(), control_tar.size()) != ARCHIVE_OK)
    return invalid("package control archive unreadable: " + error_text(a.get()));
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return invalid("package has no control file");
    // Warnings still leave a usable entry; only codes below ARCHIVE_WARN end the walk.
    if (r < ARCHIVE_WARN)
      return invalid("package control archive unreadable: " + error_text(a.get()));
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (name == "./control" || name == "control") return read_entry(a.get(), 1024 * 1024);
  }
}

}  // namespace

bool looks_like_deb(std::string_view bytes) {
  // "!<arch>\n", then the first member's 60-byte header naming "debian-binary", then "2.x".
  constexpr std::string_view kMagic = "!<arch>\n";
  // At least 72 bytes (8 + 60 + 4) are needed, which keeps every fixed offset below in range.
  if (bytes.size() < kMagic.size() + 60 + 4 || bytes.substr(0, kMagic.size()) != kMagic) return false;
  std::string_view header = bytes.substr(kMagic.size(), 60);
  std::string_view name = header.substr(0, 16);
  if (name != "debian-binary   " && name != "debian-binary/  ") return false;
  if (header.substr(58, 2) != "`\n") return false;
  return bytes.substr(kMagic.size() + 60, 2) == "2.";
}

Result<DebControl> read_deb_control(std::string_view bytes) {
  if (!looks_like_deb(bytes)) return invalid("update is not a valid deb package");
  ArchivePtr a(archive_read_new());
  archive_read_support_format_ar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return invalid("update is not a valid deb package");
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return invalid("package has no control archive");
    if (r < ARCHIVE_WARN) return invalid("update is not a valid deb package");
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // The prefix matches control.tar as well as control.tar.gz, control.tar.xz and the like.
    if (name.substr(0, 11) != "control.tar") continue;
    auto member = read_entry(a.get(), kMaxControlMember);
    if (!member) return member.error();
    auto text = control_file(*member);
    if (!text) return text.error();
    DebControl c{field(*text, "Package"), field(*text, "Version"), field(*text, "Architecture")};
    // Architecture may be empty; only the other two fields are required.
    if (c.package.empty() || c.version.empty()) return invalid("package control file lacks Package or Version");
    return c;
  }
}

}  // namespace pelk::desktop_update
