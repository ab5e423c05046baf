#include "jobs/registry.h"

#include "base/strings.h"

namespace quillmar::jobs {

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

Output Registry::Execute(const base::Context& ctx, std::string_view type,
                         std::string_view payload) const {
  const JobType* t = Find(type);
  if (!t) return base::Error("unknown job type " + base::quote(type));
  return t->handler(ctx, payload);
}

}  // namespace quillmar::jobs
