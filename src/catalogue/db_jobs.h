// The database, MariaDB and FTP jobs with their managers open to adjustment. The catalogue
// registers them with the production settings; tests point the MariaDB client at a private server.
#pragma once

#include <functional>

#include "catalogue/catalogue.h"
#include "ftp/ftp.h"
#include "jobs/registry.h"
#include "mysql/mysql.h"

namespace quillmar::catalogue::internal {

// Adjusts the managers of the database and FTP jobs after they were built.
using DatabaseTuning = std::function<void(mysql::Manager&, ftp::Manager&)>;
// registerDatabase with the managers adjusted by tune (may be empty).
void registerDatabase(Registry& reg, const Deps& deps, const DatabaseTuning& tune);

}  // namespace quillmar::catalogue::internal
