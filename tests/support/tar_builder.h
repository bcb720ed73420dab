// Builds tar archives at test time with libarchive's writer, gzip-compressed or plain.
// Names are stored exactly as given (absolute paths and ".." included), which is what the
// archive corpus of the extraction tests needs.
//
//   TarBuilder tar;
//   tar.dir("pkg/").file("pkg/bin/node", "#!/bin/sh\n", 0755).symlink("pkg/l", "/tmp");
//   tar.write(path);                 // .tar.gz; write(path, false) for a plain tar
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelk::testing {

class TarBuilder {
 public:
  TarBuilder& dir(std::string path, int mode = 0755) { return add({std::move(path), AE_IFDIR, mode, "", "", ""}); }
  TarBuilder& file(std::string path, std::string data, int mode = 0644) {
    return add({std::move(path), AE_IFREG, mode, std::move(data), "", ""});
  }
  TarBuilder& symlink(std::string path, std::string target) {
    return add({std::move(path), AE_IFLNK, 0777, "", std::move(target), ""});
  }
  TarBuilder& hardlink(std::string path, std::string link_name) {
    return add({std::move(path), AE_IFREG, 0644, "", "", std::move(link_name)});
  }
  // Stored modification time of the members that follow.
  TarBuilder& mtime(time_t t) {
    mtime_ = t;
    return *this;
  }

  void write(const std::filesystem::path& out, bool gzip = true) const {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) fail(a);
    for (const auto& m : members_) {
      archive_entry* e = archive_entry_new();
      archive_entry_copy_pathname(e, m.path.c_str());
      archive_entry_set_filetype(e, m.type);
      archive_entry_set_perm(e, m.mode);
      archive_entry_set_mtime(e, m.mtime, 0);
      if (!m.target.empty()) archive_entry_copy_symlink(e, m.target.c_str());
      if (!m.link.empty()) archive_entry_copy_hardlink(e, m.link.c_str());
      archive_entry_set_size(e, m.link.empty() ? static_cast<la_int64_t>(m.data.size()) : 0);
      if (archive_write_header(a, e) < ARCHIVE_WARN) fail(a);
      if (!m.data.empty() && archive_write_data(a, m.data.data(), m.data.size()) < 0) fail(a);
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }

 private:
  struct Member {
    std::string path;
    unsigned type;
    int mode;
    std::string data, target, link;
    time_t mtime = 0;
  };
  TarBuilder& add(Member m) {
    m.mtime = mtime_;
    members_.push_back(std::move(m));
    return *this;
  }
  [[noreturn]] static void fail(archive* a) {
    std::string text = archive_error_string(a) ? archive_error_string(a) : "archive write failed";
    archive_write_free(a);
    throw std::runtime_error(text);
  }
  std::vector<Member> members_;
  time_t mtime_ = 1'700'000'000;
};

}  // namespace pelk::testing
