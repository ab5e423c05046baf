// Test support: an Ed25519 key pair made at test time, standing in for the release signing key.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace quillmar::release {

// Holds the private key for as long as the object lives. Each construction makes a new random
// pair, so two TestKey objects do not accept each other's signatures. The unique_ptr member makes
// the class movable but not copyable.
class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("ed25519 keygen");
  }

  std::string public_b64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    // n goes in as the size of the buffer and comes out as the number of bytes written, 32 for
    // Ed25519.
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base64(std::string(reinterpret_cast<char*>(raw), n));
  }

  // The raw 64-byte signature of data.
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument must be null: Ed25519 hashes the message itself, and OpenSSL refuses a
    // separate digest for it.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t n = sizeof sig;
    // Ed25519 signs in one call over the whole message and has no update step.
    EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return std::string(reinterpret_cast<char*>(sig), n);
  }

  static std::string base64(std::string_view raw) { return base::base64_encode(raw); }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

inline std::string sha256_hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return base::hex_encode(std::span<const unsigned char>(d, n));
}

}  // namespace quillmar::release
