// Outside input of the certificate manager: an uploaded certificate and key (PEM texts), certbot's
// output and its renewal file. Input: the certificate, a NUL, the key, a NUL, the rest.
//
// Properties:
// - A pair that Check accepts for a name loads as the web servers load it (nginx reads the leaf,
//   then chain certificates up to a clean end of the text, and the first private key of the key
//   text): that ends cleanly, and the leaf they load covers the name and belongs to the key they
//   load; it is valid at the time checked.
// - Friendly's message is the error given or one of its own sentences.
// - VersionAtLeast orders versions: every text with a version is at least itself, of two such
//   texts one is at least the other, and the order is transitive.
// - The renewal file WithRenewBefore gives sets renew_before_expiry as certbot reads it (a key of
//   its own line before the first section); it is the file given when that already did, else the
//   file given with one line added.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "certs/certs.h"

#include "property.h"

using namespace quillmar;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> bioOf(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The certificate and key as nginx loads them: the leaf, the chain up to a clean end of the text
// (no certificate left, nothing else read as one), the first private key of the key text.
void loadsAsTheServersDo(std::string_view name, std::string_view cert, std::string_view key) {
  auto bio = bioOf(cert);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  QM_FUZZ_CHECK(leaf != nullptr);
  for (;;) {
    std::unique_ptr<X509, X509Free> more(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!more) break;
  }
  const unsigned long end = ERR_peek_last_error();
  QM_FUZZ_CHECK(ERR_GET_LIB(end) == ERR_LIB_PEM && ERR_GET_REASON(end) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  auto kbio = bioOf(key);
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
      PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, const_cast<char*>("")));
  ERR_clear_error();
  QM_FUZZ_CHECK(pkey != nullptr);
  QM_FUZZ_CHECK(X509_check_private_key(leaf.get(), pkey.get()) == 1);
  const std::string host(name);
  QM_FUZZ_CHECK(X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) == 1);
  ERR_clear_error();
}

// Whether certbot reads a renew_before_expiry of the file: a line "renew_before_expiry = …"
// before the first section.
bool setsRenewBefore(std::string_view conf) {
  for (const auto& line : base::split(conf, "\n")) {
    const std::string t = base::trim_space(line);
    if (t.starts_with('[')) return false;
    if (!t.starts_with("renew_before_expiry")) continue;
    if (base::trim_space(std::string_view(t).substr(19)).starts_with('=')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (std::string_view left = in;;) {
    const size_t cut = parts.size() < 2 ? left.find('\0') : std::string_view::npos;
    parts.push_back(left.substr(0, cut));
    if (cut == std::string_view::npos) break;
    left.remove_prefix(cut + 1);
  }
  parts.resize(3);
  const std::string_view cert = parts[0], key = parts[1], rest = parts[2];

  const base::Time now = base::Time::now();
  if (auto leaf = certs::Check("a.test", cert, key, now); leaf.ok()) {
    loadsAsTheServersDo("a.test", cert, key);
    QM_FUZZ_CHECK(leaf->NotBefore <= now && now <= leaf->NotAfter);
    QM_FUZZ_CHECK(leaf->KeyType == "ECDSA" || leaf->KeyType == "RSA");
  }

  const std::string given = "certbot: exit status 1";
  const std::string said = certs::Friendly(in, base::Error(given)).message();
  QM_FUZZ_CHECK(said == given || said.starts_with("Let's Encrypt rate limit reached") ||
                said.starts_with("another certificate request is running") ||
                said.starts_with("Let's Encrypt could not verify the domain: "));

  const std::string_view texts[] = {rest, cert, key};
  auto has = [](std::string_view t) { return certs::VersionAtLeast(t, "0.0.0"); };
  for (std::string_view a : texts) {
    QM_FUZZ_CHECK(certs::VersionAtLeast(a, a) == has(a));
    for (std::string_view b : texts) {
      if (!has(a) || !has(b)) continue;
      QM_FUZZ_CHECK(certs::VersionAtLeast(a, b) || certs::VersionAtLeast(b, a));
      for (std::string_view c : texts) {
        if (has(c) && certs::VersionAtLeast(a, b) && certs::VersionAtLeast(b, c)) {
          QM_FUZZ_CHECK(certs::VersionAtLeast(a, c));
        }
      }
    }
  }

  const std::string renewal = certs::WithRenewBefore(rest);
  QM_FUZZ_CHECK(setsRenewBefore(renewal));
  if (setsRenewBefore(rest)) {
    QM_FUZZ_CHECK(renewal == rest);
  } else {
    // The line goes in at a line's start, the rest unchanged (the input may hold the same text
    // elsewhere, a comment's tail among them).
    const std::string line = "renew_before_expiry = 3 days\n";
    bool inserted = false;
    for (std::size_t at = renewal.find(line); !inserted && at != std::string::npos;
         at = renewal.find(line, at + 1)) {
      inserted = (at == 0 || renewal[at - 1] == '\n') &&
                 renewal.substr(0, at) + renewal.substr(at + line.size()) == rest;
    }
    QM_FUZZ_CHECK(inserted);
  }
  return 0;
}
