// The catalogue's domains: each <domain>_jobs.cpp file defines one register function, and the
// list in catalogue.cpp names every one of them in registration order. A new domain is its file
// and one line in that list.
#pragma once

#include <string>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue.h"
#include "jobs/registry.h"

namespace quillmar::catalogue::internal {

using DomainFn = void (*)(Registry& reg, const Deps& deps);

void registerRelease(Registry& reg, const Deps& deps);   // release_jobs.cpp
void registerNode(Registry& reg, const Deps& deps);      // node_jobs.cpp
void registerAccounts(Registry& reg, const Deps& deps);  // account_jobs.cpp
void registerDatabase(Registry& reg, const Deps& deps);  // db_jobs.cpp
void registerFTP(Registry& reg, const Deps& deps);       // ftp_jobs.cpp
void registerCerts(Registry& reg, const Deps& deps);     // ssl_jobs.cpp
void registerFiles(Registry& reg, const Deps& deps);     // files_jobs.cpp
void registerServices(Registry& reg, const Deps& deps);  // service_jobs.cpp
void registerProcs(Registry& reg, const Deps& deps);     // proc_jobs.cpp
void registerCron(Registry& reg, const Deps& deps);      // cron_jobs.cpp
void registerPHP(Registry& reg, const Deps& deps);       // php_jobs.cpp
void registerSystem(Registry& reg, const Deps& deps);    // system_jobs.cpp
void registerCage(Registry& reg, const Deps& deps);      // cage_jobs.cpp
void registerProtect(Registry& reg, const Deps& deps);   // protect_jobs.cpp
void registerSecurity(Registry& reg, const Deps& deps);  // security_jobs.cpp
void registerApps(Registry& reg, const Deps& deps);      // apps_jobs.cpp
void registerMail(Registry& reg, const Deps& deps);      // mail_jobs.cpp
void registerWP(Registry& reg, const Deps& deps);        // wp_jobs.cpp
void registerBackup(Registry& reg, const Deps& deps);    // backup_jobs.cpp
void registerModSec(Registry& reg, const Deps& deps);    // modsec_jobs.cpp
void registerLogs(Registry& reg, const Deps& deps);      // logs_jobs.cpp
// malware_jobs.cpp: the malware group (from registerSecurity), and the trace, registered last of
// all by Register.
void registerMalware(Registry& reg, const Deps& deps);
void registerMalwareTrace(Registry& reg, const Deps& deps);
void registerTerminal(Registry& reg, const Deps& deps);  // terminal_jobs.cpp
void registerDevTools(Registry& reg, const Deps& deps);  // devtools_jobs.cpp
void registerCpmove(Registry& reg, const Deps& deps);    // cpmove_jobs.cpp
void registerShield(Registry& reg, const Deps& deps);    // shield_jobs.cpp
void registerPMA(Registry& reg, const Deps& deps);       // pma_jobs.cpp

// The payload of the jobs that name only the owning account.
struct OwnerPayload {
  std::string owner;
};
BOOST_DESCRIBE_STRUCT(OwnerPayload, (), (owner))

// The answer of the jobs that return a tool's log.
struct LogResult {
  std::string log;
};
BOOST_DESCRIBE_STRUCT(LogResult, (), (log))

// The answer of a job without output: JSON null, or the error.
inline Output none(base::Result<void> r) {
  if (!r) return Output(std::move(r).error());
  return Output();
}

}  // namespace quillmar::catalogue::internal
