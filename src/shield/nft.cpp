#include "shield/nft.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/strings.h"
#include "execx/execx.h"
#include "shield/follow.h"
#include "sys/files.h"

namespace quillmar::shield {
namespace {

constexpr std::array<const char*, 3> kCounterNames = {"ban_drop", "ipdb_drop", "geo_drop"};
constexpr std::array<const char*, 4> kListSets = {"allow", "ipdb", "ipdbc", "geo"};

// "4" for IPv4 (IPv4-mapped included), "6" otherwise; empty for no plain address.
std::string family(std::string_view ip, std::string* canon) {
  auto a = CanonAddr(ip);
  if (!a) return "";
  if (canon) *canon = base::to_string(*a);
  return a->to4() ? "4" : "6";
}

// The run error of a failed outcome without the runner's own "name: ...: detail" wrapping.
base::Error runError(const execx::Outcome& out) {
  if (out.value.ExitCode > 0) return execx::ExitError(out.value.ExitCode);
  const base::Error& e = *out.error;
  return e.cause() ? *e.cause() : e;
}

}  // namespace

std::string TableScript() {
  std::string b = fmt::format("add table inet {0}\ndelete table inet {0}\n", kTableName);
  auto out = std::back_inserter(b);
  fmt::format_to(out, "table inet {} {{\n", kTableName);
  for (const char* c : kCounterNames) fmt::format_to(out, "\tcounter {} {{ }}\n", c);
  for (auto [sfx, type] : {std::pair{"4", "ipv4_addr"}, std::pair{"6", "ipv6_addr"}}) {
    fmt::format_to(out, "\tset ban{} {{ type {}; flags timeout; size 262144; }}\n", sfx, type);
    fmt::format_to(out, "\tset tarpit{} {{ type {}; flags timeout; size 65536; }}\n", sfx, type);
    fmt::format_to(
        out, "\tset tarpitm{} {{ type {}; flags dynamic,timeout; timeout 60s; size 65536; }}\n",
        sfx, type);
    for (const char* name : kListSets) {
      fmt::format_to(out, "\tset {}{} {{ type {}; flags interval; auto-merge; }}\n", name, sfx,
                     type);
    }
    fmt::format_to(out, "\tset ipdbpass{} {{ type {}; flags timeout; size 65536; }}\n", sfx, type);
  }
  b += "\tchain input {\n\t\ttype filter hook input priority filter - 20; policy accept;\n";
  for (auto [sfx, w] : {std::pair{"4", "ip"}, std::pair{"6", "ip6"}}) {
    fmt::format_to(out, "\t\t{} saddr @allow{} accept\n", w, sfx);
    fmt::format_to(out, "\t\t{} saddr @ban{} counter name ban_drop drop\n", w, sfx);
    fmt::format_to(out,
                   "\t\t{0} saddr @tarpit{1} tcp dport {{ 80, 443 }} ct state new add @tarpitm{1} "
                   "{{ {0} saddr limit rate over {2}/second }} counter drop\n",
                   w, sfx, 2);
    fmt::format_to(out, "\t\t{} saddr @geo{} tcp dport {{ 80, 443 }} counter name geo_drop drop\n",
                   w, sfx);
    fmt::format_to(out, "\t\t{} saddr @geo{} udp dport 443 counter name geo_drop drop\n", w, sfx);
    fmt::format_to(out, "\t\t{} saddr @ipdb{} counter name ipdb_drop drop\n", w, sfx);
    fmt::format_to(out, "\t\t{} saddr @ipdbpass{} accept\n", w, sfx);
    fmt::format_to(out,
                   "\t\t{} saddr @ipdbc{} tcp dport != {{ 80, 443 }} counter name ipdb_drop drop\n",
                   w, sfx);
    fmt::format_to(out, "\t\t{} saddr @ipdbc{} udp dport != 443 counter name ipdb_drop drop\n", w,
                   sfx);
  }
  b += "\t}\n}\n";
  return b;
}

std::string SetName(const IPEntry& e) {
  if (e.state != "ban" && e.state != "tarpit") return "";
  std::string f = family(e.ip, nullptr);
  return f.empty() ? "" : e.state + f;
}

std::string ElementLine(std::string_view verb, base::Time now, const IPEntry& e) {
  std::string set = SetName(e);
  if (set.empty()) return "";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.until - now).count();
  if (secs <= 0) return "";
  std::string addr;
  (void)family(e.ip, &addr);
  return fmt::format("{} element inet {} {} {{ {} timeout {}s }}\n", verb, kTableName, set, addr,
                     secs);
}

std::string SetupScript(const std::vector<IPEntry>& entries, base::Time now) {
  std::string b = TableScript();
  for (const IPEntry& e : entries) b += ElementLine("add", now, e);
  return b;
}

std::string RemoveScript() {
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", kTableName);
}

std::string ChangeScript(const std::vector<Change>& changes, base::Time now) {
  std::string b;
  for (const Change& c : changes) {
    std::string set = SetName(c.entry);
    if (set.empty()) continue;
    std::string addr;
    (void)family(c.entry.ip, &addr);
    fmt::format_to(std::back_inserter(b),
                   "add element inet {0} {1} {{ {2} timeout 1s }}\n"
                   "delete element inet {0} {1} {{ {2} }}\n",
                   kTableName, set, addr);
    if (c.add) b += ElementLine("add", now, c.entry);
  }
  return b;
}

namespace {

// "VERB element inet quillmar_shield SET { e, ... }" lines of at most kElementChunk elements.
void listElementLines(std::string& b, std::string_view verb, const std::string& set,
                      const std::vector<std::string>& elems) {
  auto out = std::back_inserter(b);
  for (std::size_t i = 0; i < elems.size(); i += kElementChunk) {
    std::size_t end = std::min(elems.size(), i + kElementChunk);
    fmt::format_to(out, "{} element inet {} {} {{ ", verb, kTableName, set);
    for (std::size_t j = i; j < end; ++j) {
      if (j > i) b += ", ";
      b += elems[j];
    }
    b += " }\n";
  }
}

}  // namespace

std::string SetScript(const std::map<std::string, Ranges>& sets) {
  std::vector<ListWrite> writes;
  for (const auto& [name, ranges] : sets) writes.push_back({.name = name, .add = ranges});
  return ListScript(writes);
}

ListWrite ListDelta(std::string name, const Ranges* from, const Ranges& to) {
  if (from) {
    // Spans are compared whole: a deleted span is one of the kernel's elements as written, and an
    // added one touches no span that stays, so nothing needs merging.
    Ranges gone = from->SpansNotIn(to);
    Ranges added = to.SpansNotIn(*from);
    if (gone.Len() + added.Len() < to.Len()) {
      return {.name = std::move(name), .whole = false, .remove = gone, .add = added};
    }
  }
  return {.name = std::move(name), .add = to};
}

std::string ListScript(const std::vector<ListWrite>& writes) {
  std::string b;
  for (const ListWrite& w : writes) {
    for (bool v6 : {false, true}) {
      const std::string set = w.name + (v6 ? "6" : "4");
      if (w.whole) {
        fmt::format_to(std::back_inserter(b), "flush set inet {} {}\n", kTableName, set);
      } else {
        listElementLines(b, "delete", set, w.remove.Elements(v6));
      }
      listElementLines(b, "add", set, w.add.Elements(v6));
    }
  }
  return b;
}

std::string PassScript(const std::string& canonical_ip, std::int64_t seconds) {
  std::string f = family(canonical_ip, nullptr);
  return fmt::format("add element inet {} ipdbpass{} {{ {} timeout {}s }}\n", kTableName, f,
                     canonical_ip, seconds);
}

base::Result<Counters> ParseCounters(std::string_view json_text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json_text, ec);
  const boost::json::object* top = ec ? nullptr : v.if_object();
  const boost::json::value* list = top ? top->if_contains("nftables") : nullptr;
  if (!list || !list->is_array()) {
    return base::Error(ec ? "nft counters: " + ec.message()
                          : std::string("nft counters: no \"nftables\" list"));
  }
  Counters out;
  for (const boost::json::value& item : list->get_array()) {
    const boost::json::object* o = item.if_object();
    const boost::json::value* c = o ? o->if_contains("counter") : nullptr;
    const boost::json::object* co = c ? c->if_object() : nullptr;
    if (!co) continue;
    const boost::json::value* name = co->if_contains("name");
    const boost::json::value* packets = co->if_contains("packets");
    if (!name || !name->is_string() || !packets) continue;
    std::uint64_t n = 0;
    if (packets->is_uint64()) {
      n = packets->get_uint64();
    } else if (packets->is_int64() && packets->get_int64() >= 0) {
      n = static_cast<std::uint64_t>(packets->get_int64());
    } else {
      continue;
    }
    if (!name->get_string().empty()) out[std::string(name->get_string())] = n;
  }
  return out;
}

base::Result<void> SystemPlatform::Nft(const base::Context& ctx, const std::string& script) {
  execx::Cmd cmd{.Name = "nft", .Args = {"-f", "-"}, .Stdin = script};
  execx::Outcome out = run_.Run(ctx, cmd);
  if (out.ok()) return {};
  return base::Error(fmt::format("nft: {}: {}", runError(out).message(),
                                 base::trim_space(out.value.Stdout + out.value.Stderr)));
}

base::Result<Counters> SystemPlatform::ReadCounters(const base::Context& ctx) {
  auto read = [&](const char* table) -> base::Result<Counters> {
    execx::Outcome out =
        run_.Run(ctx, {.Name = "nft", .Args = {"-j", "list", "counters", "table", "inet", table}});
    if (!out.ok()) return *out.error;
    return ParseCounters(out.value.Stdout);
  };
  auto mine = read(kTableName);
  auto agents = read("quillmar");
  if (!mine.ok() && !agents.ok()) return std::move(mine).error();
  Counters all = mine.ok() ? *mine : Counters{};
  if (agents.ok()) {
    for (auto& [k, v] : *agents) all[k] = v;
  }
  return all;
}

namespace {

constexpr const char* kNginxPidFile = "/run/nginx.pid";

// The process ids written in a /proc list or a pid file, separated by blanks.
std::vector<pid_t> pidsIn(std::string_view text) {
  std::vector<pid_t> out;
  for (const std::string& w : base::fields(text)) {
    if (auto n = base::parse_int(w); n.ok() && *n > 0 && *n <= std::numeric_limits<pid_t>::max()) {
      out.push_back(static_cast<pid_t>(*n));
    }
  }
  return out;
}

// nginx's master, as its pid file names it.
std::optional<pid_t> nginxMaster() {
  auto text = sys::ReadFile(kNginxPidFile, 64);
  if (!text.ok()) return std::nullopt;
  auto pids = pidsIn(*text);
  if (pids.size() != 1) return std::nullopt;
  return pids[0];
}

// The master's workers that take new connections: its children titled as workers, not as
// workers shutting down. None when the master is gone.
std::optional<std::vector<pid_t>> nginxWorkers(pid_t master) {
  auto children =
      sys::ReadFile(fmt::format("/proc/{0}/task/{0}/children", master), std::size_t{1} << 16);
  if (!children.ok()) return std::nullopt;
  std::vector<pid_t> out;
  for (pid_t child : pidsIn(*children)) {
    auto title = sys::ReadFile(fmt::format("/proc/{}/cmdline", child), 256);
    if (title.ok() && title->starts_with("nginx: worker process") &&
        title->find("shutting down") == std::string::npos) {
      out.push_back(child);
    }
  }
  return out;
}

// Waits until the master serves with workers that were not among before: then every new
// connection meets the configuration as reloaded. (An old worker closes a kept-alive connection
// once its request is answered, but still serves one it accepted before and that has not sent a
// request yet: the check sends a visitor already let through round again.) At most two seconds:
// a master that keeps its old configuration, having failed to read the new one, never starts new
// workers.
void awaitNewWorkers(const base::Context& ctx, pid_t master, const std::vector<pid_t>& before) {
  const base::Context wait = ctx.with_timeout(std::chrono::seconds(2));
  for (;;) {
    auto now = nginxWorkers(master);
    if (!now) return;
    const bool renewed = !now->empty() && std::none_of(now->begin(), now->end(), [&](pid_t p) {
      return std::find(before.begin(), before.end(), p) != before.end();
    });
    if (renewed || !wait.sleep_for(std::chrono::milliseconds(10))) return;
  }
}

}  // namespace

// The daemon reloads nginx only for its own map files, whose every line it made and checked: the
// whole configuration is not tested first (on a node of thousands of sites that costs seconds,
// and nginx reads it whole on the reload anyway, keeping the old one when it fails). It returns
// once nginx's new workers serve (a visitor let through is let through at its next request).
base::Result<void> SystemPlatform::ReloadWeb(const base::Context& parent, const std::string&) {
  base::Context ctx = parent.with_timeout(std::chrono::seconds(30));
  const std::optional<pid_t> master = nginxMaster();
  std::optional<std::vector<pid_t>> before;
  if (master) before = nginxWorkers(*master);
  auto sys = run_.Run(ctx, {.Name = "systemctl", .Args = {"reload", "nginx"}});
  auto sig = sys.ok() ? sys : run_.Run(ctx, {.Name = "nginx", .Args = {"-s", "reload"}});
  worker_wait_ = {};
  if (sig.ok()) {
    if (before && !before->empty()) {
      const auto waiting = std::chrono::steady_clock::now();
      awaitNewWorkers(ctx, *master, *before);
      worker_wait_ = std::chrono::steady_clock::now() - waiting;
    }
    return {};
  }
  return base::Error(fmt::format("systemctl reload nginx: {}; nginx -s reload: {}: {}",
                                 runError(sys).message(), runError(sig).message(),
                                 sig.value.Stdout + sig.value.Stderr));
}

std::vector<std::string> SystemPlatform::LocalAddrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    base::IPAddr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&s->sin_addr);
      a = base::IPAddr::v4(p[0], p[1], p[2], p[3]);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &s->sin6_addr, 16);
      a = base::IPAddr::v6(bytes);
    } else {
      continue;
    }
    if (base::is_loopback(a) || base::is_link_local_unicast(a)) continue;
    out.push_back(base::to_string(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quillmar::shield
