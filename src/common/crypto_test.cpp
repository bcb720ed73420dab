/*
 * Checks the hashing, signature and base64 functions of pelk::crypto. One-shot digests are
 * compared with fixed values first, and the streaming classes are then compared with the one-shot
 * functions. Signatures are checked with a fixed key and then with keys that ReleaseSigner makes
 * at run time. The base64 tests pin exact bytes and exact error texts, then send the encoder's
 * output back through the decoder.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include "support/release_signing.h"

namespace pelk::crypto {
namespace {

// Two digits make one byte; an odd last digit is dropped, and std::stoi throws on a pair that does
// not start with a hexadecimal digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Digests, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(blake2b512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Digests, StreamingEqualsOneShot) {
  std::string data(1'000'003, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  Sha256 sha;
  Blake2b512 b2;
  // 65,537 is one more than a multiple of 64 and of 128, so the pieces drift across the hashes'
  // block boundaries. There are 16 updates, the last one of 1,000,003 - 15 * 65,537 = 16,948
  // bytes.
  for (size_t at = 0; at < data.size(); at += 65'537) {
    sha.update(std::string_view(data).substr(at, 65'537));
    b2.update(std::string_view(data).substr(at, 65'537));
  }
  EXPECT_EQ(sha.finish_hex(), sha256_hex(data));
  EXPECT_EQ(b2.finish(), blake2b512(data));
}

TEST(Ed25519, Rfc8032FirstVector) {
  std::string key = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key, "", sig));
  EXPECT_FALSE(ed25519_verify(key, "x", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, "", flipped));
  // Wrong lengths simply do not verify.
  EXPECT_FALSE(ed25519_verify(key.substr(0, 31), "", sig));
  EXPECT_FALSE(ed25519_verify(key, "", sig + "x"));
  EXPECT_FALSE(ed25519_verify(key, "", ""));
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  testing::ReleaseSigner signer;
  testing::ReleaseSigner other;
  std::string sig = signer.sign("payload bytes");
  EXPECT_TRUE(ed25519_verify(signer.public_key(), "payload bytes", sig));
  EXPECT_FALSE(ed25519_verify(other.public_key(), "payload bytes", sig));
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes_or_error;
  };
  // "Zh==" fails because 'h' is 33, binary 100001, and one byte uses only its top two bits; the
  // 'g' in "Zg==" is 100000 and leaves zeros. The line break in "Zm9v\n" is reported as a length
  // fault, so the length must be checked before the symbols.
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, "invalid length 2, expected a multiple of 4"},
      {"Zg=", false, "invalid length 3, expected a multiple of 4"},
      {"Zh==", false, "invalid last symbol at offset 1: non-zero trailing bits"},
      {"Zm9=", false, "invalid last symbol at offset 2: non-zero trailing bits"},
      {"Zg=a", false, "invalid padding at offset 2"},
      {"====", false, "invalid padding at offset 0"},
      {"Z===", false, "invalid padding at offset 1"},
      {"Zm9v\n", false, "invalid length 5, expected a multiple of 4"},
      {" Zm9", false, "invalid symbol 0x20 at offset 0"},
      {"Zm-v", false, "invalid symbol '-' at offset 2"},
      {"Zm_v", false, "invalid symbol '_' at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(*r, c.bytes_or_error) << c.text;
    else
      EXPECT_EQ(r.error().text, c.bytes_or_error) << c.text;
  }
}

TEST(Base64, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 250 to 256 cover each remainder modulo 3, hence two, one and no padding signs; the
  // longest holds all 256 byte values.
  for (size_t n = 0; n < 7; ++n) {
    auto r = base64_decode(base64_encode(all.substr(0, n + 250)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, all.substr(0, n + 250));
  }
}

}  // namespace
}  // namespace pelk::crypto
