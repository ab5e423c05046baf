// An account's hold on a TCP port in the shapes that keep a root service's socket from binding it
// (tests of a port's hand-over to its socket unit):
//
//   auto held = testing::HoldPort(testing::PortHold::Handed, kUID, kOther, "::1", 3306);
//   ... the move ...
//   EXPECT_TRUE(held.Ended());
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

namespace quillmar::testing {

enum class PortHold {
  // A listener of the account's.
  Listen,
  // A listener the account made and handed (SCM_RIGHTS) to a process of a second account, then
  // ended: the holder's uid is not the socket's.
  Handed,
  // The same, but the second account's process never takes it: it stays in flight in the queue
  // of a unix socket that process keeps, and no process holds it.
  InFlight,
  // A closed connection of the account's, accepted on the port and closed from that side first:
  // the kernel keeps its TIME-WAIT entry, made without SO_REUSEADDR, for a minute. No process.
  TimeWait,
  // A connection whose local end is the port: bound there, then connected elsewhere.
  Connected,
  // A socket only bound to the port, neither listening nor connected (ss lists none).
  BoundOnly,
  // A connection from the port whose process ended with data the peer never read: the kernel
  // keeps it, with no process, in FIN-WAIT-1 for minutes. The peer is the test's own listener.
  Orphan,
};

class HeldPort {
 public:
  HeldPort() = default;
  explicit HeldPort(std::vector<pid_t> holders) : holders_(std::move(holders)) {}
  HeldPort(HeldPort&& o) noexcept
      : holders_(std::move(o.holders_)), ok_(o.ok_), kept_(std::exchange(o.kept_, -1)) {
    o.holders_.clear();
  }
  HeldPort& operator=(HeldPort&& o) noexcept;
  ~HeldPort();

  // Whether the shape could be made.
  bool ok() const { return ok_; }
  void set_ok(bool ok) { ok_ = ok; }
  // A descriptor of the test's it keeps open while it lives (Orphan's peer).
  void keep(int fd) { kept_ = fd; }
  // Waits up to five seconds for every holding process to end; whether each was killed.
  bool Ended();
  // The processes that hold it (none for TimeWait).
  const std::vector<pid_t>& holders() const { return holders_; }

 private:
  std::vector<pid_t> holders_;
  bool ok_ = false;
  int kept_ = -1;
};

// Sends fd over the unix socket over (SCM_RIGHTS, with one byte); whether it went. Raw calls only:
// fit for a forked child of a threaded test.
bool SendFd(int over, int fd);

// Makes uid (and other, for Handed and InFlight) hold addr:port in the given shape. An IPv6 address
// binds IPv6 alone where v6only is set, both families otherwise. Needs root.
HeldPort HoldPort(PortHold how, int uid, int other, const char* addr, int port, bool v6only = true);

}  // namespace quillmar::testing
