// The database, MariaDB and FTP jobs on their own, for tests that register no other domain. They
// work through the accounts manager's MariaDB and FTP managers; tests point its MariaDB client at
// a private server.
#pragma once

#include "catalogue/catalogue.h"
#include "jobs/registry.h"

namespace quillmar::catalogue::internal {

// Registers the database, MariaDB and FTP jobs; nothing without an accounts manager.
void registerDatabase(Registry& reg, const Deps& deps);

}  // namespace quillmar::catalogue::internal
