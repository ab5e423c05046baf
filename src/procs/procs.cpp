#include "procs/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::procs {
namespace {

struct Sample {
  std::uint64_t ticks = 0;
  Process proc;
};

template <class T>
T num(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

double readUptime() {
  auto t = sys::ReadFile("/proc/uptime", sys::kTextFileCap);
  if (!t) return 0;
  auto f = base::fields(*t);
  if (f.empty()) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  if (ec != std::errc() || p != f[0].data() + f[0].size()) return 0;
  return v;
}

// The real uid from a status file; -1 when it cannot be read.
int readUID(const std::string& path) {
  auto t = sys::ReadFile(path, sys::kTextFileCap);
  if (!t) return -1;
  for (const auto& line : base::split(*t, "\n")) {
    if (!line.starts_with("Uid:")) continue;
    auto f = base::fields(line);
    if (f.size() < 2) return -1;
    int v = 0;
    auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
    if (ec != std::errc() || p != f[1].data() + f[1].size()) return -1;
    return v;
  }
  return -1;
}

std::string lookupName(int uid) {
  if (uid < 0) return "?";
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    return pw.pw_name;
  }
  return std::to_string(uid);
}

// One reading of all processes.
base::Result<std::map<int, Sample>> read() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::Error::os("open", "/proc", errno);
  auto closer = base::defer([d] { ::closedir(d); });
  double uptime = readUptime();
  const std::int64_t page = ::sysconf(_SC_PAGESIZE);

  std::map<int, Sample> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    int pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    std::string dir = "/proc/" + std::string(name);
    auto stat = sys::ReadFile(dir + "/stat", sys::kTextFileCap);
    if (!stat) continue;
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    // The name may hold blanks and parentheses: the fields follow the last ")".
    if (open == std::string::npos || close == std::string::npos || close < open ||
        stat->size() < close + 3) {
      continue;
    }
    std::string comm = stat->substr(open + 1, close - open - 1);
    auto f = base::fields(std::string_view(*stat).substr(close + 2));
    if (f.size() < 22) continue;

    Sample s;
    Process& pr = s.proc;
    pr.pid = pid;
    pr.state = f[0];
    pr.ppid = num<int>(f[1]);
    s.ticks = num<std::uint64_t>(f[11]) + num<std::uint64_t>(f[12]);
    auto start = num<std::uint64_t>(f[19]);
    pr.rss_bytes = num<std::int64_t>(f[21]) * page;
    if (uptime > 0) {
      pr.seconds = static_cast<std::int64_t>(uptime - static_cast<double>(start) / 100);
    }
    std::string cmd;
    if (auto c = sys::ReadFile(dir + "/cmdline", sys::kTextFileCap)) {
      std::replace(c->begin(), c->end(), '\0', ' ');
      cmd = base::trim_space(*c);
    }
    if (cmd.empty()) cmd = comm;
    if (cmd.size() > 300) cmd.resize(300);
    pr.command = std::move(cmd);
    pr.uid = readUID(dir + "/status");
    out.emplace(pid, std::move(s));
  }
  return out;
}

int pidfdOpen(int pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

base::Error noSuchProcess(std::int64_t pid) {
  return base::Error(base::errc::not_found, fmt::format("pid {}: no such process", pid));
}

}  // namespace

base::Result<std::vector<Process>> Manager::List(const base::Context& ctx,
                                                 std::chrono::nanoseconds interval,
                                                 std::string_view user, int limit) const {
  auto first = QM_TRY(read());
  if (!ctx.sleep_for(interval)) return *ctx.err();
  auto second = QM_TRY(read());

  const double secs = std::chrono::duration<double>(interval).count();
  std::unordered_map<int, std::string> names;
  std::vector<Process> out;
  out.reserve(second.size());
  for (auto& [pid, s] : second) {
    Process p = std::move(s.proc);
    if (auto it = first.find(pid); it != first.end() && it->second.ticks <= s.ticks && secs > 0) {
      double pct = (static_cast<double>(s.ticks - it->second.ticks) / 100) / secs * 100;
      p.cpu_percent = static_cast<double>(static_cast<std::int64_t>(pct * 10)) / 10;
    }
    auto [it, fresh] = names.try_emplace(p.uid);
    if (fresh) it->second = lookupName(p.uid);
    p.user = it->second;
    if (!user.empty() && p.user != user) continue;
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) {
    if (a.cpu_percent != b.cpu_percent) return a.cpu_percent > b.cpu_percent;
    return a.rss_bytes > b.rss_bytes;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Result<void> Manager::Kill(std::int64_t pid64, std::string_view signal) const {
  if (pid64 < 2) return base::Error(base::errc::invalid, "invalid pid");
  // No process has a pid beyond the kernel's int range.
  if (pid64 > std::numeric_limits<pid_t>::max()) return noSuchProcess(pid64);
  const pid_t pid = static_cast<pid_t>(pid64);
  const int sig = signal == "KILL" ? SIGKILL : SIGTERM;

  // Hold the process itself: a pidfd keeps naming it even when it dies and its pid is reused.
  base::unique_fd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    if (errno == ESRCH) return noSuchProcess(pid);
    return base::Error::os("pidfd_open", std::to_string(pid), errno);
  }
  const int uid = readUID(fmt::format("/proc/{}/status", pid));
  // Still alive after the owner was read: the status file was this process's.
  if (pidfdSendSignal(pidfd.get(), 0) != 0 && errno == ESRCH) return noSuchProcess(pid);
  if (uid < 1000 || uid == 65534) {
    return base::Error(
        base::errc::permission,
        fmt::format("pid {} belongs to a system user; use the service manager instead", pid));
  }
  if (pidfdSendSignal(pidfd.get(), sig) != 0) {
    if (errno == ESRCH) return noSuchProcess(pid);
    return base::Error::from_errno(errno);
  }
  return base::ok();
}

base::Result<void> Manager::KillUser(const base::Context& ctx, std::string_view username) const {
  QM_CHECK(validate::Username(username));
  auto out = Env.Run.Run(ctx, {.Name = "pkill", .Args = {"-KILL", "-u", std::string(username)}});
  if (!out.ok()) {
    if (out.error->message().find("exit status 1") != std::string::npos) return base::ok();
    return std::move(*out.error);
  }
  return base::ok();
}

}  // namespace quillmar::procs
