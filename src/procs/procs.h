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

  // Kills every process of an account; an account without processes is a success.
  base::Result<void> KillUser(const base::Context& ctx, std::string_view username) const;

  const sys::Env& Env;
};

}  // namespace quillmar::procs
