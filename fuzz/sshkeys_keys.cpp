// Pasted key texts: any bytes as a public key line and as a private key file.
//
// Properties: never a crash; a parsed public key prints a line that parses back to the same type,
// data and comment, with a fingerprint of 50 characters and a size that is never negative; the
// private-key readers answer for any text, and an encrypted verdict needs a private key form or
// the word ENCRYPTED.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "property.h"
#include "sshkeys/internal.h"
#include "sshkeys/sshkeys.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = sshkeys::ParsePublic(text); key.ok()) {
    auto again = sshkeys::ParsePublic(key->Line());
    QM_FUZZ_CHECK(again.ok());
    QM_FUZZ_CHECK(again->Type == key->Type && again->Blob == key->Blob &&
                  again->Comment == key->Comment);
    QM_FUZZ_CHECK(key->Fingerprint().size() == 50);
    QM_FUZZ_CHECK(key->Bits() >= 0);
  }
  const bool priv = sshkeys::internal::isPrivateKey(text);
  const bool encrypted = sshkeys::internal::isEncrypted(text);
  if (encrypted) {
    QM_FUZZ_CHECK(text.find("ENCRYPTED") != std::string_view::npos ||
                  text.find("OPENSSH PRIVATE KEY") != std::string_view::npos);
  }
  (void)priv;
  return 0;
}
