// The release manifest verification. The first byte picks what the rest is:
//  - odd: a manifest payload, which this target signs with a key made when it starts and
//    trusts alone, so the fuzzer gets past the signature into the manifest's reading and
//    its checks;
//  - even: the whole body of the release endpoint's answer (envelope, signatures, base64).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bootstrap/release_manifest.h"
#include "support/release_signing.h"

namespace {

constexpr uint64_t kNowMs = 1'780'000'000'000;  // 2026-05-28, inside the seeds' windows

const pelk::testing::ReleaseSigner& signer() {
  static const pelk::testing::ReleaseSigner s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string keys = signer().key_bundle();
  const std::string body = (data[0] & 1) ? signer().envelope(rest) : std::string(rest);
  auto manifest = pelk::bootstrap::verify_signed_manifest(body, "stable", keys, kNowMs);
  if (manifest) {
    (void)pelk::bootstrap::select_artifact(manifest->artifacts, "runtime");
    (void)pelk::bootstrap::select_artifact(manifest->artifacts, "browsers");
  } else if (manifest.error().text.empty()) {
    std::abort();
  }
  return 0;
}
