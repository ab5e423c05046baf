/*
 * Fetches a release file over HTTPS and accepts it only if its address, digest and Ed25519
 * signature all pass, and orders version strings. Download runs the steps in sequence: Allowed
 * judges the URL before any request, Fetch streams the body to disk while it is hashed, and Verify
 * checks the stored file against a second, smaller download holding the signature. Failures come
 * back as errors, except an unusable public key, which aborts the process. Compare and Newer stand
 * apart from the download and work on text alone.
 */
#include "release/release.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/strings.h"
#include "base/url.h"
#include "sys/files.h"

#ifndef QUILLMAR_RELEASE_PUBLIC_KEY
#error "QUILLMAR_RELEASE_PUBLIC_KEY must be set by the build"
#endif
#ifndef QUILLMAR_RELEASE_BASE
#error "QUILLMAR_RELEASE_BASE must be set by the build"
#endif

namespace quillmar::release {
namespace {

// The limit holds for each fetched body and again when the archive and signature are read back
// from disk.
constexpr size_t kMaxArchiveBytes = 536870912;  // 512 MiB

// The path of a base or URL for comparison: "/" when empty.
std::string pathOf(const base::URL& u) {
  return u.path.empty() ? "/" : u.path;
}

// True when path lies at or below prefix, taking whole path elements.
bool pathWithin(std::string_view path, std::string_view prefix) {
  // With prefix "/rel", the path "/rel/x" is inside and "/release/x" is not, because the character
  // after the prefix must be a slash. A prefix ending in "/" already carries that boundary.
  if (!path.starts_with(prefix)) return false;
  if (prefix.ends_with('/') || path.size() == prefix.size()) return true;
  return path[prefix.size()] == '/';
}

[[noreturn]] void badKey() {
  std::fputs("panic: release: bad embedded public key\n", stderr);
  std::abort();
}

// "v1.0.10-rc1" becomes "1.0.10", so a pre-release compares equal to its release.
std::string withoutSuffix(std::string_view v) {
  std::string s = base::trim_space(v);
  if (s.starts_with('v')) s.erase(0, 1);
  auto cut = s.find_first_of("-+ ");
  if (cut != std::string::npos) s.resize(cut);
  return s;
}

// An empty piece, one with a non-digit, or one too large for long long counts as 0 instead of
// failing.
long long numberOf(std::string_view piece) {
  if (piece.empty()) return 0;
  long long n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    // Tested before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a next digit 7 gives exactly the largest value and is kept, while 8 would exceed it and
    // yields 0.
    if (n > (9223372036854775807LL - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string_view BuiltinPublicKey() {
  return QUILLMAR_RELEASE_PUBLIC_KEY;
}
std::string_view DefaultBase() {
  return QUILLMAR_RELEASE_BASE;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

base::Result<void> Allowed(std::string_view url, std::string_view base) {
  std::string_view used = base.empty() ? DefaultBase() : base;
  auto refuse = [&] {
    return base::Error(
        fmt::format("release: {} is not a Quillmar download URL ({})", base::quote(url), used));
  };
  auto u = base::parse_url(url);
  auto b = base::parse_url(used);
  if (!u || !b) return refuse();
  if (base::to_lower_ascii(u->scheme) != "https" || u->has_user) return refuse();
  if (base::to_lower_ascii(b->scheme) != "https" || b->host.empty()) return refuse();
  if (base::to_lower_ascii(u->hostname()) != base::to_lower_ascii(b->hostname()) ||
      u->port() != b->port()) {
    return refuse();
  }
  // A path such as "/rel/../x" starts with the base and would pass the prefix test, so ".." is
  // refused wherever it occurs in the path.
  if (!pathWithin(pathOf(*u), pathOf(*b)) || u->path.find("..") != std::string::npos) {
    return refuse();
  }
  return base::ok();
}

base::Result<std::string> Fetch(const base::Context& ctx, const fetch::Client& client,
                                std::string_view url, const std::string& dest) {
  base::unique_fd fd;
  std::optional<base::Error> failure;

  // Opens the file at the first chunk and does nothing on later calls. The body callback can only
  // answer true or false, so the actual error is kept in failure for the code after the request.
  auto open_dest = [&]() -> bool {
    if (fd) return true;
    fd.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      failure = base::Error::os("open", dest, errno);
      return false;
    }
    return true;
  };
  // The body goes to the file and into the SHA-256 digest in one pass.
  auto resp = client.Do(
      ctx, url,
      [&](std::string_view chunk) {
        if (!open_dest()) return false;
        if (auto w = base::write_all(fd.get(), chunk, dest); !w) {
          failure = std::move(w).error();
          return false;
        }
        return true;
      },
      fetch::BodyOptions{kMaxArchiveBytes, true});
  if (!resp) return std::move(resp).error();
  if (resp->status != 200) {
    return base::Error(fmt::format("release: GET {}: {}", url, resp->status_line));
  }
  // An empty body delivers no chunk, so the file is created here and a successful Fetch always
  // leaves one.
  if (!failure && !open_dest()) return *failure;
  if (failure) return *failure;
  if (resp->capped) return base::Error("release: download too large");
  // Read errors of the body surface as transport errors above; the close is checked here.
  if (::close(fd.release()) != 0) return base::Error::os("close", dest, errno);
  return std::move(resp->sha256);
}

base::Result<void> Download(const base::Context& ctx, std::string_view url,
                            std::string_view expected_sha256, const std::string& dest,
                            std::string_view base, const Options& options) {
  QM_CHECK(Allowed(url, base));
  fetch::Client archive_client(
      fetch::ClientOptions{options.transport, std::chrono::minutes(10), 10, false});
  std::string got = QM_TRY(Fetch(ctx, archive_client, url, dest));
  // The computed digest is lower-case, so only the expected one needs converting.
  if (!expected_sha256.empty() && base::to_lower_ascii(expected_sha256) != got) {
    return base::Error(fmt::format("release: SHA-256 mismatch for {} (got {})", url, got));
  }
  const std::string sig_path = dest + ".sig";
  fetch::Client sig_client(
      fetch::ClientOptions{options.transport, std::chrono::seconds(60), 10, false});
  QM_TRY(Fetch(ctx, sig_client, std::string(url) + ".sig", sig_path));
  auto remove_sig = base::defer([&] { ::unlink(sig_path.c_str()); });

  std::string sig = QM_TRY(sys::ReadFile(sig_path, kMaxArchiveBytes));
  // The file is read back so that the signature is checked over what is on disk, the same file the
  // caller goes on to use. The whole archive is held in memory for this.
  std::string data = QM_TRY(sys::ReadFile(dest, kMaxArchiveBytes));
  return Verify(data, sig, options.public_key);
}

base::Result<void> Verify(std::string_view data, std::string_view signature,
                          std::string_view public_key) {
  auto key = DecodeBase64(public_key);
  if (!key || key->size() != 32) badKey();

  std::string sig(signature);
  // The length tells the two forms apart: 64 bytes are the raw signature, while its padded Base64
  // is 88 characters. Text that decodes to another length is reported as a mismatch, not as
  // malformed.
  if (sig.size() != 64) {
    auto decoded = DecodeBase64(base::trim_space(signature));
    if (!decoded) return base::Error("release: malformed signature");
    sig = std::move(*decoded);
  }
  const base::Error mismatch("release: signature does not match the Quillmar release key");
  if (sig.size() != 64) return mismatch;

  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  if (!pkey) badKey();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL requires the digest type to be null here and the
  // message to be passed in a single call.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return mismatch;
  int rc =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (rc != 1) {
    // OpenSSL keeps errors in a per-thread queue; entries left there could be mistaken for the
    // failure of a later call on this thread.
    ERR_clear_error();
    return mismatch;
  }
  return base::ok();
}

// Pieces are compared as numbers from left to right and the first difference decides: "1.0.10" is
// above "1.0.6" because 10 is above 6, although it sorts lower as text. "1.2" equals "1.2.0".
int Compare(std::string_view a, std::string_view b) {
  auto pa = base::split(withoutSuffix(a), ".");
  auto pb = base::split(withoutSuffix(b), ".");
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < pa.size() ? numberOf(pa[i]) : 0;
    long long y = i < pb.size() ? numberOf(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

bool Newer(std::string_view a, std::string_view b) {
  return Compare(a, b) == 1;
}

}  // namespace quillmar::release
