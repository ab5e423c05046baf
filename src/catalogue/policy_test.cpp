// Every registered job type carries the policy the node's job ordering relies on: its lock group,
// how it takes the node lock, whether it takes its account's lock, whether it is lock-free, and
// its time limit. The tables below are the product's whole list of job types and their values;
// each registered type is checked against them, and each type of the list must be registered
// unless its subsystem is not built yet.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "backup/backup.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "certs/certs.h"
#include "cpmove/tasks.h"
#include "execx/execx.h"
#include "firewall/firewall.h"
#include "malware/malware.h"
#include "metrics/metrics.h"
#include "modsec/modsec.h"
#include "pma/pma.h"
#include "procs/procs.h"
#include "services/services.h"
#include "shield/control.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using namespace std::chrono_literals;
using Set = std::set<std::string, std::less<>>;

// Compares the registry with hand-kept tables in both directions. For a type, expected builds a
// Policy from the tables and effective turns it, like the registered one, into text, so that two
// policies with the same meaning for the runner compare equal. The first test guards the tables
// themselves against lost or misspelt names. The second fills in the optional subsystems,
// registers the catalogue and walks the registered types and then this list. A new job type needs
// an entry here, entries in the other tables where it departs from their defaults, and new counts.
const Set kAllTypes = {
    "release.apply",
    "node.ping",
    "node.metrics",
    "node.settings",
    "node.rebuild",
    "webserver.switch",
    "webserver.current",
    "account.sync",
    "account.suspend",
    "account.unsuspend",
    "account.delete",
    "account.get",
    "account.usage",
    "account.diskusage",
    "account.lastlogin",
    "account.list",
    "db.create",
    "db.delete",
    "db.user.save",
    "db.user.delete",
    "db.grant",
    "db.revoke",
    "db.remote.set",
    "db.list",
    "mysql.processlist",
    "node.insights",
    "mysql.optimize",
    "mysql.kill",
    "mysql.kill_user",
    "ftp.create",
    "ftp.password",
    "ftp.delete",
    "ftp.list",
    "ssl.issue",
    "ssl.install",
    "ssl.info",
    "ssl.remove",
    "ssl.renewed",
    "files.op",
    "cron.set",
    "service.status",
    "service.action",
    "proc.list",
    "proc.kill",
    "proc.kill_user",
    "php.versions",
    "php.install",
    "php.uninstall",
    "php.extensions",
    "php.extension",
    "log.tail",
    "system.info",
    "system.update",
    "node.hostname",
    "system.reboot",
    "webserver.modules",
    "pma.install",
    "pma.status",
    "pma.session",
    "pma.end",
    "webmail.install",
    "webmail.status",
    "webmail.session",
    "cage.setup",
    "cage.enable",
    "cage.disable",
    "cage.status",
    "cage.test",
    "site.visitors",
    "dirprivacy.passwd",
    "leech.scan",
    "ssh.keys",
    "git.repo",
    "wp.detect",
    "wp.inventory",
    "wp.install",
    "wp.update",
    "wp.item",
    "wp.harden",
    "wp.login",
    "wp.scheme",
    "wp.clone",
    "wp.autoupdate",
    "backup.check",
    "backup.run",
    "backup.list",
    "backup.restore",
    "backup.index",
    "backup.browse",
    "backup.pack",
    "backup.manifest",
    "backup.accounts",
    "backup.ondemand",
    "backup.export",
    "backup.export.read",
    "backup.download",
    "terminal.ticket",
    "modsec.apply",
    "modsec.status",
    "modsec.install",
    "modsec.hits",
    "firewall.apply",
    "firewall.status",
    "firewall.restart",
    "firewall.temp",
    "firewall.unblock",
    "firewall.flush",
    "firewall.rules",
    "firewall.search",
    "firewall.ports",
    "firewall.rbl",
    "security.check",
    "malware.scan",
    "malware.status",
    "malware.results",
    "malware.cancel",
    "malware.quarantine",
    "malware.delete",
    "malware.quarantine.list",
    "malware.restore",
    "malware.purge",
    "clamav.install",
    "clamav.status",
    "clamav.update",
    "yara.install",
    "yara.status",
    "runtimes.catalog",
    "runtimes.list",
    "runtimes.install",
    "runtimes.uninstall",
    "apps.status",
    "apps.restart",
    "apps.exec",
    "apps.log",
    "mail.install",
    "mail.configure",
    "mail.status",
    "mail.dkim",
    "mail.track",
    "mail.usage",
    "mail.queue",
    "mail.queue.action",
    "rspamd.stats",
    "rspamd.history",
    "rspamd.lists",
    "rspamd.learn",
    "rspamd.ui",
    "cpmove.list",
    "cpmove.analyze",
    "cpmove.user_list",
    "cpmove.user_analyze",
    "cpmove.concurrency",
    "cpmove.status",
    "cpmove.restore",
    "cpmove.cleanup",
    "transfer.connect",
    "transfer.accounts",
    "transfer.disconnect",
    "transfer.package",
    "transfer.release",
    "shield.apply",
    "shield.status",
    "shield.command",
    "shield.events",
    "malware.trace",
};

// Types missing here keep the group of a default Policy. Being in a group does not imply the
// exclusive node lock: mysql.optimize and release.apply are grouped but not in kSerial, so they
// are expected to share the node.
const std::map<std::string, std::string, std::less<>> kGroups = {
    {"system.update", "packages"},  {"php.install", "packages"},
    {"php.uninstall", "packages"},  {"php.extension", "packages"},
    {"mail.install", "packages"},   {"modsec.install", "packages"},
    {"clamav.install", "packages"}, {"yara.install", "packages"},
    {"pma.install", "packages"},    {"webmail.install", "packages"},
    {"mail.configure", "mail"},     {"modsec.apply", "modsec"},
    {"firewall.apply", "firewall"}, {"firewall.restart", "firewall"},
    {"shield.apply", "shield"},     {"mysql.optimize", "mysql"},
    {"release.apply", "release"},
};

// Going without the node lock does not mean going without the account lock: the backup types here
// still take it, while the cpmove, transfer and malware types are in kNoAccountLock as well.
const Set kNoNodeLock = {
    "backup.run",          "backup.check",     "backup.index",    "backup.browse",
    "backup.pack",         "backup.download",  "backup.ondemand", "cpmove.analyze",
    "cpmove.user_analyze", "transfer.package", "malware.scan",    "malware.trace",
};

// Types not listed here are expected to carry the account lock flag. For those also in kLockFree,
// such as pma.session or apps.log, the entry has no effect on the comparison, because effective
// leaves the locks out.
const Set kNoAccountLock = {
    "pma.session",        "pma.end",
    "account.diskusage",  "malware.scan",
    "malware.status",     "malware.results",
    "malware.cancel",     "malware.quarantine.list",
    "malware.trace",      "apps.status",
    "apps.log",           "cpmove.list",
    "cpmove.status",      "cpmove.analyze",
    "cpmove.restore",     "cpmove.cleanup",
    "cpmove.user_list",   "cpmove.user_analyze",
    "cpmove.concurrency", "transfer.connect",
    "transfer.accounts",  "transfer.disconnect",
    "transfer.package",   "transfer.release",
    "wp.inventory",       "wp.detect",
};

// Membership here outweighs the group, node and account tables. The list is not limited to status
// reads: pma.session, pma.end, webmail.session and shield.command are in it too. No name here may
// also be in kSerial, since a type cannot take no lock and the exclusive one.
const Set kLockFree = {
    "node.ping",
    "node.metrics",
    "system.info",
    "service.status",
    "proc.list",
    "mysql.processlist",
    "node.insights",
    "log.tail",
    "php.versions",
    "php.extensions",
    "runtimes.list",
    "runtimes.catalog",
    "modsec.status",
    "modsec.hits",
    "firewall.status",
    "firewall.rules",
    "firewall.search",
    "mail.status",
    "mail.queue",
    "mail.track",
    "rspamd.stats",
    "rspamd.history",
    "malware.status",
    "malware.results",
    "malware.quarantine.list",
    "clamav.status",
    "yara.status",
    "malware.trace",
    "pma.status",
    "pma.session",
    "pma.end",
    "webmail.status",
    "webmail.session",
    "cage.status",
    "account.get",
    "account.list",
    "account.lastlogin",
    "account.diskusage",
    "apps.status",
    "apps.log",
    "backup.list",
    "backup.export.read",
    "db.list",
    "ftp.list",
    "ssl.info",
    "webserver.current",
    "webserver.modules",
    "cpmove.status",
    "cpmove.list",
    "security.check",
    "shield.status",
    "shield.events",
    "shield.command",
};

// This table is used twice: expected derives the exclusive node lock from it, and the second test
// compares it with the registry's own Serial answer.
const Set kSerial = {
    "node.settings",  "node.rebuild",     "webserver.switch", "php.install",  "php.uninstall",
    "php.extension",  "system.update",    "node.hostname",    "pma.install",  "webmail.install",
    "cage.setup",     "cage.enable",      "cage.disable",     "modsec.apply", "modsec.install",
    "firewall.apply", "firewall.restart", "clamav.install",   "yara.install", "mail.install",
    "mail.configure", "shield.apply",
};

// Types of the product whose subsystems are not built yet: no catalogue file registers them. The
// list shrinks as they land; a type registered while still listed here fails the test below.
const Set kNotBuiltYet = {};

// The first matching rule wins and anything unmatched gets 30 minutes. So pma.install gets one
// hour, while php.install, which is in the same group, falls through to the default.
std::chrono::nanoseconds timeLimit(std::string_view t) {
  // The sets are static, so they are built on the first call and reused for the later types.
  static const Set eight_hours = {"backup.run",       "backup.check",   "backup.restore",
                                  "backup.export",    "backup.pack",    "backup.download",
                                  "backup.ondemand",  "cpmove.analyze", "cpmove.user_analyze",
                                  "cpmove.restore",   "cpmove.cleanup", "transfer.package",
                                  "transfer.accounts"};
  static const Set one_hour = {"wp.install",      "wp.update",    "wp.clone",        "pma.install",
                               "webmail.install", "mail.install", "runtimes.install"};
  if (eight_hours.contains(t)) return 8h;
  if (t == "system.update") return 90min;
  // Listings of a whole destination: restic (10 minutes) and rclone (30) one after the other.
  if (t == "backup.index" || t == "backup.accounts") return 1h;
  if (one_hour.contains(t)) return 1h;
  if (t == "modsec.install") return 50min;
  return 30min;
}

// What a policy means to the runner: a lock-free type takes nothing, whatever its other members.
std::string effective(const Policy& p) {
  // The cast drops any part of a minute, so limits are compared in whole minutes: eight hours
  // reads as 480.
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(p.time_limit).count();
  // The time limit is still compared for a lock-free type, because it applies whether or not locks
  // are taken.
  if (p.lock_free) return "lock-free, " + std::to_string(minutes) + " min";
  const char* node = p.node == NodeLock::Exclusive ? "exclusive"
                     : p.node == NodeLock::Shared  ? "shared"
                                                   : "none";
  // For php.install the tables give: group "packages", node exclusive, account lock, 30 min. A
  // mismatch therefore shows at a glance which part of the policy differs.
  return "group \"" + std::string(p.group) + "\", node " + node +
         (p.account_lock ? ", account lock, " : ", no account lock, ") + std::to_string(minutes) +
         " min";
}

// Starts from a default Policy and overrides it from the tables. For example, wp.detect is in
// kNoAccountLock alone, so it gets the shared node lock, no account lock and 30 minutes.
std::string expected(std::string_view t) {
  Policy p;
  // The map's transparent comparator lets a string_view be looked up without building a string.
  if (auto it = kGroups.find(t); it != kGroups.end()) p.group = it->second;
  // kSerial is asked first, so it would win over kNoNodeLock if a type were in both.
  p.node = kSerial.contains(t)       ? NodeLock::Exclusive
           : kNoNodeLock.contains(t) ? NodeLock::None
                                     : NodeLock::Shared;
  p.account_lock = !kNoAccountLock.contains(t);
  p.lock_free = kLockFree.contains(t);
  p.time_limit = timeLimit(t);
  return effective(p);
}

TEST(Policies, TablesHoldTheProductsCounts) {
  // A name entered twice in a set collapses into one without notice, and a dropped line leaves no
  // trace either; the fixed sizes bring both to light. Whoever adds or removes a type has to
  // change these numbers too.
  EXPECT_EQ(kAllTypes.size(), 165u);
  EXPECT_EQ(kGroups.size(), 17u);
  EXPECT_EQ(kNoNodeLock.size(), 12u);
  EXPECT_EQ(kNoAccountLock.size(), 26u);
  EXPECT_EQ(kLockFree.size(), 53u);
  EXPECT_EQ(kSerial.size(), 22u);
  // A misspelt name in one of these sets would match no type and simply have no effect, so each
  // must be in kAllTypes. The loop goes over pointers to avoid copying the sets.
  for (const Set* s : {&kNoNodeLock, &kNoAccountLock, &kLockFree, &kSerial, &kNotBuiltYet}) {
    for (const auto& t : *s) EXPECT_TRUE(kAllTypes.contains(t)) << t;
  }
}

// A subsystem left out of the dependencies may leave its types unregistered, as a null PMA does,
// and the last loop would then report them as missing. A new subsystem therefore has to be
// supplied here as well.
TEST(Policies, EveryRegisteredTypeHasItsPolicy) {
  testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  auto store = state::Store::Open(env, (dir.path() / "state.json").string());
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The dependencies hold raw pointers to these locals. They are declared before the registry, so
  // they are destroyed after it.
  services::Manager services(env);
  procs::Manager procs(env);
  metrics::Collector metrics(env, {"/"});
  certs::Manager ssl{.Env = &env};
  firewall::Manager firewall(env, base::Logger([](std::string_view) {}));
  TestDeps node(env, **store);
  Deps deps = node.deps;
  deps.Services = &services;
  deps.Procs = &procs;
  deps.Metrics = &metrics;
  deps.SSL = &ssl;
  deps.Firewall = &firewall;
  modsec::Manager modsec(env, **store);
  deps.ModSec = &modsec;
  struct NoHomes final : malware::Homes {
    std::optional<std::string> HomeOf(std::string_view) const override { return std::nullopt; }
  } no_homes;
  malware::Manager malware(env, nullptr, no_homes);
  deps.Malware = &malware;
  accounts::SiteCerts sites(node.accounts, **store, ssl);
  deps.SiteCerts = &sites;
  backup::Manager backups(env, &node.peers.db);
  deps.Backup = &backups;
  cpmove::Options migration;
  // Points the conversion tasks at the temporary directory, next to the state file.
  migration.tasks_dir = (dir.path() / "cpmove").string();
  cpmove::Manager conversions(**store, &node.peers.db, migration);
  deps.Cpmove = &conversions;
  shield::Control shield_ctl(env, **store);
  deps.Shield = &shield_ctl;
  pma::AccountsSync pma_sync(node.accounts);
  pma::Manager pma(env, **store, pma_sync, node.peers.db, node.peers.mail);
  deps.PMA = &pma;
  deps.Version = "1.0.6";
  Registry reg;
  ASSERT_TRUE(Register(reg, deps).ok());

  const auto types = reg.Types();
  // An empty list would let the loop below pass without a single comparison.
  EXPECT_FALSE(types.empty());
  for (const auto& t : types) {
    // Puts the type's name into any failure message below, since the compared texts do not contain
    // it.
    SCOPED_TRACE(t);
    // Stops here for an unknown type, as expected would otherwise make up a policy for it from the
    // defaults.
    ASSERT_TRUE(kAllTypes.contains(t)) << "not a job type of the product";
    EXPECT_EQ(effective(reg.PolicyOf(t)), expected(t));
    // Checked apart from the text because effective hides the node lock of a lock-free type.
    EXPECT_EQ(reg.Serial(t), kSerial.contains(t));
  }

  // Every type of the product is registered, but for those whose subsystems are not built yet.
  const Set registered(types.begin(), types.end());
  for (const auto& t : kAllTypes) {
    if (kNotBuiltYet.contains(t)) {
      EXPECT_FALSE(registered.contains(t)) << t << " is registered: take it off kNotBuiltYet";
    } else {
      // EXPECT rather than ASSERT lets one run name all the missing types.
      EXPECT_TRUE(registered.contains(t)) << t << " is not registered";
    }
  }
}

}  // namespace
}  // namespace quillmar::catalogue
