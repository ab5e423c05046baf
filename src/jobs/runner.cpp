#include "jobs/runner.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

namespace quillmar::jobs {
namespace {

using Table = std::set<std::string_view, std::less<>>;

// The lock group of each type that has one; a type with a group takes its group lock
// exclusively and no node lock.
std::optional<std::string_view> lockGroupOf(std::string_view type) {
  static const std::map<std::string_view, std::string_view, std::less<>> groups = {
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
  auto it = groups.find(type);
  if (it == groups.end()) return std::nullopt;
  return it->second;
}

// Types that never take the node lock.
const Table& noNodeLock() {
  static const Table t = {
      "backup.run",          "backup.check",     "backup.index",    "backup.browse",
      "backup.pack",         "backup.download",  "backup.ondemand", "cpmove.analyze",
      "cpmove.user_analyze", "transfer.package", "malware.scan",    "malware.trace",
  };
  return t;
}

// Types that never take an account lock.
const Table& noAccountLock() {
  static const Table t = {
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
  return t;
}

// Types that take no lock and no slot at all.
const Table& lockFreeTypes() {
  static const Table t = {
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
  return t;
}

struct KeyAccount {
  std::string username;
};
BOOST_DESCRIBE_STRUCT(KeyAccount, (), (username))

struct KeyFields {
  std::string owner;
  std::string username;
  KeyAccount account;
};
BOOST_DESCRIBE_STRUCT(KeyFields, (), (owner, username, account))

JobResult failed(std::string error, std::int64_t ms, json::Raw output = {}) {
  return JobResult{std::string(kFailed), std::move(output), std::move(error), ms};
}

}  // namespace

std::string lockKey(std::string_view payload) {
  KeyFields f;
  if (!json::decode(payload, f).ok()) {
    // A value of another type only skips its key; a payload that is not JSON at all gives none.
    json::Raw whole;
    if (!json::decode(payload, whole).ok()) return {};
  }
  if (!f.owner.empty()) return f.owner;
  if (!f.username.empty()) return f.username;
  return f.account.username;
}

// The concurrency slots: a job holds one while it runs.
class Runner::Slots {
 public:
  explicit Slots(std::size_t capacity) : capacity_(capacity) {}

  // Takes a slot; false when ctx ends first.
  bool take(const base::Context& ctx) {
    std::unique_lock lk(mu_);
    if (!ctx.wait(lk, cv_, [&] { return used_ < capacity_; })) return false;
    ++used_;
    return true;
  }

  void give() {
    std::lock_guard lk(mu_);
    --used_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  const std::size_t capacity_;
  std::size_t used_ = 0;
};

Runner::Runner(const Registry& reg, std::unique_ptr<DoneJobs> store, base::Logger log,
               const base::Clock& clock)
    : reg_(reg),
      store_(std::move(store)),
      log_(std::move(log)),
      clock_(clock),
      node_(clock),
      accounts_(clock),
      groups_(clock) {}

Runner::~Runner() = default;

void Runner::SetSlots(std::size_t concurrency) {
  std::lock_guard lk(slots_mu_);
  slots_ = std::make_shared<Slots>(concurrency);
}

namespace {

// What one job holds; given back in the reverse order of taking when it goes out of scope.
template <class Slots>
struct Held {
  std::string_view type;
  Lock* group = nullptr;
  Lock* node = nullptr;
  bool node_exclusive = false;
  Lock* account = nullptr;
  std::shared_ptr<Slots> slots;

  ~Held() {
    if (slots) slots->give();
    if (account) account->release(true, type);
    if (node) node->release(node_exclusive, type);
    if (group) group->release(true, type);
  }
};

}  // namespace

JobResult Runner::Run(const base::Context& ctx, std::string_view id, std::string_view type,
                      std::string_view payload) {
  const auto start = clock_.now();
  auto elapsed = [&] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count());
  };

  if (store_->JobDone(id))
    return JobResult{std::string(kSucceeded), json::Raw{R"({"duplicate":true})"}, {}, 0};

  Held<Slots> held;
  held.type = type;
  if (!lockFreeTypes().contains(type)) {
    auto gaveUp = [&](const base::Error& err) {
      log_.warn("job gave up waiting", {{"id", id}, {"type", type}, base::err(err)});
      return failed(err.message(), elapsed());
    };
    auto group = lockGroupOf(type);
    if (group) {
      Lock& l = groups_.get(*group);
      if (auto r = l.acquire(ctx, true, type); !r) return gaveUp(r.error());
      held.group = &l;
    }
    if (!group && !noNodeLock().contains(type)) {
      bool exclusive = reg_.Serial(type);
      if (auto r = node_.acquire(ctx, exclusive, type); !r) return gaveUp(r.error());
      held.node = &node_;
      held.node_exclusive = exclusive;
    }
    if (!noAccountLock().contains(type)) {
      if (std::string key = lockKey(payload); !key.empty()) {
        Lock& l = accounts_.get(key);
        if (auto r = l.acquire(ctx, true, type); !r) return gaveUp(r.error());
        held.account = &l;
      }
    }
    std::shared_ptr<Slots> slots;
    {
      std::lock_guard lk(slots_mu_);
      slots = slots_;
    }
    if (slots) {
      if (!slots->take(ctx)) return failed("timed out waiting for a free job slot", elapsed());
      held.slots = std::move(slots);
    }
  }

  Output out = safeExecute(ctx, id, type, payload);
  const std::int64_t ms = elapsed();
  if (!out.ok()) {
    log_.warn("job failed", {{"id", id}, {"type", type}, base::err(*out.err)});
    return failed(out.err->message(), ms, std::move(out.value));
  }
  log_.info("job done", {{"id", id}, {"type", type}, {"ms", ms}});
  if (auto r = store_->MarkJobDone(id); !r) log_.error("persist job id", {base::err(r.error())});
  return JobResult{std::string(kSucceeded), std::move(out.value), {}, ms};
}

Output Runner::safeExecute(const base::Context& ctx, std::string_view id, std::string_view type,
                           std::string_view payload) {
  try {
    return reg_.Execute(ctx, type, payload);
  } catch (const std::exception& e) {
    return base::Error(fmt::format("panic in {} handler: {}", type, e.what()));
  } catch (...) {
    return base::Error(fmt::format("panic in {} handler: unknown exception", type));
  }
}

}  // namespace quillmar::jobs
