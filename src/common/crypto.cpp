/*
 * Wraps OpenSSL's digests and Ed25519 check, and converts bytes to hex and to and from strict
 * base64. A hash object gets its context ready when constructed, takes data through update calls
 * and gives its result once through finish; the one-shot helpers follow the same path. Signature
 * checks answer only yes or no, while base64 errors name the offending offset or length.
 */
#include "common/crypto.h"

#include <openssl/evp.h>

#include <cstdio>

namespace pelk::crypto {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_digest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  // Allocation failure or a missing algorithm leaves nothing sensible to do.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
  return ctx;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps the alphabet to 0..63 in the order of kAlphabet, so 'a' gives 26 and '0' gives 52; -1 marks
// anything else, including '='.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Space and control or non-ASCII bytes are shown as hex, so that they stay visible in an error
// text: a space becomes 0x20.
std::string describe_symbol(unsigned char c) {
  char buf[16];
  if (c >= 0x21 && c <= 0x7e)
    std::snprintf(buf, sizeof buf, "'%c'", c);
  else
    std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

Error base64_error(std::string text) { return make_error(ErrorKind::InvalidData, std::move(text)); }

}  // namespace

struct Sha256::Ctx {
  MdCtx md = new_digest(EVP_sha256());
};
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(const void* data, size_t len) { EVP_DigestUpdate(ctx_->md.get(), data, len); }
// Finalizing ends the context: no update or second finish may follow on this object.
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &n);
  return out;
}
std::string Sha256::finish_hex() { return to_hex(finish()); }

struct Blake2b512::Ctx {
  MdCtx md = new_digest(EVP_blake2b512());
};
Blake2b512::Blake2b512() : ctx_(std::make_unique<Ctx>()) {}
Blake2b512::~Blake2b512() = default;
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
void Blake2b512::update(const void* data, size_t len) { EVP_DigestUpdate(ctx_->md.get(), data, len); }
std::array<uint8_t, 64> Blake2b512::finish() {
  std::array<uint8_t, 64> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &n);
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::array<uint8_t, 64> blake2b512(std::string_view data) {
  Blake2b512 h;
  h.update(data);
  return h.finish();
}

std::string to_hex(const void* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Unsigned, because a negative char would index before the digit table. Byte 0x3f gives 3 and
  // 15, hence "3f".
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// A wrong size, an unusable key, an OpenSSL error and a bad signature all return false, so the
// caller cannot tell them apart.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 hashes the message itself, which is also why the message is
  // passed whole. Comparing with 1 matters, since OpenSSL can report errors as negative values.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Accepts only padded text without line breaks. "TWE=" has three symbols, 19, 22 and 4, making 18
// bits: the bytes 77 and 97 ("Ma") and two zero bits left over.
Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return base64_error("invalid length " + std::to_string(text.size()) + ", expected a multiple of 4");
  size_t padding = 0;
  // At most two '=' count as padding. In "A===" the first one remains among the symbols and is
  // rejected at offset 1.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const size_t symbols = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v = symbol_value(c);
    if (v < 0) {
      if (c == '=') return base64_error("invalid padding at offset " + std::to_string(i));
      return base64_error("invalid symbol " + describe_symbol(c) + " at offset " + std::to_string(i));
    }
    // Old bits may fall off the top of `acc`; no more than 12 are pending at a time, so the ones
    // still needed stay.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // What the last symbol carried beyond whole bytes must be zero, or two texts would decode
  // to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return base64_error("invalid last symbol at offset " + std::to_string(symbols - 1) +
                        ": non-zero trailing bits");
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second ending in four zero bits: 'M' (77) gives 19 and 16,
    // hence "TQ==". base64_decode insists on those zeros.
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace pelk::crypto
