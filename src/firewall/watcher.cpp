#include "firewall/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json.hpp>

#include "base/fd.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "sys/userfile.h"

namespace quillmar::firewall {

namespace internal {

namespace {

// Every pattern is anchored at the start of the line and names the daemon in the line's program
// field, the word that follows the syslog header's time stamp (traditional "Dec 15 05:00:00" or
// RFC 3339) and host name: text of the message itself (a failure line that any local user sends
// with logger, quoted in a client's disconnect reason or a logged command) is never taken for one.
// The sshd patterns are anchored at the end too: the user name is matched greedily and only fixed
// text may follow the address, so the address is the one sshd itself writes last and a user name
// such as "x from 203.0.113.9" never yields 203.0.113.9. The other daemons write the client's
// address before anything the client chooses (Dovecot's last "rip=" field is its own).
//
// Lines are bytes: "." matches any byte, so that text that is not valid UTF-8 cannot hide a
// failure. An address is never more than one word: white space of any kind (a vertical tab too)
// ends it.
#define QM_SYSLOG_HEAD                                                                            \
  R"(^(?:[A-Z][a-z]{2} +\d{1,2} \d{2}:\d{2}:\d{2}|\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?)" \
  R"((?:Z|[+-]\d{2}:\d{2})) +[^\s\v]+ )"

struct Patterns {
  static RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }

  RE2 ssh_failed{
      QM_SYSLOG_HEAD
      R"(sshd\[\d+\]: Failed \S+ for .* from ([^\s\v]+) port \d+(?: ssh2(?:: \S+ \S+)?)?)"
      R"((?: \[preauth\])?$)",
      latin1()};
  RE2 ssh_invalid{QM_SYSLOG_HEAD
                  R"(sshd\[\d+\]: Invalid user .* from ([^\s\v]+)(?: port \d+)?(?: \[preauth\])?$)",
                  latin1()};
  RE2 ssh_maxauth{QM_SYSLOG_HEAD
                  R"(sshd\[\d+\]: error: maximum authentication attempts exceeded for .* from )"
                  R"(([^\s\v]+) port \d+(?: ssh2)?(?: \[preauth\])?$)",
                  latin1()};
  RE2 ftp{QM_SYSLOG_HEAD
          R"(pure-ftpd(?:\[\d+\])?: \(\?@([0-9A-Fa-f.:]+)\) \[WARNING\] Authentication failed )"
          R"(for user)",
          latin1()};
  RE2 dovecot{QM_SYSLOG_HEAD
              R"(dovecot(?:\[\d+\])?: (?:imap|pop3|managesieve)-login: .*\(auth failed, )"
              R"(\d+ attempts?[^)]*\): )"
              R"(.*rip=([0-9A-Fa-f.:]+),)",
              latin1()};
  RE2 postfix{QM_SYSLOG_HEAD
              R"(postfix/[^\s\v\[\]]*smtpd\[\d+\]: warning: \S*\[([0-9A-Fa-f.:]+)\]: SASL \S+ )"
              R"(authentication failed)",
              latin1()};
};
#undef QM_SYSLOG_HEAD

// Compiled once, on first use.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string_view serviceName(Service s) {
  switch (s) {
    case Service::SSH:
      return "ssh";
    case Service::FTP:
      return "ftp";
    case Service::Mail:
      return "mail";
  }
  return "";
}

std::optional<std::string_view> matchFailure(Service s, std::string_view line) {
  const Patterns& p = patterns();
  // Each pattern with a piece of text that every line it matches holds: most lines of a busy log
  // are refused without running a pattern.
  struct Try {
    const RE2* re;
    std::string_view needle;
  };
  static const std::array<Try, 3> ssh = {
      Try{&p.ssh_failed, "]: Failed "}, Try{&p.ssh_invalid, "]: Invalid user "},
      Try{&p.ssh_maxauth, "]: error: maximum authentication attempts exceeded for "}};
  static const std::array<Try, 1> ftp = {Try{&p.ftp, ") [WARNING] Authentication failed for user"}};
  static const std::array<Try, 2> mail = {Try{&p.dovecot, "(auth failed, "},
                                          Try{&p.postfix, " authentication failed"}};
  std::span<const Try> tries;
  switch (s) {
    case Service::SSH:
      tries = ssh;
      break;
    case Service::FTP:
      tries = ftp;
      break;
    case Service::Mail:
      tries = mail;
      break;
  }
  const re2::StringPiece text(line.data(), line.size());
  re2::StringPiece addr;
  for (const Try& t : tries) {
    if (line.find(t.needle) == std::string_view::npos) continue;
    if (!RE2::PartialMatch(text, *t.re, &addr)) continue;
    if (s == Service::SSH && line.find("Failed") != std::string_view::npos &&
        line.find(" for invalid user ") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string_view(addr.data(), addr.size());
  }
  return std::nullopt;
}

std::optional<std::string> canonicalAddress(std::string_view text) {
  std::string s = base::trim_space(text);
  std::optional<base::IPAddr> ip;
  if (auto slash = s.find('/'); slash != std::string::npos) {
    // A prefix counts only when it stands for one address.
    auto cidr = base::parse_cidr(s);
    if (!cidr.ok()) return std::nullopt;
    auto bits = base::parse_int(std::string_view(s).substr(slash + 1));
    if (!bits.ok() || *bits != (cidr->ip.to4() ? 32 : 128)) return std::nullopt;
    ip = cidr->ip;
  } else {
    // A zone is dropped.
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    ip = base::parse_ip(s);
  }
  if (!ip) return std::nullopt;
  return base::to_string(*ip);
}

namespace {

// The processes whose journal entries count, by the name the kernel gives the process (the
// journal's _COMM), and the program field their lines carry in a syslog file. Each runs as root,
// Postfix's smtpd as Postfix's own user: an entry of any other uid was sent by someone else under
// the daemon's name.
struct Sender {
  std::string_view comm;
  Service service;
  std::string_view program;
  bool postfix = false;  // written as Postfix's user
};
constexpr std::array<Sender, 6> kSenders = {{
    {"sshd", Service::SSH, "sshd"},
    {"sshd-session", Service::SSH, "sshd"},
    {"pure-ftpd", Service::FTP, "pure-ftpd"},
    {"log", Service::Mail, "dovecot"},  // Dovecot's log process writes for all of Dovecot
    {"dovecot", Service::Mail, "dovecot"},
    {"smtpd", Service::Mail, "postfix/smtpd", true},
}};

// A field of a journalctl JSON entry as text: a string, or an array of byte values for a field
// that is not valid UTF-8.
std::optional<std::string> fieldText(const boost::json::object& entry, std::string_view key) {
  const boost::json::value* v = entry.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* str = v->if_string()) return std::string(str->data(), str->size());
  const auto* arr = v->if_array();
  if (arr == nullptr) return std::nullopt;
  std::string out;
  out.reserve(arr->size());
  for (const auto& b : *arr) {
    const auto* n = b.if_int64();
    if (n == nullptr || *n < 0 || *n > 255) return std::nullopt;
    out.push_back(static_cast<char>(*n));
  }
  return out;
}

}  // namespace

std::optional<JournalEntry> readJournalEntry(std::string_view json,
                                             std::optional<uid_t> postfix_uid) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(json, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto& entry = doc.get_object();
  JournalEntry out;
  auto cursor = fieldText(entry, "__CURSOR");
  if (!cursor) return std::nullopt;
  out.cursor = std::move(*cursor);
  const auto comm = fieldText(entry, "_COMM");
  const auto uid_text = fieldText(entry, "_UID");
  const auto pid_text = fieldText(entry, "_PID");
  const auto message = fieldText(entry, "MESSAGE");
  if (!comm || !uid_text || !message) return out;
  auto uid = base::parse_int(*uid_text);
  if (!uid.ok() || *uid < 0) return out;
  auto pid = pid_text ? base::parse_int(*pid_text) : base::Result<std::int64_t>(0);
  for (const Sender& s : kSenders) {
    if (*comm != s.comm) continue;
    const bool trusted =
        *uid == 0 || (s.postfix && postfix_uid && *uid == static_cast<std::int64_t>(*postfix_uid));
    if (!trusted) break;
    out.service = s.service;
    // The line as a syslog daemon would write it for the daemon itself.
    out.line = fmt::format("Jan  1 00:00:00 journal {}[{}]: {}", s.program,
                           pid.ok() && *pid > 0 ? *pid : 0, *message);
    break;
  }
  return out;
}

}  // namespace internal

namespace {

using internal::Service;

std::string utcDate(base::Time t) {
  const auto days = std::chrono::floor<std::chrono::days>(t.sys());
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::int64_t threshold(std::string_view service, const LFD& cfg) {
  if (service == "ssh") return cfg.ssh;
  if (service == "ftp") return cfg.ftp;
  if (service == "mail") return cfg.mail > 0 ? cfg.mail : 10;
  return 0;
}

}  // namespace

Watcher::Watcher(Blocker& blocker, execx::Runner& run, const base::Logger& log, const LFD& cfg,
                 const base::Clock& clock)
    : blocker_(blocker), run_(run), log_(log), clock_(clock), cfg_(cfg) {
  sources_ = {{.path = std::string(kSecureLog), .service = Service::SSH},
              {.path = std::string(kMessagesLog), .service = Service::FTP},
              {.path = std::string(kMailLog), .service = Service::Mail}};
}

void Watcher::Configure(const LFD& cfg) {
  std::lock_guard lk(mu_);
  cfg_ = cfg;
}

std::string_view Watcher::read(Source& src, bool& moved) {
  moved = false;
  base::unique_fd fd(::open(src.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A log that is not there yet: everything it will hold is new, so it is read from its
    // beginning when it appears (its inode differs from none).
    if (!src.started && errno == ENOENT) {
      src.ino = 0;
      src.off = 0;
      src.started = true;
    }
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!src.started) {
    // What the log held before the first look is never counted.
    src.ino = st.st_ino;
    src.off = size;
    src.started = true;
    return {};
  }
  if (st.st_ino != src.ino || size < src.off) {
    // Rotated or truncated: read the new file from its beginning.
    src.ino = st.st_ino;
    src.off = 0;
  }
  if (size == src.off) return {};

  if (buf_.size() < kReadStep) buf_.resize(kReadStep);
  const std::uint64_t rest = size - src.off;
  std::size_t got = 0;
  while (got < kReadStep) {
    const ssize_t n =
        ::pread(fd.get(), buf_.data() + got, kReadStep - got, static_cast<off_t>(src.off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};  // read again from the same place at the next poll
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view data(buf_.data(), got);
  const auto nl = data.rfind('\n');
  if (nl == std::string_view::npos) {
    if (rest >= kReadStep) {
      // A line longer than one step is skipped.
      src.off += got;
      moved = got > 0;
    }
    return {};  // otherwise wait for the rest of the line
  }
  src.off += nl + 1;
  moved = true;
  return data.substr(0, nl);
}

void Watcher::count(const base::Context& ctx, Service service, std::string_view line) {
  auto addr = internal::matchFailure(service, line);
  if (!addr) return;
  if (auto ip = base::parse_ip(*addr); ip && base::is_loopback(*ip)) return;
  Failure(ctx, internal::serviceName(service), *addr, base::Time(clock_.wall()));
}

namespace {

// Hands each complete line of journalctl's output to a function as it arrives.
class LineSink final : public execx::OutputSink {
 public:
  explicit LineSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Write(std::string_view chunk) override {
    pending_.append(chunk);
    std::size_t start = 0;
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
      fn_(std::string_view(pending_).substr(start, nl - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }

 private:
  std::function<void(std::string_view)> fn_;
  std::string pending_;
};

}  // namespace

void Watcher::pollJournal(const base::Context& ctx) {
  if (!journal_started_) {
    // What the journal held before the first look is never counted: reading starts after its
    // last entry (from the beginning when it has none yet).
    auto end = run_.Run(
        ctx, {.Name = "journalctl",
              .Args = {"--no-pager", "--quiet", "--output=json", "--lines=0", "--show-cursor"},
              .Timeout = std::chrono::seconds(30)});
    if (!end.ok()) return;
    for (const auto& line : base::split(end.value.Stdout, "\n")) {
      if (line.starts_with("-- cursor: ")) cursor_ = line.substr(11);
    }
    journal_started_ = true;
    return;
  }
  std::vector<std::string> args = {"--no-pager", "--quiet", "--output=json",
                                   "--output-fields=MESSAGE,_COMM,_UID,_PID"};
  if (cursor_) args.push_back("--after-cursor=" + *cursor_);
  // The daemons' entries, picked by the journal's own record of the process; the uid is checked
  // on each entry.
  for (const auto& s : internal::kSenders) args.push_back(fmt::format("_COMM={}", s.comm));
  LineSink sink([&](std::string_view line) {
    auto entry = internal::readJournalEntry(line, postfix_uid_);
    if (!entry) return;
    cursor_ = std::move(entry->cursor);
    if (entry->service) count(ctx, *entry->service, entry->line);
  });
  auto r = run_.Stream(
      ctx, {.Name = "journalctl", .Args = std::move(args), .Timeout = std::chrono::minutes(1)},
      sink);
  if (r.ok()) {
    journal_failing_ = false;
    return;
  }
  if (ctx.done()) return;
  // A cursor the journal no longer knows (its files were removed): start again from its end.
  if (r.value.Stderr.find("cursor") != std::string::npos) {
    journal_started_ = false;
    cursor_.reset();
  }
  if (!journal_failing_) log_.error("firewall: read the journal", {base::err(*r.error)});
  journal_failing_ = true;
}

void Watcher::Poll(const base::Context& ctx) {
  if (!journal_) {
    struct stat st {};
    journal_ = ::stat(std::string(kJournalSocket).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (*journal_) postfix_uid_ = sys::PasswdFileUID("postfix");
  }
  if (*journal_) {
    pollJournal(ctx);
    return;
  }
  for (Source& src : sources_) {
    for (int step = 0; step < kStepsPerPoll && !ctx.done(); ++step) {
      bool moved = false;
      std::string_view text = read(src, moved);
      while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        count(ctx, src.service, line);
      }
      if (!moved) break;
    }
  }
}

void Watcher::Failure(const base::Context& ctx, std::string_view service, std::string_view address,
                      base::Time now) {
  auto key = internal::canonicalAddress(address);
  if (!key) return;

  std::unique_lock lk(mu_);
  if (std::string day = utcDate(now); day != day_) {
    day_ = std::move(day);
    today_.clear();
  }
  auto stats = today_.find(service);
  if (stats == today_.end()) stats = today_.emplace(std::string(service), ServiceStats{}).first;
  ++stats->second.failures;

  const std::int64_t limit = threshold(service, cfg_);
  if (limit <= 0) return;

  auto svc = fails_.find(service);
  if (svc == fails_.end())
    svc = fails_.emplace(std::string(service), decltype(svc->second){}).first;
  auto entry = svc->second.find(*key);
  std::vector<base::Time> times;
  if (entry != svc->second.end()) times = std::move(entry->second);
  const base::Duration interval = std::chrono::seconds(cfg_.interval);
  std::erase_if(times, [&](base::Time t) { return !(now - t < interval); });
  times.push_back(now);
  const auto count = static_cast<std::int64_t>(times.size());
  if (count < limit) {
    if (entry != svc->second.end()) {
      entry->second = std::move(times);
    } else {
      svc->second.emplace(*key, std::move(times));
    }
    return;
  }
  // Counting starts again from nothing.
  if (entry != svc->second.end()) svc->second.erase(entry);
  if (svc->second.empty()) fails_.erase(svc);
  ++stats->second.blocks;
  const LFD cfg = cfg_;
  lk.unlock();
  block(ctx, *key, service, count, cfg);
}

void Watcher::block(const base::Context& ctx, const std::string& ip, std::string_view service,
                    std::int64_t count, const LFD& lfd) {
  std::lock_guard lk(blocker_);
  if (!blocker_.blockable(ip)) return;
  const base::Time now(clock_.wall());
  const std::int64_t strikes = blocker_.strike(ip, now);
  const std::string detail = fmt::format("{} failed {} logins", count, service);
  if (lfd.perm_after > 0 && strikes >= lfd.perm_after) {
    const std::string comment = fmt::format("{} ({} blocks in 24h)", detail, strikes);
    if (auto r = blocker_.autoDeny(ctx, ip, service, detail, comment, now); !r.ok()) {
      log_.error("firewall: permanent block", {{"ip", ip}, base::err(r.error())});
    }
    return;
  }
  if (auto r = blocker_.tempDeny(ctx, ip, std::chrono::seconds(lfd.block_seconds), detail,
                                 fmt::format("lfd:{}", service));
      !r.ok()) {
    log_.error("firewall: temporary block", {{"ip", ip}, base::err(r.error())});
  }
  log_.info("firewall: blocked", {{"ip", ip}, {"service", service}, {"failures", count}});
}

void Watcher::Forget(std::string_view ip) {
  std::lock_guard lk(mu_);
  for (auto it = fails_.begin(); it != fails_.end();) {
    if (auto e = it->second.find(ip); e != it->second.end()) it->second.erase(e);
    it = it->second.empty() ? fails_.erase(it) : std::next(it);
  }
}

void Watcher::Reset() {
  std::lock_guard lk(mu_);
  fails_.clear();
}

WatcherStats Watcher::Stats() const {
  std::lock_guard lk(mu_);
  WatcherStats out{.day = day_, .config = cfg_};
  for (const auto& [name, s] : today_) out.services.emplace(name, s);
  for (const auto& [name, addrs] : fails_) {
    out.tracked_ips += static_cast<std::int64_t>(addrs.size());
  }
  return out;
}

}  // namespace quillmar::firewall
