// The few cryptographic primitives the program needs, over OpenSSL 3: SHA-256 (streaming and
// hex), BLAKE2b-512 (minisign's prehash), Ed25519 verification with a raw 32-byte key, and a
// strict standard base64 decoder. Byte strings travel as std::string (binary-safe).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::crypto {

// Incremental SHA-256. Feed with update(), read once with finish() or finish_hex().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t len);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::array<uint8_t, 32> finish();
  // 64 lowercase hexadecimal digits.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Incremental BLAKE2b with a 64-byte digest.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;

  void update(const void* data, size_t len);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::array<uint8_t, 64> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view data);
std::array<uint8_t, 64> blake2b512(std::string_view data);

// Lowercase hexadecimal of any bytes.
std::string to_hex(const void* data, size_t len);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& bytes) {
  return to_hex(bytes.data(), N);
}

// RFC 8032 Ed25519 over the message. A key that is not 32 bytes or a signature that is not
// 64 bytes simply does not verify.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Standard base64 (RFC 4648 alphabet with "+" and "/"), strictly: the length must be a
// multiple of four, the closing "=" are required, "=" may appear only at the end, no
// whitespace is skipped, and non-zero leftover bits in the last symbol are refused.
// The error text describes the fault ("invalid symbol '!' at offset 4", ...).
Result<std::string> base64_decode(std::string_view text);
// Standard padded base64.
std::string base64_encode(std::string_view bytes);

}  // namespace pelk::crypto
