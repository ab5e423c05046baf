#include "agent/cli.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backup/backup.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/strings.h"
#include "files/files.h"
#include "panelproxy/config.h"
#include "panelproxy/proxy.h"
#include "state/account_uids.h"
#include "terminal/terminal.h"

namespace quillmar::agent {

namespace {

// Parses a sub-command's flags; returns the exit status to end with, or -1 to go on.
int parseFlags(base::FlagSet& fs, const std::vector<std::string>& args) {
  std::string out;
  auto outcome = fs.parse(args, out);
  if (outcome == base::FlagSet::Outcome::ok) return -1;
  std::fputs(out.c_str(), stderr);
  return outcome == base::FlagSet::Outcome::help ? 0 : 2;
}

// Raises the open-file soft limit to the hard limit. The agent and the programs it runs (which
// inherit the limit), nginx's configuration test above all, open a descriptor per file they read
// at once; systemd's default soft limit of 1,024 is far below what a large node needs.
void raiseOpenFileLimit(base::Logger& log) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log.error("open-file limit", {base::err(base::Error::os("setrlimit", "", errno))});
  }
}

int run(const std::vector<std::string>& args) {
  std::string config_path;
  base::FlagSet fs("run");
  fs.string_flag("config", &config_path, std::string(config::kDefaultPath), "config file");
  if (int status = parseFlags(fs, args); status >= 0) return status;

  base::Logger log;
  if (::geteuid() != 0) {
    log.error("quillmar-agent must run as root");
    return 1;
  }
  raiseOpenFileLimit(log);
  auto agent = New(config_path, log);
  if (!agent) {
    log.error("startup", {base::err(agent.error())});
    return 1;
  }
  // This is the node's one agent now (it holds the state store's lock; another start fails
  // above and touches nothing of a running one's jobs). The secret files of the jobs of an agent
  // that was killed go before any job of this one starts; where the folder cannot be had, they
  // stay in the temporary directory as before.
  if (auto made = backup::UseSecretDir(); !made) {
    log.warn("backup secrets stay in the temporary directory", {base::err(made.error())});
  }
  // So do the work folders (an account's files being restored or packed) of its jobs.
  if (auto cleared = backup::ClearWorkDirs(); !cleared) {
    log.warn("backup work folders of an earlier agent stay", {base::err(cleared.error())});
  } else if (*cleared > 0) {
    log.info("backup work folders of an earlier agent removed", {{"count", *cleared}});
  }
  base::ShutdownSignals signals(base::Context::background());
  auto r = (*agent)->Run(signals.context());
  int status = 0;
  if (!r) {
    log.error("agent", {base::err(r.error())});
    status = 1;
  }
  if (!(*agent)->Drained()) {
    // Jobs still run after the shutdown wait: the process ends with them rather than wait.
    std::fflush(nullptr);
    ::_exit(status);
  }
  agent->reset();
  signals.release();
  return status;
}

int panelProxy(const std::vector<std::string>& args) {
  std::string listen, backend, ip, admin_allow, role, pma_state, terminal, webmail_state;
  base::FlagSet fs("panel-proxy");
  fs.string_flag("listen", &listen, ":2087", "address to listen on");
  fs.string_flag("backend", &backend, "http://127.0.0.1:8080", "controller address");
  fs.string_flag("ip", &ip, "", "public server IP (certificate name)");
  fs.string_flag("admin-allow", &admin_allow, "",
                 "comma-separated IPs/CIDRs allowed to reach staff pages (empty = all)");
  fs.string_flag("role", &role, "both",
                 "which panel this listener serves: customer, admin, webmail or both");
  fs.string_flag(
      "pma-state", &pma_state, "/var/lib/quillmar/pma.json",
      "phpMyAdmin state file; serves this server's phpMyAdmin under /pma/ (empty disables)");
  fs.string_flag("terminal", &terminal, std::string(terminal::kSocketPath),
                 "local web terminal address (empty disables /panel/terminal/ws)");
  fs.string_flag("webmail-state", &webmail_state, "/var/lib/quillmar/webmail.json",
                 "webmail state file; serves Roundcube under /webmail/ (empty disables)");
  if (int status = parseFlags(fs, args); status >= 0) return status;

  base::Logger log;
  raiseOpenFileLimit(log);
  auto allow = panelproxy::ParseAllow(admin_allow);
  if (!allow) {
    log.error("panel-proxy", {base::err(allow.error())});
    return 2;
  }
  panelproxy::Config cfg;
  cfg.Listen = listen;
  cfg.Backend = backend;
  cfg.IP = ip;
  cfg.CertFile = "/etc/quillmar/ssl/" + ip + "/fullchain.pem";
  cfg.KeyFile = "/etc/quillmar/ssl/" + ip + "/privkey.pem";
  cfg.FallbackDir = "/etc/quillmar/panel";
  cfg.AdminAllow = std::move(*allow);
  cfg.Role = role;
  cfg.PMAState = pma_state;
  cfg.WebmailState = webmail_state;
  cfg.TerminalAddr = terminal;
  cfg.AccountUIDs = std::string(state::kAccountUIDsFile);
  base::ShutdownSignals signals(base::Context::background());
  if (auto r = panelproxy::Run(signals.context(), log, cfg); !r) {
    log.error("panel-proxy", {base::err(r.error())});
    return 1;
  }
  signals.release();
  return 0;
}

int fileop(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  // One request on standard input, one answer on standard output; failures travel in the answer.
  files::ChildMain(args[0], std::cin, std::cout);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  base::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0].empty() || args[0][0] == '-') return run(args);
  std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "run") return run(rest);
  if (cmd == "version") {
    std::printf("%s\n", std::string(kVersion).c_str());
    return 0;
  }
  if (cmd == "fileop") return fileop(rest);
  if (cmd == "panel-proxy") return panelProxy(rest);
  std::fprintf(stderr, "unknown command %s\n", base::quote(cmd).c_str());
  return 2;
}

}  // namespace quillmar::agent
