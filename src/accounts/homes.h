// What the account jobs read and record in an account's home beside the sync: its size, how one
// folder's space is spread, and its log of panel logins.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diskusage/diskusage.h"
#include "model/model.h"
#include "mysql/mysql.h"
#include "sys/sys.h"

namespace quillmar::accounts {

// The size of a whole home and the account's databases.
struct HomeUsage {
  // As du counts them on the home's device: -1 when du printed nothing, 0 when its count is no
  // number.
  std::int64_t disk_bytes = 0;
  std::int64_t inodes = 0;
  // Unset when there is no database manager or the list could not be read.
  std::optional<std::vector<mysql::Database>> databases;
};

// How one folder of a home is spread, with the account's databases for the home itself.
struct FolderUsage {
  diskusage::Usage dir;
  // Set only for the home itself, and when the databases could be listed.
  std::optional<std::vector<mysql::Database>> databases;
};

class Homes {
 public:
  // db lists the account's databases; null: none are listed.
  Homes(const sys::Env& env, const mysql::Manager* db);
  Homes(const Homes&) = delete;
  Homes& operator=(const Homes&) = delete;

  // The home's bytes and inodes (du, two minutes each) and the account's databases.
  HomeUsage Usage(const base::Context& ctx, const model::Account& acct) const;
  // The spread of the folder path (relative to the home; "", "." or only slashes: the home
  // itself), scanned for at most three minutes.
  base::Result<FolderUsage> FolderSpread(const base::Context& ctx, const model::Account& acct,
                                         const std::string& path) const;
  // Appends a panel login from ip to the account's login log. at is an RFC 3339 time, written
  // in the zone it was given in; without a readable time, now in the node's zone. Logins are
  // recorded without the accounts' change lock: two at once are kept apart here.
  base::Result<void> RecordLogin(const model::Account& acct, std::string_view ip,
                                 std::string_view at);

 private:
  std::optional<std::vector<mysql::Database>> databasesOf(const base::Context& ctx,
                                                          const std::string& owner) const;
  // The first field of du's answer with flag over home: -1 when it printed nothing, 0 when the
  // field is no number.
  std::int64_t duTotal(const base::Context& ctx, const std::string& flag,
                       const std::string& home) const;

  const sys::Env& env_;
  const mysql::Manager* db_;
  std::mutex login_mu_;
};

}  // namespace quillmar::accounts
