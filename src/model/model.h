// The records that describe what the node hosts: hosting accounts with their sites, redirects,
// limits and applications, and the node-wide settings.
//
// The same JSON form serves the controller's payloads and the state file. The records enforce
// nothing; the subsystems that accept them make the checks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/json.h"
#include "model/mail.h"

namespace quillmar::model {

// The system account under which phpMyAdmin and webmail run.
inline constexpr std::string_view kPMAUser = "quillmarpma";

// One redirect rule of a site.
struct Redirect {
  // The request path that is redirected.
  std::string path{};
  // The absolute URL redirected to.
  std::string target{};
  // 301 or 302.
  int64_t code = 0;
  // Host names the rule applies to: "" or "both", "none" (no "www."), "only" ("www." only).
  std::string www{};
  // Also covers every path below path; the rest of the request path is appended to target.
  bool wildcard = false;

  bool operator==(const Redirect&) const = default;
};
BOOST_DESCRIBE_STRUCT(Redirect, (), (path, target, code, www, wildcard))

// One web site of an account.
struct Site {
  std::string domain{};
  std::vector<std::string> aliases{};
  // Relative to the account's home; empty means "public_html" (see Account::SiteFor).
  std::string docroot{};
  // Empty means the account's version (see Account::SiteFor).
  std::string php_version{};
  bool ssl = false;
  bool force_https = false;
  bool modsec_off = false;
  std::vector<Redirect> redirects{};
  std::map<std::string, std::string> php_ini{};

  bool operator==(const Site&) const = default;
};
BOOST_DESCRIBE_STRUCT(Site, (),
                      (domain, aliases, docroot, php_version, ssl, force_https, modsec_off,
                       redirects, php_ini))

constexpr auto json_options(const Site*) {
  return std::array{json::Opt{"aliases", json::omitempty}, json::Opt{"modsec_off", json::omitempty},
                    json::Opt{"redirects", json::omitempty}, json::Opt{"php_ini", json::omitempty}};
}

// The account's resource limits; for every member but php_workers, 0 or less means no limit.
struct Limits {
  int64_t disk_mb = 0;
  int64_t inodes = 0;
  int64_t cpu_percent = 0;
  int64_t memory_mb = 0;
  int64_t tasks = 0;
  int64_t io_mbps = 0;
  // 0 or less means 10.
  int64_t php_workers = 0;
  int64_t entry_procs = 0;

  bool operator==(const Limits&) const = default;
};
BOOST_DESCRIBE_STRUCT(Limits, (),
                      (disk_mb, inodes, cpu_percent, memory_mb, tasks, io_mbps, php_workers,
                       entry_procs))

// One application of an account.
struct App {
  int64_t id = 0;
  std::string lang{};
  std::string version{};
  std::string root{};
  std::string domain{};
  std::string uri{};
  std::string startup{};
  std::string entry{};
  std::string server{};
  // "production" or "development".
  std::string mode{};
  int64_t workers = 0;
  std::map<std::string, std::string> env{};
  bool stopped = false;

  bool operator==(const App&) const = default;
};
BOOST_DESCRIBE_STRUCT(App, (),
                      (id, lang, version, root, domain, uri, startup, entry, server, mode, workers,
                       env, stopped))

constexpr auto json_options(const App*) {
  return std::array{json::Opt{"entry", json::omitempty}, json::Opt{"server", json::omitempty},
                    json::Opt{"workers", json::omitempty}, json::Opt{"env", json::omitempty},
                    json::Opt{"stopped", json::omitempty}};
}

// A hosting account; the state store keys accounts by username.
struct Account {
  std::string username{};
  int64_t uid = 0;
  std::string home{};
  std::string php_version{};
  std::string package{};
  Limits limits{};
  std::vector<Site> sites{};
  bool suspended = false;
  std::string password_hash{};
  bool cage_exempt = false;
  bool shell = false;
  std::map<std::string, std::string> php_ini{};
  bool php_exec = false;
  std::vector<std::string> db_hosts{};
  bool caged = false;
  std::vector<App> apps{};
  // Absent when the account has no mail configuration.
  std::optional<Mail> mail{};

  // The distinct PHP versions the account uses: its own first, then the sites' in list order.
  // Empty site versions are skipped, not replaced by the account's.
  std::vector<std::string> PHPVersionsInUse() const;
  // Whether the account belongs in the cage under the node setting cage.
  bool WantsCage(bool cage) const { return cage && !cage_exempt; }
  // A copy of site with the defaults filled in: the account's PHP version and "public_html".
  Site SiteFor(const Site& site) const;

  bool operator==(const Account&) const = default;
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (username, uid, home, php_version, package, limits, sites, suspended,
                       password_hash, cage_exempt, shell, php_ini, php_exec, db_hosts, caged, apps,
                       mail))

constexpr auto json_options(const Account*) {
  return std::array{
      json::Opt{"sites", json::nullempty},       json::Opt{"password_hash", json::omitempty},
      json::Opt{"cage_exempt", json::omitempty}, json::Opt{"shell", json::omitempty},
      json::Opt{"php_ini", json::omitempty},     json::Opt{"php_exec", json::omitempty},
      json::Opt{"db_hosts", json::omitempty},    json::Opt{"caged", json::omitempty},
      json::Opt{"apps", json::omitempty},        json::Opt{"mail", json::omitempty}};
}

// The node-wide settings.
struct NodeSettings {
  // "nginx", "apache", "litespeed", "nginx-apache" or "openlitespeed".
  std::string web_server{};
  std::string default_php{};
  std::vector<std::string> php_versions{};
  // Comma-separated PHP functions disabled for hosted sites; empty means the built-in list.
  std::string disable_functions{};
  std::map<std::string, std::string> php_ini{};
  std::string suspended_page_path{};
  bool cage = false;
  bool shield = false;
  // User-agent names of AI crawlers refused while the shield is on.
  std::vector<std::string> shield_ai_bots{};
  // Absent until mail is configured.
  std::optional<MailSettings> mail{};

  bool operator==(const NodeSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(NodeSettings, (),
                      (web_server, default_php, php_versions, disable_functions, php_ini,
                       suspended_page_path, cage, shield, shield_ai_bots, mail))

constexpr auto json_options(const NodeSettings*) {
  return std::array{
      json::Opt{"php_versions", json::nullempty},   json::Opt{"php_ini", json::omitempty},
      json::Opt{"cage", json::omitempty},           json::Opt{"shield", json::omitempty},
      json::Opt{"shield_ai_bots", json::omitempty}, json::Opt{"mail", json::omitempty}};
}

}  // namespace quillmar::model
