// System jobs: the PHP versions and extensions the node offers, package updates, a delayed
// reboot, logs, the system report, the host name and the web server's modules.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/catalogue_internal.h"
#include "certs/certs.h"
#include "hostname/hostname.h"
#include "osinfo/osinfo.h"
#include "php/php.h"
#include "state/store.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::catalogue::internal {

namespace {

using namespace std::chrono_literals;

struct LogTail {
  std::string log;
  std::int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(LogTail, (), (log, bytes))

struct LogResult {
  std::string log;
  std::string path;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(LogResult, (), (log, path, content))
constexpr auto json_options(const LogResult*) {
  return std::array{json::Opt{"path", json::omitempty}};
}

struct SystemInfo {
  std::string os;
  std::string kernel;
  int updates = 0;
  std::vector<std::string> update_packages;
  bool reboot_required = false;
  std::string web_server;
};
BOOST_DESCRIBE_STRUCT(SystemInfo, (),
                      (os, kernel, updates, update_packages, reboot_required, web_server))
constexpr auto json_options(const SystemInfo*) {
  return std::array{json::Opt{"os", json::omitempty}, json::Opt{"kernel", json::omitempty}};
}

struct NodeHostname {
  std::string hostname;
  std::string ip;
  bool ssl = false;
  bool staging = false;
};
BOOST_DESCRIBE_STRUCT(NodeHostname, (), (hostname, ip, ssl, staging))

struct HostnameResult {
  std::string hostname;
  std::string previous;
  std::string ssl;
  std::string ssl_error;
  std::string ssl_expires;
};
BOOST_DESCRIBE_STRUCT(HostnameResult, (), (hostname, previous, ssl, ssl_error, ssl_expires))
constexpr auto json_options(const HostnameResult*) {
  return std::array{json::Opt{"ssl_error", json::omitempty},
                    json::Opt{"ssl_expires", json::omitempty}};
}

struct VersionPayload {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(VersionPayload, (), (version))

struct PHPVersionInfo {
  std::string version;
  bool default_ = false;
  int accounts = 0;
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(PHPVersionInfo, (), (version, default_, accounts, installed))

struct PHPVersions {
  std::vector<PHPVersionInfo> versions;
  std::string default_;
  std::string disable_functions;
  std::map<std::string, std::string> php_ini;
};
BOOST_DESCRIBE_STRUCT(PHPVersions, (), (versions, default_, disable_functions, php_ini))

struct PHPInstalled {
  std::string installed;
};
BOOST_DESCRIBE_STRUCT(PHPInstalled, (), (installed))

struct PHPRemoved {
  std::string removed;
};
BOOST_DESCRIBE_STRUCT(PHPRemoved, (), (removed))

struct ExtensionInfo {
  std::string name;
  bool fpm = false;
  bool litespeed = false;
};
BOOST_DESCRIBE_STRUCT(ExtensionInfo, (), (name, fpm, litespeed))

struct PHPExtensions {
  std::string version;
  std::vector<ExtensionInfo> extensions;
};
BOOST_DESCRIBE_STRUCT(PHPExtensions, (), (version, extensions))

struct ExtensionPayload {
  std::string version;
  std::string name;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ExtensionPayload, (), (version, name, action))

struct ExtensionResult {
  std::string package;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ExtensionResult, (), (package, action))

struct SystemUpdate {
  bool security_only = false;
};
BOOST_DESCRIBE_STRUCT(SystemUpdate, (), (security_only))

struct UpdateResult {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(UpdateResult, (), (output))

struct RebootPayload {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(RebootPayload, (), (mode))

struct RebootResult {
  std::string mode;
  std::string reboot_at;
};
BOOST_DESCRIBE_STRUCT(RebootResult, (), (mode, reboot_at))

struct ModulesResult {
  std::string web_server;
  std::vector<std::string> modules;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(ModulesResult, (), (web_server, modules, version))
constexpr auto json_options(const ModulesResult*) {
  return std::array{json::Opt{"version", json::omitempty}};
}

// Extension name -> package suffix in the Remi collection and in LiteSpeed's lsphp builds.
struct ExtensionPackages {
  std::string_view name, remi, lsphp;
};
constexpr ExtensionPackages kExtensionPackages[] = {
    {"apcu", "php-pecl-apcu", "pecl-apcu"},
    {"bcmath", "php-bcmath", "bcmath"},
    {"gd", "php-gd", "gd"},
    {"gmp", "php-gmp", "gmp"},
    {"igbinary", "php-pecl-igbinary", "pecl-igbinary"},
    {"imagick", "php-pecl-imagick-im7", "pecl-imagick"},
    {"imap", "php-imap", "imap"},
    {"intl", "php-intl", "intl"},
    {"ioncube", "php-ioncube-loader", "ioncube"},
    {"ldap", "php-ldap", "ldap"},
    {"mbstring", "php-mbstring", "mbstring"},
    {"memcached", "php-pecl-memcached", "pecl-memcached"},
    {"mongodb", "php-pecl-mongodb", "pecl-mongodb"},
    {"mysqlnd", "php-mysqlnd", "mysqlnd"},
    {"opcache", "php-opcache", "opcache"},
    {"pgsql", "php-pgsql", "pgsql"},
    {"redis", "php-pecl-redis6", "pecl-redis"},
    {"soap", "php-soap", "soap"},
    {"sodium", "php-sodium", "sodium"},
    {"tidy", "php-tidy", "tidy"},
    {"xml", "php-xml", "xml"},
    {"zip", "php-pecl-zip", "zip"},
};

// The Remi modules php.install always installs, in this order.
constexpr std::string_view kPHPBaseModules[] = {"cli",  "mysqlnd", "gd",      "mbstring",
                                                "xml",  "intl",    "opcache", "bcmath",
                                                "soap", "process", "sodium"};
// The lsphp packages a LiteSpeed node gets with a version, after lsphpXY itself.
constexpr std::string_view kLSPHPModules[] = {"common", "mysqlnd", "gd",     "mbstring",
                                              "xml",    "intl",    "opcache"};

constexpr size_t kUpdateOutputMax = 4000;

// The logs read by name.
constexpr std::pair<std::string_view, std::string_view> kLogFiles[] = {
    {"messages", "/var/log/messages"},
    {"secure", "/var/log/secure"},
    {"cron", "/var/log/cron"},
    {"nginx", "/var/log/nginx/error.log"},
    {"httpd", "/var/log/httpd/error_log"},
    {"lsws", "/usr/local/lsws/logs/error.log"},
    {"dnf", "/var/log/dnf.log"},
};

// The units whose journal may be read.
constexpr std::string_view kJournalUnits[] = {"quillmar-agent", "mariadb", "pure-ftpd", "sshd",
                                              "nginx",          "httpd",   "lsws"};

constexpr std::int64_t kTailDefault = 65536;
constexpr std::int64_t kTailMax = 524288;
constexpr size_t kMaxUpdatePackages = 50;

// The last n bytes of the file; a missing file is empty.
base::Result<std::string> tailFile(const std::string& path, std::int64_t n) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return base::Error::os("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", path, errno);
  off_t off = st.st_size > n ? st.st_size - n : 0;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::pread(fd.get(), buf, sizeof buf, off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Error::os("read", path, errno);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    off += got;
    if (static_cast<std::int64_t>(out.size()) >= n) break;
  }
  if (static_cast<std::int64_t>(out.size()) > n) out.resize(static_cast<size_t>(n));
  return out;
}

// The version without its dot: "8.3" -> "83".
std::string compact(std::string_view version) {
  std::string v;
  for (char c : version) {
    if (c != '.') v.push_back(c);
  }
  return v;
}

Output tailResult(LogResult res, std::int64_t n) {
  auto content = tailFile(res.path, n);
  if (!content) return Output(out(res), std::move(content).error());
  res.content = std::move(*content);
  return out(res);
}

Output logTail(const base::Context& ctx, const sys::Env& env, const LogTail& p) {
  const std::int64_t n = p.bytes >= 1 && p.bytes <= kTailMax ? p.bytes : kTailDefault;
  const std::string_view name = p.log;
  for (const auto& [log, path] : kLogFiles) {
    if (name == log) return tailResult({p.log, std::string(path), {}}, n);
  }
  if (name.starts_with("journal:")) {
    std::string_view unit = name.substr(8);
    for (auto u : kJournalUnits) {
      if (unit != u) continue;
      auto o = env.Run.Run(
          ctx, {.Name = "journalctl",
                .Args = {"-u", std::string(unit), "-n", "300", "--no-pager", "-o", "short-iso"},
                .Timeout = 30s});
      LogResult res{p.log, {}, o.value.Stdout};
      if (!o.ok()) return Output(out(res), std::move(*o.error));
      return out(res);
    }
  }
  if (name.starts_with("php-fpm:")) {
    std::string_view version = name.substr(8);
    if (validate::PHPVersion(version).ok()) {
      return tailResult(
          {p.log, "/var/opt/remi/php" + compact(version) + "/log/php-fpm/error.log", {}}, n);
    }
  }
  for (std::string_view kind : {"access", "error"}) {
    if (name.size() <= kind.size() + 1 || !name.starts_with(kind) || name[kind.size()] != ':') {
      continue;
    }
    std::string_view domain = name.substr(kind.size() + 1);
    if (!validate::Domain(domain).ok()) break;
    std::string path = "/var/log/quillmar/domlogs/" + std::string(domain) +
                       (kind == "access" ? ".log" : ".error.log");
    return tailResult({p.log, std::move(path), {}}, n);
  }
  return Output(base::Error("unknown log " + base::quote(p.log)));
}

// PRETTY_NAME of os-release without surrounding double quotes; the last such line wins.
std::optional<std::string> prettyName() {
  auto values = osinfo::Values("PRETTY_NAME");
  if (!values || values->empty()) return std::nullopt;
  return std::string(osinfo::Unquote(values->back()));
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

SystemInfo systemInfo(const base::Context& ctx, const sys::Env& env, const state::Store& store) {
  SystemInfo info;
  if (auto os = prettyName()) info.os = std::move(*os);
  if (auto u = env.Run.Run(ctx, {.Name = "uname", .Args = {"-r"}, .Timeout = 10s}); u.ok()) {
    info.kernel = base::trim_space(u.value.Stdout);
  }
  auto dnf = env.Run.Run(ctx, {.Name = "dnf", .Args = {"-q", "check-update"}, .Timeout = 3min});
  if (dnf.ok() || (dnf.value.ExitCode == 100 && base::is(*dnf.error, execx::ErrExit))) {
    std::istringstream lines(dnf.value.Stdout);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(' ')) continue;
      auto f = fields(line);
      if (f.size() != 3 || f[0].find('.') == std::string_view::npos) continue;
      ++info.updates;
      if (info.update_packages.size() < kMaxUpdatePackages) {
        info.update_packages.push_back(std::string(f[0]) + " " + std::string(f[1]));
      }
    }
  }
  auto nr = env.Run.Run(ctx, {.Name = "needs-restarting", .Args = {"-r"}, .Timeout = 30s});
  info.reboot_required = !nr.ok() && nr.value.ExitCode == 1;
  info.web_server = store.Settings().web_server;
  return info;
}

Output nodeHostname(const base::Context& ctx, const sys::Env& env, const certs::Manager* ssl,
                    const NodeHostname& p) {
  std::string name = base::trim_space(p.hostname);
  if (name.ends_with('.')) name.pop_back();
  name = base::to_lower_ascii(name);
  if (auto r = hostname::Validate(name); !r) return Output(std::move(r).error());
  std::string previous = hostname::Current();
  if (auto r = hostname::Set(ctx, env, name, p.ip, previous); !r) {
    return Output(std::move(r).error());
  }
  // The certificate of the new name; its failure is reported in the answer, not as the job's.
  HostnameResult res{name, previous, "skipped", {}, {}};
  if (p.ssl && ssl != nullptr) {
    if (auto r = ssl->IssueOpts(ctx, name, p.staging, {}, false); !r) {
      res.ssl = "failed";
      res.ssl_error = r.error().message();
    } else {
      res.ssl = "issued";
      if (auto exp = ssl->Expiry(name)) res.ssl_expires = base::format_rfc3339_nano(*exp);
    }
  }
  return out(res);
}

// Runs an outside program as root with its time limit.
execx::Outcome runCommand(const base::Context& ctx, const sys::Env& env, std::string name,
                          std::vector<std::string> args, std::chrono::nanoseconds limit) {
  return env.Run.Run(ctx, {.Name = std::move(name), .Args = std::move(args), .Timeout = limit});
}

bool runsLiteSpeed(const model::NodeSettings& s) {
  return s.web_server == "litespeed" || s.web_server == "openlitespeed";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int accountsUsing(const std::vector<model::Account>& accounts, std::string_view version,
                  std::string* first = nullptr) {
  int n = 0;
  for (const auto& a : accounts) {
    auto in_use = a.PHPVersionsInUse();
    if (std::find(in_use.begin(), in_use.end(), version) == in_use.end()) continue;
    if (n++ == 0 && first != nullptr) *first = a.username;
  }
  return n;
}

PHPVersions phpVersions(const state::Store& store) {
  const model::NodeSettings s = store.Settings();
  const std::vector<model::Account> accounts = store.Accounts();
  PHPVersions res{{}, s.default_php, s.disable_functions, s.php_ini};
  for (const auto& v : s.php_versions) {
    const std::string xy = validate::PHPShort(v);
    res.versions.push_back(
        {v, v == s.default_php, accountsUsing(accounts, v),
         exists("/opt/remi/php" + xy + "/root/usr/bin/php") || exists(php::LSPHPBinary(v))});
  }
  return res;
}

Output phpInstall(const base::Context& ctx, const sys::Env& env, state::Store& store,
                  const php::Manager& phpm, const VersionPayload& p) {
  if (auto r = validate::PHPVersion(p.version); !r) return Output(std::move(r).error());
  const std::string xy = validate::PHPShort(p.version);
  std::vector<std::string> args = {"-y", "install"};
  for (auto m : kPHPBaseModules) args.push_back("php" + xy + "-php-" + std::string(m));
  args.push_back("php" + xy + "-php-fpm");
  args.push_back("php" + xy + "-php-pecl-zip");
  if (runsLiteSpeed(store.Settings())) {
    args.push_back("lsphp" + xy);
    for (auto m : kLSPHPModules) args.push_back("lsphp" + xy + "-" + std::string(m));
  }
  auto o = runCommand(ctx, env, "dnf", std::move(args), 20min);
  if (!o.ok()) return Output(std::move(*o.error));
  (void)phpm.DisableRemiWants(ctx);
  // The package's sample pool would run as a pool of its own.
  const std::string sample = php::FPMPoolDir(p.version) + "/www.conf";
  if (exists(sample)) (void)::rename(sample.c_str(), (sample + ".disabled").c_str());
  auto offered = [&](const model::NodeSettings& s) {
    return std::find(s.php_versions.begin(), s.php_versions.end(), p.version) !=
           s.php_versions.end();
  };
  if (!offered(store.Settings())) {
    auto stored = store.UpdateSettings([&](model::NodeSettings& s) {
      if (offered(s)) return;
      s.php_versions.push_back(p.version);
      std::sort(s.php_versions.begin(), s.php_versions.end());
    });
    if (!stored) return Output(std::move(stored).error());
  }
  return out(PHPInstalled{p.version});
}

Output phpUninstall(const base::Context& ctx, const sys::Env& env, state::Store& store,
                    const VersionPayload& p) {
  if (auto r = validate::PHPVersion(p.version); !r) return Output(std::move(r).error());
  if (p.version == store.Settings().default_php) {
    return Output(base::Error(
        fmt::format("PHP {} is the node default; choose another default first", p.version)));
  }
  std::string first;
  if (int n = accountsUsing(store.Accounts(), p.version, &first); n > 0) {
    return Output(
        base::Error(fmt::format("PHP {} is used by {} account(s), e.g. {}", p.version, n, first)));
  }
  const std::string xy = validate::PHPShort(p.version);
  (void)runCommand(ctx, env, "systemctl", {"disable", "--now", php::FPMService(p.version)}, 60s);
  auto o = runCommand(ctx, env, "dnf",
                      {"-y", "remove", "php" + xy + "-php-*", "php" + xy + "-runtime"}, 20min);
  if (!o.ok()) return Output(std::move(*o.error));
  auto stored =
      store.UpdateSettings([&](model::NodeSettings& s) { std::erase(s.php_versions, p.version); });
  if (!stored) return Output(out(PHPRemoved{p.version}), std::move(stored).error());
  return out(PHPRemoved{p.version});
}

Output phpExtensions(const base::Context& ctx, const sys::Env& env, const VersionPayload& p) {
  if (auto r = validate::PHPVersion(p.version); !r) return Output(std::move(r).error());
  const std::string xy = validate::PHPShort(p.version);
  auto o =
      runCommand(ctx, env, "rpm",
                 {"-qa", "--qf", "%{NAME}\n", "php" + xy + "-php-*", "lsphp" + xy + "-*"}, 60s);
  if (!o.ok() && o.value.Stdout.empty()) return Output(std::move(*o.error));
  const std::vector<std::string> names = base::fields(o.value.Stdout);
  auto installed = [&](const std::string& pkg) {
    return std::find(names.begin(), names.end(), pkg) != names.end();
  };
  PHPExtensions res{p.version, {}};
  for (const auto& e : kExtensionPackages) {  // sorted by name
    res.extensions.push_back({std::string(e.name), installed(fmt::format("php{}-{}", xy, e.remi)),
                              installed(fmt::format("lsphp{}-{}", xy, e.lsphp))});
  }
  return out(res);
}

Output phpExtension(const base::Context& ctx, const sys::Env& env, const state::Store& store,
                    const php::Manager& phpm, const ExtensionPayload& p) {
  if (auto r = validate::PHPVersion(p.version); !r) return Output(std::move(r).error());
  const ExtensionPackages* ext = nullptr;
  for (const auto& e : kExtensionPackages) {
    if (e.name == p.name) ext = &e;
  }
  if (ext == nullptr) return Output(base::Error("unknown extension " + base::quote(p.name)));
  if (p.action != "install" && p.action != "remove") {
    return Output(base::Error("action must be install or remove"));
  }
  const std::string xy = validate::PHPShort(p.version);
  const bool litespeed = runsLiteSpeed(store.Settings());
  const std::string package = litespeed ? fmt::format("lsphp{}-{}", xy, ext->lsphp)
                                        : fmt::format("php{}-{}", xy, ext->remi);
  auto o = runCommand(ctx, env, "dnf", {"-y", p.action, package}, 15min);
  if (!o.ok()) return Output(std::move(*o.error));
  if (!litespeed) {
    if (auto r = phpm.apply(ctx, {p.version}, true); !r) return Output(std::move(r).error());
  }
  return out(ExtensionResult{package, p.action});
}

Output systemUpdate(const base::Context& ctx, const sys::Env& env, const SystemUpdate& p) {
  std::vector<std::string> args = {"-y", "upgrade", "--refresh"};
  if (p.security_only) args.push_back("--security");
  auto o = runCommand(ctx, env, "dnf", std::move(args), 45min);
  std::string_view output = o.value.Stdout;
  if (output.size() > kUpdateOutputMax) output.remove_prefix(output.size() - kUpdateOutputMax);
  UpdateResult res{std::string(output)};
  if (!o.ok()) return Output(out(res), std::move(*o.error));
  return out(res);
}

Output systemReboot(const base::Context& ctx, const sys::Env& env, const base::Clock& clock,
                    const RebootPayload& p) {
  if (p.mode != "graceful" && p.mode != "forceful") {
    return Output(base::Error("mode must be graceful or forceful"));
  }
  auto active = runCommand(ctx, env, "systemctl", {"is-active", "quillmar-reboot.timer"}, 5s);
  if (active.ok() && base::trim_space(active.value.Stdout) == "active") {
    return Output(base::Error("a reboot is already scheduled"));
  }
  (void)runCommand(ctx, env, "systemctl",
                   {"reset-failed", "quillmar-reboot.service", "quillmar-reboot.timer"}, 5s);
  std::vector<std::string> args = {"--on-active=5",
                                   "--unit",
                                   "quillmar-reboot",
                                   "--description",
                                   "Quillmar: " + p.mode + " server reboot",
                                   "/usr/bin/systemctl",
                                   "reboot"};
  if (p.mode == "forceful") args.push_back("--force");
  auto o = runCommand(ctx, env, "systemd-run", std::move(args), 20s);
  if (!o.ok()) return Output(std::move(*o.error));
  (void)runCommand(ctx, env, "sync", {}, 5s);
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall() + 5s);
  return out(RebootResult{p.mode, base::format_rfc3339_nano(base::Time(at))});
}

Output webserverModules(const base::Context& ctx, const sys::Env& env, const state::Store& store) {
  ModulesResult res;
  res.web_server = store.Settings().web_server;
  if (res.web_server == "nginx") {
    auto o = runCommand(ctx, env, "nginx", {"-V"}, 30s);
    const std::string text = o.value.Stderr + o.value.Stdout;
    for (const auto& word : base::fields(text)) {
      if (word.starts_with("--with-") && word.ends_with("_module")) {
        res.modules.push_back(word.substr(7));
      }
    }
    res.version = text.substr(0, text.find('\n'));
  } else if (res.web_server == "apache" || res.web_server == "litespeed" ||
             res.web_server == "nginx-apache") {
    auto o = runCommand(ctx, env, "httpd", {"-M"}, 30s);
    if (!o.ok()) return Output(std::move(*o.error));
    for (const auto& line : base::split(o.value.Stdout, "\n")) {
      auto f = base::fields(line);
      if (f.size() == 2 && f[0].ends_with("_module")) res.modules.push_back(f[0]);
    }
  }
  return out(res);
}

}  // namespace

void registerSystem(Registry& reg, const Deps& deps) {
  if (deps.Accounts == nullptr) return;
  const sys::Env* env = &deps.Accounts->Env;
  state::Store* store = &deps.Accounts->Store;
  const php::Manager* phpm = &deps.Accounts->PHP;
  // Package operations share one lock group, so that two of them never overlap.
  constexpr Policy kPackages{.group = "packages", .node = NodeLock::Exclusive};
  Policy update = kPackages;
  update.time_limit = std::chrono::minutes(90);

  reg.Register(
      "php.versions",
      [store](const base::Context&, std::string_view) -> Output {
        return out(phpVersions(*store));
      },
      Policy::LockFree());
  reg.Register("php.install",
               typed<VersionPayload>(
                   [env, store, phpm](const base::Context& ctx, const VersionPayload& p) -> Output {
                     return phpInstall(ctx, *env, *store, *phpm, p);
                   }),
               kPackages);
  reg.Register("php.uninstall",
               typed<VersionPayload>([env, store](const base::Context& ctx, const VersionPayload& p)
                                         -> Output { return phpUninstall(ctx, *env, *store, p); }),
               kPackages);
  reg.Register("php.extensions",
               typed<VersionPayload>([env](const base::Context& ctx, const VersionPayload& p) {
                 return phpExtensions(ctx, *env, p);
               }),
               Policy::LockFree());
  reg.Register("php.extension",
               typed<ExtensionPayload>([env, store, phpm](const base::Context& ctx,
                                                          const ExtensionPayload& p) -> Output {
                 return phpExtension(ctx, *env, *store, *phpm, p);
               }),
               kPackages);
  reg.Register("system.update",
               typed<SystemUpdate>([env](const base::Context& ctx, const SystemUpdate& p) {
                 return systemUpdate(ctx, *env, p);
               }),
               update);
  reg.Register("system.reboot",
               typed<RebootPayload>([env](const base::Context& ctx, const RebootPayload& p) {
                 return systemReboot(ctx, *env, base::real_clock(), p);
               }));
  reg.Register(
      "webserver.modules",
      [env, store](const base::Context& ctx, std::string_view) -> Output {
        return webserverModules(ctx, *env, *store);
      },
      Policy::LockFree());
  reg.Register("log.tail",
               typed<LogTail>([env](const base::Context& ctx, const LogTail& p) -> Output {
                 return logTail(ctx, *env, p);
               }),
               Policy::LockFree());
  reg.Register(
      "system.info",
      [env, store](const base::Context& ctx, std::string_view) -> Output {
        return out(systemInfo(ctx, *env, *store));
      },
      Policy::LockFree());
  reg.Register(
      "node.hostname",
      typed<NodeHostname>([env, ssl = deps.SSL](const base::Context& ctx,
                                                const NodeHostname& p) -> Output {
        return nodeHostname(ctx, *env, ssl, p);
      }),
      Policy::Serial());
}
QM_CATALOGUE_DOMAIN(kOrderSystem, registerSystem);

}  // namespace quillmar::catalogue::internal
