// How a domain's catalogue file joins the catalogue: it defines its register function and names it
// once with QM_CATALOGUE_DOMAIN, with its place in the registration order. Register then calls
// every domain in that order. The catalogue's sources are every *_jobs.cpp file of this folder.
#pragma once

#include "catalogue/catalogue.h"
#include "jobs/registry.h"

namespace quillmar::catalogue::internal {

using DomainFn = void (*)(Registry& reg, const Deps& deps);

// Adds a domain; called from static initialisers, before main. Returns true.
bool addDomain(int order, const char* name, DomainFn fn);

// The domains' places in the registration order.
inline constexpr int kOrderRelease = 10;   // the self-update job
inline constexpr int kOrderNode = 20;      // node and web-server jobs
inline constexpr int kOrderAccounts = 22;  // account jobs
inline constexpr int kOrderDatabase = 24;  // database, MariaDB and FTP jobs
inline constexpr int kOrderCerts = 26;     // certificate jobs
inline constexpr int kOrderFiles = 30;     // file, cron, service and process jobs
inline constexpr int kOrderCron = 31;      // the crontab job
inline constexpr int kOrderSystem = 40;    // PHP, system, log and host-name jobs
inline constexpr int kOrderCage = 60;      // cage jobs
inline constexpr int kOrderProtect = 70;   // directory-protection jobs
inline constexpr int kOrderApps = 130;     // application and runtime jobs
inline constexpr int kOrderMail = 140;     // mail jobs

}  // namespace quillmar::catalogue::internal

#define QM_CATALOGUE_DOMAIN(order, fn)                          \
  [[maybe_unused]] static const bool qm_catalogue_domain_##fn = \
      ::quillmar::catalogue::internal::addDomain((order), #fn, (fn))
