#include "sys/ports.h"

#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "sys/files.h"

namespace quillmar::sys {

namespace {
constexpr std::string_view kUnprivilegedPortStart = "net.ipv4.ip_unprivileged_port_start";
constexpr std::chrono::seconds kLimit{30};
// One family's share of a socket's address: the address in text, or "*" for every address.
using Share = std::pair<int, std::string>;

// What a socket bound to address text takes of each family; a "::" that binds both families takes
// every IPv4 address too, an IPv4-mapped address is an IPv4 one.
std::vector<Share> shares(std::string_view text, bool both) {
  if (text == "*") return {{4, "*"}, {6, "*"}};
  auto ip = base::parse_ip(text);
  if (!ip) return {};
  if (auto v4 = ip->to4()) {
    const std::string a = base::to_string(*ip);
    return {{4, base::is_unspecified(*ip) ? "*" : a}};
  }
  if (base::is_unspecified(*ip)) {
    if (both) return {{4, "*"}, {6, "*"}};
    return {{6, "*"}};
  }
  return {{6, base::to_string(*ip)}};
}

bool overlaps(const std::vector<Share>& a, const std::vector<Share>& b) {
  for (const auto& [fa, ia] : a) {
    for (const auto& [fb, ib] : b) {
      if (fa == fb && (ia == "*" || ib == "*" || ia == ib)) return true;
    }
  }
  return false;
}

// A socket on the port, from a line of `ss -Htanpe`: any state but TIME-WAIT (which has no
// holder), a listener or not: a connection or a bare bind on the address keeps a unit from
// binding it just the same.
struct PortSocket {
  std::string address;
  std::string peer;  // "*" or "[::]:*" for a listener
  long uid = 0;
  std::vector<pid_t> pids;
};

// The address text of a local end as ss writes it ("[::1]:3306", "*:3306", "127.0.0.1:3306").
std::string hostOf(std::string_view address) {
  std::string host(address.substr(0, address.rfind(':')));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host.substr(0, host.find('%'));
}

// The sockets on port, from ss's lines, that take one of wanted.
std::vector<PortSocket> portSockets(std::string_view table, const std::vector<Share>& wanted) {
  std::vector<PortSocket> out;
  for (const auto& line : base::split(table, "\n")) {
    const std::vector<std::string> f = base::fields(line);
    if (f.size() < 5 || f[0] == "TIME-WAIT") continue;
    PortSocket l{.address = f[3], .peer = f[4]};
    bool v6only = false;
    for (std::size_t i = 5; i < f.size(); ++i) {
      if (f[i].starts_with("uid:")) {
        if (auto n = base::parse_int(f[i].substr(4)); n.ok()) l.uid = static_cast<long>(*n);
      } else if (f[i] == "v6only:1") {
        v6only = true;
      } else if (f[i].starts_with("users:")) {
        for (std::size_t at = f[i].find("pid="); at != std::string::npos;
             at = f[i].find("pid=", at + 4)) {
          const std::size_t end = f[i].find_first_not_of("0123456789", at + 4);
          if (auto n = base::parse_int(f[i].substr(at + 4, end - at - 4)); n.ok() && *n > 0) {
            l.pids.push_back(static_cast<pid_t>(*n));
          }
        }
      }
    }
    if (overlaps(shares(hostOf(l.address), !v6only), wanted)) out.push_back(std::move(l));
  }
  return out;
}

// Asks the kernel to destroy the socket of ss's line l (`ss -K`, where the kernel has socket
// destruction); nothing where it has not.
void destroySocket(const base::Context& ctx, const Env& env, const PortSocket& l) {
  std::vector<std::string> args = {"-K", "-Htan", "src", l.address};
  if (!l.peer.ends_with(":*") && l.peer != "*") args.insert(args.end(), {"dst", l.peer});
  (void)env.Run.Run(ctx, execx::Cmd{.Name = "ss", .Args = std::move(args), .Timeout = kLimit});
}

// SIGKILL to pid while it is still a process of uid (a pid that ended and came back as another
// process's is left alone).
void killAccountProcess(pid_t pid, long uid) {
  const base::unique_fd fd(PidfdOpen(pid));
  if (!fd) return;
  if (StatusUID(fmt::format("/proc/{}/status", pid)) == uid) (void)PidfdSignal(fd.get(), SIGKILL);
}

// The TCP sockets on port that accounts' processes hold but ss does not list (bound and neither
// listening nor connected), as "address uid N" with the uid of the process that holds each: every
// descriptor of every account process that is a socket is borrowed (pidfd_getfd) and asked for
// its address.
std::vector<std::pair<std::string, long>> boundSockets(int port, const std::vector<Share>& wanted) {
  std::vector<std::pair<std::string, long>> out;
  // Only sockets of this network namespace hold its ports: one an account made in a namespace of
  // its own (or a test's node in its own) is none of the move's business.
  struct stat own_ns {};
  const bool know_ns = ::stat("/proc/thread-self/ns/net", &own_ns) == 0;
  const auto elsewhere = [&](int sock) {
    if (!know_ns) return false;
    const base::unique_fd ns(::ioctl(sock, SIOCGSKNS));
    struct stat st {};
    return ns && ::fstat(ns.get(), &st) == 0 &&
           (st.st_ino != own_ns.st_ino || st.st_dev != own_ns.st_dev);
  };
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    auto pid = base::parse_int(name);
    if (!pid.ok() || *pid <= 0) continue;
    const long uid = StatusUID(fmt::format("/proc/{}/status", *pid));
    if (!AccountUID(uid)) continue;
    const base::unique_fd pidfd(PidfdOpen(static_cast<pid_t>(*pid)));
    if (!pidfd) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (!std::filesystem::read_symlink(fd.path(), link_ec).string().starts_with("socket:")) {
        continue;
      }
      auto num = base::parse_int(fd.path().filename().string());
      if (!num.ok()) continue;
      const base::unique_fd s(
          static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), static_cast<int>(*num), 0)));
      if (!s) continue;
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
          elsewhere(s.get())) {
        continue;
      }
      sockaddr_storage addr{};
      len = sizeof addr;
      if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      bool both = false;
      if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        if (ntohs(in->sin_port) != port) continue;
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (ntohs(in6->sin6_port) != port) continue;
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        int only = 0;
        len = sizeof only;
        both = ::getsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) == 0 && only == 0;
      } else {
        continue;
      }
      if (!overlaps(shares(text, both), wanted)) continue;
      const std::string shown = addr.ss_family == AF_INET6 ? fmt::format("[{}]:{}", text, port)
                                                           : fmt::format("{}:{}", text, port);
      out.emplace_back(shown, uid);
    }
  }
  return out;
}

std::vector<Share> wantedShares(const std::vector<std::string>& addresses) {
  std::vector<Share> wanted;
  for (const auto& a : addresses) {
    for (auto& s : shares(a, true)) wanted.push_back(std::move(s));
  }
  return wanted;
}

}  // namespace

base::Result<std::vector<std::string>> EndAccountListeners(
    const base::Context& ctx, const Env& env, int port, const std::vector<std::string>& addresses,
    bool deep) {
  const std::vector<Share> wanted = wantedShares(addresses);
  std::vector<std::string> found;
  std::set<std::string> seen;
  const auto note = [&](const std::string& address, long uid) {
    const bool again = !seen.insert(fmt::format("{} {}", address, uid)).second;
    if (!again) found.push_back(fmt::format("{} uid {}", address, uid));
    return again;
  };
  for (int round = 0; round < 10; ++round) {
    auto table =
        env.Run.Run(ctx, execx::Cmd{.Name = "ss",
                                    .Args = {"-Htanpe", "sport", "=", fmt::format(":{}", port)},
                                    .Timeout = kLimit});
    if (!table.ok()) return base::wrap("ss", std::move(*table.error));
    bool any = false;
    for (const auto& l : portSockets(table.value.Stdout, wanted)) {
      // An account's socket, or one an account's process holds whoever made it (a descriptor
      // handed from one account to another).
      std::set<long> owners;
      if (AccountUID(l.uid)) owners.insert(l.uid);
      std::vector<std::pair<pid_t, long>> holders;
      for (const pid_t pid : l.pids) {
        const long uid = StatusUID(fmt::format("/proc/{}/status", pid));
        if (!AccountUID(uid)) continue;
        holders.emplace_back(pid, uid);
        owners.insert(uid);
      }
      if (owners.empty()) continue;
      any = true;
      const bool again = note(l.address, AccountUID(l.uid) ? l.uid : holders.front().second);
      // A socket no process shows (its descriptor held in flight in a unix socket), or one still
      // there after its holders were signalled, goes with every process of each owner.
      if (holders.empty() || again) {
        for (const long uid : owners) (void)KillEveryProcessOf(static_cast<uid_t>(uid));
        // No process to end: a closed connection the kernel still finishes (FIN-WAIT, CLOSING,
        // LAST-ACK). The kernel destroys it where it can; the address and peer name that socket
        // alone. Not a listener in flight: destroyed, it would stay bound and out of sight.
        if (holders.empty() && !l.peer.ends_with(":*") && l.peer != "*") {
          destroySocket(ctx, env, l);
        }
      } else {
        for (const auto& [pid, uid] : holders) killAccountProcess(pid, uid);
      }
    }
    if (!any && deep) {
      for (const auto& [address, uid] : boundSockets(port, wanted)) {
        any = true;
        (void)note(address, uid);
        (void)KillEveryProcessOf(static_cast<uid_t>(uid));
      }
    }
    if (!any) return found;
    if (!ctx.sleep_for(std::chrono::milliseconds(100))) return std::move(*ctx.err());
  }
  return base::Error(
      fmt::format("port {}: an account's listener is still there after its "
                  "processes were ended ({})",
                  port, base::join(found, ", ")));
}

base::Result<std::vector<std::string>> HoldPortFromAccounts(
    const base::Context& ctx, const Env& env, int port, const std::vector<std::string>& addresses,
    const std::function<base::Result<void>()>& start, std::chrono::seconds patience) {
  std::vector<std::string> ended;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const std::string sport = fmt::format(":{}", port);
  for (int attempt = 0;; ++attempt) {
    auto gone = EndAccountListeners(ctx, env, port, addresses, attempt > 0);
    if (!gone) return std::move(gone).error();
    const bool cleared = !gone->empty();
    for (auto& g : *gone) {
      if (std::find(ended.begin(), ended.end(), g) == ended.end()) ended.push_back(std::move(g));
    }
    bool waiting = false;
    if (attempt > 0) {
      // A closed connection's TIME-WAIT entry on the port keeps a bind from succeeding for a
      // minute; where the kernel lets it, it goes at once, else the next tries wait it out.
      auto tw =
          env.Run.Run(ctx, execx::Cmd{.Name = "ss",
                                      .Args = {"-Htan", "state", "time-wait", "sport", "=", sport},
                                      .Timeout = kLimit});
      waiting = tw.ok() && !base::trim_space(tw.value.Stdout).empty();
      if (waiting) {
        (void)env.Run.Run(
            ctx, execx::Cmd{.Name = "ss",
                            .Args = {"-K", "-Htan", "state", "time-wait", "sport", "=", sport},
                            .Timeout = kLimit});
      }
    }
    auto started = start();
    if (started) return ended;
    // Nothing of an account's in the way that a new try could get past: the failure is the
    // start's own.
    if (attempt > 0 && !cleared && !waiting) return std::move(started).error();
    if (std::chrono::steady_clock::now() >= deadline) return std::move(started).error();
    if (!ctx.sleep_for(std::chrono::seconds(1))) return std::move(*ctx.err());
  }
}

PortHandoverGuard::PortHandoverGuard(const base::Context& ctx, const Env& env, int port)
    : env_(env) {
  if (port <= 0) return;
  auto cur = env_.Run.Run(ctx, execx::Cmd{.Name = "sysctl",
                                          .Args = {"-n", std::string(kUnprivilegedPortStart)},
                                          .Timeout = kLimit});
  if (!cur.ok()) return;
  auto start = base::parse_int(base::trim_space(cur.value.Stdout));
  if (!start.ok() || *start > port) return;
  if (set(ctx, port + 1)) previous_ = static_cast<int>(*start);
}

// The setting is put back even when the hand-over's context ended meanwhile.
PortHandoverGuard::~PortHandoverGuard() {
  if (previous_) (void)set(base::Context::background(), *previous_);
}

bool PortHandoverGuard::set(const base::Context& ctx, int value) {
  return env_.Run
      .Run(ctx, execx::Cmd{.Name = "sysctl",
                           .Args = {"-w", fmt::format("{}={}", kUnprivilegedPortStart, value)},
                           .Timeout = kLimit})
      .ok();
}

}  // namespace quillmar::sys
