#include "jobs/catalogue.h"

#include <algorithm>

#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::jobs {

const std::vector<std::string_view> kSerialTypes = {
    "node.settings",   "node.rebuild",   "webserver.switch", "php.install",   "php.uninstall",
    "php.extension",   "system.update",  "node.hostname",    "pma.install",   "webmail.install",
    "cage.setup",      "cage.enable",    "cage.disable",     "modsec.apply",  "modsec.install",
    "firewall.apply",  "firewall.restart", "clamav.install", "yara.install",  "mail.install",
    "mail.configure",  "shield.apply",
};

// The system account under which phpMyAdmin and webmail run.
constexpr std::string_view kPMAUser = "quillmarpma";

void registerNode(Registry& reg, const Deps& deps);

namespace {

// Registers a type, marking it serial when it is one of the node-serial types.
class Registrar {
 public:
  explicit Registrar(Registry& reg) : reg_(reg) {}
  void operator()(std::string type, Handler h) const {
    if (std::find(kSerialTypes.begin(), kSerialTypes.end(), type) != kSerialTypes.end()) {
      reg_.RegisterSerial(std::move(type), std::move(h));
    } else {
      reg_.Register(std::move(type), std::move(h));
    }
  }

 private:
  Registry& reg_;
};

}  // namespace

void Register(Registry& reg, const Deps& deps) {
  // Node and web-server jobs (the controller's first contact and the status view).
  registerNode(reg, deps);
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

// Node and web-server jobs.
namespace {

struct Pong {
  base::Time pong;
};
BOOST_DESCRIBE_STRUCT(Pong, (), (pong))

struct WebServerCurrent {
  std::string web_server;
  std::vector<std::string> supported;
};
BOOST_DESCRIBE_STRUCT(WebServerCurrent, (), (web_server, supported))

}  // namespace

void registerNode(Registry& reg, const Deps& deps) {
  Registrar r(reg);
  r("node.ping", [](const base::Context&, std::string_view) -> Output {
    return out(Pong{base::Time::now()});
  });
  state::Store* store = deps.Store;
  r("webserver.current", [store](const base::Context&, std::string_view) -> Output {
    return out(WebServerCurrent{store->Settings().web_server,
                                {"nginx", "apache", "litespeed", "openlitespeed", "nginx-apache"}});
  });
}

}  // namespace quillmar::jobs
