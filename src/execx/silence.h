// Telling a program that waits on a silent peer from one that works: the looks RunPiped takes at
// a running program whose command has a silence limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>

namespace quillmar::execx::internal {

// Watches one running program (its leader process: what it starts is not looked at). The
// program counts as silent while, look after look, none of these is seen:
//   - a TCP connection of its heard from its peer (more bytes received, or a new connection that
//     has received some), or had bytes taken by a peer that has spoken on it (more bytes
//     acknowledged: an upload the peer reads; a peer's kernel acknowledges a connection's first
//     bytes, such as a TLS hello, even when the peer's program is stopped);
//   - a connection holding bytes the program has not read (the program is the slow side);
//   - a thread running, waiting for a processor or for the disk, at two looks in a row;
//   - bytes the storage read or wrote for it;
//   - a process it started still running (restic's SFTP command: the relay watches that server,
//     and restic, once its command is gone, only tries its lost session again and again).
// What the program reads and writes through the page cache and its pipes counts for nothing:
// progress lines and retries' log lines go on while a peer says nothing, and a failing upload's
// next try reads its data again. A look that cannot be taken whole (a connection that cannot be
// read) counts as a sign of life: the program is never ended on a guess.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  SilenceWatch(pid_t pid, int pidfd, std::chrono::nanoseconds limit, Clock::time_point now);

  // Milliseconds until the next look is due (0 when it is due now).
  int DueIn(Clock::time_point now) const;
  // Takes a look when one is due; true once the program has been silent for the limit.
  bool Silent(Clock::time_point now);

 private:
  struct Conn {
    std::uint64_t received = 0;
    std::uint64_t acked = 0;
  };
  struct Look {
    bool whole = false;
    bool working = false;                 // a thread running, runnable or in disk wait
    bool children = false;                // a process it started is running
    std::uint64_t storage = 0;            // read_bytes + write_bytes
    bool unread = false;                  // a connection holds bytes not read yet
    std::map<std::uint64_t, Conn> conns;  // by socket inode
  };
  Look take() const;
  bool lively(const Look& now) const;

  pid_t pid_;
  int pidfd_;
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds every_;
  Clock::time_point next_;
  Clock::time_point last_;
  Clock::time_point quiet_since_;
  Look prev_;
};

}  // namespace quillmar::execx::internal
