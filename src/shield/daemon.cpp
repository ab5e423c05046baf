#include "shield/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "httpserver/server.h"
#include "shield/daemon_internal.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace quillmar::shield {
namespace {

using std::chrono::seconds;

constexpr std::size_t kMaxListsFile = std::size_t{512} << 20;
constexpr std::size_t kMaxSecret = 4096;
constexpr std::size_t kCheckConnections = 256, kCheckThreads = 32;
// The most servers that take turns at the check's listener, each on a thread of its own.
constexpr std::size_t kCheckServers = 4;

const std::vector<std::string> kNeverBlock = {"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",
                                              "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",
                                              "192.168.0.0/16", "224.0.0.0/3",    "::1/128",
                                              "fc00::/7",       "fe80::/10",      "ff00::/8"};

int rank(std::string_view state) {
  if (state == "challenge") return 1;
  if (state == "tarpit") return 2;
  if (state == "ban") return 3;
  return 0;
}

std::vector<std::string> exactAddrs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    auto p = ParsePrefix(t);
    if (!p.ok()) continue;
    if (p->bits != (p->ip.is4 ? 32 : 128)) continue;
    out.push_back(base::to_string(p->ip));
  }
  return out;
}

std::optional<base::Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

base::Result<Lists> loadListsFile(const std::string& path) {
  auto text = sys::ReadFile(path, kMaxListsFile);
  if (!text.ok()) {
    if (base::is(text.error(), base::errc::not_found)) return Lists{};
    return std::move(text).error();
  }
  Lists l;
  if (auto r = json::decode(*text, l); !r.ok()) {
    return base::Error(fmt::format("{}: {}", path, r.error().message()));
  }
  return l;
}

std::mutex log_mu;

}  // namespace

namespace internal {

bool isNginx(std::string_view web) {
  return web == "nginx" || web == "nginx-apache";
}

std::optional<gid_t> webGroup(std::string_view web) {
  const char* name = isNginx(web)                                   ? "nginx"
                     : web == "apache"                              ? "apache"
                     : web == "litespeed" || web == "openlitespeed" ? "nobody"
                                                                    : nullptr;
  if (!name) return std::nullopt;
  auto g = sys::GroupID(name);
  if (!g.ok()) return std::nullopt;
  return *g;
}

base::Result<void> ownSocketDir(const std::string& dir, mode_t mode) {
  QM_CHECK(sys::MkdirAll(dir, mode));
  base::unique_fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return base::Error::os("open", dir, errno);
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0) return base::Error::os("stat", dir, errno);
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(dfd.get(), ::geteuid(), ::getegid()) != 0) {
    return base::Error::os("chown", dir, errno);
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(dfd.get(), mode) != 0) {
    return base::Error::os("chmod", dir, errno);
  }
  return base::ok();
}

}  // namespace internal

void Logf(std::string_view line) {
  std::lock_guard lk(log_mu);
  std::string l(line);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

struct Daemon::ListState {
  std::string version;
  Ranges ipdb_all, ipdb_chal;
  std::map<std::string, Ranges> country_all, country_chal;
  bool enforce = false;
  bool challenge_off = false;
  std::int64_t ipdb_size = 0;
  std::map<std::string, std::string> digests;
  // What the kernel's list sets hold since the last write that reached them; a set missing here
  // is unknown (never written, a failed write, the table made anew) and is next written whole.
  std::map<std::string, Ranges> written;
};

// Hands every followed request and ModSecurity block to the meter, the lists and the engine.
class Daemon::Tap final : public Tailer::RequestHandler, public Tailer::WAFHandler {
 public:
  Tap(Daemon& d, const base::Context& ctx) : d_(d), ctx_(ctx) {}
  void OnRequest(const Request& r) override { OnRequests(std::span<const Request>(&r, 1)); }
  // The engine takes the requests of a batch together (their look-ups go to memory side by side);
  // each request is then counted, checked against the lists and its decisions acted upon in
  // turn, as if it had come alone: the engine's own view depends on none of these.
  void OnRequests(std::span<const Request> rs) override {
    d_.meter_.Hits(rs);
    // The lists as they stand for this run of requests (a change lands at the next run).
    std::shared_ptr<const ListState> ls;
    std::shared_ptr<const re2::RE2> ai;
    std::shared_ptr<const NameMatcher> names;
    bool ai_named = false;
    {
      std::lock_guard lk(d_.mu_);
      ls = d_.ls_;
      ai = d_.ai_re_;
      names = d_.agent_names_;
      ai_named = ai != nullptr && d_.agent_names_ai_ == ai.get();
    }
    if (names != d_.agents_by_) {
      d_.agents_.Clear();
      d_.agents_by_ = names;
    }
    const std::uint64_t crawler_bits = (std::uint64_t{1} << Engine::CrawlerNames().size()) - 1;
    for (std::size_t at = 0; at < rs.size(); at += Engine::kBatch) {
      const auto part = rs.subspan(at, std::min(rs.size() - at, Engine::kBatch));
      // Each user agent is looked up once for both checks; the batch's slots are loaded first.
      std::array<std::uint64_t, Engine::kBatch> hashes;
      for (std::size_t i = 0; i < part.size(); ++i) {
        hashes[i] = AgentHash(part[i].user_agent);
        d_.agents_.Prefetch(hashes[i]);
      }
      for (std::size_t i = 0; i < part.size(); ++i) {
        found_[i] = d_.agents_.Of(part[i].user_agent, hashes[i], *names);
        crawlers_[i] = found_[i].names & crawler_bits;
      }
      out_.clear();
      d_.eng_->ObserveBatch(part, crawlers_, out_, ends_);
      std::size_t from = 0;
      for (std::size_t i = 0; i < part.size(); ++i) {
        const Request& r = part[i];
        // An ASCII agent without any of the AI crawler names as plain text cannot match (the
        // expression folds case beyond ASCII: other agents go to it).
        const bool ai_none = ai_named && found_[i].ascii && (found_[i].names & ~crawler_bits) == 0;
        if (ls) d_.listRequest(ctx_, *ls, ai, r, ai_none);
        if (ends_[i] > from) {
          d_.decide(ctx_, std::span<const Decision>(out_).subspan(from, ends_[i] - from));
        }
        from = ends_[i];
      }
    }
  }
  void OnWAF(base::Time t, const std::string& ip, const std::string& host,
             const std::vector<std::string>& rules) override {
    d_.meter_.WAFHost(host, rules);
    d_.Decide(ctx_, d_.eng_->ObserveWAF(t, ip, host, rules));
  }

 private:
  Daemon& d_;
  const base::Context& ctx_;
  std::vector<Decision> out_;
  std::array<std::size_t, Engine::kBatch> ends_{};
  std::array<AgentTable::Found, Engine::kBatch> found_{};
  std::array<std::uint64_t, Engine::kBatch> crawlers_{};
};

Daemon::Daemon(Platform& platform, Paths paths, std::shared_ptr<Resolver> resolver,
               const base::Clock& clock)
    : platform_(platform),
      paths_(std::move(paths)),
      resolver_(std::move(resolver)),
      clock_(clock),
      meter_(clock),
      relay_key_(paths_.relay_key) {}

Daemon::~Daemon() {
  if (events_fd_ >= 0) ::close(events_fd_);
}

base::Time Daemon::now() const {
  return base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
}

Policy Daemon::pol() const {
  std::lock_guard lk(mu_);
  return pol_;
}

void Daemon::followLocal(const base::Context& ctx) {
  std::vector<std::string> now_local = platform_.LocalAddrs();
  std::sort(now_local.begin(), now_local.end());
  now_local.erase(std::unique(now_local.begin(), now_local.end()), now_local.end());
  if (now_local == local_addrs_) return;
  std::vector<std::string> gained;
  std::set_difference(now_local.begin(), now_local.end(), local_addrs_.begin(), local_addrs_.end(),
                      std::back_inserter(gained));
  local_addrs_ = now_local;
  Policy local = pol();
  for (const std::string& a : now_local) local.protected_ips.push_back(a);
  {
    std::lock_guard lk(mu_);
    passed_ = exactAddrs(local.protected_ips);
  }
  eng_->SetPolicy(local);
  for (const std::string& a : gained) {
    auto canon = CanonIP(a);
    if (!canon) continue;
    if (auto prev = clear(ctx, *canon)) {
      event({.action = "unban",
             .ip = *canon,
             .reason = "was " + prev->state + "; now an address of this server",
             .source = "auto"});
    }
  }
  store_->Touch();
  ngx_prompt_ = true;
  applyLists(ctx, false);
}

Policy Daemon::withLocal(Policy p) const {
  for (std::string& a : platform_.LocalAddrs()) p.protected_ips.push_back(std::move(a));
  return p;
}

std::string Daemon::secret() {
  auto text = sys::ReadFile(paths_.secret, kMaxSecret);
  if (text.ok() && text->size() >= 32) return *text;
  auto key = base::random_bytes(32);
  if (!key.ok()) return "";
  (void)WriteAtomicFile(paths_.secret, *key, 0600);
  return *key;
}

void Daemon::loadSites() {
  auto s = LoadSites(paths_.sites);
  if (!s.ok()) {
    Logf(fmt::format("sites: {}", s.error().message()));
    return;
  }
  std::map<std::string, std::vector<std::string>> names;
  for (const Site& site : s->sites) names[site.vhost] = site.names;
  {
    std::lock_guard lk(mu_);
    sites_ = *s;
    vhost_names_ = std::move(names);
  }
  tail_->SetSites(s->sites);
  if (chal_) {
    chal_->SetWebGroup(internal::webGroup(s->web_server));
    guardCheckSocket();
  }
}

base::Result<void> Daemon::Init(const base::Context& ctx) {
  Policy p;
  auto loaded = LoadPolicy(paths_.policy);
  if (loaded.ok()) {
    p = std::move(loaded.value);
  } else {
    Logf(fmt::format("policy: {} (using defaults, observe mode)", loaded.error->message()));
    p = Policy{};
    (void)p.Validate();
  }
  auto st = LoadStore(paths_.state);
  if (!st.ok()) {
    Logf(fmt::format("state: {} (starting empty)", st.error->message()));
    // The next save would replace the file: keep what could not be read beside it.
    const std::string aside = paths_.state + ".unreadable";
    if (sys::Rename(paths_.state, aside)) {
      Logf(fmt::format("state: the unreadable file is kept as {}", aside));
    }
  }
  store_ = std::move(st.value);
  local_addrs_ = platform_.LocalAddrs();
  std::sort(local_addrs_.begin(), local_addrs_.end());
  local_addrs_.erase(std::unique(local_addrs_.begin(), local_addrs_.end()), local_addrs_.end());
  Policy local = withLocal(p);
  {
    std::lock_guard lk(mu_);
    pol_ = p;
    passed_ = exactAddrs(local.protected_ips);
  }
  store_->SyncPanelWhitelist(p.challenge_whitelist);
  eng_ = std::make_unique<Engine>(local, resolver_);
  tail_ = std::make_unique<Tailer>(paths_.audit);
  started_ = now();
  chal_ = std::make_unique<Challenger>(secret(), static_cast<int>(p.difficulty), p.brand_name,
                                       *this, clock_);
  loadSites();
  if (sys::MkdirAll(sys::DirOf(paths_.events), 0750).ok()) {
    std::lock_guard lk(mu_);
    openEvents(false);
  }
  QM_CHECK(EnsureMaps(paths_.maps));
  base::Time t = now();
  (void)store_->Expire(t);
  if (p.mode != "off") {
    if (auto r = platform_.Nft(ctx, SetupScript(store_->IPs(), t)); !r.ok()) {
      return base::wrap("nftables", std::move(r).error());
    }
  }
  loadLists(ctx, true);
  writeMaps(ctx, t, true);
  return {};
}

void Daemon::Step(const base::Context& ctx, base::Time t) {
  for (const Decision& d : eng_->TakeBotDecisions()) applyBot(d);
  const std::string mode = pol().mode;
  if (mode != "off") {
    // The table changes of this turn's escalations go to nft together, in their order.
    std::vector<Change> changes;
    loop_changes_ = &changes;
    Tap tap(*this, ctx);
    tail_->Poll(t, tap, tap);
    Decide(ctx, eng_->Tick(t));
    loop_changes_ = nullptr;
    if (!changes.empty()) applyChanges(ctx, changes, now());
  }
  const std::uint64_t n = wake_++;
  if (n % 5 == 0) {
    if (auto m = modTime(paths_.sites); m && m != sites_mod_) {
      loadSites();
      sites_mod_ = m;
    }
    expire(t);
    loadLists(ctx, false);
    followLocal(ctx);
    followWebGroup();
  }
  if (n % 60 == 59 && mode != "off") readCounters(ctx);
  writeMaps(ctx, t, false);
  if (n % 30 == 0) (void)store_->SaveChanged();
}

void Daemon::Decide(const base::Context& ctx, const std::vector<Decision>& ds) {
  decide(ctx, ds);
}

void Daemon::decide(const base::Context& ctx, std::span<const Decision> ds) {
  for (const Decision& d : ds) {
    if (d.kind == "ip") {
      escalate(ctx, d);
    } else if (d.kind == "site") {
      siteChallenge(d);
    } else if (d.kind == "bot") {
      applyBot(d);
    }
  }
}

void Daemon::escalate(const base::Context& ctx, const Decision& d) {
  const base::Time t = now();
  const Policy p = pol();
  const Policy th = eng_->GetPolicy();
  std::string state;
  if (d.score >= th.ban_at) {
    state = "ban";
  } else if (d.score >= th.tarpit_at) {
    state = "tarpit";
  } else if (d.score >= th.challenge_at) {
    state = "challenge";
  } else {
    return;
  }
  // An address that passed a check (or sat in the tarpit) of late and is caught again goes up a
  // step for each: solving the check does not start it afresh. Not for what a crowd behind one
  // address does (an office, an app's polling, a CDN's edge): that is checked again as often as
  // it is caught, and climbs only by its score.
  std::string after;
  if (!d.crowd) {
    int rung = 0;
    {
      std::lock_guard pl(pass_mu_);
      rung = history_.Rung(d.ip, t);
    }
    const std::string least = rung >= 2 ? "ban" : rung == 1 ? "tarpit" : "";
    if (rank(least) > rank(state)) {
      state = least;
      after = fmt::format(" (caught again after {} checks in 24 h)", rung);
    }
  }
  if (state == "challenge" && p.challenge_off) return;
  if (auto cur = store_->IP(d.ip, t);
      cur && cur->state != "passed" && rank(cur->state) >= rank(state)) {
    return;
  }
  IPEntry e{.ip = d.ip, .state = state, .until = {}, .reason = d.reason + after, .source = "auto"};
  if (state == "challenge") {
    e.until = t + seconds(p.challenge_sec);
  } else if (state == "tarpit") {
    e.until = t + seconds(p.tarpit_sec);
  } else {
    if (!banAllowed(t, p.max_bans_per_min)) {
      event({.action = "ban-capped",
             .ip = d.ip,
             .reason = "ban rate cap reached; " + d.reason,
             .source = "auto"});
      return;
    }
    const int k = store_->BansWithin(d.ip, t, std::chrono::hours(24));
    const auto& ladder = p.ban_ladder_sec;
    std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(k), ladder.size() - 1);
    e.until = t + seconds(ladder[step]);
    if (k > 0) e.reason += fmt::format(" (ban {} in 24 h)", k + 1);
  }
  Event ev{.action = state,
           .ip = d.ip,
           .vhost = d.vhost,
           .score = d.score,
           .until = e.until,
           .reason = e.reason,
           .source = "auto",
           .mode = p.mode};
  if (p.mode == "enforce") {
    // Without room in the table nothing was done: no event or count says otherwise.
    if (!set(ctx, e, loop_changes_)) return;
    if (state == "tarpit") {
      std::lock_guard pl(pass_mu_);
      history_.Tarpit(d.ip, t);
    }
    event(std::move(ev));
    count(state);
  } else {
    ev.action = "observe:" + state;
    event(std::move(ev));
    count("observed");
  }
}

void Daemon::siteChallenge(const Decision& d) {
  const base::Time t = now();
  Policy p;
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    p = pol_;
    if (auto it = vhost_names_.find(d.vhost); it != vhost_names_.end()) names = it->second;
  }
  if (names.empty()) names = {d.vhost};
  const base::Time until = t + seconds(p.site_challenge_sec);
  if (p.challenge_off) {
    event({.action = "site-flood",
           .vhost = d.vhost,
           .score = d.score,
           .reason = d.reason + " (the browser check is off on this server)",
           .source = "auto",
           .mode = p.mode});
    return;
  }
  Event ev{.action = "site-challenge",
           .vhost = d.vhost,
           .score = d.score,
           .until = until,
           .reason = d.reason,
           .source = "auto",
           .mode = p.mode};
  if (p.mode != "enforce") {
    ev.action = "observe:site-challenge";
    event(std::move(ev));
    count("observed");
    return;
  }
  store_->SetSite(d.vhost, names, until, d.reason, "auto");
  event(std::move(ev));
  count("site");
}

void Daemon::applyBot(const Decision& d) {
  const base::Time t = now();
  auto cur = store_->IP(d.ip, t);
  if (cur && cur->state != "passed") return;
  (void)store_->SetIP({.ip = d.ip,
                       .state = "passed",
                       .until = t + std::chrono::hours(24),
                       .reason = d.reason,
                       .source = "bot",
                       .since = t});
}

bool Daemon::set(const base::Context& ctx, const IPEntry& e, std::vector<Change>* later) {
  const base::Time t = now();
  IPEntry stored = e;
  if (!stored.since || stored.since->is_zero()) stored.since = t;
  bool kept = false;
  auto prev = store_->SetIP(std::move(stored), &kept);
  if (!kept) {
    ++refused_;
    if (!refused_logged_ || t - *refused_logged_ >= seconds(60)) {
      Logf(
          fmt::format("address table full ({} entries): {} automatic state(s) not stored, the "
                      "last {} for {}",
                      Store::kMaxIPs, refused_, e.state, e.ip));
      refused_ = 0;
      refused_logged_ = t;
    }
    return false;
  }
  std::vector<Change> changes;
  if (prev && !SetName(*prev).empty() && SetName(*prev) != SetName(e)) {
    changes.push_back({*prev, false});
  }
  if (!SetName(e).empty()) changes.push_back({e, true});
  if (later != nullptr) {
    later->insert(later->end(), changes.begin(), changes.end());
    return true;
  }
  applyChanges(ctx, changes, t);
  return true;
}

void Daemon::applyChanges(const base::Context& ctx, const std::vector<Change>& changes,
                          base::Time t) {
  std::string script = ChangeScript(changes, t);
  if (script.empty()) return;
  if (auto r = platform_.Nft(ctx, script); !r.ok()) {
    Logf(fmt::format("nftables: {}", r.error().message()));
  }
}

std::optional<IPEntry> Daemon::clear(const base::Context& ctx, const std::string& ip) {
  auto prev = store_->DeleteIP(ip);
  if (prev && !SetName(*prev).empty()) {
    if (auto r = platform_.Nft(ctx, ChangeScript({{*prev, false}}, now())); !r.ok()) {
      Logf(fmt::format("nftables: {}", r.error().message()));
    }
  }
  eng_->Forget(ip);
  return prev;
}

void Daemon::expire(base::Time t) {
  auto [ips, sites] = store_->Expire(t);
  for (const IPEntry& e : ips) {
    if (e.state == "ban" || e.state == "tarpit") {
      event({.action = "expire:" + e.state, .ip = e.ip, .source = "auto"});
    }
  }
  for (const SiteEntry& s : sites)
    event({.action = "site-clear", .vhost = s.vhost, .source = "auto"});
}

void Daemon::writeMaps(const base::Context& ctx, base::Time t, bool forced) {
  const std::uint64_t ver = store_->Version();
  if (forced || !maps_written_ || ver != maps_ver_ || (maps_end_ && t >= *maps_end_)) {
    std::vector<std::string> passed;
    {
      std::lock_guard lk(mu_);
      passed = passed_;
    }
    map_addrs_.Update(*store_);
    const MapContents contents = map_addrs_.Render(*store_, t, passed);
    auto w = WriteMaps(contents, paths_.maps, &maps_files_);
    if (!w.ok()) {
      Logf(fmt::format("maps: {}", w.error->message()));
      return;
    }
    maps_ver_ = ver;
    maps_end_ = map_addrs_.NextEnd(t);
    for (const SiteEntry& site : store_->Sites()) {
      if (site.until > t && (!maps_end_ || site.until < *maps_end_)) maps_end_ = site.until;
    }
    ngx_view_ = ViewOf(contents, map_addrs_.Held(t));
    // The files as found at start are what nginx was last given.
    if (!maps_written_ && !w.value) ngx_loaded_ = ngx_view_;
    maps_written_ = true;
  }
  std::string web;
  {
    std::lock_guard lk(mu_);
    web = sites_.web_server;
  }
  if (!internal::isNginx(web)) {
    // The other servers read the map files by themselves.
    ngx_loaded_ = ngx_view_;
    served(maps_ver_);
    return;
  }
  // Changes that nginx would not act on (a pass while no site is checked, a challenge come and
  // gone between reloads, a check become a ban) need no reload of their own; the changes of ten
  // seconds and more go in one. What an operator changed is reloaded for in any case.
  if (ngx_prompt_.exchange(false)) ngx_force_ = true;
  const bool needed = !ngx_loaded_ || NeedsReload(*ngx_loaded_, ngx_view_);
  if (!needed) served(maps_ver_);
  if (ngx_loaded_ == ngx_view_) return;
  if (!needed && !ngx_force_) return;
  if (ngx_next_ && t < *ngx_next_) return;
  const std::uint64_t loading = maps_ver_;
  const NginxView view = ngx_view_;
  const auto started = clock_.now();
  auto r = platform_.ReloadWeb(ctx, web);
  // The wait for nginx's new workers (old ones finishing their requests) is no cost of the reload.
  const auto took = std::max<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - started) -
          platform_.LastWorkerWait(),
      std::chrono::nanoseconds{0});
  // However long a reload of a large configuration takes, it costs at most a tenth of the time.
  const auto gap = std::max<std::chrono::nanoseconds>(seconds(10), took * 10);
  if (r.ok()) {
    ngx_loaded_ = view;
    ngx_force_ = false;
    ngx_next_ = t + gap;
    ngx_failures_ = 0;
    ngx_error_.clear();
    served(loading);
    return;
  }
  // Tried again after 20, 40, 80 … seconds, at most every ten minutes; each kind of failure is
  // logged once until a reload succeeds.
  ngx_failures_ = std::min(ngx_failures_ + 1, 16);
  const auto backoff = std::min<std::chrono::nanoseconds>(gap * (std::int64_t{1} << ngx_failures_),
                                                          std::chrono::minutes(10));
  ngx_next_ = t + backoff;
  if (r.error().message() != ngx_error_) {
    ngx_error_ = r.error().message();
    Logf(fmt::format("nginx reload: {}", ngx_error_));
  }
}

void Daemon::event(Event e) {
  if (e.time.is_zero()) e.time = now();
  e = ring_.Add(std::move(e));
  std::lock_guard lk(mu_);
  if (events_fd_ < 0) return;
  std::string line = json::encode(e);
  line += '\n';
  if (events_size_ + static_cast<std::int64_t>(line.size()) > kEventsCap) openEvents(true);
  if (events_fd_ < 0) return;
  if (::write(events_fd_, line.data(), line.size()) > 0) {
    events_size_ += static_cast<std::int64_t>(line.size());
  }
}

void Daemon::openEvents(bool rotate) {
  if (events_fd_ >= 0) ::close(events_fd_);
  events_fd_ = -1;
  if (rotate) (void)sys::Rename(paths_.events, paths_.events + ".1");
  events_fd_ =
      ::open(paths_.events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  struct stat st {};
  events_size_ = events_fd_ >= 0 && ::fstat(events_fd_, &st) == 0 ? st.st_size : 0;
  // A file found already past the cap is set aside at once.
  if (!rotate && events_size_ >= kEventsCap) openEvents(true);
}

void Daemon::count(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    stats_[name]++;
  }
  meter_.Count(name);
}

bool Daemon::banAllowed(base::Time t, std::int64_t cap) {
  std::erase_if(ban_times_, [&](base::Time b) { return t - b >= seconds(60); });
  if (static_cast<std::int64_t>(ban_times_.size()) >= cap) return false;
  ban_times_.push_back(t);
  return true;
}

void Daemon::dropChallenges() {
  for (const IPEntry& e : store_->IPs()) {
    if (e.state == "challenge") (void)store_->DeleteIP(e.ip);
  }
  for (const SiteEntry& s : store_->Sites()) (void)store_->DeleteSite(s.vhost);
}

base::Result<void> Daemon::SetPolicy(const base::Context& ctx, Policy p) {
  QM_CHECK(p.Validate());
  const Policy local = withLocal(p);
  std::string old;
  {
    std::lock_guard lk(mu_);
    old = pol_.mode;
    pol_ = p;
    passed_ = exactAddrs(local.protected_ips);
  }
  store_->Touch();
  ngx_prompt_ = true;
  eng_->SetPolicy(local);
  chal_->SetPolicy(static_cast<int>(p.difficulty), p.brand_name);
  store_->SyncPanelWhitelist(p.challenge_whitelist);
  if (p.challenge_off) dropChallenges();
  if (p.mode == "off" && old != "off") {
    {
      std::lock_guard lk(mu_);
      if (ls_) {
        auto copy = std::make_shared<ListState>(*ls_);
        copy->digests.clear();
        copy->written.clear();
        ls_ = std::move(copy);
      }
    }
    return platform_.Nft(ctx, RemoveScript());
  }
  if (old == "off" && p.mode != "off") {
    QM_CHECK(platform_.Nft(ctx, SetupScript(store_->IPs(), now())));
    applyLists(ctx, true);
    return {};
  }
  applyLists(ctx, false);
  return {};
}

// ----- lists

void Daemon::loadLists(const base::Context& ctx, bool force) {
  auto m = modTime(paths_.lists).value_or(base::Time());
  if (!force) {
    std::lock_guard lk(mu_);
    if (lists_mod_ && *lists_mod_ == m) return;
  }
  auto l = loadListsFile(paths_.lists);
  if (!l.ok()) {
    // The sets keep the last good lists; the same bad file is reported once.
    Logf(fmt::format("lists: {}", l.error().message()));
    std::lock_guard lk(mu_);
    lists_mod_ = m;
    return;
  }
  {
    std::lock_guard lk(mu_);
    lists_ = std::make_shared<const Lists>(std::move(*l));
    lists_mod_ = m;
  }
  applyLists(ctx, force);
}

void Daemon::applyLists(const base::Context& ctx, bool force) {
  std::lock_guard apply(list_apply_mu_);
  Policy p;
  std::shared_ptr<const Lists> lists_now;
  std::map<std::string, std::string> old;
  std::map<std::string, Ranges> old_written;
  {
    std::lock_guard lk(mu_);
    p = pol_;
    lists_now = lists_;
    if (ls_) {
      old = ls_->digests;
      old_written = ls_->written;
    }
  }
  const Lists& lists = *lists_now;
  std::vector<std::string> never_texts = kNeverBlock;
  for (const std::string& a : withLocal(p).protected_ips) never_texts.push_back(a);
  const Ranges never = Ranges::New(never_texts);
  auto st = std::make_shared<ListState>();
  st->version = lists.version;
  st->enforce = p.mode == "enforce";
  st->challenge_off = p.challenge_off;
  std::map<std::string, Ranges> sets = {{"allow", never}, {"ipdb", {}}, {"ipdbc", {}}, {"geo", {}}};
  if (p.ipdb.enabled) {
    Ranges r = Ranges::New(lists.ipdb).Minus(never);
    st->ipdb_all = r;
    st->ipdb_size = static_cast<std::int64_t>(r.Len());
    if (st->enforce) {
      if (p.ipdb.action == "challenge" && !p.challenge_off) {
        sets["ipdbc"] = r;
        st->ipdb_chal = r;
      } else {
        sets["ipdb"] = r;
      }
    }
  }
  std::vector<std::string> block_texts;
  for (const CountryRule& rule : p.countries) {
    auto it = lists.countries.find(rule.code);
    static const std::vector<std::string> none;
    const auto& entries = it == lists.countries.end() ? none : it->second;
    Ranges r = Ranges::New(entries).Minus(never);
    st->country_all[rule.code] = r;
    if (!st->enforce) continue;
    if (rule.action == "block") {
      block_texts.insert(block_texts.end(), entries.begin(), entries.end());
    } else if (!p.challenge_off) {
      st->country_chal[rule.code] = r;
    }
  }
  sets["geo"] = Ranges::New(block_texts).Minus(never);
  std::map<std::string, Ranges> write;
  for (const auto& [name, r] : sets) {
    std::string dg = r.Digest();
    st->digests[name] = dg;
    auto o = old.find(name);
    if (force || o == old.end() || o->second != dg) write[name] = r;
  }
  // A forced apply follows a new table: its sets are written whole.
  if (!force) st->written = std::move(old_written);
  if (p.mode == "off") {
    st->written.clear();
  } else if (!write.empty()) {
    std::vector<ListWrite> writes;
    bool delta = false;
    for (const auto& [name, r] : write) {
      auto w = st->written.find(name);
      writes.push_back(ListDelta(name, w == st->written.end() ? nullptr : &w->second, r));
      delta = delta || !writes.back().whole;
    }
    auto r = platform_.WriteLists(ctx, writes);
    if (!r.ok() && delta) {
      // Nothing of the failed transaction was applied; the sets may not hold what was believed.
      Logf(fmt::format("lists: nft: {}; writing the sets whole", r.error().message()));
      writes.clear();
      for (const auto& [name, ranges] : write) writes.push_back(ListDelta(name, nullptr, ranges));
      r = platform_.WriteLists(ctx, writes);
    }
    for (const auto& [name, ranges] : write) {
      if (r.ok()) {
        st->written[name] = ranges;
      } else {
        st->written.erase(name);
      }
    }
    if (!r.ok()) {
      Logf(fmt::format("lists: nft: {}", r.error().message()));
      st->digests = old;
    }
  }
  std::shared_ptr<const re2::RE2> ai;
  if (!p.ai_bots.empty()) {
    std::string pat = "(?i)(";
    for (std::size_t i = 0; i < p.ai_bots.size(); ++i) {
      if (i) pat += '|';
      pat += re2::RE2::QuoteMeta(p.ai_bots[i]);
    }
    pat += ')';
    ai = std::make_shared<re2::RE2>(pat);
  }
  // The same names as plain text after the crawler names, to pass over the agents that hold none
  // of them without the expression; only for names it matches exactly so (ASCII, not empty) and
  // as many as one search takes.
  std::vector<std::string> names = Engine::CrawlerNames();
  const bool plain = !p.ai_bots.empty() && names.size() + p.ai_bots.size() <= 64 &&
                     std::all_of(p.ai_bots.begin(), p.ai_bots.end(), [](const std::string& b) {
                       return !b.empty() && std::all_of(b.begin(), b.end(),
                                                        [](char c) { return (c & 0x80) == 0; });
                     });
  if (plain) names.insert(names.end(), p.ai_bots.begin(), p.ai_bots.end());
  std::lock_guard lk(mu_);
  ls_ = std::move(st);
  ai_re_ = std::move(ai);
  // The same names keep their matcher, and the loop what it found with it.
  if (names != agent_names_list_) {
    agent_names_ = std::make_shared<const NameMatcher>(names);
    agent_names_list_ = std::move(names);
  }
  agent_names_ai_ = plain ? ai_re_.get() : nullptr;
}

const std::string* Daemon::aiMatch(const std::shared_ptr<const re2::RE2>& ai,
                                   std::string_view agent) {
  if (ai != ai_matched_by_) {
    ai_matches_.assign(kAIMatches, AIMatch{});
    ai_matched_by_ = ai;
  }
  const std::uint64_t h = AgentHash(agent);
  AIMatch& m = ai_matches_[h % kAIMatches];
  if (m.used && m.hash == h && m.agent == agent) return m.found ? &m.match : nullptr;
  m.found = re2::RE2::PartialMatch(re2::StringPiece(agent.data(), agent.size()), *ai, &m.match);
  // A long agent is matched each time rather than held.
  m.used = agent.size() <= kAIAgentMax;
  m.hash = h;
  m.agent.assign(m.used ? agent : std::string_view());
  return m.found ? &m.match : nullptr;
}

void Daemon::listRequest(const base::Context& ctx, const ListState& ls,
                         const std::shared_ptr<const re2::RE2>& ai, const Request& r,
                         bool ai_none) {
  if (ai != nullptr && !ai_none) {
    if (const std::string* found = aiMatch(ai, r.user_agent)) {
      const std::string& match = *found;
      if (!ls.enforce) {
        meter_.Count("would_ai");
      } else if (r.status == 403) {
        std::string name = match;
        {
          std::lock_guard lk(mu_);
          for (const std::string& b : pol_.ai_bots) {
            if (base::to_lower_ascii(b) == base::to_lower_ascii(match)) {
              name = b;
              break;
            }
          }
        }
        meter_.AIBlock(name);
      }
    }
  }
  if (ls.enforce) {
    std::string reason, source;
    if (ls.ipdb_chal.Contains(r.ip)) {
      reason = "on the IP reputation list";
      source = "ipdb";
    } else {
      for (const auto& [code, rs] : ls.country_chal) {
        if (rs.Contains(r.ip)) {
          reason = "visitor from " + code;
          source = "country";
          break;
        }
      }
    }
    if (reason.empty()) return;
    if (eng_->Protected(r.ip)) return;
    const std::string canon = base::to_string(r.ip);
    if (store_->IP(canon, r.time)) return;
    const Policy p = pol();
    IPEntry e{.ip = canon,
              .state = "challenge",
              .until = r.time + seconds(p.challenge_sec),
              .reason = reason,
              .source = source};
    if (!set(ctx, e, loop_changes_)) return;
    event({.action = "challenge",
           .ip = canon,
           .vhost = std::string(r.vhost),
           .until = e.until,
           .reason = reason,
           .source = source,
           .mode = p.mode});
    count("challenge");
    return;
  }
  if (ls.ipdb_all.Contains(r.ip)) meter_.Count("would_ipdb");
  for (const auto& [code, rs] : ls.country_all) {
    if (rs.Contains(r.ip)) {
      meter_.Count("would_geo");
      break;
    }
  }
}

void Daemon::passList(const std::string& ip, std::int64_t secs) {
  std::shared_ptr<const ListState> ls;
  {
    std::lock_guard lk(mu_);
    ls = ls_;
  }
  auto a = CanonAddr(ip);
  if (!ls || !a || !ls->ipdb_chal.Contains(*a)) return;
  (void)platform_.Nft(base::Context::background(), PassScript(base::to_string(*a), secs));
}

void Daemon::readCounters(const base::Context& ctx) {
  auto c = platform_.ReadCounters(ctx);
  if (!c.ok()) return;
  std::optional<Counters> prev;
  {
    std::lock_guard lk(mu_);
    prev = std::exchange(last_counters_, *c);
  }
  if (!prev) return;
  Counters inc;
  for (const auto& [k, v] : *c) {
    auto o = prev->find(k);
    inc[k] = (o != prev->end() && o->second <= v) ? v - o->second : v;
  }
  meter_.Drops(inc);
}

Check Daemon::check(const std::string& ip) {
  std::shared_ptr<const ListState> ls;
  Policy p;
  {
    std::lock_guard lk(mu_);
    ls = ls_;
    p = pol_;
  }
  Check c{.ip = ip, .protected_ = eng_->Protected(ip), .mode = p.mode};
  c.state = store_->IP(ip, now());
  auto a = CanonAddr(ip);
  if (ls && a) {
    if (ls->ipdb_all.Contains(*a)) {
      c.ipdb = true;
      c.ipdb_action = p.challenge_off ? "block" : p.ipdb.action;
    }
    for (const auto& [code, r] : ls->country_all) {
      if (!r.Contains(*a)) continue;
      c.country = code;
      for (const CountryRule& rule : p.countries) {
        if (rule.code == code) c.country_action = rule.action;
      }
      break;
    }
  }
  if (c.protected_) {
    c.ipdb_action.clear();
    c.country_action.clear();
  }
  return c;
}

Report Daemon::MakeReport(std::int64_t after_minute, std::int64_t after_event) {
  Report r;
  {
    std::lock_guard lk(mu_);
    r.mode = pol_.mode;
    r.web_server = sites_.web_server;
    r.policy_version = pol_.version;
    r.lists_version = lists_->version;
    r.ipdb_size = ls_ ? ls_->ipdb_size : 0;
    r.countries = static_cast<std::int64_t>(pol_.countries.size());
    r.ai_bots = static_cast<std::int64_t>(pol_.ai_bots.size());
    r.challenge_off = pol_.challenge_off;
  }
  const base::Time t = now();
  for (const IPEntry& e : store_->IPs()) {
    if (e.until > t) r.by_state[e.state]++;
  }
  for (const SiteEntry& s : store_->Sites()) {
    if (s.until > t) r.site_checks.push_back({s.vhost, s.until});
  }
  std::sort(r.site_checks.begin(), r.site_checks.end(),
            [](const SiteCheck& a, const SiteCheck& b) { return a.vhost < b.vhost; });
  r.whitelist = static_cast<std::int64_t>(store_->Whitelist().size());
  r.minutes = meter_.Finished(after_minute);
  for (Minute& m : r.minutes) ReduceSites(m);
  r.events = ring_.After(after_event);
  return r;
}

base::Result<void> Daemon::Run(const base::Context& ctx) {
  base::Context sctx = ctx.with_cancel();
  httpserver::Options o;
  o.header_timeout = seconds(5);
  o.body_timeout = seconds(10);
  o.idle_timeout = seconds(10);
  o.max_header_bytes = 16384;
  o.max_body_bytes = 64 * 1024;
  o.accept_peer = [this](const httpserver::PeerCred& p) { return chal_->MayAsk(p.uid); };
  std::string local;
  // Pages (and refusals) are answered on the serving thread as their requests come: the web
  // server opens a connection for each request it passes on, a flood's included, and handing
  // each to a thread would hold up accepting the next. The threads take only solved checks.
  o.dispatch = [this, &local](const httpserver::Request& req) -> httpserver::Outcome {
    if (chal_->TakesPass(req)) return std::monostate{};
    return ServeCheck(req, local);
  };
  // Several servers, each on a thread of its own, take turns at the listener, so that the web
  // server's workers together do not outrun the one thread a server serves on. The web server's
  // connections (one peer: its workers) and the threads taking solved checks are bounded, the
  // bounds shared out among the servers; past them requests wait in the listen queue. An answer
  // to a solved check waits for the web server's reload, so a few threads more than the passes
  // of a moment.
  const std::size_t servers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kCheckServers);
  o.max_connections = std::max<std::size_t>(kCheckConnections / servers, 1);
  o.max_handler_threads = std::max<std::size_t>(kCheckThreads / servers, 1);
  const httpserver::Handler handler = [this, &local](const base::Context&,
                                                     const httpserver::Request& req) {
    return ServeCheck(req, local);
  };
  auto srv = std::make_unique<httpserver::Server>(handler, o);
  // A check listener that cannot be made is said at once and tried again every few seconds: the
  // daemon's other work goes on meanwhile, and the check is served as soon as it binds.
  auto bound = listenCheck(*srv, local);
  const std::string first_error = bound.ok() ? "" : bound.error().message();
  if (!bound.ok()) Logf(fmt::format("challenge listener: {} (trying again every 5s)", first_error));
  auto lfd = listenSocket();
  if (!lfd.ok()) return std::move(lfd).error();
  base::unique_fd listener(*lfd);
  std::jthread http([&, bound = bound.ok()]() mutable {
    // The same failure is said once.
    std::string said = first_error;
    while (!bound) {
      if (!sctx.sleep_for(seconds(5))) return;
      auto again = listenCheck(*srv, local);
      bound = again.ok();
      if (bound) {
        Logf(fmt::format("challenge listener: listening on {}", paths_.challenge));
      } else if (again.error().message() != said) {
        said = again.error().message();
        Logf(fmt::format("challenge listener: {} (trying again every 5s)", said));
      }
    }
    std::vector<std::unique_ptr<httpserver::Server>> more;
    for (std::size_t i = 1; i < servers; ++i) {
      auto s = std::make_unique<httpserver::Server>(handler, o);
      if (!s->ShareListeners(*srv).ok()) break;
      more.push_back(std::move(s));
    }
    std::vector<std::jthread> serving;
    for (auto& s : more) serving.emplace_back([&sctx, &s] { (void)s->serve(sctx); });
    (void)srv->serve(sctx);
  });
  std::jthread sock([&] { serveSocket(sctx, listener.get()); });
  std::jthread bots([&] { eng_->VerifyBots(sctx); });

  {
    std::lock_guard lk(served_mu_);
    looping_ = true;
  }
  const auto start = clock_.now();
  for (std::uint64_t i = 1; !ctx.done(); ++i) {
    Step(ctx, now());
    // Until the next turn, a solved check wakes the loop for the maps and the reload it needs.
    while (!ctx.done()) {
      const auto wait = start + seconds(i) - clock_.now();
      if (wait <= std::chrono::nanoseconds::zero()) break;
      const base::Context nap = ctx.with_cancel();
      {
        std::lock_guard lk(served_mu_);
        if (std::exchange(pass_wake_, false)) nap.cancel();
        nap_ = nap;
      }
      const bool slept = clock_.sleep(nap, wait);
      {
        std::lock_guard lk(served_mu_);
        nap_.reset();
      }
      if (slept || ctx.done()) break;
      // A pass woke the loop. While nginx may not be reloaded yet, its maps wait for the next
      // turn: the answers wait for the reload in any case, and the passes of a flood cost one
      // render a turn instead of one each.
      const base::Time t = now();
      std::string web;
      {
        std::lock_guard lk(mu_);
        web = sites_.web_server;
      }
      if (internal::isNginx(web) && ngx_next_ && t < *ngx_next_) continue;
      writeMaps(ctx, t, false);
    }
  }
  {
    std::lock_guard lk(served_mu_);
    looping_ = false;
  }
  served_cv_.notify_all();
  (void)store_->Save();
  sctx.cancel();
  bots.join();
  sock.join();
  http.join();
  return {};
}

}  // namespace quillmar::shield
