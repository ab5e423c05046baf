// The mail log reader and the Postfix queue: deliveries of an account's domains, the queue
// listing and its actions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include <fmt/core.h>
#include <re2/re2.h>
#include <boost/json.hpp>

#include "base/fd.h"
#include "base/strings.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "mail/stack.h"

namespace quillmar::mail {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr size_t kWindow = 16u << 20;
constexpr size_t kMaxLogLine = 1u << 20;
constexpr size_t kLogLines = 200000;

re2::StringPiece sp(std::string_view s) {
  return {s.data(), s.size()};
}
std::string_view sv(re2::StringPiece s) {
  return {s.data(), s.size()};
}

struct Patterns {
  // The head of a line, up to its message (the message is the rest of the line).
  re2::RE2 line{R"(^(\S+(?:\s+\d+\s+[\d:]+)?)\s+\S+\s+postfix/[\w/-]+\[\d+\]:\s+)"};
  // A queue id and the blanks after it (the rest of the message follows).
  re2::RE2 queue{R"(^([0-9A-F]{6,}|[0-9B-DF-HJ-NP-TV-Zb-df-hj-np-tv-z]{10,}):\s+)"};
  re2::RE2 from{R"(from=<([^>]*)>)"};
  re2::RE2 to{R"(to=<([^>]*)>)"};
  re2::RE2 relay{R"(relay=([^,\s]+))"};
  re2::RE2 status{R"(status=(\w+) \((.*)\)$)"};
  re2::RE2 reject{R"((?:reject|milter-reject): \S+ from \S+: ([^;]*);)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Group 1 of re in s, empty when it does not match.
std::string_view group(const re2::RE2& re, std::string_view s) {
  re2::StringPiece g;
  if (!re2::RE2::PartialMatch(sp(s), re, &g)) return {};
  return sv(g);
}

bool ofDomains(std::string_view address, const std::vector<std::string>& domains) {
  const std::string lower = base::to_lower_ascii(address);
  for (const auto& d : domains) {
    if (lower.size() > d.size() && lower.ends_with(d) && lower[lower.size() - d.size() - 1] == '@')
      return true;
  }
  return false;
}

}  // namespace

std::vector<Delivery> ParseDeliveries(const std::vector<std::string_view>& lines,
                                      const std::vector<std::string>& domains,
                                      std::string_view search, int limit) {
  const Patterns& p = patterns();
  std::vector<Delivery> out;
  std::unordered_map<std::string, std::string> senders;
  auto belongs = [&](std::string_view to, std::string_view from) {
    return ofDomains(to, domains) || ofDomains(from, domains);
  };
  for (std::string_view line : lines) {
    // A line that reports or names a sender holds one of these; the others skip the expressions.
    if (line.find("postfix/") == line.npos ||
        (line.find("status=") == line.npos && line.find("from=<") == line.npos &&
         line.find("NOQUEUE: ") == line.npos && line.find("milter-reject:") == line.npos))
      continue;
    re2::StringPiece input = sp(line), time;
    if (!re2::RE2::Consume(&input, p.line, &time)) continue;
    const std::string_view m = sv(input);
    if (m.starts_with("NOQUEUE: ") || m.find("milter-reject:") != m.npos) {
      std::string_view to = group(p.to, m), from = group(p.from, m);
      if (!belongs(to, from)) continue;
      std::string_view reason = group(p.reject, m);
      out.push_back({.time = std::string(sv(time)),
                     .queue_id = std::string(group(p.queue, m)),
                     .from = std::string(from),
                     .to = std::string(to),
                     .status = "rejected",
                     .message = std::string(reason.empty() ? m : reason)});
      continue;
    }
    re2::StringPiece rest_sp = sp(m), qid;
    if (!re2::RE2::Consume(&rest_sp, p.queue, &qid)) continue;
    const std::string_view rest = sv(rest_sp);
    if (rest.starts_with("from=")) {
      std::string_view from = group(p.from, rest);
      if (!from.empty()) senders[std::string(sv(qid))] = std::string(from);
      continue;
    }
    if (rest.find("status=") == rest.npos) continue;
    std::string_view to = group(p.to, rest);
    if (to.empty()) continue;
    re2::StringPiece status, text;
    if (!re2::RE2::PartialMatch(sp(rest), p.status, &status, &text)) continue;
    std::string from;
    if (auto it = senders.find(std::string(sv(qid))); it != senders.end()) from = it->second;
    if (!belongs(to, from)) continue;
    out.push_back({.time = std::string(sv(time)),
                   .queue_id = std::string(sv(qid)),
                   .from = std::move(from),
                   .to = std::string(to),
                   .status = std::string(sv(status)),
                   .relay = std::string(group(p.relay, rest)),
                   .message = std::string(sv(text))});
  }
  const std::string needle = base::to_lower_ascii(base::trim_space(search));
  if (!needle.empty()) {
    std::erase_if(out, [&](const Delivery& d) {
      return base::to_lower_ascii(d.from + " " + d.to + " " + d.queue_id).find(needle) ==
             std::string::npos;
    });
  }
  std::reverse(out.begin(), out.end());
  const size_t keep = limit >= 1 && limit <= 1000 ? size_t(limit) : 250;
  if (out.size() > keep) out.resize(keep);
  return out;
}

Result<std::vector<std::string_view>> TailLines(const std::string& path, size_t n,
                                                std::string& buf) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return Error::os("open", path, errno);
  base::unique_fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("stat", path, errno);
  off_t start = 0;
  if (S_ISREG(st.st_mode) && size_t(st.st_size) > kWindow) start = st.st_size - off_t(kWindow);
  buf.resize(S_ISREG(st.st_mode) ? std::min<size_t>(st.st_size - start, kWindow) : 0);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd.get(), buf.data() + got, buf.size() - got, start + off_t(got));
    if (r <= 0) break;  // a read error ends the reading; the lines so far are used
    got += size_t(r);
  }
  buf.resize(got);
  std::vector<std::string_view> lines;
  std::string_view rest = buf;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLogLine) break;  // an over-long line ends the reading
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == rest.npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - ptrdiff_t(n));
  return lines;
}

Result<std::vector<Delivery>> Manager::Track(const base::Context& ctx,
                                             const std::vector<std::string>& domains, int limit,
                                             std::string_view search) const {
  std::string buf;
  auto lines = TailLines(Files.maillog, kLogLines, buf);
  if (lines) return ParseDeliveries(*lines, domains, search, limit);
  // No log file: the journal of Postfix's programs.
  std::vector<std::string> args;
  for (const char* tag : {"postfix/smtpd", "postfix/smtp", "postfix/lmtp", "postfix/qmgr",
                          "postfix/cleanup", "postfix/bounce", "postfix/submission/smtpd",
                          "postfix/smtps/smtpd", "postfix/pickup", "postfix/error"}) {
    args.push_back("-t");
    args.push_back(tag);
  }
  for (const char* a : {"-n", "200000", "-o", "short-iso", "--no-pager"}) args.push_back(a);
  auto out = run(ctx, 60s, "journalctl", std::move(args));
  if (out.error) return std::move(*out.error);
  std::vector<std::string_view> journal;
  std::string_view rest = out.value.Stdout;
  for (;;) {
    size_t nl = rest.find('\n');
    journal.push_back(rest.substr(0, nl));
    if (nl == rest.npos) break;
    rest.remove_prefix(nl + 1);
  }
  return ParseDeliveries(journal, domains, search, limit);
}

// ---- Mailbox usage -----------------------------------------------------------------------------

namespace {

// A member read as text and then as a decimal integer; 0 when it is not one.
int64_t decimal(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return 0;
  const auto& t = v->as_string();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && end == t.data() + t.size() ? n : 0;
}

// A count of KiB in bytes, held at the ends of the range rather than overflowing.
int64_t kibibytes(int64_t n) {
  int64_t bytes = 0;
  if (__builtin_mul_overflow(n, 1024, &bytes))
    return n < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return bytes;
}

}  // namespace

bool ParseQuota(std::string_view out, MailboxUsage& usage) {
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_array()) return false;
  for (const auto& e : v.as_array())
    if (!e.is_object()) return false;
  for (const auto& e : v.as_array()) {
    const auto& o = e.as_object();
    auto* type = o.if_contains("type");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "STORAGE") {
      usage.bytes = kibibytes(decimal(o, "value"));
      usage.limit = kibibytes(decimal(o, "limit"));
    } else if (type->as_string() == "MESSAGE") {
      usage.messages = decimal(o, "value");
    }
  }
  return true;
}

std::vector<MailboxUsage> Manager::Usage(const base::Context& ctx,
                                         const model::Account& account) const {
  std::vector<MailboxUsage> out;
  if (!account.mail) return out;
  for (const auto& d : account.mail->domains) {
    for (const auto& box : d.mailboxes) {
      MailboxUsage u{.address = box.user + "@" + d.domain};
      auto r = run(ctx, 30s, "doveadm", {"-f", "json", "quota", "get", "-u", u.address});
      if (!r.ok() || !ParseQuota(r.value.Stdout, u)) u = MailboxUsage{.address = u.address};
      out.push_back(std::move(u));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MailboxUsage& a, const MailboxUsage& b) { return a.bytes > b.bytes; });
  return out;
}

// ---- Queue -------------------------------------------------------------------------------------

namespace {

int64_t integer(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return int64_t(std::min<uint64_t>(v->as_uint64(), INT64_MAX));
  if (v->is_double()) return internal::wholeNumber(v->as_double());
  return 0;
}

}  // namespace

std::vector<QueueItem> ParseQueue(std::string_view out, int limit) {
  std::vector<QueueItem> items;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line =
        base::trim_space(out.substr(0, nl)) == "" ? std::string_view() : out.substr(0, nl);
    out = nl == out.npos ? std::string_view() : out.substr(nl + 1);
    if (line.empty()) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    QueueItem it{.id = internal::text(o, "queue_id"),
                 .queue = internal::text(o, "queue_name"),
                 .arrival = integer(o, "arrival_time"),
                 .size = integer(o, "message_size"),
                 .sender = internal::text(o, "sender")};
    if (auto* r = o.if_contains("recipients"); r && r->is_array()) {
      for (const auto& e : r->as_array()) {
        if (!e.is_object()) continue;
        it.recipients.push_back(internal::text(e.as_object(), "address"));
        if (it.reason.empty()) it.reason = internal::text(e.as_object(), "delay_reason");
      }
    }
    items.push_back(std::move(it));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const QueueItem& a, const QueueItem& b) { return a.arrival > b.arrival; });
  if (limit > 0 && size_t(limit) < items.size()) items.resize(size_t(limit));
  return items;
}

QueueSummary Summarize(const std::vector<QueueItem>& items) {
  QueueSummary s;
  for (const auto& it : items) {
    ++s.total;
    if (it.queue == "active" || it.queue == "incoming" || it.queue == "maildrop") ++s.active;
    if (it.queue == "deferred") ++s.deferred;
    if (it.queue == "hold") ++s.hold;
    if (s.oldest == 0 || (it.arrival > 0 && it.arrival < s.oldest)) s.oldest = it.arrival;
  }
  return s;
}

Result<std::vector<std::string>> QueueCommand(std::string_view action, std::string_view id) {
  static const re2::RE2 queue_id(R"(^[0-9A-Za-z]{6,20}$)");
  if (action == "flush") return std::vector<std::string>{"postqueue", "-f"};
  if (action == "delete_held") return std::vector<std::string>{"postsuper", "-d", "ALL", "hold"};
  if (action == "delete_deferred")
    return std::vector<std::string>{"postsuper", "-d", "ALL", "deferred"};
  if (action == "delete" || action == "release") {
    if (id != "ALL" && !re2::RE2::FullMatch(sp(id), queue_id)) return Error("invalid queue id");
    return std::vector<std::string>{"postsuper", action == "delete" ? "-d" : "-H", std::string(id)};
  }
  return Error(fmt::format("unknown queue action {}", base::quote(action)));
}

Result<std::vector<QueueItem>> Manager::Queue(const base::Context& ctx, int limit) const {
  auto out = run(ctx, 60s, "postqueue", {"-j"});
  if (out.error) return std::move(*out.error);
  return ParseQueue(out.value.Stdout, limit);
}

Result<QueueSummary> Manager::Summary(const base::Context& ctx) const {
  return Summarize(QM_TRY(Queue(ctx, 0)));
}

Result<void> Manager::QueueAction(const base::Context& ctx, std::string_view action,
                                  std::string_view id) const {
  auto argv = QM_TRY(QueueCommand(action, id));
  const auto limit = argv[0] == "postqueue" ? 60s : 120s;
  std::string name = argv[0];
  argv.erase(argv.begin());
  auto out = run(ctx, limit, std::move(name), std::move(argv));
  if (out.error) return std::move(*out.error);
  return base::ok();
}

}  // namespace quillmar::mail
