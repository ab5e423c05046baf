#include "jobs/runner.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

namespace quillmar::jobs {
namespace {

JobResult failed(std::string error, std::int64_t ms, json::Raw output = {}) {
  return JobResult{std::string(kFailed), std::move(output), std::move(error), ms};
}

}  // namespace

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

  ~Held() { release(); }
  void release() {
    if (slots) slots->give();
    if (account) account->release(true, type);
    if (node) node->release(node_exclusive, type);
    if (group) group->release(true, type);
    slots.reset();
    account = node = group = nullptr;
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

  const Policy policy = reg_.PolicyOf(type);
  Held<Slots> held;
  held.type = type;
  if (!policy.lock_free) {
    auto gave_up = [&](const base::Error& err) {
      log_.warn("job gave up waiting", {{"id", id}, {"type", type}, base::err(err)});
      return failed(err.message(), elapsed());
    };
    if (!policy.group.empty()) {
      Lock& l = groups_.get(policy.group);
      if (auto r = l.acquire(ctx, true, type); !r) return gave_up(r.error());
      held.group = &l;
    } else if (policy.node != NodeLock::None) {
      const bool exclusive = policy.node == NodeLock::Exclusive;
      if (auto r = node_.acquire(ctx, exclusive, type); !r) return gave_up(r.error());
      held.node = &node_;
      held.node_exclusive = exclusive;
    }
    if (policy.account_lock) {
      if (std::string key = lockKey(payload); !key.empty()) {
        Lock& l = accounts_.get(key);
        if (auto r = l.acquire(ctx, true, type); !r) return gave_up(r.error());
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
    log_.warn("job failed", {{"id", id}, {"type", type}, base::err(*out.error)});
    return failed(out.error->message(), ms, std::move(out.value));
  }
  log_.info("job done", {{"id", id}, {"type", type}, {"ms", ms}});
  // The next job may start while the id is written; the answer waits until it is saved.
  held.release();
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
