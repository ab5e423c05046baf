// System jobs: logs, the system report and the host name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/fd.h"
#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "hostname/hostname.h"
#include "osinfo/osinfo.h"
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
      LogResult res{p.log, {}, o.result.Stdout};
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
    info.kernel = base::trim_space(u.result.Stdout);
  }
  auto dnf = env.Run.Run(ctx, {.Name = "dnf", .Args = {"-q", "check-update"}, .Timeout = 3min});
  if (dnf.ok() || (dnf.result.ExitCode == 100 && base::is(*dnf.error, execx::ErrExit))) {
    std::istringstream lines(dnf.result.Stdout);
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
  info.reboot_required = !nr.ok() && nr.result.ExitCode == 1;
  info.web_server = store.Settings().web_server;
  return info;
}

Output nodeHostname(const base::Context& ctx, const sys::Env& env, const NodeHostname& p) {
  std::string name = base::trim_space(p.hostname);
  if (name.ends_with('.')) name.pop_back();
  name = base::to_lower_ascii(name);
  if (auto r = hostname::Validate(name); !r) return Output(std::move(r).error());
  std::string previous = hostname::Current();
  if (auto r = hostname::Set(ctx, env, name, p.ip, previous); !r) {
    return Output(std::move(r).error());
  }
  // Certificates for the node's own name are not issued by this agent yet: the step is reported
  // as not attempted.
  return out(HostnameResult{name, previous, "skipped", {}, {}});
}

}  // namespace

void registerSystem(Registry& reg, const Deps& deps) {
  const sys::Env* env = deps.Env;
  const state::Store* store = deps.Store;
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
      typed<NodeHostname>([env](const base::Context& ctx, const NodeHostname& p) -> Output {
        return nodeHostname(ctx, *env, p);
      }),
      Policy::Serial());
}
QM_CATALOGUE_DOMAIN(kOrderSystem, registerSystem);

}  // namespace quillmar::catalogue::internal
