// DKIM keys of the mail domains: one RSA key per domain under the selector "default", set aside
// (renamed to ".off") while the domain's DKIM is off, so the published record stays valid.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "mail/mail.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::mail {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The first PEM block of a text.
struct Block {
  std::string type;
  std::string headers;
  std::string der;
};

std::optional<Block> firstBlock(std::string_view text) {
  Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Block b{name, header ? header : "", std::string(reinterpret_cast<char*>(data), len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

// A PKCS#1 RSA private key.
Pkey parsePKCS1(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) ERR_clear_error();
  return key;
}

// An unencrypted PKCS#8 private key of any algorithm.
Pkey parsePKCS8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  Pkey key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key) ERR_clear_error();
  return key;
}

}  // namespace

Result<void> Manager::syncDKIM(const base::Context& ctx, const std::string& domain,
                               bool enabled) const {
  const std::string active = keyPath(domain);
  const std::string off = active + ".off";
  struct stat st {};
  const bool has_active = ::stat(active.c_str(), &st) == 0;
  if (enabled) {
    if (has_active) return base::ok();
    if (::stat(off.c_str(), &st) == 0) {
      return sys::Rename(off, active);
    }
    (void)QM_TRY(ensureKey(ctx, domain));
    return base::ok();
  }
  if (has_active) return sys::Rename(active, off);
  return base::ok();
}

Result<std::string> Manager::ensureKey(const base::Context& ctx, const std::string& domain) const {
  QM_CHECK(validate::Domain(domain));
  const std::string active = keyPath(domain);
  if (auto pem = sys::ReadFile(active, sys::kTextFileCap); pem.ok()) return *pem;
  if (auto pem = sys::ReadFile(active + ".off", sys::kTextFileCap); pem.ok()) return *pem;

  Pkey key(EVP_RSA_gen(2048));
  if (!key) return Error("rsa: key generation failed");
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    return Error("rsa: cannot encode the key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, len);
  QM_CHECK(sys::MkdirAll(Files.dkim, 0750));
  (void)QM_TRY(env_->WriteFile(active, pem, 0640));
  (void)run(ctx, 10s, "chown", {"-R", "_rspamd:_rspamd", Files.dkim});
  return pem;
}

Result<DKIMTxt> Manager::DKIMRecord(const base::Context& ctx, const std::string& domain) const {
  const std::string pem = QM_TRY(ensureKey(ctx, domain));
  auto block = firstBlock(pem);
  if (!block) return Error("unreadable DKIM key");
  Pkey key = parsePKCS1(block->der);
  if (!key) key = parsePKCS8(block->der);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error("unsupported DKIM key");
  }
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return Error("dkim: cannot encode the public key");
  std::string spki(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return DKIMTxt{"default._domainkey." + domain, "v=DKIM1; k=rsa; p=" + base::base64_encode(spki)};
}

Result<void> Manager::ImportKey(const base::Context& ctx, const std::string& domain,
                                std::string_view pem) const {
  QM_CHECK(validate::Domain(domain));
  auto block = firstBlock(pem);
  if (!block || !block->type.ends_with("PRIVATE KEY")) return Error("not a PEM private key");
  Pkey key = parsePKCS1(block->der);
  if (!key) key = parsePKCS8(block->der);
  if (!key) return Error("unsupported DKIM key");
  QM_CHECK(sys::MkdirAll(Files.dkim, 0750));
  const std::string active = keyPath(domain);
  (void)env_->Remove(active + ".off");
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio(out.get(), block->type.c_str(), block->headers.c_str(),
                            reinterpret_cast<const unsigned char*>(block->der.data()),
                            static_cast<long>(block->der.size())) <= 0) {
    return Error("dkim: cannot encode the key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  (void)QM_TRY(env_->WriteFile(active, std::string_view(data, len), 0640));
  (void)run(ctx, 10s, "chown", {"-R", "_rspamd:_rspamd", Files.dkim});
  return base::ok();
}

}  // namespace quillmar::mail
