#include "jobs/registry.h"

#include <malloc.h>

#include <boost/describe/class.hpp>

#include "base/strings.h"
#include "jobs/account_work.h"

namespace quillmar::jobs {

namespace {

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

void Registry::Register(std::string type, Handler handler, Policy policy) {
  if (types_.contains(type)) {
    if (!twice_) twice_ = std::move(type);
    return;
  }
  JobType t{type, policy, std::move(handler)};
  types_.emplace(std::move(type), std::move(t));
}

base::Result<void> Registry::Check() const {
  if (twice_) return base::Error("job type " + base::quote(*twice_) + " is registered twice");
  return base::ok();
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> out;
  out.reserve(types_.size());
  for (const auto& [name, t] : types_) out.push_back(name);
  return out;
}

const JobType* Registry::Find(std::string_view type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

Policy Registry::PolicyOf(std::string_view type) const {
  const JobType* t = Find(type);
  return t ? t->policy : Policy{};
}

bool Registry::Serial(std::string_view type) const {
  return PolicyOf(type).node == NodeLock::Exclusive;
}

namespace {

// Free heap that an idle agent keeps rather than hands back: below this, a trim is not worth it.
constexpr std::size_t kIdleHeapSlack = 4 << 20;

// Counts the jobs running on every road; the last one to end hands back the memory they freed.
class Busy {
 public:
  explicit Busy(std::atomic<int>& running) : running_(running) { running_.fetch_add(1); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() {
    if (running_.fetch_sub(1) != 1) return;
    // A large job (a rebuild of every account, a migration) leaves the heap with tens of
    // megabytes free in its arenas; an idle agent should hold only what it uses.
    if (::mallinfo2().fordblks > kIdleHeapSlack) ::malloc_trim(0);
  }

 private:
  std::atomic<int>& running_;
};

}  // namespace

Output Registry::Execute(const base::Context& ctx, std::string_view type,
                         std::string_view payload) const {
  const JobType* t = Find(type);
  if (!t) return base::Error("unknown job type " + base::quote(type));
  const Busy busy(running_);
  if (work_ == nullptr || t->policy.lock_free || t->policy.lifecycle) {
    return t->handler(ctx, payload);
  }
  const std::string account = lockKey(payload);
  if (account.empty()) return t->handler(ctx, payload);
  auto entry = work_->Enter(ctx, account, type);
  if (!entry) return std::move(entry).error();
  Output out = t->handler(entry->ctx(), payload);
  if (out.error) {
    if (auto why = entry->stopped()) out.error = base::wrap(why->message(), std::move(*out.error));
  }
  return out;
}

}  // namespace quillmar::jobs
