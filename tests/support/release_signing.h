// Test-time Ed25519 signing for signed release manifests: a fresh key pair per signer (never
// stored), the trusted key bundle text naming it, and the signed envelope around a payload.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"

namespace pelk::testing {

class ReleaseSigner {
 public:
  explicit ReleaseSigner(std::string key_id = "pelk-release-2026") : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    public_key_.assign(reinterpret_cast<char*>(raw), len);
  }

  const std::string& key_id() const { return key_id_; }
  // The raw 32-byte public key and its base64 text.
  const std::string& public_key() const { return public_key_; }
  std::string public_key_b64() const { return crypto::base64_encode(public_key_); }

  // The raw 64-byte signature over the message.
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!md || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // One {"keyId","algorithm","signature"} entry over the payload bytes.
  json::OJson signature_entry(std::string_view payload, std::string algorithm = "ed25519") const {
    return json::OJson{{"keyId", key_id_}, {"algorithm", std::move(algorithm)},
                       {"signature", crypto::base64_encode(sign(payload))}};
  }

  // A bundle in the form of the built-in one: pretty, two spaces, final newline.
  static std::string key_bundle(const std::vector<const ReleaseSigner*>& signers) {
    json::OJson keys = json::OJson::array();
    for (const auto* s : signers) keys.push_back({{"keyId", s->key_id_}, {"publicKey", s->public_key_b64()}});
    return json::dump_pretty(json::OJson{{"keys", keys}}) + "\n";
  }
  std::string key_bundle() const { return key_bundle({this}); }

  // The envelope {"payload","signatures":[one signature by this key]} around the payload text.
  std::string envelope(std::string_view payload) const {
    json::OJson env{{"payload", crypto::base64_encode(payload)},
                    {"signatures", json::OJson::array({signature_entry(payload)})}};
    return json::dump_pretty(env);
  }

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::string key_id_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  std::string public_key_;
};

}  // namespace pelk::testing
