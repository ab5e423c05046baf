// Signed release downloads of the system's own programs, and release version order.
//
// Download fetches a release archive to a file, checks its SHA-256 against the value the job
// names and its detached Ed25519 signature (URL + ".sig") against the release public key built
// into the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "fetch/fetch.h"

namespace quillmar::release {

// The release public key built into the agent: 32 bytes of Ed25519 key as standard Base64.
std::string_view BuiltinPublicKey();
// The release base used when the configuration names none: an https URL ending in "/".
std::string_view DefaultBase();

// What a download trusts: the release key and the TLS roots. The defaults are the built-in key
// and the system's trust store; tests hand in their own.
struct Options {
  // Standard Base64 of a 32-byte Ed25519 public key. A text that does not decode to 32 bytes
  // stops the program at the first verification ("release: bad embedded public key").
  std::string public_key = std::string(BuiltinPublicKey());
  fetch::Transport transport{};
};

// Refuses a URL that is not https, carries user information, lies outside the base (empty means
// DefaultBase) or has ".." in its path: "release: %q is not a Quillmar download URL (%s)". The
// base matches by scheme, host and port exactly and by path at a "/" boundary.
base::Result<void> Allowed(std::string_view url, std::string_view base);

// GETs url with client into dest (created 0600, or truncated), hashing the body on the way; at
// most 512 MiB. Returns the lower-case hexadecimal SHA-256. A file left by a failure stays.
base::Result<std::string> Fetch(const base::Context& ctx, const fetch::Client& client,
                                std::string_view url, const std::string& dest);

// Allowed, Fetch (10 minutes), the SHA-256 check when expected_sha256 is not empty (any letter
// case), then the signature url + ".sig" (60 seconds) fetched to dest + ".sig", read, removed, and
// checked against the file with Verify.
base::Result<void> Download(const base::Context& ctx, std::string_view url,
                            std::string_view expected_sha256, const std::string& dest,
                            std::string_view base, const Options& options = {});

// Checks a detached signature: 64 raw bytes, or their standard Base64 (white space around it is
// ignored). "release: malformed signature", "release: signature does not match the Quillmar
// release key".
base::Result<void> Verify(std::string_view data, std::string_view signature,
                          std::string_view public_key = BuiltinPublicKey());

// Orders release versions: an optional leading "v", numbers joined by dots, a suffix after "-",
// "+" or a blank ignored; missing numbers count as 0. -1, 0 or 1.
int Compare(std::string_view a, std::string_view b);
// Compare(a, b) == 1.
bool Newer(std::string_view a, std::string_view b);

// Standard Base64 with padding, line breaks skipped (as Go's StdEncoding decodes). Nothing on
// malformed input.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace quillmar::release
