#include "jobs/registry.h"

#include "base/strings.h"

namespace quillmar::jobs {

void Registry::Register(std::string type, Handler handler, Policy policy) {
  JobType t{type, policy, std::move(handler)};
  types_.insert_or_assign(std::move(type), std::move(t));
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
