/*
 * Checks minisign signatures against a configured public key. parse_minisign_public_key turns the
 * key text into an id and raw key bytes, and MinisignVerifier::create takes the signature file
 * apart and compares key ids. The package bytes then go through update in order, in as many pieces
 * as the caller likes, and finish makes the two Ed25519 checks. Until finish succeeds nothing
 * about the package is proven; create only judges the form of the signature and which key it
 * names. minisign_verify runs the same sequence for bytes already in memory.
 */
#include "desktop_update/minisign.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/crypto.h"

namespace pelk::desktop_update {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Error invalid(std::string text) { return make_error(ErrorKind::InvalidData, std::move(text)); }

// The views point into text, so its storage must outlive them. A final newline adds no empty line,
// while blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b". A carriage return
// before the newline is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string hex_id(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian number.
  std::array<uint8_t, 8> reversed;
  // Bytes 01 02 03 04 05 06 07 08 are shown as 0807060504030201.
  for (size_t i = 0; i < 8; ++i) reversed[i] = id[7 - i];
  std::string hex = crypto::to_hex(reversed);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string file_text(text);
  // The comment marker tells the two accepted forms apart: text without it is taken as base64 of
  // the whole key file.
  if (file_text.find("untrusted comment:") == std::string::npos) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
      trimmed.remove_suffix(1);
    auto decoded = crypto::base64_decode(trimmed);
    if (!decoded) return invalid("updater public key is not base64: " + decoded.error().text);
    file_text = *decoded;
  }
  // These views refer to file_text, which must not change while they are in use.
  auto lines = lines_of(file_text);
  // The key is the first line that is not a comment.
  std::optional<std::string_view> key_line;
  for (auto line : lines) {
    if (line.rfind("untrusted comment:", 0) == 0 || line.empty()) continue;
    key_line = line;
    break;
  }
  if (!key_line) return invalid("updater public key holds no key line");
  auto raw = crypto::base64_decode(*key_line);
  if (!raw) return invalid("updater public key is not base64: " + raw.error().text);
  // The 42 bytes are the two-letter algorithm, 8 bytes of key id and 32 bytes of key, hence the
  // offsets 2 and 10 below.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return invalid("updater public key is not a minisign Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  key.key = raw->substr(10, 32);
  return key;
}

// Filled by create, apart from hash and message: update feeds hash for the "ED" form and message
// for the "Ed" form, so the other one stays unused.
struct MinisignVerifier::Impl {
  MinisignPublicKey key;
  bool prehashed = false;
  std::string signature;         // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
  crypto::Blake2b512 hash;
  std::string message;  // legacy form only
};

MinisignVerifier::MinisignVerifier() : impl_(std::make_unique<Impl>()) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from verifier holds no Impl and must not be used until it is assigned again.
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::create(const MinisignPublicKey& key,
                                                  std::string_view signature_base64) {
  auto file = crypto::base64_decode(signature_base64);
  if (!file) return invalid("update signature is not base64: " + file.error().text);
  auto lines = lines_of(*file);
  // The count is tested first so that the indexes up to 3 are valid. Lines after the fourth are
  // ignored.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind(kTrustedPrefix, 0) != 0)
    return invalid("update signature is not a minisign signature file");
  auto sig = crypto::base64_decode(lines[1]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64).
  if (!sig || sig->size() != 74) return invalid("update signature line is malformed");
  auto global = crypto::base64_decode(lines[3]);
  if (!global || global->size() != 64) return invalid("update signature's global signature is malformed");

  MinisignVerifier v;
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED")
    v.impl_->prehashed = true;
  else if (alg != "Ed")
    return invalid("update signature uses an unknown algorithm");
  // Comparing ids first lets a wrong key be reported by name rather than as a failed signature.
  // The id itself proves nothing; that is left to finish.
  std::array<uint8_t, 8> id;
  std::memcpy(id.data(), sig->data() + 2, 8);
  if (id != key.key_id)
    return invalid("update signature was made with key " + hex_id(id) + ", not the configured key " +
                   hex_id(key.key_id));
  v.impl_->key = key;
  v.impl_->signature = sig->substr(10, 64);
  // Stored without its prefix, because the global signature covers only the text after it.
  v.impl_->trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  v.impl_->global_signature = *global;
  return v;
}

// For the legacy form memory use grows to the size of the whole package.
void MinisignVerifier::update(std::string_view bytes) {
  if (impl_->prehashed)
    impl_->hash.update(bytes);
  else
    impl_->message.append(bytes);
}

// The first check ties the package to the key, over the digest or over the bytes themselves. The
// second covers the 64 raw signature bytes followed directly by the trusted comment, so both must
// pass before the comment can be relied on.
Status MinisignVerifier::finish() {
  Impl& m = *impl_;
  bool ok;
  if (m.prehashed) {
    auto digest = m.hash.finish();
    ok = crypto::ed25519_verify(m.key.key,
                                std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                m.signature);
  } else {
    ok = crypto::ed25519_verify(m.key.key, m.message, m.signature);
  }
  if (!ok) return invalid("update signature does not match the downloaded package");
  // The trusted comment is bound to the signature by the global signature.
  if (!crypto::ed25519_verify(m.key.key, m.signature + m.trusted_comment, m.global_signature))
    return invalid("update signature's trusted comment does not verify");
  return {};
}

Status minisign_verify(const MinisignPublicKey& key, std::string_view signature_base64,
                       std::string_view message) {
  auto v = MinisignVerifier::create(key, signature_base64);
  if (!v) return v.error();
  v->update(message);
  return v->finish();
}

}  // namespace pelk::desktop_update
