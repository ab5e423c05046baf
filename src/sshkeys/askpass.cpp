// The passphrase channel of ssh-keygen: a short-lived directory in the account's home, made by
// root from directory handles and given to the account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "sshkeys/internal.h"

namespace quillmar::sshkeys::internal {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kScript = "#!/bin/sh\nexec cat \"$QUILLMAR_PASS_FILE\"\n";

int fchownRetry(int fd, uid_t uid, gid_t gid) {
  for (;;) {
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Makes one file of the directory with its content and gives it to the account.
Result<void> makeFile(const sys::Beneath& dir, const std::string& name, std::string_view content,
                      mode_t mode, uid_t uid, gid_t gid) {
  base::unique_fd fd = QM_TRY(dir.Create(name, mode, sys::Beneath::Existing::Fail));
  QM_CHECK(base::write_all(fd.get(), content, dir.Show(name)));
  if (int e = fchownRetry(fd.get(), uid, gid); e != 0) return Error::os("chown", dir.Show(name), e);
  return base::ok();
}

}  // namespace

Result<sys::Beneath> openOwnDir(const sys::Beneath& home, const std::string& name) {
  sys::Beneath dir = QM_TRY(home.Dir(name));
  struct stat st {};
  if (::fstat(dir.Fd(), &st) != 0) return Error::os("stat", home.Show(name), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return Error(fmt::format("{} was replaced while it was made", home.Show(name)));
  }
  return dir;
}

Result<Askpass> Askpass::Make(const std::string& home, uid_t uid, gid_t gid,
                              std::string_view passphrase) {
  sys::Beneath root = QM_TRY(sys::Beneath::Open(home));
  std::string name = ".askpass-" + base::hex_encode(QM_TRY(base::random_bytes(8)));
  QM_CHECK(root.Mkdir(name, 0700));
  std::string path = root.Show(name);
  Askpass ask(std::move(root), std::move(name), std::move(path));
  QM_CHECK(ask.fill(uid, gid, passphrase));
  return ask;
}

Result<void> Askpass::fill(uid_t uid, gid_t gid, std::string_view passphrase) {
  auto dir = openOwnDir(home_, name_);
  if (!dir) {
    // What stands at the name now is left alone unless it is still the empty directory made.
    if (auto st = home_.Lstat(name_); st && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid()) {
      (void)home_.Remove(name_);
    }
    name_.clear();
    return std::move(dir).error();
  }
  dir_ = std::move(*dir);
  QM_CHECK(makeFile(*dir_, "pass", passphrase, 0600, uid, gid));
  QM_CHECK(makeFile(*dir_, "askpass", kScript, 0700, uid, gid));
  if (int e = fchownRetry(dir_->Fd(), uid, gid); e != 0) return Error::os("chown", dir_path_, e);
  return base::ok();
}

Askpass::Askpass(Askpass&& other) noexcept
    : home_(std::move(other.home_)),
      name_(std::exchange(other.name_, std::string())),
      dir_path_(std::move(other.dir_path_)),
      dir_(std::exchange(other.dir_, std::nullopt)) {}

Askpass::~Askpass() {
  if (name_.empty() || !dir_) return;
  (void)dir_->Remove("pass");
  (void)dir_->Remove("askpass");
  // The name is removed only while it still holds this directory.
  struct stat mine {
  }, there{};
  if (::fstat(dir_->Fd(), &mine) != 0) return;
  auto st = home_.Lstat(name_);
  if (!st) return;
  there = *st;
  if (mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) (void)home_.Remove(name_);
}

}  // namespace quillmar::sshkeys::internal
