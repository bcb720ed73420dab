// Verification of minisign signatures over a downloaded package: the legacy form "Ed"
// (Ed25519 over the bytes) and the prehashed form "ED" (over their BLAKE2b-512), the key id
// match, and the trusted comment's global signature.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::desktop_update {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::string key;  // 32 raw bytes
};

// Accepts the public-key file's text, or the standard base64 of that text (the form the
// update configuration carries).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Streaming verifier: the prehashed form needs only the running hash, the legacy form keeps
// the bytes. signature_text is the standard base64 of a signature file.
class MinisignVerifier {
 public:
  static Result<MinisignVerifier> create(const MinisignPublicKey& key, std::string_view signature_base64);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::string_view bytes);
  Status finish();

 private:
  MinisignVerifier();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot form of the above.
Status minisign_verify(const MinisignPublicKey& key, std::string_view signature_base64,
                       std::string_view message);

}  // namespace pelk::desktop_update
