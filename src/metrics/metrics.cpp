/*
 * Builds a Node sample by parsing text obtained through the Reader and by asking the kernel
 * directly for the host name and file-system figures. Collector::Collect goes through the sources
 * one after another, and a source that cannot be read is skipped, so its fields keep their
 * defaults. The parsing helpers hand out views into the text just read, which therefore has to
 * outlive them. Only the previous CPU totals carry over between calls; mu_ guards them.
 */
#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <string_view>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/files.h"

namespace quillmar::metrics {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Calls f with each white-space-separated field of line until f returns false.
template <class F>
void eachField(std::string_view line, F&& f) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (!f(line.substr(i, j - i))) return;
    i = j;
  }
}

// Calls f with each line of text (without its line feed).
template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a line feed nl is npos and substr takes the rest, so an unterminated last line is
    // still delivered: "a\nb" gives "a" and "b", "a\n" just "a".
    std::string_view line = text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// True only when all of s is a number. A failed call may still have changed out: "12x" stores 12
// and returns false, so callers that care must check the result. from_chars takes no leading plus
// sign, hence its removal.
template <class T>
bool parseNum(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The views point into line's buffer, not into copies.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  eachField(line, [&](std::string_view f) {
    out.push_back(f);
    return true;
  });
  return out;
}

}  // namespace

const Reader& RealFiles() {
  struct Real final : Reader {
    base::Result<std::string> Read(const std::string& path) const override {
      return sys::ReadFile(path, sys::kTextFileCap);
    }
  };
  // Lives until the program ends, so a Collector can keep a reference to it.
  static const Real reader;
  return reader;
}

Collector::Collector(const sys::Env& env, std::vector<std::string> mounts, const Reader& read)
    : Env(env), Mounts(std::move(mounts)), read_(read) {}

Node Collector::Collect() {
  Node n;
  n.collected_at = base::Time::now();
  if (utsname u{}; ::uname(&u) == 0) n.hostname = u.nodename;

  if (auto t = read_.Read("/proc/loadavg"); t.ok()) {
    auto f = fieldsOf(*t);
    if (f.size() >= 3) {
      parseNum(f[0], n.load1);
      parseNum(f[1], n.load5);
      parseNum(f[2], n.load15);
    }
  }

  if (auto t = read_.Read("/proc/stat"); t.ok()) {
    eachLine(*t, [&](std::string_view line) {
      // The space tells the summed line from the per-core lines "cpu0", "cpu1", which are only
      // counted.
      if (line.starts_with("cpu ")) {
        std::uint64_t total = 0, idle = 0;
        int i = 0;
        eachField(line.substr(4), [&](std::string_view f) {
          std::uint64_t v = 0;
          parseNum(f, v);
          total += v;
          // Fields 3 and 4, counted from 0, are idle and iowait: "100 0 100 700 100" gives total
          // 1000 and idle 800.
          if (i == 3 || i == 4) idle += v;
          ++i;
          return true;
        });
        std::lock_guard lk(mu_);
        // A previous total of 0 marks the first sample. Requiring growth keeps the unsigned
        // subtraction from wrapping and the divisor above zero; otherwise cpu_percent stays 0.
        if (prev_total_ != 0 && prev_total_ < total) {
          // The kernel's iowait count can go back: idle time that shrank counts as none, and
          // idle time grown beyond the total as all.
          const std::uint64_t idled = idle > prev_idle_ ? idle - prev_idle_ : 0;
          double share = 1.0 - std::min(1.0, static_cast<double>(idled) /
                                                 static_cast<double>(total - prev_total_));
          // Cuts to one decimal: a share of 0.6667 becomes 666, then 66.6.
          n.cpu_percent = static_cast<double>(static_cast<std::int64_t>(share * 1000)) / 10;
        }
        prev_total_ = total;
        prev_idle_ = idle;
      } else if (line.starts_with("cpu")) {
        ++n.cpu_count;
      }
    });
  }

  if (auto t = read_.Read("/proc/meminfo"); t.ok()) {
    std::map<std::string_view, std::int64_t> m;
    eachLine(*t, [&](std::string_view line) {
      auto f = fieldsOf(line);
      if (f.size() < 2) return;
      std::string_view key = f[0];
      if (key.ends_with(':')) key.remove_suffix(1);
      // kB; a value that is no size in bytes reads as an unreadable one.
      std::int64_t v = 0;
      // The upper bound keeps the multiplication by 1024 from overflowing.
      if (!parseNum(f[1], v) || v < 0 || v > std::numeric_limits<std::int64_t>::max() / 1024) v = 0;
      m[key] = v * 1024;
    });
    auto get = [&](std::string_view k) {
      auto it = m.find(k);
      return it == m.end() ? 0 : it->second;
    };
    n.mem_total = get("MemTotal");
    n.mem_used = get("MemTotal") - get("MemAvailable");
    n.swap_total = get("SwapTotal");
    n.swap_used = get("SwapTotal") - get("SwapFree");
  }

  if (auto t = read_.Read("/proc/uptime"); t.ok()) {
    auto f = fieldsOf(*t);
    double up = 0;
    // Seconds within what the field holds (not NaN, not negative, not beyond 2^62).
    if (!f.empty() && parseNum(f[0], up) && up >= 0 && up < 0x1p62) {
      n.uptime_sec = static_cast<std::int64_t>(up);
    }
  }

  n.http_conns = httpConns(read_, {"/proc/net/tcp", "/proc/net/tcp6"});

  if (auto t = read_.Read("/proc/sys/kernel/osrelease"); t.ok()) n.kernel = base::trim_space(*t);

  std::vector<std::string> mounts = Mounts;
  if (mounts.empty()) mounts = {"/", "/home"};
  std::vector<dev_t> seen;
  for (const auto& m : mounts) {
    struct statfs fs {};
    if (::statfs(m.c_str(), &fs) != 0) continue;
    struct stat st {};
    if (::stat(m.c_str(), &st) == 0) {
      // Paths on one device are reported once, under the first path listed.
      if (std::find(seen.begin(), seen.end(), st.st_dev) != seen.end()) continue;
      seen.push_back(st.st_dev);
    }
    auto bsize = static_cast<std::uint64_t>(fs.f_bsize);
    n.disks.push_back(Disk{
        .mount = m,
        .total = fs.f_blocks * bsize,
        .used = (fs.f_blocks - fs.f_bfree) * bsize,
        .inodes_total = fs.f_files,
        .inodes_used = fs.f_files - fs.f_ffree,
    });
  }
  return n;
}

int httpConns(const Reader& read, const std::vector<std::string>& paths) {
  int count = 0;
  for (const auto& p : paths) {
    auto t = read.Read(p);
    if (!t.ok()) continue;
    std::string_view text = *t;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) continue;  // the headings alone
    eachLine(text.substr(nl + 1), [&](std::string_view line) {
      std::string_view local, state;
      int i = 0;
      eachField(line, [&](std::string_view f) {
        if (i == 1) local = f;
        if (i == 3) state = f;
        // Stops after the fourth field, so i ends below 4 only when the line is too short.
        return ++i < 4;
      });
      if (i < 4 || state != "01" || local.size() < 5) return;
      std::string_view tail = local.substr(local.size() - 5);
      // Ports are in hexadecimal: 0050 is 80 and 01BB is 443. Including the colon in the
      // comparison keeps a longer number such as 10050 from matching.
      if (tail == ":0050" || tail == ":01BB") ++count;
    });
  }
  return count;
}

}  // namespace quillmar::metrics
