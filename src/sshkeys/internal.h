// Helpers of the key manager, open to its tests and fuzz harness.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/beneath.h"

namespace quillmar::sshkeys::internal {

// Whether a text is a private key in the PEM or OpenSSH form (PuTTY files are not).
bool isPrivateKey(std::string_view text);

// Whether a private key text is protected by a passphrase: an encryption header or an encrypted
// PKCS#8 key, or an OpenSSH key whose cipher is not "none".
bool isEncrypted(std::string_view text);

// The passphrase channel of one ssh-keygen run: a fresh directory ".askpass-<random>" (0700) in
// the account's home holding the passphrase in "pass" (0600) and the script "askpass" (0700)
// that prints it, all given to the account. Root makes them from directory handles only: the
// directory is made and reopened without following a link, checked to be the one just made, and
// the files are made in it with O_EXCL and given away by handle, so an account that swaps the
// name for a link or a directory of its own gains nothing. The destructor removes the files and
// the directory (only while the name still holds that directory).
class Askpass {
 public:
  static base::Result<Askpass> Make(const std::string& home, uid_t uid, gid_t gid,
                                    std::string_view passphrase);
  Askpass(Askpass&& other) noexcept;
  Askpass& operator=(Askpass&&) = delete;
  Askpass(const Askpass&) = delete;
  ~Askpass();

  const std::string& Dir() const { return dir_path_; }
  std::string PassFile() const { return dir_path_ + "/pass"; }
  std::string Script() const { return dir_path_ + "/askpass"; }

 private:
  Askpass(sys::Beneath home, std::string name, std::string dir_path)
      : home_(std::move(home)), name_(std::move(name)), dir_path_(std::move(dir_path)) {}

  // The made directory, once reopened and checked.
  base::Result<void> fill(uid_t uid, gid_t gid, std::string_view passphrase);

  sys::Beneath home_;
  std::string name_;
  std::string dir_path_;
  std::optional<sys::Beneath> dir_;
};

// Opens the directory name beneath home without following a link and checks that it is what
// root just made: a directory owned by the agent's user with mode 0700.
base::Result<sys::Beneath> openOwnDir(const sys::Beneath& home, const std::string& name);

}  // namespace quillmar::sshkeys::internal
