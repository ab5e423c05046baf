#include "shield/meter.h"

#include <algorithm>

#include "base/strings.h"

namespace quillmar::shield {
namespace {

constexpr std::size_t kSites = 300, kSeen = 20000, kRules = 50, kWAFHosts = 100, kAINames = 60,
                      kReportSites = 40;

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
  std::int64_t sec = now.unix_seconds();
  std::int64_t m = sec - ((sec % 60) + 60) % 60;
  if (cur_ && cur_->m.minute == m) return *cur_;
  if (cur_) {
    done_.push_back(std::move(cur_->m));
    if (done_.size() > kKeep) done_.erase(done_.begin(), done_.end() - kKeep);
  }
  cur_.emplace();
  cur_->m.minute = m;
  return *cur_;
}

void Meter::Hit(std::string_view vhost, int status, std::int64_t size, std::string_view ip) {
  std::lock_guard lk(mu_);
  Open& o = at();
  bool blocked = status == 403 || status == 429;
  o.m.requests++;
  if (blocked) o.m.blocked++;
  if (vhost.empty()) return;
  std::string key(vhost);
  if (!o.m.sites.contains(key) && o.m.sites.size() >= kSites) key = "_other";
  auto& pair = o.m.sites[key];
  addTo(pair, 2, 0, 1);
  addTo(pair, 2, 1, blocked ? 1 : 0);
  auto& tr = o.m.traffic[key];
  addTo(tr, 3, 0, size >= 1 ? size : 0);
  addTo(tr, 3, 1, status >= 500 && status <= 599 ? 1 : 0);
  if (!ip.empty()) {
    auto& seen = o.seen[key];
    if (seen.size() < kSeen && seen.emplace(ip).second) tr[2]++;
  }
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
  } else if (name == "shown") {
    m.shown++;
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
  if (list_.size() > kKeep) list_.erase(list_.begin(), list_.end() - kKeep);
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
