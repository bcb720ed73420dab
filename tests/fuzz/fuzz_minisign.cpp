// The minisign readers: the public-key file and the signature file of a desktop package.
// The first byte picks the reader; the rest is the file's text. A signature is read and
// checked against a fixed key over a fixed message; it cannot verify, but everything up to
// the last check is reached.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "desktop_update/minisign.h"

using namespace pelk::desktop_update;

namespace {

const MinisignPublicKey& fixed_key() {
  static const MinisignPublicKey key = [] {
    MinisignPublicKey k;
    for (int i = 0; i < 8; ++i) k.key_id[i] = static_cast<uint8_t>(i + 1);
    k.key = std::string(32, '\x2a');
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)parse_minisign_public_key(text);
    return 0;
  }
  // The update record carries the signature file as base64.
  auto verifier = MinisignVerifier::create(fixed_key(), pelk::crypto::base64_encode(text));
  if (verifier) {
    verifier->update("package bytes");
    (void)verifier->finish();
  }
  return 0;
}
