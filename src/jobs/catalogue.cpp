/*
 * Fills the registry by calling each domain's register function in a fixed order, and chooses
 * between serial and ordinary registration by looking the type up in one list. It also holds two
 * helpers for jobs: one turns an account name into its stored record or an error, the other turns
 * errors into their messages.
 */
#include "jobs/catalogue.h"

#include <algorithm>

#include "jobs/catalogue_internal.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::jobs {

// Matched by exact name when a type is registered, so a renamed job type must be renamed here too
// or it loses its serial mark.
const std::vector<std::string_view> kSerialTypes = {
    "node.settings",  "node.rebuild",     "webserver.switch", "php.install",  "php.uninstall",
    "php.extension",  "system.update",    "node.hostname",    "pma.install",  "webmail.install",
    "cage.setup",     "cage.enable",      "cage.disable",     "modsec.apply", "modsec.install",
    "firewall.apply", "firewall.restart", "clamav.install",   "yara.install", "mail.install",
    "mail.configure", "shield.apply",
};

// The system account under which phpMyAdmin and webmail run.
constexpr std::string_view kPMAUser = "quillmarpma";

void internal::Registrar::operator()(std::string type, Handler h) const {
  if (std::find(kSerialTypes.begin(), kSerialTypes.end(), type) != kSerialTypes.end()) {
    reg_.RegisterSerial(std::move(type), std::move(h));
  } else {
    reg_.Register(std::move(type), std::move(h));
  }
}

void Register(Registry& reg, const Deps& deps) {
  using namespace internal;
  // The order matters if two domains register the same type: the registry keeps the first one and
  // reports the second through Check.
  registerRelease(reg, deps);
  // The types Register handles itself: node, web server, account, database, certificate, file,
  // cron, service and process jobs.
  registerNode(reg, deps);
  registerFiles(reg, deps);
  // The domains, in order.
  registerSystem(reg, deps);
  registerApps(reg, deps);
}

// The name is validated before it is used for the lookup or in a message. The system account is
// turned away before the store is asked, so it fails even if the store has a record of that name.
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

}  // namespace quillmar::jobs
