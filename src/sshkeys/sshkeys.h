// An account's SSH key pairs in ~/.ssh and its ~/.ssh/authorized_keys: list, show, generate with
// ssh-keygen, import, delete, and add or remove a key in authorized_keys.
//
// The agent never touches the key files itself: every read, write, listing, mode change and
// removal in ~/.ssh goes through the file manager's child, which runs as the account beneath its
// home. ssh-keygen runs as the account (inside its cage when caged), and a passphrase reaches it
// only through a file of mode 0600 named in its environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "execx/execx.h"
#include "files/files.h"
#include "model/model.h"

namespace quillmar::sshkeys {

// One key name of ~/.ssh: a private key file NAME, a public key file NAME.pub, or both.
struct Key {
  std::string Name{};
  std::string Type{};
  int Bits = 0;
  std::string Fingerprint{};
  std::string Comment{};
  bool Public = false;
  bool Private = false;
  bool Encrypted = false;
  bool Authorized = false;
};
BOOST_DESCRIBE_STRUCT(Key, (),
                      (Name, Type, Bits, Fingerprint, Comment, Public, Private, Encrypted,
                       Authorized))
constexpr auto json_options(const Key*) {
  return std::array{
      json::Opt{"Name", 0, "name"},
      json::Opt{"Type", json::omitempty, "type"},
      json::Opt{"Bits", json::omitempty, "bits"},
      json::Opt{"Fingerprint", json::omitempty, "fingerprint"},
      json::Opt{"Comment", json::omitempty, "comment"},
      json::Opt{"Public", 0, "public"},
      json::Opt{"Private", 0, "private"},
      json::Opt{"Encrypted", json::omitempty, "encrypted"},
      json::Opt{"Authorized", 0, "authorized"},
  };
}

// A parsed public key line. Blob is the key data in the SSH wire form (length-prefixed fields,
// the first one the type name again).
struct PublicKey {
  std::string Type{};
  std::string Comment{};
  std::string Blob{};

  // "TYPE BASE64[ COMMENT]".
  std::string Line() const;
  // "SHA256:" and the unpadded base64 of the SHA-256 of the key data.
  std::string Fingerprint() const;
  // The key size; 0 when it cannot be told.
  int Bits() const;
};

// Key names: 1 to 64 of letters, digits, dot, dash and underscore, first a letter or digit, not
// ending in ".pub", none of the files ssh itself keeps in ~/.ssh.
base::Result<void> ValidName(std::string_view name);

// The first "TYPE BASE64" pair of a public key line, options before it skipped.
base::Result<PublicKey> ParsePublic(std::string_view text);

// The key operations of one account. A value built per job; it keeps no state between calls.
class Manager {
 public:
  Manager(model::Account acct, execx::Runner& run) : acct_(std::move(acct)), run_(&run) {}

  base::Result<std::vector<Key>> List(const base::Context& ctx) const;
  base::Result<std::string> View(const base::Context& ctx, std::string_view name,
                                 bool private_key) const;
  // type is "rsa", "ecdsa" or "ed25519".
  base::Result<void> Generate(const base::Context& ctx, std::string_view name,
                              std::string_view type, int bits, std::string_view passphrase,
                              std::string_view comment) const;
  // Either text may be empty, not both. A pasted public key is stored in its normal form; the
  // answer says what of the pasted line that left out (the options before the key type), empty
  // when nothing. A text that holds more than one key is refused.
  base::Result<std::string> Import(const base::Context& ctx, std::string_view name,
                                   std::string_view private_key, std::string_view passphrase,
                                   std::string_view public_key) const;
  base::Result<void> Delete(const base::Context& ctx, std::string_view name, bool public_key,
                            bool private_key) const;
  // Adds the key's line to authorized_keys (add) or removes it.
  base::Result<void> Authorize(const base::Context& ctx, std::string_view name, bool add) const;

 private:
  base::Partial<files::Response> fileOp(const base::Context& ctx, files::Request req) const;
  base::Result<std::string> read(const base::Context& ctx, const std::string& path) const;
  base::Result<void> write(const base::Context& ctx, const std::string& path, std::string content,
                           const char* mode) const;
  base::Result<void> ensureDir(const base::Context& ctx) const;
  base::Result<std::vector<files::Entry>> entries(const base::Context& ctx) const;
  base::Result<std::vector<std::string>> authorized(const base::Context& ctx) const;
  base::Result<bool> exists(const base::Context& ctx, std::string_view name) const;
  base::Result<void> remove(const base::Context& ctx, const std::string& path) const;
  base::Result<std::string> keygen(const base::Context& ctx, std::string_view passphrase,
                                   std::vector<std::string> args) const;

  model::Account acct_;
  execx::Runner* run_;
};

}  // namespace quillmar::sshkeys
