// The apply of the settings with its test and rollback, the re-apply, the status and the
// installer's run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "modsec/modsec.h"
#include "state/store.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "webserver/webserver.h"

namespace quillmar::modsec {

namespace {

constexpr std::array<std::string_view, 5> kWebServers = {"nginx", "apache", "litespeed",
                                                         "openlitespeed", "nginx-apache"};

// The group's id, or -1 when the node has no such group.
long gid(const std::string& group) {
  auto g = sys::GroupID(group);
  return g ? static_cast<long>(*g) : -1;
}

void chownRoot(const std::string& path, long g) {
  if (g < 0) return;
  while (::chown(path.c_str(), 0, static_cast<gid_t>(g)) != 0 && errno == EINTR) {
  }
}

void chgrp(const std::string& group, const std::vector<std::string>& paths) {
  const long g = gid(group);
  for (const std::string& p : paths) chownRoot(p, g);
}

// The node's nginx: the master its unit names in its pid file, and that master's workers.
struct NginxProcs {
  pid_t master = 0;  // 0: not running
  std::set<pid_t> workers;
};

NginxProcs nginxProcs() {
  NginxProcs out;
  std::ifstream pid_file("/run/nginx.pid");
  long master = 0;
  if (!(pid_file >> master) || master <= 0) return out;
  out.master = static_cast<pid_t>(master);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Files of /proc tell no size: read as a stream. "pid (comm) state ppid ...": comm may hold
    // blanks and parentheses; the last ")" ends it.
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const auto f = base::fields(std::string_view(stat).substr(close + 1));
    if (f.size() < 2) continue;
    const auto ppid = base::parse_int(f[1]);
    if (ppid.ok() && *ppid == master) out.workers.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Whether a worker of nginx has stopped taking connections: it names itself so as it closes its
// listening sockets.
bool shuttingDown(pid_t worker) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", worker));
  std::string title;
  std::getline(in, title, '\0');
  return !in || title.find("shutting down") != std::string::npos;
}

// Waits until the nginx master of before has started a worker it did not have then, which it does
// once it has read the new configuration, and its earlier workers take no more connections. A
// master that did not run, had no workers or has gone is not waited for. False when that takes
// more than 2 minutes.
bool waitNginxReloaded(const base::Context& ctx, const NginxProcs& before) {
  if (before.master == 0 || before.workers.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (true) {
    const NginxProcs now = nginxProcs();
    if (now.master != before.master || ::kill(before.master, 0) != 0) return true;
    bool fresh = false, old_serving = false;
    for (pid_t w : now.workers) {
      if (!before.workers.contains(w)) {
        fresh = true;
      } else if (!shuttingDown(w)) {
        old_serving = true;
      }
    }
    if (fresh && !old_serving) return true;
    if (ctx.done() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

bool Installed(const sys::Env& env, std::string_view web_server) {
  if (web_server == "nginx") return env.Exists(std::string(kNginxModuleLoad));
  if (web_server == "apache" || web_server == "litespeed" || web_server == "nginx-apache") {
    return env.Exists(std::string(kApacheModule));
  }
  if (web_server == "openlitespeed") return env.Exists(std::string(kOLSModule));
  return false;
}

Manager::Manager(const sys::Env& env, const state::Store& store, Options opts)
    : env_(env), store_(store), opts_(std::move(opts)) {}

std::string Manager::WebServer() const {
  return store_.Settings().web_server;
}

Config Manager::Load() const {
  Config c;
  if (auto text = sys::ReadFile(std::string(kConfigFile), sys::kTextFileCap)) {
    (void)json::decode(*text, c);
  }
  if (c.engine.empty()) c.engine = "On";
  return c;
}

void Manager::ensureDirs(const std::string& group) const {
  const long g = gid(group);
  for (const std::string& dir : {fmt::format("{}/tmp", kDataRoot),
                                 fmt::format("{}/data", kDataRoot), std::string(kLogDir)}) {
    (void)sys::MkdirAll(dir, 0770);
    (void)::chmod(dir.c_str(), 0770);
    chownRoot(dir, g);
  }
  (void)::chmod(std::string(kDataRoot).c_str(), 0755);
  // The log's folder is the web group's to write in: the log is opened without following a
  // link there and changed through its descriptor only.
  const int fd = ::open(std::string(kAuditLog).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(fd, 0660);
    if (g >= 0) {
      while (::fchown(fd, 0, static_cast<gid_t>(g)) != 0 && errno == EINTR) {
      }
    }
  }
  ::close(fd);
}

base::Partial<ApplyResult> Manager::Apply(const base::Context& ctx, Config c,
                                          const std::set<std::string>& refresh) {
  if (auto v = Validate(c); !v) return base::Partial<ApplyResult>(std::move(v).error());
  std::lock_guard lock(mu_);
  ApplyResult res;
  const std::string ws = WebServer();
  res.web_server = ws;
  res.installed = Installed(env_, ws);
  auto fail = [&](base::Error e) { return base::Partial<ApplyResult>(res, std::move(e)); };

  if (auto w = env_.WriteFile(std::string(kConfigFile), json::encode(c, {.indent = "  "}), 0600);
      !w) {
    return fail(std::move(w).error());
  }
  const std::string group = WebGroup(ws);
  ensureDirs(group);
  sys::Tx tx = env_.Begin();

  std::vector<std::string> includes;
  for (const Vendor& v : c.vendors) {
    if (!v.enabled) continue;
    auto synced = syncVendor(ctx, tx, refresh.contains(v.id), v);
    VendorState st = std::move(synced.value);
    if (synced.error) {
      const std::string text = synced.error->message();
      res.warnings.push_back(fmt::format("{}: {}", v.id, text));
      if (st.version.empty()) {
        res.vendors.push_back({.id = v.id, .url = v.url, .error = text});
        continue;
      }
      st.error = text;
    }
    for (const std::string& f : st.files) {
      if (std::find(v.disabled_configs.begin(), v.disabled_configs.end(), f) !=
          v.disabled_configs.end()) {
        continue;
      }
      includes.push_back(fmt::format("{}/{}/{}/{}", kVendorsDir, v.id, st.version, f));
    }
    res.vendors.push_back(std::move(st));
  }

  std::map<std::string, std::string> files;
  files[std::string(kMainFile)] = RenderMain(includes, c);
  files[std::string(kCustomFile)] = RenderCustom(c);
  files[std::string(kApacheFile)] = RenderApache(c);
  if (env_.Exists(std::string(kApachePackageFile))) {
    files[std::string(kApachePackageFile)] = RenderPackageNote();
  }
  if (env_.Exists(std::string(kNginxModuleLoad))) {
    files[std::string(kNginxFile)] = RenderNginx(c, ws);
  }
  const bool ols_module = env_.Exists(std::string(kOLSModule));
  if (ols_module || env_.Exists(std::string(kOLSFile))) {
    files[std::string(kOLSFile)] = RenderOLS(c, ols_module);
  }
  files[std::string(kLogrotateFile)] = RenderLogrotate(gid(group) >= 0 ? group : "");

  auto rollback = [&](base::Error e) {
    (void)tx.Rollback();
    return fail(std::move(e));
  };
  for (const std::string& inc : includes) {
    auto text = sys::ReadFile(inc, sys::kTextFileCap);
    if (!text) return rollback(std::move(text).error());
    const std::string base_name = inc.substr(inc.rfind('/') + 1);
    if (auto ok = VendorConfOK(base_name, *text); !ok) return rollback(std::move(ok).error());
  }
  for (const auto& [path, text] : files) {
    const mode_t mode = path.starts_with(kDir) ? 0640 : 0644;
    if (auto w = tx.WriteFile(path, text, mode); !w) return rollback(std::move(w).error());
  }
  chgrp(group, {std::string(kMainFile), std::string(kCustomFile)});

  const webserver::Sources& sources =
      opts_.sources != nullptr ? *opts_.sources : webserver::DefaultSources();
  auto driver = webserver::Get(env_, ws, sources);
  // An nginx site whose own switch turns ModSecurity off names the connector's directive only
  // while the connector is installed: the sites that have one are written again with these files,
  // so a site rendered before the connector came gets its switch with them.
  if (driver && ws == "nginx" && env_.Exists(std::string(kNginxModuleLoad))) {
    const model::NodeSettings settings = store_.Settings();
    for (const model::Account& a : store_.Accounts()) {
      if (std::none_of(a.sites.begin(), a.sites.end(),
                       [](const model::Site& s) { return s.modsec_off; })) {
        continue;
      }
      if (auto w = (*driver)->SyncAccount(tx, a, settings); !w) {
        return rollback(std::move(w).error());
      }
    }
  }

  if (!tx.Changed) {
    pruneVendors(c);
    return res;
  }
  if (!driver) return rollback(std::move(driver).error());
  const NginxProcs workers = ws == "nginx" ? nginxProcs() : NginxProcs{};
  if (auto t = (*driver)->Test(ctx); !t) {
    return rollback(base::wrap(
        fmt::format("{} config test failed with the new ModSecurity settings, previous settings "
                    "restored",
                    ws),
        std::move(t).error()));
  }
  auto reloaded = (*driver)->Reload(ctx);
  // The reload only signals nginx, which reads the rules again before its new workers serve: the
  // answer waits for them.
  if (reloaded && !waitNginxReloaded(ctx, workers)) {
    reloaded = base::Error("nginx did not start serving the new configuration within 2 minutes");
  }
  if (auto r = std::move(reloaded); !r) {
    (void)tx.Rollback();
    (void)(*driver)->Reload(ctx);
    return fail(base::wrap(
        fmt::format("{} did not reload with the new ModSecurity settings, previous settings "
                    "restored",
                    ws),
        std::move(r).error()));
  }
  res.applied = true;
  pruneVendors(c);
  return res;
}

base::Partial<ApplyResult> Manager::Reapply(const base::Context& ctx) {
  if (!env_.Exists(std::string(kConfigFile))) return ApplyResult{};
  return Apply(ctx, Load(), {});
}

StatusReport Manager::Status() const {
  const Config c = Load();
  StatusReport s;
  s.web_server = WebServer();
  for (std::string_view name : kWebServers) s.installed[std::string(name)] = Installed(env_, name);
  s.enabled = c.enabled;
  s.active = c.enabled && Installed(env_, s.web_server);
  s.engine = c.engine;
  for (const Vendor& v : c.vendors) {
    auto st = ReadVendorState(v.id);
    s.vendors.push_back(st ? *st : VendorState{.id = v.id, .url = v.url});
  }
  struct stat st {};
  if (::stat(std::string(kAuditLog).c_str(), &st) == 0) s.audit_log_bytes = st.st_size;
  return s;
}

base::Partial<boost::json::object> Manager::Install(const base::Context& ctx,
                                                    std::string web_server) {
  if (web_server.empty()) web_server = WebServer();
  if (std::find(kWebServers.begin(), kWebServers.end(), web_server) == kWebServers.end()) {
    return base::Partial<boost::json::object>(
        base::Error("unknown web server " + base::quote(web_server)));
  }
  if (auto r = sys::MkdirAll("/usr/local/sbin", 0755); !r) {
    return base::Partial<boost::json::object>(std::move(r).error());
  }
  if (auto r = env_.ReplaceFile(std::string(kInstallScript), InstallScript(*opts_.pins), 0755);
      !r) {
    return base::Partial<boost::json::object>(std::move(r).error());
  }
  auto run = env_.Run.Run(ctx, {.Name = std::string(kInstallScript),
                                .Args = {web_server},
                                .Timeout = std::chrono::minutes(40)});
  const std::string& out = run.value.Stdout;
  boost::json::object answer;
  answer["output"] = out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  if (run.error) return base::Partial<boost::json::object>(std::move(answer), *run.error);
  answer["web_server"] = web_server;
  answer["installed"] = Installed(env_, web_server);
  if (web_server == WebServer()) {
    auto re = Reapply(ctx);
    if (re.error) {
      answer["warning"] = re.error->message();
    } else {
      answer["apply"] = boost::json::parse(json::encode(re.value));
    }
  }
  return answer;
}

}  // namespace quillmar::modsec
