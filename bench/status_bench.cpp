// How long `bootstrap_status` holds the main thread for a large browser payload, against
// `openssl dgst -sha256` over the same files in the same run (both from a warm page
// cache). Prints both times and their ratio; the goal is a ratio of at most 1.1.
//
//   status_bench [--files N] [--megabytes M] [--runs R] [--dir DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrap/status.h"
#include "browser_readiness/browser_readiness.h"

namespace fs = std::filesystem;
namespace br = pelk::browser_readiness;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A payload of `files` files adding up to `megabytes` MiB, none executable (so every file
// is listed and verified), in a layout of nested directories like a browser build's.
std::vector<fs::path> make_payload(const fs::path& dir, int files, int megabytes) {
  const uint64_t total = static_cast<uint64_t>(megabytes) << 20;
  std::vector<fs::path> paths;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  std::string block;
  for (int i = 0; i < files; ++i) {
    // Sizes vary around the mean, as a few large libraries among many small resources.
    uint64_t mean = total / files;
    uint64_t size = (i % 10 == 0) ? mean * 5 : mean * 5 / 9;
    if (i == files - 1) {
      uint64_t used = 0;
      for (const auto& p : paths) used += fs::file_size(p);
      size = used < total ? total - used : 1;
    }
    block.resize(size);
    for (auto& c : block) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      c = static_cast<char>(seed);
    }
    fs::path p = dir / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".pak");
    put(p, block);
    paths.push_back(p);
  }
  return paths;
}

double time_openssl(const fs::path& list_file) {
  auto start = std::chrono::steady_clock::now();
  std::string cmd = "xargs -0 openssl dgst -sha256 < '" + list_file.string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "openssl dgst failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 3000, megabytes = 300, runs = 5;
  fs::path base;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--megabytes") megabytes = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dir") base = argv[i + 1];
  }
  bool own_dir = base.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "status-bench-XXXXXX").string();
    base = ::mkdtemp(pattern.data());
  }
  const fs::path root = base / "root";
  const std::string version = "1.0.0";

  // An installed, ready runtime, so that the status verifies this version's payload.
  put(root / "current" / "runtime-manifest.json",
      R"({"schema":2,"pelkVersion":"1.0.0","entrypoints":{"server":"s.mjs","pty":"p.mjs"}})");
  put(root / "current" / "s.mjs", "");
  put(root / "current" / "p.mjs", "");
  put(root / "current" / "host" / "node" / "bin" / "node", "");

  const fs::path payload = br::browser_root(root, version);
  std::printf("generating %d files, %d MiB in %s\n", files, megabytes, payload.c_str());
  std::vector<fs::path> paths = make_payload(payload, files, megabytes);
  if (auto s = br::write_manifest(payload, version); !s) {
    std::fprintf(stderr, "manifest: %s\n", s.error().text.c_str());
    return 1;
  }
  const fs::path list_file = base / "files.list";
  {
    std::ofstream list(list_file, std::ios::binary);
    for (const auto& p : paths) list << p.string() << '\0';
  }

  // Warm the page cache for both sides.
  if (pelk::bootstrap::status_of(root, "stable").browsers.state != br::BrowserState::Ready) {
    std::fprintf(stderr, "payload does not verify\n");
    return 1;
  }
  time_openssl(list_file);

  std::vector<double> status_times, openssl_times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto s = pelk::bootstrap::status_of(root, "stable");
    status_times.push_back(seconds_since(start));
    if (s.browsers.state != br::BrowserState::Ready) return 1;
    openssl_times.push_back(time_openssl(list_file));
  }
  std::sort(status_times.begin(), status_times.end());
  std::sort(openssl_times.begin(), openssl_times.end());
  double st = status_times[status_times.size() / 2], ot = openssl_times[openssl_times.size() / 2];
  std::printf("status (median of %d): %.3f s\nopenssl dgst -sha256 (median of %d): %.3f s\nratio: %.3f\n", runs, st,
              runs, ot, st / ot);
  if (own_dir) fs::remove_all(base);
  return 0;
}
