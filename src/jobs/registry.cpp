#include "jobs/registry.h"

#include "base/strings.h"

namespace quillmar::jobs {

void Registry::Register(std::string type, Handler handler) {
  handlers_.insert_or_assign(std::move(type), std::move(handler));
}

void Registry::RegisterSerial(std::string type, Handler handler) {
  serial_.insert(type);
  Register(std::move(type), std::move(handler));
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [type, h] : handlers_) out.push_back(type);
  return out;
}

bool Registry::Serial(std::string_view type) const {
  return serial_.find(type) != serial_.end();
}

Output Registry::Execute(const base::Context& ctx, std::string_view type,
                         std::string_view payload) const {
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return base::Error("unknown job type " + base::quote(type));
  return it->second(ctx, payload);
}

}  // namespace quillmar::jobs
