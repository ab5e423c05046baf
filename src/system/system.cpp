/*
 * Reports on the host, updates its packages, schedules its reboot and reads its logs, mostly by
 * running system programs with a time limit and picking their output apart. Names from the caller
 * are matched against fixed tables or validated before they become part of a path or an argument.
 * Update and Tail can return a result together with an error, so that the output of a failed run
 * still reaches the caller. File logs go through tailOf and TailFile, while journals come from
 * journalctl.
 */
#include "system/system.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "base/time.h"
#include "execx/execx.h"
#include "model/model.h"
#include "osinfo/osinfo.h"
#include "state/store.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::system {

namespace {

using namespace std::chrono_literals;

constexpr size_t kUpdateOutputMax = 4000;
// Caps only the list of packages, not their count: with 70 updates, Report gives 70 and lists 50.
constexpr size_t kMaxUpdatePackages = 50;
constexpr std::int64_t kTailDefault = 65536;
constexpr std::int64_t kTailMax = 524288;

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

// Runs an outside program as root with its time limit.
execx::Outcome runCommand(const base::Context& ctx, const sys::Env& env, std::string name,
                          std::vector<std::string> args, std::chrono::nanoseconds limit) {
  return env.Run.Run(ctx, {.Name = std::move(name), .Args = std::move(args), .Timeout = limit});
}

// The version without its dot: "8.3" -> "83".
std::string compact(std::string_view version) {
  std::string v;
  for (char c : version) {
    if (c != '.') v.push_back(c);
  }
  return v;
}

// Expects res with its name and path filled in. If the read fails, res goes back with the error
// and no content; a file that does not exist counts as an empty log.
base::Partial<std::optional<LogTail>> tailOf(LogTail res, std::int64_t n) {
  auto content = TailFile(res.path, n);
  if (!content) return {std::move(res), std::move(content).error()};
  res.content = std::move(*content);
  return {std::move(res), base::ok()};
}

// PRETTY_NAME of os-release without surrounding double quotes; the last such line wins.
std::optional<std::string> prettyName() {
  auto values = osinfo::Values("PRETTY_NAME");
  if (!values || values->empty()) return std::nullopt;
  return std::string(osinfo::Unquote(values->back()));
}

// Splits at runs of white space and yields no empty fields. The results are views into line, so
// they must not outlive it or be used after it changes.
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

}  // namespace

// A negative n is raised to 0 first, since the cast to an unsigned size would turn it into a huge
// one.
base::Result<std::string> TailFile(const std::string& path, std::int64_t n) {
  auto tail = sys::ReadTail(path, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  if (!tail && base::is(tail.error(), base::errc::not_found)) return std::string();
  return tail;
}

// A probe that fails does not end the report; its part is left as it was and the next one runs.
Info Manager::Report(const base::Context& ctx) const {
  Info info;
  if (auto os = prettyName()) info.os = std::move(*os);
  if (auto u = env_.Run.Run(ctx, {.Name = "uname", .Args = {"-r"}, .Timeout = 10s}); u.ok()) {
    info.kernel = base::trim_space(u.value.Stdout);
  }
  auto dnf = env_.Run.Run(ctx, {.Name = "dnf", .Args = {"-q", "check-update"}, .Timeout = 3min});
  // dnf check-update exits with 100 when updates are available, so that code is a success here
  // although the runner reports it as an error.
  if (dnf.ok() || (dnf.value.ExitCode == 100 && base::is(*dnf.error, execx::ErrExit))) {
    std::istringstream lines(dnf.value.Stdout);
    std::string line;
    while (std::getline(lines, line)) {
      // Tested on the raw line, because fields drops leading blanks and an indented line could
      // then pass for a package row.
      if (line.starts_with(' ')) continue;
      auto f = fields(line);
      // A package row has a name with its architecture, a version and a repository: "bash.x86_64
      // 5.1-2 baseos" is counted and listed as "bash.x86_64 5.1-2".
      if (f.size() != 3 || f[0].find('.') == std::string_view::npos) continue;
      ++info.updates;
      if (info.update_packages.size() < kMaxUpdatePackages) {
        info.update_packages.push_back(std::string(f[0]) + " " + std::string(f[1]));
      }
    }
  }
  auto nr = env_.Run.Run(ctx, {.Name = "needs-restarting", .Args = {"-r"}, .Timeout = 30s});
  // needs-restarting -r exits with 1 when a reboot is needed; another failure leaves this false.
  info.reboot_required = !nr.ok() && nr.value.ExitCode == 1;
  info.web_server = store_.Settings().web_server;
  return info;
}

base::Partial<UpdateOutput> Manager::Update(const base::Context& ctx, bool security_only) const {
  std::vector<std::string> args = {"-y", "upgrade", "--refresh"};
  if (security_only) args.push_back("--security");
  auto o = runCommand(ctx, env_, "dnf", std::move(args), 45min);
  std::string_view output = o.value.Stdout;
  // Keeps the end of the output, where dnf prints its outcome: of 10000 bytes the first 6000 are
  // dropped.
  if (output.size() > kUpdateOutputMax) output.remove_prefix(output.size() - kUpdateOutputMax);
  UpdateOutput res{std::string(output)};
  if (!o.ok()) return {std::move(res), std::move(*o.error)};
  return {std::move(res), base::ok()};
}

// The order matters: an active timer refuses the request, then failed units left under the same
// name are reset, as they could keep systemd-run from creating them again. The call returns before
// the reboot starts.
base::Result<Reboot> Manager::ScheduleReboot(const base::Context& ctx,
                                             std::string_view mode) const {
  if (mode != "graceful" && mode != "forceful") {
    return base::Error("mode must be graceful or forceful");
  }
  auto active = runCommand(ctx, env_, "systemctl", {"is-active", "quillmar-reboot.timer"}, 5s);
  if (active.ok() && base::trim_space(active.value.Stdout) == "active") {
    return base::Error("a reboot is already scheduled");
  }
  (void)runCommand(ctx, env_, "systemctl",
                   {"reset-failed", "quillmar-reboot.service", "quillmar-reboot.timer"}, 5s);
  std::vector<std::string> args = {"--on-active=5",
                                   "--unit",
                                   "quillmar-reboot",
                                   "--description",
                                   "Quillmar: " + std::string(mode) + " server reboot",
                                   "/usr/bin/systemctl",
                                   "reboot"};
  // Must come after "reboot", so that it is an option of systemctl and not of systemd-run; it
  // skips the orderly stop of the services.
  if (mode == "forceful") args.push_back("--force");
  auto o = runCommand(ctx, env_, "systemd-run", std::move(args), 20s);
  if (!o.ok()) return std::move(*o.error);
  (void)runCommand(ctx, env_, "sync", {}, 5s);
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall() + 5s);
  return Reboot{std::string(mode), base::format_rfc3339_nano(base::Time(at))};
}

base::Partial<std::optional<LogTail>> Manager::Tail(const base::Context& ctx, std::string_view name,
                                                    std::int64_t bytes) const {
  // A size out of range gets the default rather than the nearest limit: 600000 gives 65536, not
  // 524288. Journals ignore it and give up to 300 lines.
  const std::int64_t n = bytes >= 1 && bytes <= kTailMax ? bytes : kTailDefault;
  const std::string log(name);
  for (const auto& [known, path] : kLogFiles) {
    if (name == known) return tailOf({log, std::string(path), {}}, n);
  }
  if (name.starts_with("journal:")) {
    std::string_view unit = name.substr(8);
    for (auto u : kJournalUnits) {
      if (unit != u) continue;
      auto o = env_.Run.Run(
          ctx, {.Name = "journalctl",
                .Args = {"-u", std::string(unit), "-n", "300", "--no-pager", "-o", "short-iso"},
                .Timeout = 30s});
      LogTail res{log, {}, o.value.Stdout};
      if (!o.ok()) return {std::move(res), std::move(*o.error)};
      return {std::move(res), base::ok()};
    }
  }
  if (name.starts_with("php-fpm:")) {
    std::string_view version = name.substr(8);
    // Checked before the version enters the path; "php-fpm:8.3" then reads below
    // /var/opt/remi/php83. A version that fails the check ends as an unknown log.
    if (validate::PHPVersion(version).ok()) {
      return tailOf({log, "/var/opt/remi/php" + compact(version) + "/log/php-fpm/error.log", {}},
                    n);
    }
  }
  for (std::string_view kind : {"access", "error"}) {
    // The length test asks for at least one character after the colon and keeps the index below
    // within name: for "access", names of up to 7 characters are passed over.
    if (name.size() <= kind.size() + 1 || !name.starts_with(kind) || name[kind.size()] != ':') {
      continue;
    }
    std::string_view domain = name.substr(kind.size() + 1);
    if (!validate::Domain(domain).ok()) break;
    std::string path = "/var/log/quillmar/domlogs/" + std::string(domain) +
                       (kind == "access" ? ".log" : ".error.log");
    return tailOf({log, std::move(path), {}}, n);
  }
  // No LogTail at all tells an unknown name from a known log that could not be read.
  return {std::nullopt, base::Error("unknown log " + base::quote(name))};
}

base::Result<Modules> Manager::WebServerModules(const base::Context& ctx) const {
  Modules res;
  res.web_server = store_.Settings().web_server;
  if (res.web_server == "nginx") {
    auto o = runCommand(ctx, env_, "nginx", {"-V"}, 30s);
    // nginx -V writes to standard error, so that comes first and the version is on the first line.
    const std::string text = o.value.Stderr + o.value.Stdout;
    for (const auto& word : base::fields(text)) {
      // "--with-" has 7 characters, so "--with-http_ssl_module" gives "http_ssl_module".
      if (word.starts_with("--with-") && word.ends_with("_module")) {
        res.modules.push_back(word.substr(7));
      }
    }
    res.version = text.substr(0, text.find('\n'));
  } else if (res.web_server == "apache" || res.web_server == "litespeed" ||
             res.web_server == "nginx-apache") {
    auto o = runCommand(ctx, env_, "httpd", {"-M"}, 30s);
    if (!o.ok()) return std::move(*o.error);
    for (const auto& line : base::split(o.value.Stdout, "\n")) {
      auto f = base::fields(line);
      // Accepts rows such as "ssl_module (shared)"; the heading "Loaded Modules:" also has two
      // fields but fails the suffix test.
      if (f.size() == 2 && f[0].ends_with("_module")) res.modules.push_back(f[0]);
    }
  }
  return res;
}

}  // namespace quillmar::system
