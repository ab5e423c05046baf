// The environment every manager of the agent works in: the command runner and the file
// operations, with atomic writes and file transactions that can be rolled back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "execx/execx.h"
#include "sys/files.h"

namespace quillmar::sys {

class Tx;

// The agent builds one Env at start and hands every manager a reference to it. It holds no
// mutable state, so any number of tasks may use it at once.
class Env {
 public:
  explicit Env(execx::Runner& run) : Run(run) {}
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The command runner.
  execx::Runner& Run;

  // Writes content to path atomically: the file is either old or new, never partly written.
  // Content equal to the file's returns false and leaves the file (inode, mode, owner) alone.
  // Otherwise missing directories are made (0755), and the content goes to a fresh file owned by
  // the process with exactly mode that replaces path (a symbolic link there is replaced, not
  // followed); returns true.
  base::Result<bool> WriteFile(const std::string& path, std::string_view content,
                               mode_t mode) const;
  // The same atomic write without the comparison, for callers that already know the content
  // changed (a large file they wrote themselves).
  base::Result<void> ReplaceFile(const std::string& path, std::string_view content,
                                 mode_t mode) const;
  // Fills the temporary file of an atomic write; fd is open for writing, tmp is its path.
  using Writer = FileWriter;
  // The atomic write of ReplaceFile with the content written by write, for content too large to
  // put together in memory first. The temporary file is tmp_name plus a random number, in the
  // directory of path.
  base::Result<void> ReplaceFileWith(const std::string& path, mode_t mode,
                                     std::string_view tmp_name, const Writer& write) const;
  // Removes a file, a link or an empty directory. False without error when path is missing.
  base::Result<bool> Remove(const std::string& path) const;
  // True when path exists, following symbolic links.
  bool Exists(const std::string& path) const;

  // A new transaction over this environment.
  Tx Begin() const;
};

// A file transaction: it remembers each file's content, mode and owner before its first write
// or removal, so that Rollback can put all of them back. Owned by one task, used for one
// operation.
class Tx {
 public:
  explicit Tx(const Env& env) : env_(&env) {}

  // WriteFile of Env, remembering the file first. Fails without writing when the file exists
  // but cannot be read.
  base::Result<void> WriteFile(const std::string& path, std::string_view content, mode_t mode);
  // Remove of Env, remembering the file first. Fails without removing when the file exists but
  // cannot be read.
  base::Result<void> Remove(const std::string& path);
  // Puts every touched path back as it was before its first touch, newest first: old content
  // with its old mode and owner, or no file where there was none. Every path is tried; returns
  // the first error met.
  base::Result<void> Rollback();

  // Set when a write or removal of the transaction changed something on disk.
  bool Changed = false;

 private:
  struct Backup {
    std::optional<std::string> content;  // nullopt: the path did not exist
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
  };

  base::Result<void> remember(const std::string& path);

  const Env* env_;
  std::map<std::string, Backup> backups_;
  std::vector<std::string> order_;
};

// Whether uid is a local account's: 1000 or more, not nobody's (65534), within the kernel's range.
constexpr bool AccountUID(std::int64_t uid) {
  return uid >= 1000 && uid != 65534 && uid <= 0x7fffffff;
}

// A pidfd for process pid, which keeps naming that process even once its pid is reused; -1 with
// errno set when there is none.
int PidfdOpen(pid_t pid);
// Sends sig to the process the pidfd holds (0: only whether it still runs); 0, or -1 with errno
// set (ESRCH: it has ended).
int PidfdSignal(int pidfd, int sig);
// The real uid from a process's status file ("/proc/PID/status"); -1 when it cannot be read (the
// process has ended).
long StatusUID(const std::string& path);

// Sends SIGKILL to every process uid may signal (those whose real or saved uid is uid), from a
// child that takes the uid: kill(-1) reaches them in one pass of the kernel. The child starts with
// every signal blocked and makes no call but raw system calls; it cannot be traced or dumped by
// the account, as a process that gave up root is not dumpable. A child that did not get to send
// the signal (an account's process can kill it once it runs as the account) leaves its work to
// the caller's next round. Only for an account's uid (AccountUID).
base::Result<void> KillEveryProcessOf(uid_t uid);

// The open-file limit for a service that holds this many descriptors of its own: room for the
// rest on top, a power of two (so that it, and the start of the service a new limit takes,
// changes only when the node doubles), at least 8192.
std::uint64_t OpenFileLimit(std::uint64_t descriptors);

// The id of the group of that name from the group database (an account's group made by
// useradd -U need not have the account's uid as its number). A missing group fails with
// "group NAME: unknown group" of kind not_found. /etc/group is read once and again only when it
// changes; a name it lacks goes to the C library's look-up (other name services).
base::Result<gid_t> GroupID(const std::string& name);

}  // namespace quillmar::sys
