#include "sys/ports.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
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

// A listener of an account, from a line of `ss -Htlnpe`.
struct AccountListener {
  std::string address;
  long uid = 0;
  std::vector<pid_t> pids;
};

// The accounts' listeners on port, from ss's lines, that take one of wanted.
std::vector<AccountListener> accountListeners(std::string_view table,
                                              const std::vector<Share>& wanted) {
  std::vector<AccountListener> out;
  for (const auto& line : base::split(table, "\n")) {
    const std::vector<std::string> f = base::fields(line);
    if (f.size() < 5) continue;
    AccountListener l{.address = f[3]};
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
    if (!AccountUID(l.uid)) continue;
    std::string host = l.address.substr(0, l.address.rfind(':'));
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    host = host.substr(0, host.find('%'));
    if (overlaps(shares(host, !v6only), wanted)) out.push_back(std::move(l));
  }
  return out;
}

// SIGKILL to pid while it is still a process of uid (a pid that ended and came back as another
// process's is left alone).
void killAccountProcess(pid_t pid, long uid) {
  const base::unique_fd fd(PidfdOpen(pid));
  if (!fd) return;
  if (StatusUID(fmt::format("/proc/{}/status", pid)) == uid) (void)PidfdSignal(fd.get(), SIGKILL);
}

}  // namespace

base::Result<std::vector<std::string>> EndAccountListeners(
    const base::Context& ctx, const Env& env, int port, const std::vector<std::string>& addresses) {
  std::vector<Share> wanted;
  for (const auto& a : addresses) {
    for (auto& s : shares(a, true)) wanted.push_back(std::move(s));
  }
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (int round = 0; round < 10; ++round) {
    auto table =
        env.Run.Run(ctx, execx::Cmd{.Name = "ss",
                                    .Args = {"-Htlnpe", "sport", "=", fmt::format(":{}", port)},
                                    .Timeout = kLimit});
    if (!table.ok()) return base::wrap("ss", std::move(*table.error));
    const auto listeners = accountListeners(table.value.Stdout, wanted);
    if (listeners.empty()) return found;
    for (const auto& l : listeners) {
      const bool again = !seen.insert(fmt::format("{} {}", l.address, l.uid)).second;
      if (!again) found.push_back(fmt::format("{} uid {}", l.address, l.uid));
      // A listener no process shows (its descriptor held in flight in a unix socket), or one still
      // there after its processes were signalled, goes with every process of its owner.
      if (l.pids.empty() || again) {
        (void)KillEveryProcessOf(static_cast<uid_t>(l.uid));
      } else {
        for (const pid_t pid : l.pids) killAccountProcess(pid, l.uid);
      }
    }
    if (!ctx.sleep_for(std::chrono::milliseconds(100))) return std::move(*ctx.err());
  }
  return base::Error(
      fmt::format("port {}: an account's listener is still there after its "
                  "processes were ended ({})",
                  port, base::join(found, ", ")));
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
