/*
 * Keeps the shield's per-address entries, site entries, domain whitelist and ban times in memory
 * and saves them as JSON to a single state file. The maps sit under mu_, and time-ordered indexes
 * beside them let SetIP make room in a full table without scanning it. Passes and tarpits are
 * mirrored into small maps under passed_mu_, so those two lookups don't wait for mu_. Changes
 * raise version_, which SaveChanged compares with what was last written. Code holding mu_ may take
 * passed_mu_, never the other way round.
 */
#include "shield/store.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/strings.h"
#include "sys/files.h"

namespace quillmar::shield {
namespace {

// Seven days; Expire drops ban times once they are this old, so a longer window given to
// BansWithin gains nothing after that.
constexpr auto kBanHistory = std::chrono::seconds(604800);
constexpr std::size_t kMaxStateFile = std::size_t{256} << 20;

template <class V>
std::vector<V> valuesOf(const std::map<std::string, V>& m) {
  std::vector<V> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

// The order in which entries of outside traffic are pushed out: the lowest rank first.
int rankOf(std::string_view state) {
  if (state == "challenge") return 1;
  if (state == "tarpit") return 2;
  if (state == "ban") return 3;
  // Rank 0 takes in "passed" and also any state not named above, so such entries share the room of
  // the passes.
  return 0;
}

// An operator's entry, outside every bound.
bool manual(const IPEntry& e) {
  return e.source == "cli" || e.source == "panel";
}

// One dot-separated part of a name: 1 to 63 characters, lower-case letters, digits and inner
// hyphens. Capitals fail, so the caller has to lower-case first.
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

Store::Store(std::string path) : path_(std::move(path)) {}

base::Result<StateFile> DecodeState(std::string_view text) {
  StateFile f;
  QM_CHECK(json::decode(text, f));
  return f;
}

// A store comes back in every case. A file that isn't there gives an empty store and no error; one
// that can't be read or decoded gives an empty store together with the error. No lock is taken, as
// nobody else holds the store yet.
base::Partial<std::unique_ptr<Store>> LoadStore(const std::string& path) {
  auto s = std::make_unique<Store>(path);
  auto text = sys::ReadFile(path, kMaxStateFile);
  if (!text) {
    if (base::is(text.error(), base::errc::not_found)) return s;
    return {std::move(s), std::move(text).error()};
  }
  auto f = DecodeState(*text);
  if (!f) return {std::move(s), base::Error(fmt::format("{}: {}", path, f.error().message()))};
  for (auto& e : f->ips) {
    if (e.since && e.since->is_zero()) e.since.reset();
    // The key is copied out before the entry is moved. If the file names an address twice, the
    // later entry wins.
    std::string key = e.ip;
    s->ips_[key] = std::move(e);
  }
  for (auto& e : f->sites) {
    std::string key = e.vhost;
    s->sites_[key] = std::move(e);
  }
  for (auto& e : f->whitelist) {
    std::string key = e.domain;
    s->whitelist_[key] = std::move(e);
  }
  s->bans_ = std::move(f->bans);
  // A file written before the bounds, or under other ones, is cut to them as if its entries had
  // come one by one.
  for (const auto& [ip, e] : s->ips_) s->index(e);
  // Passes are cut by earliest end here, without the weighing by network that evictPass does.
  while (s->ends_[0].size() > Store::kMaxPassed) {
    s->drop(std::string(s->ends_[0].begin()->second));
  }
  // Rank 3 lets every bounded state go, bans last; the loop also stops when evict finds nothing.
  while (s->bounded() > Store::kMaxIPs && s->evict(3, base::Time::now())) {
  }
  for (const auto& [ip, times] : s->bans_) s->ban_times_ += times.size();
  s->trimBans();
  for (const auto& [ip, e] : s->ips_) s->syncPassed(ip);
  return s;
}

// The state is copied under the lock, but encoded and written outside it, so slow disk work
// doesn't hold up the other methods.
base::Result<void> Store::Save() const {
  StateFile f;
  std::pair<std::uint64_t, std::uint64_t> at;
  {
    std::lock_guard lk(mu_);
    f.ips = valuesOf(ips_);
    f.sites = valuesOf(sites_);
    f.whitelist = valuesOf(whitelist_);
    f.bans = bans_;
    at = {version_, pruned_};
  }
  QM_CHECK(WriteAtomicFile(path_, json::encode(f, {.escape_html = true, .indent = " "}), 0600));
  std::lock_guard lk(mu_);
  // The versions recorded are those of the copy, not the current ones: a change made during the
  // write leaves them unequal, and the next SaveChanged writes again.
  saved_ = at;
  return base::ok();
}

base::Result<void> Store::SaveChanged() const {
  {
    std::lock_guard lk(mu_);
    if (saved_ == std::pair(version_, pruned_)) return base::ok();
  }
  return Save();
}

std::uint64_t Store::Version() const {
  std::lock_guard lk(mu_);
  return version_;
}

void Store::Touch() {
  std::lock_guard lk(mu_);
  ++version_;
}

// An entry that ends exactly at now has already run out, and is hidden here even before Expire
// removes it.
std::optional<IPEntry> Store::IP(const std::string& ip, base::Time now) const {
  std::lock_guard lk(mu_);
  auto it = ips_.find(ip);
  if (it == ips_.end() || !(it->second.until > now)) return std::nullopt;
  return it->second;
}

bool Store::Passed(const std::string& ip, base::Time now) const {
  std::lock_guard lk(passed_mu_);
  auto it = passed_.find(ip);
  return it != passed_.end() && it->second > now;
}

std::optional<base::Time> Store::TarpitUntil(const std::string& ip, base::Time now) const {
  std::lock_guard lk(passed_mu_);
  auto it = tarpits_.find(ip);
  if (it == tarpits_.end() || !(it->second > now)) return std::nullopt;
  return it->second;
}

// Brings both mirrors in line with ips_ for one address, so it must run after ips_ has been
// changed. An address with no entry, or one in another state, leaves both mirrors.
void Store::syncPassed(const std::string& ip) {
  auto it = ips_.find(ip);
  std::lock_guard lk(passed_mu_);
  if (it != ips_.end() && it->second.state == "passed") {
    passed_[ip] = it->second.until;
  } else {
    passed_.erase(ip);
  }
  if (it != ips_.end() && it->second.state == "tarpit") {
    tarpits_[ip] = it->second.until;
  } else {
    tarpits_.erase(ip);
  }
}

// Returns the entry the address had before, or nothing. When stored is set to false, the table was
// full and that earlier entry, if any, still stands.
std::optional<IPEntry> Store::SetIP(IPEntry e, bool* stored) {
  if (!e.since || e.since->is_zero()) e.since = base::Time::now();
  std::lock_guard lk(mu_);
  std::optional<IPEntry> prev;
  auto it = ips_.find(e.ip);
  if (it != ips_.end()) prev = it->second;
  // The entry takes over its address's place; room is made at the entry's time.
  if (prev) unindex(*prev);
  if (!manual(e)) {
    const int rank = rankOf(e.state);
    if (rank == 0) {
      // Passes have a room of their own: a table full of checks never turns away a visitor who
      // solved one.
      while (ends_[0].size() >= kMaxPassed && evictPass(*e.since)) {
      }
    } else {
      // An entry that takes the place of an operator's entry of its address adds nothing to what
      // the table holds, and always has room.
      const bool replaces_manual = prev && manual(*prev);
      // prev is already out of the indexes, so a bounded entry replacing another needs no
      // eviction: at the limit, unindexing leaves one place free.
      if (!replaces_manual && bounded() >= kMaxIPs && !evict(rank, *e.since)) {
        // Nothing was evicted, so putting prev back restores the indexes as they were.
        if (prev) index(*prev);
        if (stored != nullptr) *stored = false;
        return prev;
      }
    }
    index(e);
  }
  // A ban over a ban that has run out (but is not yet expired) starts a new ban.
  const bool live_ban = prev && prev->state == "ban" && prev->until > *e.since;
  // Renewing a running ban is not counted again. With a ban from 10:00 to 11:00, a new one at
  // 10:30 adds no time to the history, while one at 11:05 does.
  if (e.state == "ban" && !live_ban) {
    bans_[e.ip].push_back(*e.since);
    ++ban_times_;
    trimBans();
  }
  // e is moved below, so its address is copied first.
  std::string key = e.ip;
  changedIP(key);
  ips_[key] = std::move(e);
  syncPassed(key);
  ++version_;
  if (stored != nullptr) *stored = true;
  return prev;
}

// Passes and operator entries are not counted: passes have their own limit, and operator entries
// are never indexed.
std::size_t Store::bounded() const {
  return ends_[1].size() + ends_[2].size() + ends_[3].size();
}

std::string Store::passGroup(const std::string& ip) {
  auto a = base::parse_ip(ip);
  if (!a) return ip;
  if (auto v4 = a->to4()) return std::string(reinterpret_cast<const char*>(v4->data()), 3);
  return std::string(reinterpret_cast<const char*>(a->bytes.data()), 6) + "/48";
}

// The indexes are keyed by until and ip and chosen by state and source. None of these may change
// in a stored entry without unindex before and index after, or the old key stays behind.
void Store::index(const IPEntry& e) {
  if (manual(e)) return;
  const int rank = rankOf(e.state);
  ends_[static_cast<std::size_t>(rank)].emplace(e.until, e.ip);
  if (rank == 0) {
    const std::string g = passGroup(e.ip);
    auto& group = pass_groups_[g];
    // group_sizes_ holds one (size, group) pair per group, so a group growing from 2 to 3 loses
    // its pair with 2 and gains one with 3.
    if (!group.empty()) group_sizes_.erase({group.size(), g});
    group.emplace(e.until, e.ip);
    group_sizes_.emplace(group.size(), g);
  }
}

void Store::unindex(const IPEntry& e) {
  if (manual(e)) return;
  const int rank = rankOf(e.state);
  ends_[static_cast<std::size_t>(rank)].erase({e.until, e.ip});
  if (rank == 0) {
    const std::string g = passGroup(e.ip);
    auto it = pass_groups_.find(g);
    if (it == pass_groups_.end() || it->second.erase({e.until, e.ip}) == 0) return;
    // The address has just left the group, so the recorded pair still has the size before that,
    // one more than now.
    group_sizes_.erase({it->second.size() + 1, g});
    if (it->second.empty()) {
      pass_groups_.erase(it);
    } else {
      group_sizes_.emplace(it->second.size(), g);
    }
  }
}

// Needs mu_ held, and ip must not refer into an index: unindex frees that string while it is still
// needed below, which is why callers pass a copy. version_ is left to the caller.
void Store::drop(const std::string& ip) {
  auto it = ips_.find(ip);
  if (it == ips_.end()) return;
  unindex(it->second);
  ips_.erase(it);
  changedIP(ip);
  syncPassed(ip);
}

// Frees one place among challenges, tarpits and bans. If something has run out, the one that ended
// first goes; otherwise the lowest rank up to max_rank gives up its soonest to end. A new tarpit
// (2) can thus push out a live challenge or tarpit, but not a live ban. False means no place could
// be freed.
bool Store::evict(int max_rank, base::Time now) {
  // A run-out entry is gone at the next expiry pass anyway, whatever its state.
  std::set<std::pair<base::Time, std::string>>* from = nullptr;
  for (std::size_t r = 1; r < ends_.size(); ++r) {
    auto& by_end = ends_[r];
    if (!by_end.empty() && !(by_end.begin()->first > now) &&
        (from == nullptr || by_end.begin()->first < from->begin()->first)) {
      from = &by_end;
    }
  }
  for (int r = 1; from == nullptr && r <= max_rank; ++r) {
    if (!ends_[static_cast<std::size_t>(r)].empty()) from = &ends_[static_cast<std::size_t>(r)];
  }
  if (from == nullptr) return false;
  drop(std::string(from->begin()->second));
  return true;
}

bool Store::evictPass(base::Time now) {
  if (ends_[0].empty()) return false;
  // One that has run out; else one of the network that holds the most passes (an attacker solving
  // from fresh addresses pushes out its own), the one that ends soonest of it.
  if (!(ends_[0].begin()->first > now) || group_sizes_.empty() ||
      group_sizes_.rbegin()->first <= 1) {
    drop(std::string(ends_[0].begin()->second));
    return true;
  }
  const auto& group = pass_groups_.at(group_sizes_.rbegin()->second);
  drop(std::string(group.begin()->second));
  return true;
}

// Forgets whole addresses, not single times: first those with no times, then the one whose latest
// ban is oldest. Times are appended as bans come, so back() stands for the latest.
void Store::trimBans() {
  while (ban_times_ > kMaxBanTimes && !bans_.empty()) {
    auto oldest = bans_.begin();
    for (auto it = bans_.begin(); it != bans_.end(); ++it) {
      if (it->second.empty() ||
          (!oldest->second.empty() && it->second.back() < oldest->second.back())) {
        oldest = it;
      }
    }
    ban_times_ -= oldest->second.size();
    bans_.erase(oldest);
  }
}

std::optional<IPEntry> Store::DeleteIP(const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = ips_.find(ip);
  if (it == ips_.end()) return std::nullopt;
  IPEntry e = std::move(it->second);
  ips_.erase(it);
  unindex(e);
  changedIP(ip);
  syncPassed(ip);
  ++version_;
  return e;
}

int Store::BansWithin(const std::string& ip, base::Time now, base::Duration window) const {
  std::lock_guard lk(mu_);
  auto it = bans_.find(ip);
  if (it == bans_.end()) return 0;
  int n = 0;
  for (const base::Time& t : it->second) {
    // A ban exactly window old is no longer counted.
    if (now - t < window) ++n;
  }
  return n;
}

// Removes what has ended by now and hands it to the caller. Operator entries run out like the
// others.
std::pair<std::vector<IPEntry>, std::vector<SiteEntry>> Store::Expire(base::Time now) {
  std::lock_guard lk(mu_);
  std::pair<std::vector<IPEntry>, std::vector<SiteEntry>> out;
  for (auto it = ips_.begin(); it != ips_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    changedIP(it->first);
    // unindex reads the entry's fields, so it has to come before the move.
    unindex(it->second);
    out.first.push_back(std::move(it->second));
    it = ips_.erase(it);
    // The map's key is gone by now, so the address is taken from the moved entry.
    syncPassed(out.first.back().ip);
  }
  for (auto it = sites_.begin(); it != sites_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    out.second.push_back(std::move(it->second));
    it = sites_.erase(it);
  }
  bool pruned = false;
  for (auto it = bans_.begin(); it != bans_.end();) {
    if (const std::size_t n =
            std::erase_if(it->second, [&](const base::Time& t) { return now - t >= kBanHistory; });
        n > 0) {
      ban_times_ -= n;
      pruned = true;
    }
    it = it->second.empty() ? bans_.erase(it) : std::next(it);
  }
  if (!out.first.empty() || !out.second.empty()) {
    ++version_;
  } else if (pruned) {
    // Pruned ban times alone leave Version() unchanged, yet SaveChanged still sees a difference
    // and writes the file.
    ++pruned_;
  }
  return out;
}

std::vector<IPEntry> Store::IPs() const {
  std::lock_guard lk(mu_);
  return valuesOf(ips_);
}

// fn runs with mu_ held, so a slow one holds up the other methods. The reference points into the
// map; copy whatever must outlast the call.
void Store::EachIP(const std::function<void(const IPEntry&)>& fn) const {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : ips_) fn(v);
}

// Unlike IP, this doesn't look at the time, so a run-out entry is still found until Expire takes
// it.
std::optional<IPEntry> Store::FindIP(const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = ips_.find(ip);
  if (it == ips_.end()) return std::nullopt;
  return it->second;
}

// Past the limit the list is thrown away and only the loss is remembered, which keeps memory
// bounded if nobody collects the changes.
void Store::changedIP(const std::string& ip) {
  if (ip_changes_lost_) return;
  if (ip_changes_.size() >= kMaxIPChanges) {
    ip_changes_lost_ = true;
    ip_changes_ = {};
    return;
  }
  ip_changes_.push_back(ip);
}

// An empty list means nothing changed; nullopt means the list overflowed and the caller can't tell
// which addresses did. An address may appear more than once. Either way, recording starts afresh.
std::optional<std::vector<std::string>> Store::TakeIPChanges() {
  std::lock_guard lk(mu_);
  const bool lost = std::exchange(ip_changes_lost_, false);
  std::vector<std::string> out = std::exchange(ip_changes_, {});
  if (lost) return std::nullopt;
  return out;
}

void Store::SetSite(const std::string& vhost, std::vector<std::string> names, base::Time until,
                    std::string reason, std::string source) {
  std::lock_guard lk(mu_);
  sites_[vhost] = SiteEntry{vhost, std::move(names), until, std::move(reason), std::move(source)};
  ++version_;
}

bool Store::DeleteSite(const std::string& vhost) {
  std::lock_guard lk(mu_);
  if (sites_.erase(vhost) == 0) return false;
  ++version_;
  return true;
}

std::vector<SiteEntry> Store::Sites() const {
  std::lock_guard lk(mu_);
  return valuesOf(sites_);
}

bool Store::AddWhitelist(const std::string& domain, std::string comment, std::string source,
                         base::Time added) {
  if (added.is_zero()) added = base::Time::now();
  std::lock_guard lk(mu_);
  auto it = whitelist_.find(domain);
  // The time isn't compared: adding the same domain again with the same source and comment changes
  // nothing and keeps the first time.
  if (it != whitelist_.end() && it->second.source == source && it->second.comment == comment) {
    return false;
  }
  whitelist_[domain] = WhitelistEntry{domain, std::move(comment), std::move(source), added};
  ++version_;
  return true;
}

// An empty source matches an entry of any source; otherwise the entry goes only if its own source
// is the same.
std::optional<WhitelistEntry> Store::RemoveWhitelist(const std::string& domain,
                                                     std::string_view source) {
  std::lock_guard lk(mu_);
  auto it = whitelist_.find(domain);
  if (it == whitelist_.end() || (!source.empty() && it->second.source != source)) {
    return std::nullopt;
  }
  WhitelistEntry e = std::move(it->second);
  whitelist_.erase(it);
  ++version_;
  return e;
}

// Makes the "panel" entries match domains, so an empty list removes all of them. Entries of other
// sources are never removed.
void Store::SyncPanelWhitelist(const std::vector<std::string>& domains) {
  const base::Time now = base::Time::now();
  std::lock_guard lk(mu_);
  bool changed = false;
  std::erase_if(whitelist_, [&](const auto& kv) {
    if (kv.second.source != "panel") return false;
    if (std::find(domains.begin(), domains.end(), kv.first) != domains.end()) return false;
    changed = true;
    return true;
  });
  for (const std::string& d : domains) {
    // A domain already listed by another source keeps that entry, comment and time included.
    if (whitelist_.contains(d)) continue;
    whitelist_[d] = WhitelistEntry{d, "", "panel", now};
    changed = true;
  }
  if (changed) ++version_;
}

std::vector<WhitelistEntry> Store::Whitelist() const {
  std::lock_guard lk(mu_);
  return valuesOf(whitelist_);
}

base::Result<void> WriteAtomicFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string dir = sys::DirOf(path);
  QM_CHECK(sys::MkdirAll(dir, 0755));
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  sys::WriteOptions opts;
  opts.mode = static_cast<mode_t>(mode);
  // For a path ending in /state.json the prefix is ".state.json.tmp".
  opts.tmp_prefix = "." + base + ".tmp";
  return sys::WriteAtomic(path, bytes, opts);
}

base::Result<std::string> NormalizeDomain(std::string_view text) {
  // Quoted before any change, so errors show the text as it was given.
  const std::string q = base::quote(text);
  std::string d = base::to_lower_ascii(base::trim_space(text));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (d.starts_with(scheme)) d.erase(0, scheme.size());
  }
  d = d.substr(0, d.find_first_of("/?#"));
  if (const auto colon = d.find(':'); colon != std::string::npos) {
    const std::string_view rest = std::string_view(d).substr(colon + 1);
    // Cuts off a port only when there is a single colon with something after it. An address such
    // as ::1 stays whole and is recognised below.
    if (!rest.empty() && rest.find(':') == std::string_view::npos) d.resize(colon);
  }
  if (!d.empty() && d.back() == '.') d.pop_back();
  bool wildcard = false;
  if (d.starts_with("*.")) {
    wildcard = true;
    d.erase(0, 2);
  }
  if (d.empty()) return base::Error("empty domain");
  if (base::parse_ip(d)) {
    return base::Error(q + " is an IP address; whitelist IPs with the firewall instead");
  }
  // The length is that of the name without "*." and without a final dot.
  if (d.size() > 253) return base::Error(q + " is too long");
  // What is left with a colon is an address in brackets or some other non-name.
  if (d.find(':') != std::string::npos) return base::Error(q + " is not a valid domain name");
  const std::vector<std::string> labels = base::split(d, ".");
  if (labels.size() < 2) return base::Error(q + " is not a full domain name (e.g. example.com)");
  for (const std::string& l : labels) {
    if (validLabel(l)) continue;
    if (std::any_of(l.begin(), l.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return base::Error(q + ": give internationalised names in xn-- (punycode) form");
    }
    return base::Error(q + " is not a valid domain name");
  }
  return wildcard ? "*." + d : d;
}

}  // namespace quillmar::shield
