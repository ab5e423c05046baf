#include "shield/meter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace quillmar::shield {
namespace {

constexpr std::size_t kSites = 300, kSeen = 20000, kRules = 50, kWAFHosts = 100, kAINames = 60,
                      kReportSites = 40;
// Sites whose counters a minute finds by their name alone.
constexpr std::size_t kSlots = 4096;

void addTo(std::vector<std::int64_t>& v, std::size_t n, std::size_t i, std::int64_t by) {
  if (v.size() < n) v.resize(n);
  v[i] += by;
}

}  // namespace

std::string_view WAFCategory(std::string_view id) {
  if (id.size() < 3) return "other";
  std::string_view p = id.substr(0, 3);
  if (p == "913") return "scanner";
  if (p == "920" || p == "921") return "protocol";
  if (p == "930") return "lfi";
  if (p == "931") return "rfi";
  if (p == "932") return "rce";
  if (p == "933") return "php";
  if (p == "941") return "xss";
  if (p == "942") return "sqli";
  return "other";
}

Meter::Open& Meter::at() {
  auto now = base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
  return at(now.unix_seconds());
}

Meter::Open& Meter::at(std::int64_t sec) {
  std::int64_t m = sec - ((sec % 60) + 60) % 60;
  if (cur_ && cur_->m.minute == m) return *cur_;
  // The tables of the sites seen in the closing minute serve them again, emptied; a site unseen
  // for a whole minute lets its tables go.
  std::map<std::string, Clients, std::less<>> seen;
  if (cur_) {
    seen = std::move(cur_->seen);
    std::erase_if(seen, [](const auto& kv) { return kv.second.size() == 0; });
    for (auto& [site, clients] : seen) clients.Clear();
  }
  takeShown(m);
  if (done_.size() > kKeep) done_.erase(done_.begin(), done_.end() - kKeep);
  cur_.emplace();
  cur_->m.minute = m;
  cur_->seen = std::move(seen);
  return *cur_;
}

void Meter::takeShown(std::int64_t next) {
  std::map<std::int64_t, std::int64_t> shown;
  {
    std::lock_guard lk(shown_mu_);
    // What is counted for the new minute stays until it closes.
    auto keep = shown_.lower_bound(next);
    shown.insert(shown_.begin(), keep);
    shown_.erase(shown_.begin(), keep);
  }
  auto it = shown.begin();
  if (cur_) {
    // Pages counted late for a minute already closed go with the one closing now.
    for (; it != shown.end() && it->first <= cur_->m.minute; ++it) cur_->m.shown += it->second;
    done_.push_back(std::move(cur_->m));
  }
  for (; it != shown.end(); ++it) {
    Minute quiet;
    quiet.minute = it->first;
    quiet.shown = it->second;
    done_.push_back(std::move(quiet));
  }
}

void Meter::Shown() {
  const auto now =
      base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
  const std::int64_t sec = now.unix_seconds();
  const std::int64_t minute = sec - ((sec % 60) + 60) % 60;
  std::lock_guard lk(shown_mu_);
  ++shown_[minute];
}

Meter::Clients::Key Meter::Clients::KeyOf(const base::IPAddr& ip) {
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped.data(), kMapped.size()) == 0) {
    const std::uint32_t v = std::uint32_t{ip.bytes[12]} << 24 | std::uint32_t{ip.bytes[13]} << 16 |
                            std::uint32_t{ip.bytes[14]} << 8 | ip.bytes[15];
    // An odd factor: one to one, 0 only for 0.
    return {.k = static_cast<std::uint32_t>(v * 0x9E3779B1u), .v4 = true};
  }
  std::array<std::uint64_t, 2> k;
  std::memcpy(k.data(), ip.bytes.data(), 16);
  std::uint64_t h = k[0] * 0x9E3779B97F4A7C15ull ^ (k[1] + 0x632BE59BD9B4E019ull);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return {.k = h == 0 ? 1 : h, .v4 = false};
}

template <class T>
bool Meter::Clients::Table<T>::Add(T k) {
  if ((n + 1) * 4 > slots.size() * 3) {
    std::vector<T> old = std::move(slots);
    const std::size_t size = std::max<std::size_t>(64, old.size() * 4);
    slots.assign(size, 0);
    shift = 64 - std::countr_zero(size);
    const std::size_t mask = size - 1;
    for (const T o : old) {
      if (o == 0) continue;
      std::size_t i = home(o);
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = o;
    }
  }
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = home(k);; i = (i + 1) & mask) {
    if (slots[i] == k) return false;
    if (slots[i] == 0) {
      slots[i] = k;
      ++n;
      return true;
    }
  }
}

bool Meter::Clients::Add(const Key& key) {
  if (!key.v4) return v6_.Add(key.k);
  if (key.k == 0) return !std::exchange(zero_, true);
  return v4_.Add(static_cast<std::uint32_t>(key.k));
}

void Meter::Clients::Clear() {
  if (v4_.n > 0) std::fill(v4_.slots.begin(), v4_.slots.end(), 0);
  if (v6_.n > 0) std::fill(v6_.slots.begin(), v6_.slots.end(), 0);
  v4_.n = v6_.n = 0;
  zero_ = false;
  texts_.clear();
}

void Meter::site(Open& o, std::string_view vhost) {
  o.last.assign(vhost);
  o.last_text = {};
  if (auto it = o.slots.find(vhost); it != o.slots.end()) {
    o.last_pair = it->second.pair;
    o.last_traffic = it->second.traffic;
    o.last_seen = it->second.seen;
    return;
  }
  std::string key(vhost);
  if (!o.m.sites.contains(key) && o.m.sites.size() >= kSites) key = "_other";
  o.last_pair = &o.m.sites[key];
  o.last_traffic = &o.m.traffic[key];
  o.last_seen = &o.seen[key];
  addTo(*o.last_pair, 2, 0, 0);
  addTo(*o.last_traffic, 3, 0, 0);
  if (o.slots.size() < kSlots)
    o.slots.emplace(vhost, Open::Slots{o.last_pair, o.last_traffic, o.last_seen});
}

Meter::Clients* Meter::count(Open& o, std::string_view vhost, int status, std::int64_t size) {
  const bool blocked = status == 403 || status == 429;
  o.m.requests++;
  if (blocked) o.m.blocked++;
  if (vhost.empty()) return nullptr;
  const bool same_text = vhost.data() == o.last_text.data() && vhost.size() == o.last_text.size();
  if (!same_text && (o.last_pair == nullptr || o.last != vhost)) site(o, vhost);
  auto& pair = *o.last_pair;
  pair[0] += 1;
  pair[1] += blocked ? 1 : 0;
  auto& tr = *o.last_traffic;
  tr[0] += size >= 1 ? size : 0;
  tr[1] += status >= 500 && status <= 599 ? 1 : 0;
  return o.last_seen->size() < kSeen ? o.last_seen : nullptr;
}

void Meter::Hit(std::string_view vhost, int status, std::int64_t size, std::string_view ip) {
  std::lock_guard lk(mu_);
  Clients* seen = count(at(), vhost, status, size);
  if (seen == nullptr || ip.empty()) return;
  const auto addr = base::parse_ip(ip);
  if (addr ? seen->Add(*addr) : seen->Add(ip)) (*cur_->last_traffic)[2]++;
}

void Meter::Hit(std::string_view vhost, int status, std::int64_t size, const base::IPAddr& ip) {
  std::lock_guard lk(mu_);
  Clients* seen = count(at(), vhost, status, size);
  if (seen != nullptr && seen->Add(ip)) (*cur_->last_traffic)[2]++;
}

void Meter::Hits(std::span<const Request> rs) {
  if (rs.empty()) return;
  auto now = base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
  std::lock_guard lk(mu_);
  Open& o = at(now.unix_seconds());
  o.last_text = {};
  // The clients' slots lie anywhere in their tables: the whole run's are loaded ahead.
  constexpr std::size_t kAhead = 64;
  std::array<Clients::Key, kAhead> keys;
  for (std::size_t at = 0; at < rs.size(); at += kAhead) {
    const std::size_t n = std::min(kAhead, rs.size() - at);
    for (std::size_t i = 0; i < n; ++i) keys[i] = Clients::KeyOf(rs[at + i].ip);
    // A log's requests come in runs of one site (texts in one place): its table is taken up
    // front, and the requests that name it by the same text need no comparison.
    const std::string_view first = rs[at].vhost;
    if (!first.empty()) {
      if (o.last_pair == nullptr || o.last != first) site(o, first);
      o.last_text = first;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view v = rs[at + i].vhost;
        if (v.data() == first.data() && v.size() == first.size()) o.last_seen->Prefetch(keys[i]);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Request& r = rs[at + i];
      Clients* seen = count(o, r.vhost, r.status, r.size);
      if (seen != nullptr && seen->Add(keys[i])) (*o.last_traffic)[2]++;
    }
  }
  o.last_text = {};
}

void Meter::WAFHost(std::string_view host, const std::vector<std::string>& rules) {
  std::lock_guard lk(mu_);
  Open& o = at();
  o.m.waf++;
  if (!rules.empty() && (o.m.rules.contains(rules[0]) || o.m.rules.size() < kRules)) {
    o.m.rules[rules[0]]++;
  }
  if (host.empty()) return;
  std::string h = base::to_lower_ascii(host);
  if (auto c = h.rfind(':');
      c != std::string::npos && c != 0 && h.find(']', c) == std::string::npos) {
    h.resize(c);
  }
  if (h.starts_with("www.")) h.erase(0, 4);
  std::string_view cat;
  bool protocol = false;
  for (const std::string& id : rules) {
    std::string_view c = WAFCategory(id);
    if (c == "protocol") protocol = true;
    if (c != "protocol" && c != "other") {
      cat = c;
      break;
    }
  }
  if (cat.empty()) cat = protocol ? "protocol" : "other";
  if (!o.m.waf_sites.contains(h) && o.m.waf_sites.size() >= kWAFHosts) return;
  o.m.waf_sites[h][std::string(cat)]++;
}

void Meter::Count(std::string_view name) {
  if (name == "shown") {
    Shown();
    return;
  }
  std::lock_guard lk(mu_);
  Minute& m = at().m;
  if (name == "challenge") {
    m.challenges++;
  } else if (name == "tarpit") {
    m.tarpits++;
  } else if (name == "ban") {
    m.bans++;
  } else if (name == "site") {
    m.site_checks++;
  } else if (name == "passed" || name == "solved") {
    m.solved++;
  } else if (name == "observed") {
    m.observed++;
  } else if (name == "would_ipdb") {
    m.would_ipdb++;
  } else if (name == "would_geo") {
    m.would_geo++;
  } else if (name == "would_ai") {
    m.would_ai++;
  }
}

void Meter::AIBlock(const std::string& name) {
  std::lock_guard lk(mu_);
  Minute& m = at().m;
  m.ai++;
  if (m.ai_bots.contains(name) || m.ai_bots.size() < kAINames) m.ai_bots[name]++;
}

void Meter::Drops(const Counters& inc) {
  auto get = [&](const char* k) -> std::int64_t {
    auto it = inc.find(k);
    return it == inc.end() ? 0 : static_cast<std::int64_t>(it->second);
  };
  std::lock_guard lk(mu_);
  Minute& m = at().m;
  m.ban_drops += get("ban_drop");
  m.ipdb_drops += get("ipdb_drop");
  m.geo_drops += get("geo_drop");
  m.fw_drops +=
      get("fw_deny") + get("fw_temp") + get("fw_list") + get("fw_country") + get("fw_flood");
  m.fw_closed += get("fw_closed");
}

std::vector<Minute> Meter::Finished(std::int64_t after) {
  std::lock_guard lk(mu_);
  (void)at();  // closes a minute that has ended
  std::vector<Minute> out;
  for (const Minute& m : done_) {
    if (m.minute > after) out.push_back(m);
  }
  if (out.size() > kReport) out.erase(out.begin(), out.end() - kReport);
  return out;
}

Event EventRing::Add(Event e) {
  std::lock_guard lk(mu_);
  std::int64_t n = e.time.unix_seconds() * 1'000'000'000 + e.time.nanosecond();
  if (n <= last_) n = last_ + 1;
  last_ = n;
  e.seq = n;
  list_.push_back(e);
  while (list_.size() > kKeep) list_.pop_front();
  return e;
}

std::vector<Event> EventRing::After(std::int64_t after) {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const Event& e : list_) {
    if (e.seq > after) out.push_back(e);
  }
  if (out.size() > kReport) out.erase(out.begin(), out.end() - kReport);
  return out;
}

void ReduceSites(Minute& m) {
  if (m.sites.size() <= kReportSites) return;
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& [k, v] : m.sites) order.emplace_back(k, v.empty() ? 0 : v[0]);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::set<std::string> kept;
  for (std::size_t i = 0; i < kReportSites; ++i) kept.insert(order[i].first);
  std::map<std::string, std::vector<std::int64_t>> sites, traffic;
  std::vector<std::int64_t> other(2), other_tr(3);
  for (const auto& [k, v] : m.sites) {
    if (kept.contains(k) && k != "_other") {
      sites[k] = v;
    } else {
      for (std::size_t i = 0; i < v.size() && i < 2; ++i) other[i] += v[i];
    }
  }
  for (const auto& [k, v] : m.traffic) {
    if (kept.contains(k) && k != "_other") {
      traffic[k] = v;
    } else {
      for (std::size_t i = 0; i < v.size() && i < 3; ++i) other_tr[i] += v[i];
    }
  }
  sites["_other"] = other;
  traffic["_other"] = other_tr;
  m.sites = std::move(sites);
  m.traffic = std::move(traffic);
}

}  // namespace quillmar::shield
