/*
 * Checks byte strings for well-formed UTF-8 and trims Unicode white space from both ends. Both
 * public functions walk the text through decode, whose answer of 0 marks a malformed sequence:
 * valid_utf8 then fails, while trim_unicode stops there and keeps the bytes.
 */
#include "common/unicode_text.h"

#include <cstdint>

namespace pelk::text {
namespace {

// Decodes one code point at bytes[i]; answers its length, 0 when malformed.
size_t decode(std::string_view bytes, size_t i, char32_t& out) {
  // Callers must pass i below the size, since this first byte is read unchecked.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const size_t left = bytes.size() - i;
  const uint8_t c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Too small a value for its length is an overlong form: C0 AF decodes to 0x2F, below the minimum
  // of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t n = decode(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  // Leading side: decode forwards.
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t n = decode(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing side: find the start of the last code point by skipping continuation bytes.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    size_t n = decode(text, start, cp);
    // The sequence must end exactly at end; otherwise the trailing bytes are malformed and stay.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace pelk::text
