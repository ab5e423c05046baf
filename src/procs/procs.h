// The node's processes: a list with CPU shares over a short interval, and the killing of account
// processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "sys/sys.h"

namespace quillmar::procs {

struct Process {
  int pid = 0;
  int ppid = 0;
  int uid = -1;            // real uid; -1 when unreadable
  std::string user{};      // "?" for a negative uid, the number when no user has it
  double cpu_percent = 0;  // of one CPU during the interval, cut to one decimal
  std::int64_t rss_bytes = 0;
  std::string state{};       // R, S, D, Z, …
  std::int64_t seconds = 0;  // age
  std::string command{};     // command line, or the name; at most 300 bytes
};
BOOST_DESCRIBE_STRUCT(Process, (),
                      (pid, ppid, uid, user, cpu_percent, rss_bytes, state, seconds, command))

class Manager {
 public:
  explicit Manager(const sys::Env& env) : Env(env) {}

  // The processes (of user only, unless empty), busiest first, at most limit of them (limit <= 0:
  // all), with CPU shares measured over interval.
  base::Result<std::vector<Process>> List(const base::Context& ctx,
                                          std::chrono::nanoseconds interval, std::string_view user,
                                          int limit) const;

  // Sends SIGKILL ("KILL") or SIGTERM (any other name) to one process of an account (uid 1000 or
  // more, not 65534). The process is held through a pidfd from the owner check to the signal, so
  // a pid reused in between is never hit.
  base::Result<void> Kill(std::int64_t pid, std::string_view signal) const;

  // Kills every process of an account (KillUID with the uid of the user name); an account without
  // processes is a success. A name no user bears fails with "unknown user NAME", a user below
  // uid 1000 or nobody with "NAME is a system user; use the service manager instead".
  base::Result<void> KillUser(const base::Context& ctx, std::string_view username) const;

  const sys::Env& Env;
};

// Kills every process of an account's uid (1000 or more, not 65534; anything else is refused),
// also one that forks and exits all the time so that its pid keeps changing. A child process
// takes the uid and sends SIGKILL to every process it may signal in one system call: the kernel
// walks the processes under its task-list lock, so that no fork slips past, as it does between
// a scan of /proc and the signals sent to what the scan found. What that does not reach (a
// process of another real uid running with the uid as its effective one) is then killed through
// pidfds from a scan. The rounds repeat until a scan finds nothing that still runs: a process
// that is a zombie, is exiting or has SIGKILL pending counts as ended. After a bounded number of
// rounds: "N processes of uid UID still run".
base::Result<void> KillUID(const base::Context& ctx, std::int64_t uid);

}  // namespace quillmar::procs
