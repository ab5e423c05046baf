// Names of PHP files and units, and the texts of pools, caged masters and their units.
#include <fmt/format.h>

#include "php/internal.h"
#include "php/php.h"
#include "validate/validate.h"

namespace quillmar::php {

namespace {

constexpr std::string_view kManagedLine =
    "; Managed by Quillmar agent. Do not edit: changes are overwritten.\n";

// Appends the lines every pool shares, Remi or caged, with the pool's slow log.
void poolBody(std::string& b, std::string_view slow_log, const model::Account& account,
              const model::NodeSettings& settings) {
  const std::int64_t workers = account.limits.php_workers < 1 ? 10 : account.limits.php_workers;
  const std::string& home = account.home;
  b += "pm = ondemand\n";
  fmt::format_to(std::back_inserter(b), "pm.max_children = {}\n", workers);
  b += "pm.process_idle_timeout = 10s\npm.max_requests = 500\nrequest_terminate_timeout = 300s\n";
  fmt::format_to(std::back_inserter(b), "slowlog = {}\n", slow_log);
  b += "request_slowlog_timeout = 10s\n";
  b += "catch_workers_output = yes\nsecurity.limit_extensions = .php .phtml\n";
  fmt::format_to(std::back_inserter(b), "chdir = {}\nenv[TMPDIR] = {}/tmp\n", home, home);
  const Ini ini = EffectiveIni(account, settings);
  for (const auto& [k, v] : ini.Admin) {
    fmt::format_to(std::back_inserter(b), "php_admin_value[{}] = {}\n", k, v);
  }
  b += "php_admin_flag[log_errors] = on\nphp_admin_flag[expose_php] = off\n";
  for (const auto& [k, v] : ini.User) {
    fmt::format_to(std::back_inserter(b), "php_value[{}] = {}\n", k, v);
  }
}

}  // namespace

std::string FPMPoolDir(std::string_view version) {
  return fmt::format("/etc/opt/remi/php{}/php-fpm.d", validate::PHPShort(version));
}

std::string FPMPoolPath(std::string_view version, std::string_view user) {
  return fmt::format("{}/{}.conf", FPMPoolDir(version), user);
}

std::string FPMSocket(std::string_view version, std::string_view user) {
  return fmt::format("/var/opt/remi/php{}/run/php-fpm/{}.sock", validate::PHPShort(version), user);
}

std::string FPMSlowLog(std::string_view version, std::string_view user) {
  return fmt::format("{}/{}-php{}.log", internal::kSlowLogDir, user, validate::PHPShort(version));
}

std::string FPMService(std::string_view version) {
  return fmt::format("php{}-php-fpm", validate::PHPShort(version));
}

std::string LSPHPBinary(std::string_view version) {
  return fmt::format("/usr/local/lsws/lsphp{}/bin/lsphp", validate::PHPShort(version));
}

std::string CagedSocket(std::string_view version, std::string_view user) {
  return fmt::format("{}/{}/php{}.sock", internal::kCagedWebDir, user, validate::PHPShort(version));
}

std::string CagedUnit(std::string_view version, std::string_view user) {
  return fmt::format("quillmar-fpm-{}-php{}.service", user, validate::PHPShort(version));
}

std::string Socket(std::string_view version, const model::Account& account) {
  return account.caged ? CagedSocket(version, account.username)
                       : FPMSocket(version, account.username);
}

std::string LSPHPPath(std::string_view version, const model::Account& account) {
  return account.caged ? "/usr/local/sbin/quillmar-lsphp" + validate::PHPShort(version)
                       : LSPHPBinary(version);
}

namespace internal {

std::string cagedConf(std::string_view version, std::string_view user) {
  return fmt::format("{}/{}/php{}.conf", kCagedConfDir, user, validate::PHPShort(version));
}

std::string unitPath(std::string_view unit) {
  return fmt::format("{}/{}", kUnitDir, unit);
}

}  // namespace internal

std::string RenderFPMPool(std::string_view version, std::string_view web_group,
                          const model::Account& account, const model::NodeSettings& settings) {
  const std::string& user = account.username;
  std::string b;
  b.reserve(2048);
  b += kManagedLine;
  fmt::format_to(std::back_inserter(b), "[{}]\nuser = {}\ngroup = {}\nlisten = {}\n", user, user,
                 user, FPMSocket(version, user));
  fmt::format_to(std::back_inserter(b),
                 "listen.owner = {}\nlisten.group = {}\nlisten.mode = 0660\n", user, web_group);
  poolBody(b, FPMSlowLog(version, user), account, settings);
  return b;
}

std::string RenderCagedFPM(std::string_view version, const model::Account& account,
                           const model::NodeSettings& settings) {
  const std::string nn = validate::PHPShort(version);
  std::string b;
  b.reserve(2048);
  b += kManagedLine;
  fmt::format_to(std::back_inserter(b),
                 "[global]\npid = /run/php-fpm/php{}.pid\nerror_log = /run/php-fpm/php-fpm.log\n"
                 "log_level = warning\ndaemonize = no\n\n",
                 nn);
  fmt::format_to(std::back_inserter(b),
                 "[{}]\nlisten = /run/php-fpm/php{}.sock\nlisten.mode = 0666\n", account.username,
                 nn);
  // The caged master runs as the account inside its cage: its slow log may be the account's.
  poolBody(b, "/run/php-fpm/php-slow.log", account, settings);
  return b;
}

std::string RenderUnit(std::string_view version, std::string_view web_group,
                       const model::Account& account) {
  const std::string& user = account.username;
  return fmt::format(
      "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n"
      "[Unit]\n"
      "Description=PHP {0} for {1} (caged)\n"
      "After=network.target mariadb.service\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Slice=user-{2}.slice\n"
      "ExecStartPre=/usr/bin/install -d -o {1} -g {3} -m 0750 {4}/{1}\n"
      "ExecStartPre=/usr/bin/install -d -o root -g {3} -m 0750 {7}/{1}\n"
      "ExecStartPre=/bin/rm -f {8}\n"
      "ExecStart={5} run {1} --fpm {6}\n"
      "ExecReload=/bin/kill -USR2 $MAINPID\n"
      "KillMode=mixed\n"
      "Restart=on-failure\n"
      "RestartSec=3\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      version, user, account.uid, web_group, internal::kCagedRunDir, internal::kCageLauncher,
      validate::PHPShort(version), internal::kCagedWebDir, CagedSocket(version, user));
}

}  // namespace quillmar::php
