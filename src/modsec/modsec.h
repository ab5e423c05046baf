// ModSecurity on the node: its settings (/etc/quillmar/modsec/config.json), the rule and include
// files rendered from them for every web-server family, the apply that writes them in one file
// transaction and rolls back when the web server refuses them, the vendor rule sets, the status
// and the engine's installer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "fetch/transfer.h"

namespace quillmar::sys {
class Env;
class Tx;
}  // namespace quillmar::sys
namespace quillmar::state {
class Store;
}
namespace quillmar::webserver {
class Sources;
}

namespace quillmar::modsec {

inline constexpr std::string_view kDir = "/etc/quillmar/modsec";
inline constexpr std::string_view kConfigFile = "/etc/quillmar/modsec/config.json";
inline constexpr std::string_view kMainFile = "/etc/quillmar/modsec/main.conf";
inline constexpr std::string_view kCustomFile = "/etc/quillmar/modsec/custom.conf";
inline constexpr std::string_view kVendorsDir = "/etc/quillmar/modsec/vendors";
inline constexpr std::string_view kApacheFile = "/etc/httpd/conf.d/quillmar-modsec.conf";
inline constexpr std::string_view kApachePackageFile = "/etc/httpd/conf.d/mod_security.conf";
inline constexpr std::string_view kNginxFile = "/etc/nginx/conf.d/00-quillmar-modsec.conf";
inline constexpr std::string_view kNginxModuleLoad =
    "/usr/share/nginx/modules/mod-quillmar-modsecurity.conf";
inline constexpr std::string_view kOLSFile = "/usr/local/lsws/conf/quillmar/modsec.conf";
inline constexpr std::string_view kOLSModule = "/usr/local/lsws/modules/mod_security.so";
inline constexpr std::string_view kApacheModule = "/etc/httpd/conf.modules.d/10-mod_security.conf";
inline constexpr std::string_view kLogrotateFile = "/etc/logrotate.d/quillmar-modsec";
inline constexpr std::string_view kDataRoot = "/var/lib/quillmar/modsec";
inline constexpr std::string_view kLogDir = "/var/log/quillmar/modsec";
inline constexpr std::string_view kAuditLog = "/var/log/quillmar/modsec/audit.log";
inline constexpr std::string_view kInstallScript = "/usr/local/sbin/quillmar-modsec-install";

inline constexpr std::string_view kHeader =
    "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n";

// One vendor rule set of the settings.
struct Vendor {
  std::string id{};
  std::string name{};
  std::string url{};
  bool enabled = false;
  std::vector<std::string> disabled_configs{};
  // The SHA-256 the archive must have (64 hexadecimal digits); empty: not pinned.
  std::string sha256{};
  friend bool operator==(const Vendor&, const Vendor&) = default;
};
BOOST_DESCRIBE_STRUCT(Vendor, (), (id, name, url, enabled, disabled_configs, sha256))
constexpr auto json_options(const Vendor*) {
  return std::array{json::Opt{"disabled_configs", json::omitempty},
                    json::Opt{"sha256", json::omitempty}};
}

// The node's ModSecurity settings.
struct Config {
  bool enabled = false;
  std::string engine{};
  bool audit_log = false;
  std::int64_t request_body_limit_mb = 0;
  std::vector<Vendor> vendors{};
  std::string custom_rules{};
  std::vector<std::int64_t> disabled_rule_ids{};
  friend bool operator==(const Config&, const Config&) = default;
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (enabled, engine, audit_log, request_body_limit_mb, vendors, custom_rules,
                       disabled_rule_ids))
constexpr auto json_options(const Config*) {
  return std::array{
      json::Opt{"request_body_limit_mb", json::omitempty}, json::Opt{"vendors", json::omitempty},
      json::Opt{"custom_rules", json::omitempty}, json::Opt{"disabled_rule_ids", json::omitempty}};
}

// What is known of one vendor rule set on disk (vendors/<id>/vendor.json).
struct VendorState {
  std::string id{};
  std::string url{};
  std::string version{};
  base::Time fetched_at{};
  std::string layout{};
  std::vector<std::string> files{};
  std::vector<std::string> configs{};
  std::string error{};
  friend bool operator==(const VendorState&, const VendorState&) = default;
};
BOOST_DESCRIBE_STRUCT(VendorState, (),
                      (id, url, version, fetched_at, layout, files, configs, error))
constexpr auto json_options(const VendorState*) {
  return std::array{json::Opt{"error", json::omitempty}};
}

// The answer of Apply and Reapply.
struct ApplyResult {
  bool applied = false;
  std::string web_server{};
  bool installed = false;
  std::vector<VendorState> vendors{};
  std::vector<std::string> warnings{};
};
BOOST_DESCRIBE_STRUCT(ApplyResult, (), (applied, web_server, installed, vendors, warnings))
constexpr auto json_options(const ApplyResult*) {
  return std::array{json::Opt{"vendors", json::nullempty}, json::Opt{"warnings", json::omitempty}};
}

// The answer of Status.
struct StatusReport {
  std::string web_server{};
  std::map<std::string, bool> installed{};
  bool active = false;
  bool enabled = false;
  std::string engine{};
  std::vector<VendorState> vendors{};
  std::int64_t audit_log_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(StatusReport, (),
                      (web_server, installed, active, enabled, engine, vendors, audit_log_bytes))
constexpr auto json_options(const StatusReport*) {
  return std::array{json::Opt{"vendors", json::nullempty}};
}

// Checks the settings and fills an empty engine with "On"; the first fault is returned.
base::Result<void> Validate(Config& c);

// The refusal of a rules text, or nothing. Custom rules may use ModSecurity's directives but those
// that name files, logs, programs or scripts (SecAuditLog…, SecDebugLog…, SecDataDir, SecTmpDir,
// SecUploadDir, SecRemoteRules…, SecGeoLookupDb, SecWebAppId, SecServerSignature, SecRuleScript,
// SecChrootDir, SecGuardianLog, SecUnicodeMapFile, SecGsbLookupDb); the web server's own
// directives and includes are refused. Vendor files load only rule directives (SecRule,
// SecAction, SecMarker, SecDefaultAction, SecRuleRemoveBy…, SecRuleUpdate…), the rule set's
// signature and collection timeout, and include files of their own archive. The exec action and
// the @inspectFile operator, which run outside programs, are refused anywhere; in custom rules so
// are the refused names and an include of a path (ModSecurity 3 may begin a directive anywhere),
// and a NUL byte. Vendor files refuse the same outside the comments that follow a whole directive,
// an include only of a path outside their archive.
base::Result<void> CheckCustomRules(std::string_view text);
base::Result<void> VendorConfOK(std::string_view name, std::string_view text);

// The texts of the rendered files.
std::string RenderMain(const std::vector<std::string>& includes, const Config& c);
std::string RenderApache(const Config& c);
std::string RenderCustom(const Config& c);
std::string RenderNginx(const Config& c, std::string_view web_server);
std::string RenderOLS(const Config& c, bool module_present);
std::string RenderPackageNote();
// web_group: the group that owns the log directory; empty when it does not exist (root's).
std::string RenderLogrotate(std::string_view web_group);

// The group the node's web server reads the rules and writes the audit log as.
std::string WebGroup(std::string_view web_server);

// Whether the engine is installed for that web server (its marker file exists).
bool Installed(const sys::Env& env, std::string_view web_server);

// What the installer checks its downloads against: the SHA-256 of each source archive by file
// name (nginx-1.26.2.tar.gz, ModSecurity-nginx-v1.0.4.tar.gz) and the commit id the
// libmodsecurity release tag must resolve to. An archive without a pin, or a source build without
// a commit id, is refused.
struct Pins {
  std::map<std::string, std::string> sha256{};
  std::string libmodsecurity_commit{};
};
// The pins the agent carries: add one with the digest the upstream project publishes for a
// release once it has been checked.
const Pins& DefaultPins();

// The installer script with these pins.
std::string InstallScript(const Pins& pins);

struct Options {
  // The trust of the rule-set downloads.
  fetch::Transport transport{};
  // Where the web-server drivers read their sources; null: the defaults.
  const webserver::Sources* sources = nullptr;
  // The installer's download pins.
  const Pins* pins = &DefaultPins();
};

class Manager {
 public:
  // store gives the node's web server (its web_server setting).
  Manager(const sys::Env& env, const state::Store& store, Options opts = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The stored settings; the defaults when none are stored. The engine is never empty.
  Config Load() const;

  // Validates and stores c, brings the enabled vendor rule sets up to date (those in refresh are
  // fetched again), writes every ModSecurity file, tests and reloads the web server, and puts the
  // files back when the test or the reload fails. The result is filled as far as the apply got.
  base::Partial<ApplyResult> Apply(const base::Context& ctx, Config c,
                                   const std::set<std::string>& refresh);

  // Applies the stored settings again (after the web server changed or the engine was
  // installed); an empty result when nothing was ever stored.
  base::Partial<ApplyResult> Reapply(const base::Context& ctx);

  StatusReport Status() const;

  // Installs the engine for web_server (empty: the node's own) with the installer script.
  // The answer holds the installer's output tail beside its failure.
  base::Partial<boost::json::object> Install(const base::Context& ctx, std::string web_server);

  std::string WebServer() const;

 private:
  // The rule set's state, or the state to fall back on beside the failure.
  base::Partial<VendorState> syncVendor(const base::Context& ctx, sys::Tx& tx, bool refresh,
                                        const Vendor& v) const;
  void ensureDirs(const std::string& group) const;
  void pruneVendors(const Config& c) const;

  const sys::Env& env_;
  const state::Store& store_;
  Options opts_;
  std::mutex mu_;
};

// The stored state of a vendor rule set; an error when vendor.json is missing, unreadable or has
// no version ("no version").
base::Result<VendorState> ReadVendorState(std::string_view id);

namespace internal {
// Whether body (fetched from url) is a vendor YAML document rather than an archive.
bool IsYAML(std::string_view url, std::string_view body);
// The archive_url of a vendor YAML document; empty when none.
std::string ArchiveURL(std::string_view body);
// The archive's kept path for an entry name: "" when its type is not kept, an error when the name
// leads outside the archive.
base::Result<std::string> KeptPath(std::string_view name);
// Recognises the layout of the kept files; the crs layout adds files (path -> the path whose
// content it gets).
base::Result<VendorState> Layout(const std::vector<std::string>& paths,
                                 std::map<std::string, std::string>& added);
}  // namespace internal

}  // namespace quillmar::modsec
