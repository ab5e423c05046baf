#include <fmt/format.h>

#include "base/strings.h"
#include "firewall/firewall.h"
#include "firewall/watcher.h"
#include "sys/files.h"

namespace quillmar::firewall {

using base::Error;
using namespace std::chrono_literals;

namespace internal {

std::string goDuration(std::chrono::seconds d) {
  auto s = d.count();
  if (s == 0) return "0s";
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  if (s < 60) return fmt::format("{}{}s", sign, s);
  if (s < 3600) return fmt::format("{}{}m{}s", sign, s / 60, s % 60);
  return fmt::format("{}{}h{}m{}s", sign, s / 3600, s % 3600 / 60, s % 60);
}

}  // namespace internal

namespace {

std::vector<Prefix> parsed(const std::vector<Entry>& entries) {
  std::vector<Prefix> out;
  for (const auto& e : entries) {
    if (auto p = ParsePrefix(e.ip)) out.push_back(*p);
  }
  return out;
}

bool overlapsText(const Prefix& p, std::string_view text) {
  auto q = ParsePrefix(text);
  return q && p.overlaps(*q);
}

}  // namespace

bool Manager::isProtected(const Prefix& p, const Config& cfg) const {
  for (const auto* list : {&cfg.allow, &cfg.ignore}) {
    for (const auto& q : parsed(*list)) {
      if (p.overlaps(q)) return true;
    }
  }
  for (const auto& t : cfg.protected_ips) {
    if (overlapsText(p, t)) return true;
  }
  return p.loopbackOrUnspecified();
}

base::Result<void> Manager::Temp(const base::Context& ctx, std::string_view ip,
                                 std::string_view action, std::int64_t seconds,
                                 std::string_view comment, std::string_view source) {
  Prefix p = QM_TRY(ParsePrefix(ip));
  if (action != "allow" && action != "deny") return Error("action must be allow or deny");
  if (seconds < 60 || seconds > 7776000) {
    return Error("duration must be between 1 minute and 90 days");
  }
  std::lock_guard lock(mu_);
  Config cfg = LoadConfig();
  if (action == "deny" && isProtected(p, cfg)) {
    return Error(fmt::format("{} is on the allow list or protected", PrefixString(p)));
  }
  return tempLocked(ctx, p, action, cfg, std::chrono::seconds(seconds),
                    internal::cleanComment(comment), std::string(source));
}

base::Result<void> Manager::tempLocked(const base::Context& ctx, const Prefix& p,
                                       std::string_view action, const Config& cfg,
                                       std::chrono::seconds duration, std::string comment,
                                       std::string source) {
  Runtime& rt = runtime();
  TempEntry e{PrefixString(p), std::string(action), now() + duration, comment, source};
  bool replaced = false;
  for (auto& t : rt.temp) {
    if (t.ip == e.ip && t.action == e.action) {
      t = e;
      replaced = true;
    }
  }
  if (!replaced) rt.temp.push_back(e);
  std::string service = source.starts_with("lfd:") ? source.substr(4) : source;
  if (service.empty()) service = "admin";
  event(e.ip, service, action == "allow" ? "temp_allow" : "temp_block",
        fmt::format("{} for {}", comment, internal::goDuration(duration)));
  saveRuntime();
  if (!cfg.enabled) return base::ok();
  // A live change of the loaded table; when that is not possible, the whole ruleset again.
  std::string set = fmt::format("{}{}", action == "allow" ? "tallow" : "tdeny", p.v4 ? 4 : 6);
  // Entries of the same set that share addresses with this one: the set's elements are made
  // again whole, split where their lifetimes differ, and replace the old ones in one transaction.
  const base::Time at = now();
  std::vector<const TempEntry*> same_set;
  bool overlapping = false;
  for (const auto& t : rt.temp) {
    auto q = ParsePrefix(t.ip);
    if (!q || q->v4 != p.v4 || (t.action == "allow") != (action == "allow")) continue;
    same_set.push_back(&t);
    overlapping = overlapping || (t.ip != e.ip && t.expires > at && q->overlaps(p));
  }
  if (overlapping) {
    std::string script = fmt::format("flush set inet {} {}\n", kTable, set);
    if (auto elems = internal::timedElements(same_set, p.v4, at); !elems.empty()) {
      script += fmt::format("add element inet {} {} {{ {} }}\n", kTable, set, elems);
    }
    auto load = env_.Run.Run(ctx, execx::Cmd{.Name = nft(),
                                             .Args = {"-f", "-"},
                                             .Stdin = std::move(script),
                                             .Timeout = std::chrono::minutes(2)});
    if (!load.ok()) QM_CHECK(applyLocked(ctx, false, cfg));
    return base::ok();
  }
  if (replaced) {
    (void)run(
        ctx, nft(),
        {"delete", "element", "inet", std::string(kTable), set, fmt::format("{{ {} }}", e.ip)});
  }
  auto add = run(ctx, nft(),
                 {"add", "element", "inet", std::string(kTable), set,
                  fmt::format("{{ {} timeout {}s }}", e.ip, duration.count())});
  if (!add.ok()) QM_CHECK(applyLocked(ctx, false, cfg));
  return base::ok();
}

base::Result<UnblockResult> Manager::Unblock(const base::Context& ctx, std::string_view ip) {
  Prefix p = QM_TRY(ParsePrefix(ip));
  std::lock_guard lock(mu_);
  Runtime& rt = runtime();
  UnblockResult res;
  res.removed += static_cast<std::int64_t>(
      std::erase_if(rt.temp, [&](const TempEntry& t) { return overlapsText(p, t.ip); }));
  res.removed += static_cast<std::int64_t>(
      std::erase_if(rt.auto_, [&](const AutoEntry& a) { return overlapsText(p, a.ip); }));
  std::string key = PrefixString(p);
  rt.strikes.erase(key);
  if (lfd_) lfd_->Forget(key);
  event(key, "admin", "unblock", "");
  Config cfg = LoadConfig();
  for (const auto& d : cfg.deny) res.in_deny_list = res.in_deny_list || overlapsText(p, d.ip);
  saveRuntime();
  if (cfg.enabled) QM_CHECK(applyLocked(ctx, false, cfg));
  return res;
}

base::Result<FlushResult> Manager::Flush(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  Runtime& rt = runtime();
  FlushResult res{static_cast<std::int64_t>(rt.temp.size() + rt.auto_.size())};
  rt.temp.clear();
  rt.auto_.clear();
  rt.strikes.clear();
  if (lfd_) lfd_->Reset();
  event("", "admin", "unblock", fmt::format("flushed {} blocks", res.flushed));
  saveRuntime();
  Config cfg = LoadConfig();
  if (cfg.enabled) QM_CHECK(applyLocked(ctx, false, cfg));
  return res;
}

base::Result<std::vector<Match>> Manager::Search(std::string_view ip) {
  Prefix p = QM_TRY(ParsePrefix(ip));
  std::lock_guard lock(mu_);
  Config cfg = LoadConfig();
  const Runtime& rt = runtime();
  std::vector<Match> out;
  std::pair<std::string_view, const std::vector<Entry>*> lists[] = {{"allow", &cfg.allow},
                                                                    {"deny", &cfg.deny},
                                                                    {"ignore", &cfg.ignore},
                                                                    {"deny_out", &cfg.deny_out}};
  for (const auto& [name, list] : lists) {
    for (const auto& e : *list) {
      if (overlapsText(p, e.ip)) out.push_back({std::string(name), e.ip, e.comment, ""});
    }
  }
  for (const auto& t : cfg.protected_ips) {
    if (overlapsText(p, t)) out.push_back({"protected", t, "controller / admin", ""});
  }
  for (const auto& t : rt.temp) {
    if (overlapsText(p, t.ip)) {
      out.push_back(
          {"temp_" + t.action, t.ip, t.comment, base::format_rfc3339_nano(t.expires.truncate(1s))});
    }
  }
  for (const auto& a : rt.auto_) {
    if (overlapsText(p, a.ip)) out.push_back({"auto_deny", a.ip, a.comment, ""});
  }
  auto srcs = internal::sources(cfg, opts_.country_base);
  std::pair<std::string_view, const std::vector<internal::ListSource>*> groups[] = {
      {"blocklist", &srcs.block}, {"country_deny", &srcs.deny}, {"country_allow", &srcs.allow}};
  for (const auto& [name, group] : groups) {
    for (const auto& src : *group) {
      auto content = sys::ReadFile(fmt::format("{}/{}.txt", kListsDir, src.key), kListCap + 1);
      if (!content) continue;
      for (const auto& q : internal::parseList(*content, src.max)) {
        if (!p.overlaps(q)) continue;
        std::string comment = src.key;
        if (comment.starts_with("bl_")) comment.erase(0, 3);
        if (comment.starts_with("cc")) comment.erase(0, 2);
        out.push_back({std::string(name), PrefixString(q), comment, ""});
        break;
      }
    }
  }
  return out;
}

std::vector<Event> Manager::EventsAfter(std::int64_t after, std::int64_t limit) {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (Event e : runtime().events) {
    if (e.seq == 0) e.seq = e.at.unix_seconds() * 1'000'000'000 + e.at.nanosecond();
    if (e.seq > after) out.push_back(std::move(e));
  }
  if (limit > 0 && static_cast<std::int64_t>(out.size()) > limit) {
    out.erase(out.begin(), out.end() - limit);
  }
  return out;
}

namespace internal {

// The manager's side of the login-failure watcher's blocks: its lock, its strikes and its timed
// and automatic denies, with the saved settings.
class ManagerBlocker final : public Blocker {
 public:
  explicit ManagerBlocker(Manager& m) : m_(m) {}

  const base::Logger& log() const { return m_.log_; }
  execx::Runner& runner() const { return m_.env_.Run; }
  const base::Clock& clock() const { return *m_.opts_.clock; }

  void lock() override { m_.mu_.lock(); }
  void unlock() override { m_.mu_.unlock(); }

  bool blockable(std::string_view ip) override {
    const Config cfg = m_.LoadConfig();
    auto p = ParsePrefix(ip);
    return cfg.enabled && p.ok() && !m_.isProtected(*p, cfg);
  }

  std::int64_t strike(std::string_view ip, base::Time at) override {
    auto& strikes = m_.runtime().strikes[std::string(ip)];
    strikes.push_back(at);
    return static_cast<std::int64_t>(strikes.size());
  }

  base::Result<void> autoDeny(const base::Context& ctx, std::string_view ip,
                              std::string_view service, std::string_view detail,
                              std::string_view comment, base::Time at) override {
    Runtime& rt = m_.runtime();
    const std::string key(ip);
    rt.auto_.push_back(AutoEntry{key, std::string(comment), at});
    rt.strikes.erase(key);
    std::erase_if(rt.temp, [&](const TempEntry& e) { return e.ip == key; });
    m_.event(key, std::string(service), "perm_block", std::string(detail));
    m_.saveRuntime();
    QM_CHECK(m_.applyLocked(ctx, false, m_.LoadConfig()));
    return base::ok();
  }

  base::Result<void> tempDeny(const base::Context& ctx, std::string_view ip,
                              std::chrono::seconds duration, std::string_view comment,
                              std::string_view source) override {
    const Prefix p = QM_TRY(ParsePrefix(ip));
    return m_.tempLocked(ctx, p, "deny", m_.LoadConfig(), duration, std::string(comment),
                         std::string(source));
  }

 private:
  Manager& m_;
};

}  // namespace internal

namespace {

// The watcher and the manager's side of its blocks, alive as long as either is used.
struct BoundWatcher {
  explicit BoundWatcher(Manager& m)
      : blocker(m), watcher(blocker, blocker.runner(), blocker.log(), LFD{}, blocker.clock()) {}
  internal::ManagerBlocker blocker;
  Watcher watcher;
};

class LogWatcherFactory final : public WatcherFactory {
 public:
  std::shared_ptr<LoginWatcher> New(Manager& m) override {
    auto bound = std::make_shared<BoundWatcher>(m);
    return std::shared_ptr<LoginWatcher>(bound, &bound->watcher);
  }
};

}  // namespace

WatcherFactory& LogWatchers() {
  static LogWatcherFactory factory;
  return factory;
}

}  // namespace quillmar::firewall
