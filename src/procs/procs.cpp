/*
 * Lists the node's processes with their CPU shares, and ends one process of an account or all of
 * them. A listing reads /proc twice, an interval apart, and compares the CPU ticks of the pids
 * found in both readings. Ending one process takes hold of it through a pidfd before its owner is
 * checked, so that check and signal concern the same process. Ending a whole account alternates a
 * kill of everything under the uid with a scan of /proc, until a scan finds nothing or the rounds
 * run out.
 */
#include "procs/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// ticks is the CPU time used since the process began, so a share needs the difference between two
// samples.
struct Sample {
  std::uint64_t ticks = 0;
  Process proc;
};

// The whole field must parse: "12x", an empty field and a number too large for T all give 0, which
// callers cannot tell from a real 0.
template <class T>
T num(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

// The first field is the seconds since boot. 0 stands for any failure, and read() then leaves the
// ages at 0.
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

// pw_name points into buf, so the name is copied into the returned string before buf goes. A
// failed lookup gives the number, just as an unknown uid does.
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
    // Only names that are numbers throughout are processes; "self" or "meminfo" is skipped.
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    std::string dir = "/proc/" + std::string(name);
    auto stat = sys::ReadFile(dir + "/stat", sys::kTextFileCap);
    // A process may end between readdir and this read; it is left out and the listing goes on.
    if (!stat) continue;
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    // The name may hold blanks and parentheses: the fields follow the last ")".
    if (open == std::string::npos || close == std::string::npos || close < open ||
        stat->size() < close + 3) {
      continue;
    }
    std::string comm = stat->substr(open + 1, close - open - 1);
    // Skipping ") " makes f[0] the third field of the stat line, so f[i] is field i + 3: f[11] and
    // f[12] are user and system time (14 and 15), f[19] is the start time (22) and f[21] the
    // resident pages (24).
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
      // The start time counts hundredths of a second since boot: an uptime of 5000.5 and a start
      // of 120050 give 5000.5 - 1200.5 = 3800 seconds.
      pr.seconds = static_cast<std::int64_t>(uptime - static_cast<double>(start) / 100);
    }
    std::string cmd;
    if (auto c = sys::ReadFile(dir + "/cmdline", sys::kTextFileCap)) {
      // Arguments are separated and ended by NULs, so this leaves "sleep 60" once the trailing
      // blank is trimmed. Kernel threads have an empty command line and are shown by name.
      std::replace(c->begin(), c->end(), '\0', ' ');
      cmd = base::trim_space(*c);
    }
    if (cmd.empty()) cmd = comm;
    if (cmd.size() > 300) cmd.resize(300);
    pr.command = std::move(cmd);
    pr.uid = static_cast<int>(sys::StatusUID(dir + "/status"));
    out.emplace(pid, std::move(s));
  }
  return out;
}

// Gives Kill one message whether the pid is out of range, already gone, or ends before the signal.
base::Error noSuchProcess(std::int64_t pid) {
  return base::Error(base::errc::not_found, fmt::format("pid {}: no such process", pid));
}

using namespace std::chrono_literals;

// How many times KillUID sends its signals before it gives up, and the pause between rounds.
constexpr int kKillRounds = 20;
// The first round has no pause before it, so twenty rounds pause for 19 × 20 ms = 380 ms in all.
constexpr auto kKillPause = 20ms;
// The value of a status line ("Uid:\t1001\t1001\t1001\t1001") split into fields.
std::vector<std::string> statusField(const std::string& status, std::string_view key) {
  // The key must stand at the start of a line and include its colon. A missing line gives an empty
  // vector, so callers check the size before indexing.
  for (const auto& line : base::split(status, "\n")) {
    if (line.starts_with(key)) return base::fields(line.substr(key.size()));
  }
  return {};
}

// Whether a signal mask in hex (SigPnd, ShdPnd) holds SIGKILL.
bool holdsKill(const std::vector<std::string>& mask) {
  if (mask.empty()) return false;
  const std::string& hex = mask[0];
  std::uint64_t bits = 0;
  // The last 16 digits hold signals 1 to 64.
  const std::string_view tail = std::string_view(hex).substr(hex.size() > 16 ? hex.size() - 16 : 0);
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), bits, 16);
  if (ec != std::errc()) return false;
  // Signal n is bit n - 1, so SIGKILL (9) is bit 8: a mask ending in "100" holds it.
  return (bits & (std::uint64_t{1} << (SIGKILL - 1))) != 0;
}

constexpr unsigned kPFExiting = 0x4;  // PF_EXITING of the flags in /proc/PID/stat

// Whether the process whose files are in dir may still run as uid: its real or effective uid is
// uid and it is neither a zombie nor exiting, nor has SIGKILL pending.
bool runsAs(const std::string& dir, uid_t uid) {
  auto status = sys::ReadFile(dir + "/status", sys::kTextFileCap);
  // An unreadable file is taken to mean that the process has gone, here and for stat below.
  if (!status) return false;
  const auto ids = statusField(*status, "Uid:");
  // ids[0] is the real uid and ids[1] the effective one. A field that does not parse counts as 0,
  // which is no account's uid.
  if (ids.size() < 2 || (num<long>(ids[0]) != uid && num<long>(ids[1]) != uid)) return false;
  const auto state = statusField(*status, "State:");
  if (state.empty() || state[0] == "Z" || state[0] == "X") return false;
  // SigPnd holds what is pending for the thread, ShdPnd what is pending for the process as a
  // whole; SIGKILL in either means the end is already under way.
  if (holdsKill(statusField(*status, "SigPnd:")) || holdsKill(statusField(*status, "ShdPnd:"))) {
    return false;
  }
  auto stat = sys::ReadFile(dir + "/stat", sys::kTextFileCap);
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || stat->size() < close + 3) return false;
  const auto f = base::fields(std::string_view(*stat).substr(close + 2));
  // f[6] is field 9 of the stat line, the flags, counted as in read().
  return f.size() > 6 && (num<unsigned>(f[6]) & kPFExiting) == 0;
}

// Kills through a pidfd every process that may still run as uid; returns how many it found.
base::Result<int> sweep(uid_t uid) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::Error::os("open", "/proc", errno);
  auto closer = base::defer([d] { ::closedir(d); });
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    int pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Leaves out pid 1, the init process, along with names that are not numbers.
    if (ec != std::errc() || p != name.data() + name.size() || pid < 2) continue;
    const std::string dir = "/proc/" + std::string(name);
    if (!runsAs(dir, uid)) continue;
    // Hold the process, then look again: the files read before may have been those of an
    // earlier process of the pid.
    base::unique_fd pidfd(sys::PidfdOpen(pid));
    if (!pidfd || !runsAs(dir, uid)) continue;
    // Signal 0 delivers nothing but fails once the process is gone. Success shows that the pid was
    // still this process's when its files were read the second time.
    if (sys::PidfdSignal(pidfd.get(), 0) != 0) continue;
    // Counts what was found running, whether or not the signal succeeds; the next round's scan
    // shows whether it has ended.
    ++found;
    (void)sys::PidfdSignal(pidfd.get(), SIGKILL);
  }
  return found;
}

}  // namespace

base::Result<std::vector<Process>> Manager::List(const base::Context& ctx,
                                                 std::chrono::nanoseconds interval,
                                                 std::string_view user, int limit) const {
  auto first = QM_TRY(read());
  // A cancelled context ends the wait early and no partial list is returned.
  if (!ctx.sleep_for(interval)) return *ctx.err();
  auto second = QM_TRY(read());

  const double secs = std::chrono::duration<double>(interval).count();
  std::unordered_map<int, std::string> names;
  std::vector<Process> out;
  out.reserve(second.size());
  // The second reading decides what is listed: a process that began during the interval appears
  // with a share of 0, one that ended is absent.
  for (auto& [pid, s] : second) {
    Process p = std::move(s.proc);
    // Fewer ticks than before mean that the pid now belongs to another process, so no share is
    // worked out. The test of secs avoids dividing by a zero interval.
    if (auto it = first.find(pid); it != first.end() && it->second.ticks <= s.ticks && secs > 0) {
      double pct = (static_cast<double>(s.ticks - it->second.ticks) / 100) / secs * 100;
      // The cast cuts and does not round: 1 tick in 0.3 s is 3.33 percent, 33.3 becomes 33, and
      // the result is 3.3.
      p.cpu_percent = static_cast<double>(static_cast<std::int64_t>(pct * 10)) / 10;
    }
    // Each uid is looked up once per call, however many processes share it.
    auto [it, fresh] = names.try_emplace(p.uid);
    if (fresh) it->second = lookupName(p.uid);
    p.user = it->second;
    // This compares the displayed name, so a uid without a user is selected by its number.
    // Filtering before the limit makes the limit count matching processes only.
    if (!user.empty() && p.user != user) continue;
    out.push_back(std::move(p));
  }
  // With an interval of 0 every share is 0, and memory alone sets the order.
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) {
    if (a.cpu_percent != b.cpu_percent) return a.cpu_percent > b.cpu_percent;
    return a.rss_bytes > b.rss_bytes;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Result<void> Manager::Kill(std::int64_t pid64, std::string_view signal) const {
  // 0 and negative numbers name no single process, and 1 is init.
  if (pid64 < 2) return base::Error(base::errc::invalid, "invalid pid");
  // No process has a pid beyond the kernel's int range.
  if (pid64 > std::numeric_limits<pid_t>::max()) return noSuchProcess(pid64);
  const pid_t pid = static_cast<pid_t>(pid64);
  const int sig = signal == "KILL" ? SIGKILL : SIGTERM;

  // Hold the process itself: a pidfd keeps naming it even when it dies and its pid is reused.
  base::unique_fd pidfd(sys::PidfdOpen(pid));
  if (!pidfd) {
    if (errno == ESRCH) return noSuchProcess(pid);
    return base::Error::os("pidfd_open", std::to_string(pid), errno);
  }
  const long uid = sys::StatusUID(fmt::format("/proc/{}/status", pid));
  // Still alive after the owner was read: the status file was this process's.
  if (sys::PidfdSignal(pidfd.get(), 0) != 0 && errno == ESRCH) return noSuchProcess(pid);
  // This follows the check for life because a process that ended before its status was read would
  // otherwise be reported as a system user's.
  if (!sys::AccountUID(uid)) {
    return base::Error(
        base::errc::permission,
        fmt::format("pid {} belongs to a system user; use the service manager instead", pid));
  }
  if (sys::PidfdSignal(pidfd.get(), sig) != 0) {
    if (errno == ESRCH) return noSuchProcess(pid);
    return base::Error::from_errno(errno);
  }
  return base::ok();
}

base::Result<void> Manager::KillUser(const base::Context& ctx, std::string_view username) const {
  QM_CHECK(validate::Username(username));
  const std::string name(username);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // getpwnam_r returns its error and does not use errno. ERANGE means that buf is too small: it
  // doubles from 16 KiB up to 1 MiB, after which ERANGE is reported like any other error.
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return base::Error::os("look up user", name, rc);
  // A return of 0 with no entry means that the lookup worked and nobody has the name.
  if (found == nullptr) return base::Error(base::errc::not_found, "unknown user " + name);
  // KillUID checks the uid again; checking here lets the message give the user's name.
  if (!sys::AccountUID(found->pw_uid)) {
    return base::Error(base::errc::permission,
                       fmt::format("{} is a system user; use the service manager instead", name));
  }
  return KillUID(ctx, found->pw_uid);
}

base::Result<void> KillUID(const base::Context& ctx, std::int64_t uid64) {
  // kill(-1) as root would signal every process of the machine.
  if (!sys::AccountUID(uid64)) {
    return base::Error(base::errc::permission,
                       fmt::format("uid {} is no account's; its processes are not killed", uid64));
  }
  // The cast must follow the check: 4294967296 would become 0, root's uid.
  const uid_t uid = static_cast<uid_t>(uid64);
  int left = 0;
  for (int round = 0; round < kKillRounds; ++round) {
    if (round > 0 && !ctx.sleep_for(kKillPause)) return *ctx.err();
    QM_CHECK(sys::KillEveryProcessOf(uid));
    // The scan follows the kill in each round, so success rests on a scan that found nothing, not
    // on signals having been sent.
    left = QM_TRY(sweep(uid));
    if (left == 0) return base::ok();
  }
  // left comes from the last scan, whose processes were also sent SIGKILL, so some may have ended
  // by now.
  return base::Error(fmt::format("{} processes of uid {} still run", left, uid));
}

}  // namespace quillmar::procs
