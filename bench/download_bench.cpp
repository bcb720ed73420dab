// The program's download + verify + extract of one artifact, timed by bench/download_bench.sh:
//   download_bench URL SHA256 SIZE CACHE_DIR EXTRACT_DIR
// Trust comes from SSL_CERT_FILE, as for the program itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bootstrap/download.h"
#include "bootstrap/extract.h"

int main(int argc, char** argv) {
  using namespace pelk::bootstrap;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL SHA256 SIZE CACHE_DIR EXTRACT_DIR\n", argv[0]);
    return 2;
  }
  ReleaseArtifact artifact;
  artifact.platform = "linux";
  artifact.arch = "x64";
  artifact.url = argv[1];
  artifact.sha256 = argv[2];
  artifact.size_bytes = std::strtoull(argv[3], nullptr, 10);
  // The name is fixed, so runs given the same CACHE_DIR use the same file whatever URL they name.
  // Give each run a fresh directory when the figure must cover a full download.
  const std::filesystem::path destination = std::filesystem::path(argv[4]) / "pelk-bench-runtime.tar.gz";

  // The clock starts before the client is made, so the client's set-up counts towards the download
  // figure.
  const auto start = std::chrono::steady_clock::now();
  auto client = http_client();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text.c_str());
    return 1;
  }
  auto downloaded = download_artifact_with_policy(*client, artifact, destination, nullptr);
  if (!downloaded) {
    std::fprintf(stderr, "download: %s\n", downloaded.error().text.c_str());
    return 1;
  }
  // This one reading ends the first phase and starts the second, so no time falls between the two
  // figures.
  const auto fetched = std::chrono::steady_clock::now();
  auto unpacked = extract_tar_gz(*downloaded, argv[5]);
  if (!unpacked) {
    std::fprintf(stderr, "extract: %s\n", unpacked.error().text.c_str());
    return 1;
  }
  const auto end = std::chrono::steady_clock::now();
  // The cast drops fractions: a phase of 1.9 ms is printed as 1.
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("download+verify %lld ms, extract %lld ms\n", static_cast<long long>(ms(fetched - start)),
              static_cast<long long>(ms(end - fetched)));
  return 0;
}
