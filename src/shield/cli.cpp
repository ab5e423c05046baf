#include "shield/cli.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/duration.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "shield/client.h"
#include "shield/daemon.h"
#include "shield/maps.h"
#include "shield/store.h"

namespace quillmar::shield {
namespace {

using Options = std::map<std::string, std::string>;

struct Args {
  std::vector<std::string> pos;
  Options opts;
};

base::Result<Args> parseArgs(const std::vector<std::string>& args) {
  Args a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (!s.starts_with("-") || s == "-") {
      a.pos.push_back(s);
      continue;
    }
    std::string body = s.substr(
        s.find_first_not_of('-') == std::string::npos ? s.size() : s.find_first_not_of('-'));
    std::string name = body, value;
    bool has_eq = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_eq = true;
    }
    if (name == "json" || name == "subdomains") {
      a.opts[name] = "1";
    } else if (name == "comment" || name == "ttl" || name == "reason") {
      if (!has_eq) {
        if (i + 1 >= args.size()) return base::Error(fmt::format("--{} needs a value", name));
        value = args[++i];
      }
      a.opts[name] = value;
    } else {
      return base::Error(fmt::format("unknown option {}", s));
    }
  }
  return a;
}

std::string opt(const Options& o, const std::string& name) {
  auto it = o.find(name);
  return it == o.end() ? "" : it->second;
}

base::Result<std::int64_t> ttlSeconds(const Options& o) {
  std::string v = opt(o, "ttl");
  if (v.empty()) return std::int64_t{0};
  auto d = base::parse_duration(v);
  if (!d.ok()) return base::Error("--ttl: use a duration like 30m, 6h or 168h");
  if (*d < std::chrono::minutes(1) || *d > std::chrono::hours(2160)) {
    return base::Error("--ttl must be 1m to 2160h");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
}

std::string socketPath() {
  const char* env = std::getenv("QUILLMAR_SHIELD_SOCKET");
  return env && *env ? env : kSocketPath;
}

base::Result<std::string> call(const Command& c) {
  auto r = Call(socketPath(), c);
  if (!r.ok()) {
    return base::Error(fmt::format(
        "quillmar-shield is not running ({}); start it with: systemctl start quillmar-shield",
        r.error().message()));
  }
  if (!r->ok) return base::Error(r->error);
  return r->data.text;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string localTime(const base::Time& t, const char* format) {
  time_t secs = static_cast<time_t>(t.unix_seconds());
  tm tmv{};
  ::localtime_r(&secs, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tmv);
  return buf;
}

std::string dateTime(const base::Time& t) {
  return localTime(t, "%Y-%m-%d %H:%M");
}

// Columns separated by at least two spaces, each starting at the same place in every row.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(width[i] + 2 - r[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string usage() {
  auto line = [](std::string_view form, std::string_view desc = {}) {
    std::string l = "  quillmar-shield ";
    l += form;
    if (!desc.empty()) {
      if (l.size() < 49) l.append(49 - l.size(), ' ');
      l += desc;
    }
    return l + "\n";
  };
  std::string u = "quillmar-shield — abuse protection for this node\n\nUsage:\n";
  u += line("status", "mode, counts and web server");
  u += line("list [--json]", "challenged, tarpitted, banned and passed IPs, site challenges");
  u += "\n";
  u += line("whitelist list [--json]", "domains never shown the challenge");
  u += line("whitelist add <domain> [--subdomains] [--comment TEXT]");
  u += line("whitelist remove <domain> [--subdomains]");
  u += "        a domain is written bare (shop.example.com) or with \"*.\" for its subdomains "
       "only\n";
  u += "        (*.example.com); --subdomains adds or removes both example.com and *.example.com\n";
  u += "\n";
  u += line("ban <ip> [--ttl 1h] [--reason TEXT]");
  u += line("tarpit <ip> [--ttl 15m] [--reason TEXT]");
  u += line("challenge <ip> [--ttl 30m] [--reason TEXT]");
  u += line("unban <ip>", "clear any state of an IP");
  u += line("check <ip> [--json]", "is the IP protected, restricted, on the");
  u += std::string(45, ' ') + "IP reputation list or in a blocked country?\n";
  u += line("challenge-site <domain> [--ttl 15m] [--reason TEXT]");
  u += line("clear-site <domain>");
  u += "\n";
  u += line("reload", "re-read /etc/quillmar-shield/policy.json");
  u += line("run", "run the daemon (systemd does this)");
  u += line("version");
  return u;
}

base::Result<void> offlineWhitelist(const std::string& sub, const std::vector<std::string>& domains,
                                    const std::string& comment, std::ostream& out) {
  auto loaded = LoadStore(kStatePath);
  if (!loaded.ok()) return *std::move(loaded.error);
  Store& st = *loaded.value;
  for (const std::string& d : domains) {
    if (sub == "add") {
      (void)st.AddWhitelist(d, comment, "cli", base::Time());
      out << d << ": whitelisted\n";
    } else if (st.RemoveWhitelist(d, "")) {
      out << d << ": removed from the whitelist\n";
    } else {
      out << d << ": was not whitelisted\n";
    }
  }
  QM_CHECK(st.Save());
  auto w = WriteMaps(RenderMaps(st, base::Time::now(), {}), kMapsDir);
  if (!w.ok()) return *std::move(w.error);
  out << "(quillmar-shield is not running: the change is saved and applies when it starts)\n";
  return {};
}

base::Result<void> whitelist(const std::vector<std::string>& pos, const Options& o,
                             std::ostream& out, std::ostream& err) {
  if (pos.empty() || (pos[0] != "list" && pos[0] != "add" && pos[0] != "remove")) {
    return base::Error("usage: quillmar-shield whitelist list|add|remove");
  }
  const std::string sub = pos[0];
  if (sub == "list") {
    std::vector<WhitelistEntry> list;
    auto data = call({.cmd = "whitelist.list"});
    if (!data.ok() || !json::decode(*data, list).ok()) {
      auto loaded = LoadStore(kStatePath);
      if (!loaded.ok()) return *std::move(loaded.error);
      list = loaded.value->Whitelist();
    }
    if (!opt(o, "json").empty()) {
      out << json::encode(list, {.indent = "  "}) << "\n";
      return {};
    }
    if (list.empty()) {
      out << "No domains are whitelisted.\n";
      return {};
    }
    std::vector<std::vector<std::string>> rows = {{"DOMAIN", "SOURCE", "ADDED", "COMMENT"}};
    for (const auto& e : list) {
      rows.push_back({e.domain, e.source, localTime(e.added, "%Y-%m-%d"), e.comment});
    }
    out << table(rows);
    return {};
  }
  if (pos.size() != 2) {
    return base::Error(
        fmt::format("usage: quillmar-shield whitelist {} <domain> [--subdomains]", sub));
  }
  auto norm = QM_TRY(NormalizeDomain(pos[1]));
  std::vector<std::string> domains = {norm};
  if (!opt(o, "subdomains").empty()) {
    std::string bare = norm.starts_with("*.") ? norm.substr(2) : norm;
    domains = {bare, "*." + bare};
  }
  const std::string comment = opt(o, "comment");
  for (const std::string& d : domains) {
    auto data = call({.cmd = "whitelist." + sub, .domain = d, .comment = comment});
    if (!data.ok()) {
      if (data.error().message().find("is not running") != std::string::npos) {
        return offlineWhitelist(sub, domains, comment, out);
      }
      if (sub == "remove" && domains.size() == 2) {
        out << d << ": " << data.error().message() << "\n";
        continue;
      }
      return std::move(data).error();
    }
    struct Answer {
      bool added = false;
      std::string warning{};
    } a;
    boost::json::error_code ec;
    auto v = boost::json::parse(*data, ec);
    if (!ec && v.is_object()) {
      if (auto* x = v.as_object().if_contains("added"); x && x->is_bool()) a.added = x->as_bool();
      if (auto* x = v.as_object().if_contains("warning"); x && x->is_string()) {
        a.warning = std::string(x->as_string());
      }
    }
    if (sub == "add") {
      out << d
          << (a.added ? ": whitelisted — visitors are never shown the challenge\n"
                      : ": already whitelisted\n");
    } else {
      out << d << ": removed from the whitelist\n";
    }
    if (!a.warning.empty()) out << "  note: " << a.warning << "\n";
  }
  (void)err;
  return {};
}

base::Result<void> status(std::ostream& out) {
  auto data = QM_TRY(call({.cmd = "status"}));
  Status s;
  (void)json::decode(data, s);
  auto st = [&](const char* k) {
    auto it = s.by_state.find(k);
    return it == s.by_state.end() ? 0 : it->second;
  };
  out << fmt::format("mode:        {}\n", s.mode);
  out << fmt::format("web server:  {} ({} sites followed)\n", s.web_server, s.sites);
  out << fmt::format("uptime:      {}\n",
                     base::format_duration(std::chrono::seconds(s.uptime_sec)));
  out << fmt::format("active:      {} challenged, {} tarpitted, {} banned, {} passed\n",
                     st("challenge"), st("tarpit"), st("ban"), st("passed"));
  out << fmt::format("sites:       {} under site-wide challenge\n", s.site_challenges);
  out << fmt::format("whitelist:   {} domains\n", s.whitelist);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto rep =
      call({.cmd = "report",
            .after_minute = std::chrono::duration_cast<std::chrono::seconds>(now).count(),
            .after_event = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()});
  if (rep.ok()) {
    Report r;
    (void)json::decode(*rep, r);
    out << "check:       browser check "
        << (r.challenge_off ? "off (scores go straight to tarpit and ban)" : "on") << "\n";
    out << fmt::format("lists:       IP reputation {} ranges, {} country rules (lists {})\n",
                       r.ipdb_size, r.countries,
                       r.lists_version.empty() ? "none" : r.lists_version);
    out << fmt::format("AI bots:     {} user agents refused\n", r.ai_bots);
  }
  if (!s.counters.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : s.counters) parts.push_back(fmt::format("{} {}", k, v));
    out << "since start: " << base::join(parts, ", ") << "\n";
  }
  return {};
}

base::Result<void> runDaemon();

base::Result<void> dispatch(const std::string& cmd, const std::vector<std::string>& pos,
                            const Options& o, std::ostream& out, std::ostream& err) {
  const bool as_json = !opt(o, "json").empty();
  const std::int64_t now = unixNow();
  if (cmd == "run") return runDaemon();
  if (cmd == "version") {
    out << kVersion << "\n";
    return {};
  }
  if (cmd == "status") return status(out);
  if (cmd == "list") {
    auto data = QM_TRY(call({.cmd = "list"}));
    if (as_json) {
      out << data << "\n";
      return {};
    }
    std::vector<IPEntry> ips;
    std::vector<SiteEntry> sites;
    boost::json::error_code ec;
    auto v = boost::json::parse(data, ec);
    if (!ec && v.is_object()) {
      if (auto* x = v.as_object().if_contains("ips"))
        (void)json::decode(boost::json::serialize(*x), ips);
      if (auto* x = v.as_object().if_contains("sites"))
        (void)json::decode(boost::json::serialize(*x), sites);
    }
    std::vector<std::vector<std::string>> rows = {{"IP", "STATE", "EXPIRES", "SOURCE", "REASON"}};
    for (const auto& e : ips) {
      rows.push_back({e.ip, e.state, Left(e.until.unix_seconds(), now), e.source, e.reason});
    }
    out << table(rows);
    if (!sites.empty()) {
      std::vector<std::vector<std::string>> srows = {{"SITE", "EXPIRES", "SOURCE", "REASON"}};
      for (const auto& s : sites) {
        srows.push_back({s.vhost, Left(s.until.unix_seconds(), now), s.source, s.reason});
      }
      out << "\n" << table(srows);
    }
    return {};
  }
  if (cmd == "check" || cmd == "unban") {
    if (pos.size() != 1) return base::Error(fmt::format("usage: quillmar-shield {} <ip>", cmd));
    auto data = QM_TRY(call({.cmd = cmd, .ip = pos[0]}));
    if (cmd == "unban") {
      IPEntry e;
      (void)json::decode(data, e);
      out << fmt::format("{}: cleared (was {})\n", e.ip, e.state);
      return {};
    }
    if (as_json) {
      out << data << "\n";
      return {};
    }
    Check c;
    (void)json::decode(data, c);
    out << fmt::format("ip:          {} (mode {})\n", c.ip, c.mode);
    if (c.protected_) out << "protected:   yes: never scored, checked, listed or banned\n";
    if (c.state) {
      out << fmt::format("state:       {} for {} ({}: {})\n", c.state->state,
                         Left(c.state->until.unix_seconds(), now), c.state->source,
                         c.state->reason);
    } else {
      out << "state:       none\n";
    }
    if (c.ipdb) {
      out << fmt::format("reputation:  listed ({})\n",
                         c.ipdb_action.empty() ? "none" : c.ipdb_action);
    } else {
      out << "reputation:  not listed\n";
    }
    if (!c.country.empty()) {
      out << fmt::format("country:     {} ({})\n", c.country,
                         c.country_action.empty() ? "none" : c.country_action);
    } else {
      out << "country:     no country rule applies\n";
    }
    return {};
  }
  if (cmd == "reload") {
    auto data = QM_TRY(call({.cmd = "policy.reload"}));
    out << "policy reloaded: " << data << "\n";
    return {};
  }
  if (cmd == "ban" || cmd == "tarpit" || cmd == "challenge") {
    if (pos.size() != 1) {
      return base::Error(
          fmt::format("usage: quillmar-shield {} <ip> [--ttl D] [--reason TEXT]", cmd));
    }
    auto ttl = QM_TRY(ttlSeconds(o));
    auto data = QM_TRY(call({.cmd = cmd, .ip = pos[0], .ttl = ttl, .reason = opt(o, "reason")}));
    IPEntry e;
    (void)json::decode(data, e);
    out << fmt::format("{}: {} until {}\n", e.ip, e.state, dateTime(e.until));
    return {};
  }
  if (cmd == "challenge-site" || cmd == "clear-site") {
    if (pos.size() != 1) return base::Error(fmt::format("usage: quillmar-shield {} <domain>", cmd));
    auto ttl = QM_TRY(ttlSeconds(o));
    auto data = QM_TRY(call({.cmd = cmd == "clear-site" ? "site.clear" : "site.challenge",
                             .domain = pos[0],
                             .ttl = ttl,
                             .reason = opt(o, "reason")}));
    SiteEntry s;
    (void)json::decode(data, s);
    if (cmd == "clear-site") {
      out << fmt::format("{}: site-wide challenge ended\n", s.vhost);
    } else {
      out << fmt::format("{}: every visitor is challenged until {} ({})\n", s.vhost,
                         dateTime(s.until), base::join(s.names, ", "));
    }
    return {};
  }
  if (cmd == "whitelist") return whitelist(pos, o, out, err);
  return base::Error(
      fmt::format("unknown command {} (see quillmar-shield help)", base::quote(cmd)));
}

base::Result<void> runDaemon() {
  if (::geteuid() != 0) {
    return base::Error("the daemon must run as root (nftables and web-server reloads)");
  }
  // Every thread inherits the blocked SIGHUP; one task takes it from the queue.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  base::ShutdownSignals signals(base::Context::background());
  const base::Context& ctx = signals.context();
  execx::OS runner;
  SystemPlatform platform(runner);
  Daemon d(platform);
  QM_CHECK(d.Init(ctx));
  std::jthread reload([&](std::stop_token st) {
    while (!st.stop_requested() && !ctx.done()) {
      timespec ts{0, 200'000'000};
      if (::sigtimedwait(&hup, nullptr, &ts) != SIGHUP) continue;
      auto loaded = LoadPolicy(kPolicyPath);
      if (!loaded.ok()) {
        Logf(fmt::format("reload: {}", loaded.error->message()));
        continue;
      }
      std::string mode = loaded.value.mode;
      if (auto r = d.SetPolicy(ctx, std::move(loaded.value)); !r.ok()) {
        Logf(fmt::format("reload: {}", r.error().message()));
      } else {
        Logf(fmt::format("policy reloaded (mode {})", mode));
      }
    }
  });
  Logf(fmt::format("quillmar-shield {} started", kVersion));
  auto r = d.Run(ctx);
  reload.request_stop();
  return r;
}

}  // namespace

std::string Left(std::int64_t until, std::int64_t now) {
  std::int64_t secs = until - now;
  std::int64_t mins = secs >= 0 ? (secs + 30) / 60 : -((-secs + 29) / 60);
  if (mins <= 0) return "now";
  if (mins >= 48 * 60) return fmt::format("in {}d", mins / 60 / 24);
  if (mins < 60) return fmt::format("in {}m", mins);
  return fmt::format("in {}h{}m", mins / 60, mins % 60);
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    out << usage();
    return 0;
  }
  auto fail = [&](const base::Error& e) {
    err << "error: " << e.message() << "\n";
    return 1;
  };
  auto parsed = parseArgs({args.begin() + 1, args.end()});
  if (!parsed.ok()) return fail(parsed.error());
  auto r = dispatch(args[0], parsed->pos, parsed->opts, out, err);
  if (!r.ok()) return fail(r.error());
  return 0;
}

int Main(int argc, char** argv) {
  base::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = RunCommand(args, std::cout, std::cerr);
  std::cout.flush();
  return rc;
}

}  // namespace quillmar::shield
