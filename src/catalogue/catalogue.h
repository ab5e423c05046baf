// The job catalogue: every job type of the node with its handler and its policy, registered from
// the catalogue file of its domain (<domain>_jobs.cpp). This header is the frame they share: the
// managers the handlers use, the one registration call that fills the registry, the strict payload
// adapter, and the shared account lookup.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jobs/registry.h"
#include "model/model.h"

namespace quillmar::state {
class Store;
}
namespace quillmar::sys {
class Env;
}
namespace quillmar::services {
class Manager;
}
namespace quillmar::procs {
class Manager;
}
namespace quillmar::metrics {
class Collector;
}
namespace quillmar::accounts {
class Manager;
class CageHost;
class HtaccessWatcher;
class WebSwitch;
class SiteCerts;
class Homes;
}  // namespace quillmar::accounts
namespace quillmar::certs {
struct Manager;
}
namespace quillmar::mysql {
class Manager;
}
namespace quillmar::ftp {
class Manager;
}
namespace quillmar::php {
class Manager;
}
namespace quillmar::apps {
class Manager;
}
namespace quillmar::mail {
class Manager;
}
namespace quillmar::runtimes {
class Manager;
}
namespace quillmar::system {
class Manager;
}
namespace quillmar::firewall {
class Manager;
}
namespace quillmar::wp {
class Manager;
}
namespace quillmar::backup {
class Manager;
}
namespace quillmar::modsec {
class Manager;
}
namespace quillmar::malware {
class Manager;
}
namespace quillmar::shield {
class Control;
}
namespace quillmar::terminal {
class Server;
}
namespace quillmar::cpmove {
class Manager;
}
namespace quillmar::pma {
class Manager;
}

namespace quillmar::catalogue {

using jobs::Handler;
using jobs::NodeLock;
using jobs::Output;
using jobs::Policy;
using jobs::Registry;

// What the handlers use: the node's environment and state store, and the managers the agent
// built, each once. Filled by the agent and only read afterwards. A job group whose manager is
// null is left out.
struct Deps {
  Deps(const sys::Env& env, state::Store& store) : Env(env), Store(store) {}

  // The node's one command and file environment.
  const sys::Env& Env;
  // The node's state store.
  state::Store& Store;

  const services::Manager* Services = nullptr;
  const procs::Manager* Procs = nullptr;
  // The metrics collector ("/" and the home base).
  metrics::Collector* Metrics = nullptr;
  // The accounts manager and the node-wide work beside it.
  accounts::Manager* Accounts = nullptr;
  accounts::CageHost* Cage = nullptr;
  accounts::HtaccessWatcher* Htaccess = nullptr;
  accounts::WebSwitch* WebSwitch = nullptr;
  // The account homes' sizes and login logs; without it those account jobs are left out.
  accounts::Homes* Homes = nullptr;
  // The managers of an account's resources.
  const mysql::Manager* DB = nullptr;
  const ftp::Manager* FTP = nullptr;
  const php::Manager* PHP = nullptr;
  const apps::Manager* Apps = nullptr;
  const mail::Manager* Mail = nullptr;
  const runtimes::Manager* Runtimes = nullptr;
  const system::Manager* System = nullptr;
  // The certificate manager; without it the certificate jobs are left out. The system manager
  // has its own reference for the host name's certificate and for renewals.
  const certs::Manager* SSL = nullptr;
  // The node firewall; without it the firewall jobs and the security self-check are left out.
  firewall::Manager* Firewall = nullptr;
  // ModSecurity; without it the ModSecurity jobs are left out, and a web-server switch does not
  // re-apply its settings.
  modsec::Manager* ModSec = nullptr;
  // The malware scans, quarantine and engines; without it those jobs are left out (the trace
  // of findings in the access logs stays).
  malware::Manager* Malware = nullptr;
  // The certificates of the accounts' sites, built on the one above; without it the jobs that
  // issue, install and remove them are left out.
  const accounts::SiteCerts* SiteCerts = nullptr;
  // The WordPress manager; without it the WordPress jobs are left out.
  const wp::Manager* WP = nullptr;
  // The backup manager; without it the backup jobs are left out.
  const backup::Manager* Backup = nullptr;
  // The shield daemon's policy, unit and log; without it the shield jobs are left out.
  const shield::Control* Shield = nullptr;
  // The web terminal server; without it terminal.ticket fails at run time.
  terminal::Server* Terminal = nullptr;
  // The account migration's task manager; without it the migration jobs are left out.
  cpmove::Manager* Cpmove = nullptr;
  // phpMyAdmin and webmail; without it their jobs are left out.
  pma::Manager* PMA = nullptr;

  // The agent's own version.
  std::string Version;
  // release_base of the agent's configuration (may be empty).
  std::string ReleaseBase;
};

// Fills the registry with every job type and its policy, domain by domain in the catalogue's
// order. Called once by the agent's constructor, before any job can arrive. Fails when a job type
// is registered twice.
base::Result<void> Register(Registry& reg, const Deps& deps);

// Decodes a payload strictly into a new record: an empty payload is {}, unknown keys are refused
// at every depth, and a failure reads "invalid payload: <reader's error>".
template <class P>
base::Result<P> decode(std::string_view payload) {
  P rec{};
  if (payload.empty()) payload = "{}";
  if (auto r = json::decode_strict(payload, rec); !r) {
    return base::wrap("invalid payload", std::move(r).error());
  }
  return rec;
}

// A handler's result value as JSON.
template <class T>
json::Raw out(const T& v) {
  return json::Raw{json::encode(v)};
}

// Adapts a handler of one payload record: the payload is decoded with decode() before fn runs,
// and a decoding failure fails the job without calling it.
template <class P>
Handler typed(std::function<Output(const base::Context&, const P&)> fn) {
  return [fn = std::move(fn)](const base::Context& ctx, std::string_view payload) -> Output {
    auto rec = decode<P>(payload);
    if (!rec) return Output(std::move(rec).error());
    return fn(ctx, *rec);
  };
}

// Fails with "NAME is a system account" for the node's own system account (phpMyAdmin and
// webmail run as it): no job acts for it as for a hosting account.
base::Result<void> notSystemAccount(std::string_view name);

// The stored account of that name, for handlers that act for an account: the name must be a
// valid user name and not the system account's, and the account must be on this node ("account
// NAME is not on this node").
base::Result<model::Account> lookupAccount(const state::Store& store, std::string_view name);

// Runs fn with the stored account of the payload's owner; a failed look-up fails the job.
template <class F>
Output forOwner(const state::Store& store, std::string_view owner, F&& fn) {
  auto acct = lookupAccount(store, owner);
  if (!acct) return Output(std::move(acct).error());
  return fn(*acct);
}

// The texts of a list of errors, in order.
std::vector<std::string> errStrings(const std::vector<base::Error>& errs);

}  // namespace quillmar::catalogue
