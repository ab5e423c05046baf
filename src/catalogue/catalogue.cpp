#include "catalogue/catalogue.h"

#include "accounts/accounts.h"
#include "catalogue/catalogue_internal.h"
#include "model/model.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::catalogue {

namespace {

// Every domain of the catalogue, in registration order.
constexpr internal::DomainFn kDomains[] = {
    internal::registerRelease,  internal::registerNode,     internal::registerAccounts,
    internal::registerDatabase, internal::registerFTP,      internal::registerCerts,
    internal::registerFiles,    internal::registerServices, internal::registerProcs,
    internal::registerCron,     internal::registerPHP,      internal::registerSystem,
    internal::registerCage,     internal::registerProtect,  internal::registerSecurity,
    internal::registerApps,     internal::registerMail,     internal::registerWP,
    internal::registerBackup,   internal::registerModSec,   internal::registerLogs,
    internal::registerTerminal, internal::registerDevTools, internal::registerCpmove,
    internal::registerShield, internal::registerPMA,
};

}  // namespace

base::Result<void> Register(Registry& reg, const Deps& deps) {
  for (internal::DomainFn fn : kDomains) fn(reg, deps);
  // The trace of malware findings needs no manager and comes last of all.
  internal::registerMalwareTrace(reg, deps);
  return reg.Check();
}

base::Result<void> notSystemAccount(std::string_view name) {
  if (name == accounts::kPMAUser) return base::Error(std::string(name) + " is a system account");
  return base::ok();
}

base::Result<model::Account> lookupAccount(const state::Store& store, std::string_view name) {
  QM_CHECK(validate::Username(name));
  QM_CHECK(notSystemAccount(name));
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
