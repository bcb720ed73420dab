#include "common/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cerrno>

namespace pelk {

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The kernel's source directly, should OpenSSL's generator be unavailable; unlike
    // std::random_device it cannot throw into a timer's start.
    size_t filled = 0;
    while (filled < b.size()) {
      ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
      if (n > 0) filled += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR) break;
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace pelk
