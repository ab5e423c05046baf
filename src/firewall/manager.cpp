#include <dirent.h>
#include <fmt/format.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "fetch/fetch.h"
#include "firewall/firewall.h"
#include "mysql/mysql.h"
#include "mysql/ports.h"
#include "state/store.h"
#include "sys/files.h"
#include "webserver/apache.h"

namespace quillmar::firewall {

using base::Error;
using namespace std::chrono_literals;

namespace {

// The first executable file of that name on the search path.
bool onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : base::split(path, ":")) {
    std::string p = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string EncodeAnswer(const ApplyAnswer& a) {
  return std::visit([](const auto& r) { return json::encode(r); }, a);
}

namespace {

class DBHostsReload final : public accounts::Subscriber {
 public:
  DBHostsReload(Manager& m, const base::Logger& log) : m_(m), log_(log) {}
  void OnDBHosts(const base::Context& ctx, const model::Account&) override {
    if (auto r = m_.Reload(ctx); !r) {
      log_.error("firewall: remote database hosts", {base::err(r.error())});
    }
  }

 private:
  Manager& m_;
  base::Logger log_;
};

}  // namespace

Manager::Manager(const sys::Env& env, const base::Logger& log, Options opts)
    : env_(env),
      log_(log),
      opts_(std::move(opts)),
      dbhosts_(std::make_unique<DBHostsReload>(*this, log)) {}

Manager::~Manager() = default;

base::Time Manager::now() const {
  return base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(opts_.clock->wall()));
}

execx::Outcome Manager::run(const base::Context& ctx, std::string name,
                            std::vector<std::string> args, std::chrono::nanoseconds timeout) const {
  return env_.Run.Run(
      ctx, execx::Cmd{.Name = std::move(name), .Args = std::move(args), .Timeout = timeout});
}

Config Manager::LoadConfig() const {
  auto text = sys::ReadFile(std::string(kConfigPath), sys::kTextFileCap);
  if (!text) return DefaultConfig();
  Config c;
  if (!json::decode(*text, c).ok()) return DefaultConfig();
  return c;
}

std::string Manager::nft() const {
  if (onPath("nft")) return "nft";
  if (fileExists("/usr/sbin/nft")) return "/usr/sbin/nft";
  return "nft";
}

base::Result<void> Manager::ensureNft(const base::Context& ctx) {
  if (onPath("nft") || fileExists("/usr/sbin/nft")) return base::ok();
  log_.info("firewall: installing nftables");
  if (auto r = run(ctx, "dnf", {"-y", "install", "nftables"}, 10min); !r.ok()) {
    return base::wrap(
        "nftables is not installed and could not be installed (dnf -y install nftables)",
        std::move(*r.error));
  }
  if (!fileExists("/usr/sbin/nft"))
    return Error("nftables was installed but /usr/sbin/nft is missing");
  return base::ok();
}

Runtime& Manager::runtime() {
  if (!rt_) {
    rt_.emplace();
    if (auto text = sys::ReadFile(std::string(kRuntimePath), sys::kTextFileCap)) {
      Runtime r;
      if (json::decode(*text, r).ok()) rt_ = std::move(r);
    }
  }
  return *rt_;
}

void Manager::saveRuntime() {
  auto r = [&]() -> base::Result<void> {
    std::string text = QM_TRY(json::try_encode(runtime()));
    QM_CHECK(sys::MkdirAll(std::string(kStateDir), 0700));
    QM_CHECK(env_.WriteFile(std::string(kRuntimePath), text, 0600));
    return base::ok();
  }();
  if (!r) log_.error("firewall: save runtime", {base::err(r.error())});
}

void Manager::event(std::string ip, std::string service, std::string action, std::string detail) {
  Runtime& rt = runtime();
  Event e{now(), std::move(ip), std::move(service), std::move(action), std::move(detail), 0};
  e.seq = e.at.unix_seconds() * 1'000'000'000 + e.at.nanosecond();
  if (!rt.events.empty() && rt.events.back().seq >= e.seq) e.seq = rt.events.back().seq + 1;
  rt.events.push_back(std::move(e));
  if (rt.events.size() > 500) rt.events.erase(rt.events.begin(), rt.events.end() - 500);
}

void Manager::pruneLocked(base::Time t) {
  Runtime& rt = runtime();
  std::erase_if(rt.temp, [&](const TempEntry& e) { return !(e.expires > t); });
  for (auto it = rt.strikes.begin(); it != rt.strikes.end();) {
    std::erase_if(it->second, [&](const base::Time& s) { return !(t - s < 24h); });
    it = it->second.empty() ? rt.strikes.erase(it) : std::next(it);
  }
}

namespace {

// The uids of the users of those names that exist, sorted.
std::vector<std::int64_t> uidsOf(const std::vector<std::string>& names) {
  std::vector<std::int64_t> ids;
  for (const auto& n : names) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      ids.push_back(found->pw_uid);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::vector<std::int64_t> Manager::smtpUIDs(const std::vector<std::string>& users) const {
  std::vector<std::string> names{"postfix", "exim", "mail", "mailnull"};
  names.insert(names.end(), users.begin(), users.end());
  return uidsOf(names);
}

namespace internal {

std::optional<std::pair<int, int>> ftpPassivePorts(std::string_view conf, std::string_view unit,
                                                   std::string_view local_range) {
  auto range = [](std::string_view first, std::string_view last) {
    std::optional<std::pair<int, int>> r;
    auto a = base::parse_int(first), b = base::parse_int(last);
    if (a.ok() && b.ok() && *a > 0 && *a <= *b && *b < 65536) {
      r.emplace(static_cast<int>(*a), static_cast<int>(*b));
    }
    return r;
  };
  // pure-ftpd.conf: "PassivePortRange FIRST LAST"; the last one counts.
  std::optional<std::pair<int, int>> found;
  for (const auto& line : base::split(conf, "\n")) {
    const auto f = base::fields(line);
    if (f.size() == 3 && base::to_lower_ascii(f[0]) == "passiveportrange") {
      if (auto r = range(f[1], f[2])) found = r;
    }
  }
  if (found) return found;
  // The unit's command line: "-p FIRST:LAST", "-pFIRST:LAST" or "--passiveportrange=FIRST:LAST".
  for (const auto& line : base::split(unit, "\n")) {
    if (!base::trim_space(line).starts_with("ExecStart=")) continue;
    const auto args = base::fields(line);
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view value;
      if (args[i] == "-p" || args[i] == "--passiveportrange") {
        if (i + 1 < args.size()) value = args[i + 1];
      } else if (args[i].starts_with("--passiveportrange=")) {
        value = std::string_view(args[i]).substr(std::string_view("--passiveportrange=").size());
      } else if (args[i].starts_with("-p") && args[i].size() > 2 && args[i][2] != '-') {
        value = std::string_view(args[i]).substr(2);
      }
      const auto colon = value.find(':');
      if (colon == std::string_view::npos) continue;
      if (auto r = range(value.substr(0, colon), value.substr(colon + 1))) found = r;
    }
  }
  if (found) return found;
  // Without a range Pure-FTPd lets the kernel choose the port: one of the local port range.
  const auto f = base::fields(local_range);
  if (f.size() == 2) return range(f[0], f[1]);
  return std::nullopt;
}

}  // namespace internal

namespace {

// Pure-FTPd's passive ports on this node: from its configuration file (the RHEL layout), else from
// its unit's command line, else the kernel's local port range. None without Pure-FTPd.
std::optional<std::pair<int, int>> nodeFTPPassivePorts() {
  if (!fileExists("/usr/sbin/pure-ftpd")) return std::nullopt;
  auto read = [](const char* path) {
    auto text = sys::ReadFile(std::string(path), sys::kTextFileCap);
    return text ? std::move(*text) : std::string();
  };
  std::string unit = read("/etc/systemd/system/pure-ftpd.service");
  if (unit.empty()) unit = read("/usr/lib/systemd/system/pure-ftpd.service");
  return internal::ftpPassivePorts(read("/etc/pure-ftpd/pure-ftpd.conf"), unit,
                                   read("/proc/sys/net/ipv4/ip_local_port_range"));
}

}  // namespace

// Only nginx's workers (and root) reach Apache behind nginx: Apache takes the visitor's address
// from nginx's X-Real-IP, and a request straight from an account's process would carry an address
// of the account's choosing past nginx's rules and the shield. The table does not depend on the
// node's web server: nothing else listens on those ports.
//
// MariaDB's port, from 1024 up, is held by its socket unit on loopback and on the addresses of
// its bind-address only: an account can bind the node's other addresses on it, and a site whose
// database host is the node's name or public address would hand that account its password. A
// connection to the port on an address the unit does not hold is reset instead. The node's other
// services take their local clients on unix sockets, on ports below 1024 or on every address.
// A node without MariaDB's tools gets no rule for its port.
//
// Whatever an account's socket sends from MariaDB's port or a panel front's is reset, on every
// address: while such a port is free for a moment (the service restarted by hand after a move
// onto its socket unit failed, its socket units stopped), an account can bind it and take the
// service's clients, but it cannot answer them.
//
// Pure-FTPd's passive data ports take a local client's connection only from the account whose
// login the session serves (or from root and the system users): every local client has the same
// address, the only thing Pure-FTPd compares, and another account's process could otherwise be the
// first to connect and take the download.
base::Result<void> LoadLoopback(const base::Context& ctx, const sys::Env& env) {
  LoopbackInput in;
  in.FTPPassive = nodeFTPPassivePorts();
  in.Ports = {webserver::kBackendPlainPort, webserver::kBackendSSLPort};
  in.Users = uidsOf(std::vector<std::string>(kFrontUsers.begin(), kFrontUsers.end()));
  in.Served = {kFrontPorts.begin(), kFrontPorts.end()};
  if (auto db = mysql::NodeServerTCPListen(ctx, env)) {
    in.Held.push_back({.Port = db->port, .Addresses = db->addresses});
    in.Served.push_back(db->port);
  }
  const std::string path(kLoopbackRulesetPath);
  QM_CHECK(env.WriteFile(path, RenderLoopback(in), 0600));
  auto run = [&](std::string name, std::vector<std::string> args) {
    return env.Run.Run(ctx, execx::Cmd{.Name = std::move(name),
                                       .Args = std::move(args),
                                       .Timeout = std::chrono::minutes(2)});
  };
  const std::string nft = onPath("nft") || !fileExists("/usr/sbin/nft") ? "nft" : "/usr/sbin/nft";
  if (auto r = run(nft, {"-f", path}); !r.ok()) {
    return base::wrap("load loopback rules", std::move(*r.error));
  }
  if (auto changed = env.WriteFile(std::string(kLoopbackUnitPath), kLoopbackUnit, 0644);
      changed && *changed) {
    (void)run("systemctl", {"daemon-reload"});
  }
  (void)run("systemctl", {"enable", std::string(kLoopbackUnitName)});
  return base::ok();
}

std::vector<Prefix> Manager::remoteDB() const {
  std::vector<Prefix> out;
  if (opts_.store == nullptr) return out;
  for (const auto& acct : opts_.store->Accounts()) {
    for (const auto& host : acct.db_hosts) {
      auto net = mysql::RemotePrefix(host);
      if (!net) continue;
      auto p = ParsePrefix(base::to_string(net->ip) + "/" + std::to_string(net->bits));
      if (p) out.push_back(*p);
    }
  }
  return out;
}

std::pair<std::vector<Prefix>, ListInfo> Manager::loadList(const base::Context& ctx, bool refresh,
                                                           const internal::ListSource& src) {
  std::string path = fmt::format("{}/{}.txt", kListsDir, src.key);
  ListInfo info{src.key, 0, {}, {}};
  struct stat st {};
  bool have = ::stat(path.c_str(), &st) == 0;
  bool stale = have && now() - base::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >
                           std::chrono::duration_cast<base::Duration>(src.maxAge);
  std::string download_error;
  if (!have || (refresh && stale)) {
    fetch::Client client(
        fetch::ClientOptions{.transport = opts_.transport, .timeout = 60s, .gzip = true});
    auto body = client.Get(ctx, src.url, kListCap);
    if (!body) {
      download_error = body.error().message();
    } else if (src.parse(*body).empty()) {
      download_error = fmt::format("{} contains no usable IP addresses", src.url);
    } else if (sys::MkdirAll(std::string(kListsDir), 0700, 0700).ok()) {
      // A good download is written even when unchanged: its time is the copy's age.
      (void)env_.ReplaceFile(path, *body, 0600);
    }
  }
  auto content = sys::ReadFile(path, kListCap + 1);
  if (!content || ::stat(path.c_str(), &st) != 0) {
    info.error = download_error.empty() && !content ? content.error().message() : download_error;
    return {{}, info};
  }
  info.updated_at = base::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  auto prefixes = src.parse(*content);
  info.entries = static_cast<std::int64_t>(prefixes.size());
  info.error = download_error;
  return {std::move(prefixes), info};
}

Manager::ListSets Manager::lists(const base::Context& ctx, bool refresh, const Config& cfg) {
  ListSets out;
  auto srcs = internal::sources(cfg, opts_.country_base);
  auto take = [&](const std::vector<internal::ListSource>& group, std::vector<Prefix>& to) {
    for (const auto& s : group) {
      auto [prefixes, info] = loadList(ctx, refresh, s);
      to.insert(to.end(), prefixes.begin(), prefixes.end());
      out.info.push_back(std::move(info));
    }
  };
  take(srcs.block, out.block);
  take(srcs.deny, out.deny);
  take(srcs.allow, out.allow);
  return out;
}

base::Result<std::string> Manager::renderLocked(const base::Context& ctx, bool refresh,
                                                const Config& cfg) {
  base::Time t = now();
  pruneLocked(t);
  ListSets sets = lists(ctx, refresh, cfg);
  Runtime& rt = runtime();
  rt.lists = sets.info;
  RenderInput in;
  in.Config = cfg;
  in.SSHListenPorts = SSHPorts(ctx);
  for (const auto& a : rt.auto_) in.AutoDeny.push_back(Entry{a.ip, ""});
  in.TempEntries = rt.temp;
  in.BlockNets = std::move(sets.block);
  in.CountryDenyNets = std::move(sets.deny);
  in.CountryAllowNets = std::move(sets.allow);
  in.SMTPUIDs = smtpUIDs(cfg.smtp_allow_users);
  in.RemoteDBNets = remoteDB();
  in.Now = t;
  return Render(in);
}

namespace internal {

std::optional<base::Error> countryAllowlistError(const std::vector<ListInfo>& lists,
                                                 const Config& cfg) {
  if (cfg.country_allow.empty() || cfg.country_allow_ports.empty()) return std::nullopt;
  std::map<std::string, const ListInfo*, std::less<>> by_key;
  for (const auto& l : lists) by_key[l.key] = &l;
  for (const auto& code : cfg.country_allow) {
    for (const auto* fam : {"cc4_", "cc6_"}) {
      std::string key = fam + code;
      std::string reason;
      auto it = by_key.find(key);
      if (it == by_key.end()) {
        reason = "no valid cached list is available";
      } else if (it->second->entries == 0) {
        reason =
            it->second->error.empty() ? "no valid cached list is available" : it->second->error;
      }
      if (!reason.empty()) {
        return Error(
            fmt::format("country allowlist {} is unavailable: {}; firewall rules were not changed",
                        key, reason));
      }
    }
  }
  return std::nullopt;
}

std::vector<int> sshdPorts(std::string_view sshd_t) {
  std::vector<int> ports;
  for (const auto& line : base::split(sshd_t, "\n")) {
    auto f = base::fields(line);
    if (f.size() != 2 || f[0] != "port") continue;
    auto n = base::parse_int(f[1]);
    if (!n || *n < 1 || *n > 65535) continue;
    int p = static_cast<int>(*n);
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

}  // namespace internal

std::vector<int> Manager::SSHPorts(const base::Context& ctx) const {
  // The daemon's own view takes every Port line and drop-in into account.
  std::string sshd = fileExists("/usr/sbin/sshd") ? "/usr/sbin/sshd" : "sshd";
  if (auto r = run(ctx, sshd, {"-T"}); r.ok()) {
    auto ports = internal::sshdPorts(r.value.Stdout);
    if (!ports.empty()) return ports;
  }
  // Without it, the Port lines of the configuration files.
  static const RE2 port_re(R"((?i)^\s*Port\s+(\d+))");
  std::vector<std::string> files{"/etc/ssh/sshd_config"};
  std::vector<std::string> dropins;
  if (auto* dir = ::opendir("/etc/ssh/sshd_config.d")) {
    while (auto* de = ::readdir(dir)) {
      std::string n = de->d_name;
      if (n.size() > 5 && n.ends_with(".conf")) dropins.push_back("/etc/ssh/sshd_config.d/" + n);
    }
    ::closedir(dir);
  }
  std::sort(dropins.begin(), dropins.end());
  files.insert(files.end(), dropins.begin(), dropins.end());
  std::vector<int> ports;
  for (const auto& f : files) {
    auto text = sys::ReadFile(f, sys::kTextFileCap);
    if (!text) continue;
    for (const auto& line : base::split(*text, "\n")) {
      std::string digits;
      if (!RE2::PartialMatch(line, port_re, &digits)) continue;
      auto n = base::parse_int(digits);
      if (!n || *n < 1 || *n > 65535) continue;
      int p = static_cast<int>(*n);
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
  }
  if (ports.empty()) ports.push_back(22);
  return ports;
}

StatusResult Manager::Status(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  pruneLocked(now());
  Config cfg = LoadConfig();
  StatusResult s;
  s.enabled = cfg.enabled;
  s.active = run(ctx, nft(), {"list", "table", "inet", std::string(kTable)}).ok();
  bool timer = run(ctx, "systemctl", {"is-active", "--quiet", "quillmar-fw-testing.timer"}).ok();
  s.testing = cfg.enabled && s.active && timer;
  s.firewalld_active = run(ctx, "systemctl", {"is-active", "--quiet", "firewalld"}).ok();
  s.ssh_port = SSHPorts(ctx).front();
  const Runtime& rt = runtime();
  s.temp = rt.temp;
  s.auto_ = rt.auto_;
  s.events = rt.events;
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const Event& a, const Event& b) { return a.at > b.at; });
  if (s.events.size() > 200) s.events.resize(200);
  s.lists = rt.lists;
  if (lfd_) s.lfd = lfd_->Stats();
  s.applied_at = rt.applied_at;
  return s;
}

base::Result<std::string> Manager::Rules(const base::Context& ctx) const {
  auto r = run(ctx, nft(), {"-t", "list", "table", "inet", std::string(kTable)});
  if (!r.ok()) return Error("the Quillmar firewall table is not loaded");
  return std::move(r.value.Stdout);
}

base::Result<std::vector<Port>> Manager::ListeningPorts(const base::Context& ctx) const {
  return firewall::ListeningPorts(ctx, env_.Run);
}

std::vector<Check> Manager::Audit(const base::Context& ctx) {
  const Config cfg = LoadConfig();
  const StatusResult st = Status(ctx);
  return firewall::Audit(ctx, env_.Run,
                         AuditFacts{.enabled = cfg.enabled,
                                    .lfd_enabled = cfg.lfd.enabled,
                                    .lfd_ssh = cfg.lfd.ssh,
                                    .lfd_ftp = cfg.lfd.ftp,
                                    .active = st.active,
                                    .firewalld_active = st.firewalld_active});
}

}  // namespace quillmar::firewall
