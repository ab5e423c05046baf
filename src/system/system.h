// The node's operating system: its report (release, kernel, pending package updates, reboot
// needed), the package upgrade, a delayed reboot, the logs read by name and the web server's
// modules.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::state {
class Store;
}
namespace quillmar::sys {
class Env;
}
namespace quillmar::certs {
struct Manager;
}

namespace quillmar::system {

// The node's report.
struct Info {
  std::string os;
  std::string kernel;
  int updates = 0;
  std::vector<std::string> update_packages;
  bool reboot_required = false;
  std::string web_server;
};
BOOST_DESCRIBE_STRUCT(Info, (), (os, kernel, updates, update_packages, reboot_required, web_server))
constexpr auto json_options(const Info*) {
  return std::array{json::Opt{"os", json::omitempty}, json::Opt{"kernel", json::omitempty}};
}

// What a package upgrade printed: at most its last 4000 bytes.
struct UpdateOutput {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(UpdateOutput, (), (output))

// A scheduled reboot: its mode and when it happens.
struct Reboot {
  std::string mode;
  std::string reboot_at;
};
BOOST_DESCRIBE_STRUCT(Reboot, (), (mode, reboot_at))

// The end of a log read by name; path is set for logs read from a file.
struct LogTail {
  std::string log;
  std::string path;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(LogTail, (), (log, path, content))
constexpr auto json_options(const LogTail*) {
  return std::array{json::Opt{"path", json::omitempty}};
}

// The modules of the node's web server.
struct Modules {
  std::string web_server;
  std::vector<std::string> modules;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(Modules, (), (web_server, modules, version))
constexpr auto json_options(const Modules*) {
  return std::array{json::Opt{"version", json::omitempty}};
}

// A change of the node's host name: the name set, the name it replaced, and the certificate of
// the new name: ssl "skipped", "issued" (with its end of validity when it can be read) or
// "failed" (with its error).
struct HostnameChange {
  std::string hostname;
  std::string previous;
  std::string ssl;
  std::string ssl_error;
  std::string ssl_expires;
};
BOOST_DESCRIBE_STRUCT(HostnameChange, (), (hostname, previous, ssl, ssl_error, ssl_expires))
constexpr auto json_options(const HostnameChange*) {
  return std::array{json::Opt{"ssl_error", json::omitempty},
                    json::Opt{"ssl_expires", json::omitempty}};
}

// The node's system manager. Holds no state of its own; programs run on env as root. certs, when
// given, issues the certificate of the node's host name and takes renewed ones into service.
class Manager {
 public:
  Manager(const sys::Env& env, const state::Store& store, const certs::Manager* certs = nullptr,
          const base::Clock& clock = base::real_clock())
      : env_(env), store_(store), certs_(certs), clock_(clock) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The release (PRETTY_NAME of os-release), the kernel, the pending updates (the first 50
  // named), whether a reboot is needed and the stored web server. Never fails: what cannot be
  // found out is left empty.
  Info Report(const base::Context& ctx) const;

  // Upgrades every package (security_only: only security updates). The output comes back
  // beside any failure.
  base::Partial<UpdateOutput> Update(const base::Context& ctx, bool security_only) const;

  // Schedules a reboot in five seconds through a transient timer; mode is "graceful" or
  // "forceful". Refused while one is scheduled.
  base::Result<Reboot> ScheduleReboot(const base::Context& ctx, std::string_view mode) const;

  // The last bytes of a log read by name (1..524288, else 65536): a file log of the node, a
  // permitted unit's journal ("journal:UNIT"), a PHP version's FPM log ("php-fpm:X.Y") or a
  // domain's access or error log ("access:DOMAIN", "error:DOMAIN"); a missing file is empty.
  // What was read comes back beside a failure; an unknown name fails with "unknown log %q" and
  // nothing read.
  base::Partial<std::optional<LogTail>> Tail(const base::Context& ctx, std::string_view log,
                                             std::int64_t bytes) const;

  // The modules of the stored web server: nginx's built-in modules (and its version line), the
  // loaded modules of the Apache-based servers, none for OpenLiteSpeed.
  base::Result<Modules> WebServerModules(const base::Context& ctx) const;

  // Changes the host name to requested (read leniently: surrounding spaces and a trailing dot
  // go, letters are lower-cased) with ip in /etc/hosts (empty: 127.0.1.1). With ssl and a
  // certificate manager, then issues the certificate of the new name (staging: from the ACME
  // staging server); its failure is reported in the answer, not as the call's.
  base::Result<HostnameChange> ChangeHostname(const base::Context& ctx, std::string_view requested,
                                              std::string_view ip, bool ssl, bool staging) const;

  // Takes a certificate that certbot renewed into service: copies the pair into the store
  // (unless the name has a custom certificate), reloads postfix and dovecot when the name is the
  // node's host name and the mail stack is installed, then reloads the stored web server.
  base::Result<void> CertRenewed(const base::Context& ctx, std::string_view domain) const;

 private:
  const sys::Env& env_;
  const state::Store& store_;
  const certs::Manager* certs_;
  const base::Clock& clock_;
};

// The last n bytes of the file at path; a missing file is empty.
base::Result<std::string> TailFile(const std::string& path, std::int64_t n);

}  // namespace quillmar::system
