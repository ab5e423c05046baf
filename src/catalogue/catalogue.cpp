#include "catalogue/catalogue.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "catalogue/catalogue_internal.h"
#include "model/model.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::catalogue {

// The system account under which phpMyAdmin and webmail run.
using model::kPMAUser;

namespace {

struct Domain {
  int order;
  const char* name;
  internal::DomainFn fn;
};

std::vector<Domain>& domains() {
  static std::vector<Domain> all;
  return all;
}

}  // namespace

bool internal::addDomain(int order, const char* name, DomainFn fn) {
  domains().push_back({order, name, fn});
  return true;
}

void Register(Registry& reg, const Deps& deps) {
  std::vector<Domain> ordered = domains();
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Domain& a, const Domain& b) { return a.order < b.order; });
  for (const Domain& d : ordered) d.fn(reg, deps);
}

base::Result<model::Account> lookupAccount(const state::Store& store, std::string_view name) {
  QM_CHECK(validate::Username(name));
  if (name == kPMAUser) return base::Error(std::string(name) + " is a system account");
  auto acct = store.Account(name);
  if (!acct) return base::Error("account " + std::string(name) + " is not on this node");
  return std::move(*acct);
}

std::vector<std::string> errStrings(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  out.reserve(errs.size());
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

}  // namespace quillmar::catalogue
