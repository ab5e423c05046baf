// The node firewall: one manager over the settings file, the runtime state (timed entries,
// automatic denies, strikes, events, list states) and the nftables table "inet quillmar".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "fetch/transfer.h"
#include "firewall/config.h"
#include "firewall/lists.h"
#include "firewall/ruleset.h"
#include "firewall/tools.h"
#include "sys/sys.h"

namespace quillmar::state {
class Store;
}
namespace quillmar::accounts {
class Subscriber;
}

namespace quillmar::firewall {

inline constexpr std::string_view kConfigPath = "/etc/quillmar/firewall/config.json";
inline constexpr std::string_view kCandidatePath = "/etc/quillmar/firewall/quillmar.nft.new";
inline constexpr std::string_view kRulesetPath = "/etc/quillmar/firewall/quillmar.nft";
inline constexpr std::string_view kStateDir = "/var/lib/quillmar/firewall";
inline constexpr std::string_view kRuntimePath = "/var/lib/quillmar/firewall/runtime.json";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/quillmar-firewall.service";
inline constexpr std::string_view kUnitName = "quillmar-firewall.service";
inline constexpr std::string_view kTestingUnit = "quillmar-fw-testing";

// The boot unit that loads the ruleset before the network comes up.
inline constexpr std::string_view kBootUnit =
    "# Managed by Quillmar agent.\n"
    "[Unit]\n"
    "Description=Quillmar firewall (nftables table inet quillmar)\n"
    "Wants=network-pre.target\n"
    "Before=network-pre.target\n"
    "After=local-fs.target\n"
    "Conflicts=firewalld.service\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "RemainAfterExit=yes\n"
    "ExecStart=/usr/sbin/nft -f /etc/quillmar/firewall/quillmar.nft\n"
    "ExecStop=-/usr/sbin/nft delete table inet quillmar\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The loopback table's ruleset and the boot unit that loads it before the network and the web
// servers come up, whether the firewall is enabled or not.
inline constexpr std::string_view kLoopbackRulesetPath = "/etc/quillmar/firewall/loopback.nft";
inline constexpr std::string_view kLoopbackUnitPath =
    "/etc/systemd/system/quillmar-loopback.service";
inline constexpr std::string_view kLoopbackUnitName = "quillmar-loopback.service";
inline constexpr std::string_view kLoopbackUnit =
    "# Managed by Quillmar agent.\n"
    "[Unit]\n"
    "Description=Quillmar loopback rules (nftables table inet quillmar_loopback)\n"
    "Wants=network-pre.target\n"
    "Before=network-pre.target httpd.service nginx.service\n"
    "After=local-fs.target\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "RemainAfterExit=yes\n"
    "ExecStart=/usr/sbin/nft -f /etc/quillmar/firewall/loopback.nft\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The panel fronts' ports: the customer's, the admin's and webmail's.
inline constexpr std::array<int, 3> kFrontPorts = {2083, 2087, 2096};

// The users nginx's workers run as on the node's distributions; each one that exists may reach
// the back ends of the loopback table.
inline constexpr std::array<std::string_view, 2> kFrontUsers = {"nginx", "www-data"};

// Loads the loopback table (RenderLoopback over the loopback ports of Apache behind nginx and the
// front's users that exist, MariaDB's port held where its socket unit holds it, from the
// server's options, and Pure-FTPd's passive ports) and has its boot unit load it at every start.
// The agent does this at start whether the firewall is enabled or not; the firewall's own table
// never touches it.
base::Result<void> LoadLoopback(const base::Context& ctx, const sys::Env& env);

// One entry of the firewall's event feed.
struct Event {
  base::Time at{};
  std::string ip{};
  std::string service{};
  std::string action{};
  std::string detail{};
  std::int64_t seq = 0;
  bool operator==(const Event&) const = default;
};
BOOST_DESCRIBE_STRUCT(Event, (), (at, ip, service, action, detail, seq))
constexpr auto json_options(const Event*) {
  return std::array{json::Opt{"detail", json::omitempty}, json::Opt{"seq", json::omitempty}};
}

// The runtime state, kept in memory and saved whole after every change.
struct Runtime {
  std::vector<TempEntry> temp{};
  std::vector<AutoEntry> auto_{};
  bool firewalld_was_enabled = false;
  std::map<std::string, std::vector<base::Time>> strikes{};
  std::vector<Event> events{};
  std::vector<ListInfo> lists{};
  base::Time applied_at{};
};
BOOST_DESCRIBE_STRUCT(Runtime, (),
                      (temp, auto_, firewalld_was_enabled, strikes, events, lists, applied_at))
constexpr auto json_options(const Runtime*) {
  return std::array{json::Opt{"strikes", json::omitempty}, json::Opt{"lists", json::omitempty}};
}

// Today's counts of one service of the login-failure watcher.
struct ServiceStats {
  std::int64_t failures = 0;  // failed logins seen
  std::int64_t blocks = 0;    // times the threshold was reached

  bool operator==(const ServiceStats&) const = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStats, (), (failures, blocks))

// The login-failure watcher's part of the firewall status (its `lfd` key).
struct WatcherStats {
  // The UTC date (YYYY-MM-DD) the counts belong to; empty before the first failure.
  std::string day;
  std::map<std::string, ServiceStats> services;
  // (service, address) pairs that hold failure times.
  std::int64_t tracked_ips = 0;
  // The settings the watcher works with.
  LFD config;
};
BOOST_DESCRIBE_STRUCT(WatcherStats, (), (day, services, tracked_ips, config))

struct StatusResult {
  bool enabled = false;
  bool active = false;
  bool testing = false;
  bool firewalld_active = false;
  std::int64_t ssh_port = 0;
  std::vector<TempEntry> temp{};
  std::vector<AutoEntry> auto_{};
  std::vector<Event> events{};
  std::vector<ListInfo> lists{};
  std::optional<WatcherStats> lfd{};  // null without a watcher
  base::Time applied_at{};
};
BOOST_DESCRIBE_STRUCT(StatusResult, (),
                      (enabled, active, testing, firewalld_active, ssh_port, temp, auto_, events,
                       lists, lfd, applied_at))

struct ApplyResult {
  bool enabled = true;
  bool testing = false;
  std::vector<ListInfo> lists{};
  std::int64_t ssh_port = 0;
  std::optional<base::Time> testing_until{};
};
BOOST_DESCRIBE_STRUCT(ApplyResult, (), (enabled, testing, lists, ssh_port, testing_until))
constexpr auto json_options(const ApplyResult*) {
  return std::array{json::Opt{"testing_until", json::omitempty}};
}

struct DisableResult {
  bool enabled = false;
  bool firewalld_restored = false;
};
BOOST_DESCRIBE_STRUCT(DisableResult, (), (enabled, firewalld_restored))

// What Apply and Restart answer: the applied ruleset, or the disabled firewall.
using ApplyAnswer = std::variant<ApplyResult, DisableResult>;
// The answer as its JSON object.
std::string EncodeAnswer(const ApplyAnswer& a);

struct UnblockResult {
  std::int64_t removed = 0;
  bool in_deny_list = false;
};
BOOST_DESCRIBE_STRUCT(UnblockResult, (), (removed, in_deny_list))

struct FlushResult {
  std::int64_t flushed = 0;
};
BOOST_DESCRIBE_STRUCT(FlushResult, (), (flushed))

// One place where a searched address is found.
struct Match {
  std::string list{};
  std::string entry{};
  std::string comment{};
  std::string expires{};
};
BOOST_DESCRIBE_STRUCT(Match, (), (list, entry, comment, expires))
constexpr auto json_options(const Match*) {
  return std::array{json::Opt{"comment", json::omitempty}, json::Opt{"expires", json::omitempty}};
}

// The login-failure watcher as the manager drives it. Configure, Forget, Reset and Stats are
// called with the manager's lock held; Poll only from the background task, without it.
class LoginWatcher {
 public:
  virtual ~LoginWatcher() = default;
  // Takes a copy of the login-failure settings.
  virtual void Configure(const LFD& cfg) = 0;
  // Reads the new log lines and counts (and blocks through the manager).
  virtual void Poll(const base::Context& ctx) = 0;
  // Drops the pending failures of one canonical address, or of all.
  virtual void Forget(std::string_view ip) = 0;
  virtual void Reset() = 0;
  // The statistics of the status answer.
  virtual WatcherStats Stats() const = 0;
};

class Manager;
namespace internal {
class ManagerBlocker;
}

// Makes the watcher when login-failure blocking is switched on.
class WatcherFactory {
 public:
  virtual ~WatcherFactory() = default;
  virtual std::shared_ptr<LoginWatcher> New(Manager& m) = 0;
};

// The watcher over the node's logs, blocking through the manager that makes it.
WatcherFactory& LogWatchers();

struct Options {
  const base::Clock* clock = &base::real_clock();
  // The accounts, whose remote database hosts may reach the database port; none: nobody.
  const state::Store* store = nullptr;
  // The login-failure watcher's maker; none: no watcher runs.
  WatcherFactory* watchers = &LogWatchers();
  // The trust of the list downloads, and the per-country list service.
  fetch::Transport transport{};
  std::string country_base = std::string(kCountryListBase);
  // The background task's periods.
  std::chrono::nanoseconds poll_every = std::chrono::seconds(2);
  std::chrono::nanoseconds refresh_every = std::chrono::hours(6);
};

class Manager {
 public:
  Manager(const sys::Env& env, const base::Logger& log, Options opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Hears of changed remote database hosts and reloads the ruleset so that it opens the
  // database port to exactly the hosts stored; the agent subscribes it with the accounts manager.
  accounts::Subscriber& DBHostsSubscriber() { return *dbhosts_; }

  // The stored settings; the defaults when none are stored or they cannot be read. Not
  // validated; takes no lock.
  Config LoadConfig() const;

  // Validates and stores the settings, then applies them (enabled) or disables the firewall.
  base::Result<ApplyAnswer> Apply(const base::Context& ctx, Config cfg);
  // Applies the stored settings again without refreshing the lists, when they are enabled.
  base::Result<void> Reload(const base::Context& ctx);
  // Applies the stored settings again with a list refresh, or disables the firewall.
  base::Result<ApplyAnswer> Restart(const base::Context& ctx);
  // The background task: restores the table at start, refreshes the lists and polls the login
  // failures until ctx ends.
  void Run(const base::Context& ctx);

  StatusResult Status(const base::Context& ctx);
  // The loaded table, terse, or "the Quillmar firewall table is not loaded".
  base::Result<std::string> Rules(const base::Context& ctx) const;

  // Timed entries and blocks.
  base::Result<void> Temp(const base::Context& ctx, std::string_view ip, std::string_view action,
                          std::int64_t seconds, std::string_view comment, std::string_view source);
  base::Result<UnblockResult> Unblock(const base::Context& ctx, std::string_view ip);
  base::Result<FlushResult> Flush(const base::Context& ctx);
  base::Result<std::vector<Match>> Search(std::string_view ip);
  std::vector<Event> EventsAfter(std::int64_t after, std::int64_t limit);

  // The node's listening TCP and UDP sockets, or the error of running ss.
  base::Result<std::vector<Port>> ListeningPorts(const base::Context& ctx) const;
  // The node's security self-check over the saved settings and the firewall's status.
  std::vector<Check> Audit(const base::Context& ctx);

  // The node's SSH ports as the SSH daemon reports them (sshd -T), else as its configuration
  // files name them; 22 when none is found.
  std::vector<int> SSHPorts(const base::Context& ctx) const;

 private:
  friend class ManagerTest;
  friend class internal::ManagerBlocker;

  std::string nft() const;
  base::Result<void> ensureNft(const base::Context& ctx);
  execx::Outcome run(const base::Context& ctx, std::string name, std::vector<std::string> args,
                     std::chrono::nanoseconds timeout = std::chrono::minutes(2)) const;
  base::Time now() const;

  Runtime& runtime();
  void saveRuntime();
  void event(std::string ip, std::string service, std::string action, std::string detail);
  void pruneLocked(base::Time now);
  base::Result<std::string> renderLocked(const base::Context& ctx, bool refresh, const Config& cfg);
  std::vector<std::int64_t> smtpUIDs(const std::vector<std::string>& users) const;
  std::vector<Prefix> remoteDB() const;

  std::pair<std::vector<Prefix>, ListInfo> loadList(const base::Context& ctx, bool refresh,
                                                    const internal::ListSource& src);
  struct ListSets {
    std::vector<Prefix> block, deny, allow;
    std::vector<ListInfo> info;
  };
  ListSets lists(const base::Context& ctx, bool refresh, const Config& cfg);

  base::Result<ApplyResult> applyLocked(const base::Context& ctx, bool refresh, const Config& cfg);
  base::Result<DisableResult> disableLocked(const base::Context& ctx);
  void ensureWatcher(const Config& cfg);

  bool isProtected(const Prefix& p, const Config& cfg) const;
  base::Result<void> tempLocked(const base::Context& ctx, const Prefix& p, std::string_view action,
                                const Config& cfg, std::chrono::seconds duration,
                                std::string comment, std::string source);

  const sys::Env& env_;
  base::Logger log_;
  Options opts_;
  std::mutex mu_;
  std::optional<Runtime> rt_;
  std::shared_ptr<LoginWatcher> lfd_;
  std::unique_ptr<accounts::Subscriber> dbhosts_;
};

namespace internal {
// "country allowlist %s is unavailable: %s; firewall rules were not changed", or none.
std::optional<base::Error> countryAllowlistError(const std::vector<ListInfo>& lists,
                                                 const Config& cfg);
// A duration as Go prints it: 1h0m0s, 10m0s, 45s.
std::string goDuration(std::chrono::seconds d);
// The ports "port N" lines of sshd -T name, in order, without repeats.
std::vector<int> sshdPorts(std::string_view sshd_t);
// Pure-FTPd's passive ports, first and last: the PassivePortRange of its configuration file
// (conf), else the -p (--passiveportrange) range of the ExecStart line of its unit, else the
// kernel's local port range (the text of ip_local_port_range), where it binds a passive port
// without a range. None when none of them gives a valid range.
std::optional<std::pair<int, int>> ftpPassivePorts(std::string_view conf, std::string_view unit,
                                                   std::string_view local_range);
}  // namespace internal

}  // namespace quillmar::firewall
