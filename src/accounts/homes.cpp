#include "accounts/homes.h"

#include <chrono>
#include <exception>
#include <utility>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "base/time.h"
#include "execx/execx.h"
#include "files/files.h"

namespace quillmar::accounts {

namespace {

using namespace std::chrono_literals;

// The path names the home itself: empty, "." or only slashes.
bool isHome(std::string_view path) {
  if (path == ".") return true;
  return path.find_first_not_of('/') == std::string_view::npos;
}

}  // namespace

Homes::Homes(const sys::Env& env, const mysql::Manager* db) : env_(env), db_(db) {}

HomeUsage Homes::Usage(const base::Context& ctx, const model::Account& acct) const {
  HomeUsage u;
  u.disk_bytes = duTotal(ctx, "-B1", acct.home);
  u.inodes = duTotal(ctx, "--inodes", acct.home);
  u.databases = databasesOf(ctx, acct.username);
  return u;
}

base::Result<FolderUsage> Homes::FolderSpread(const base::Context& ctx, const model::Account& acct,
                                              const std::string& path) const {
  auto dir = files::Resolve(acct.home, path);
  if (!dir) return std::move(dir).error();
  FolderUsage u;
  {
    auto scan_ctx = ctx.with_timeout(180s);
    auto scanned = diskusage::Scan(scan_ctx, acct.home, *dir, path, static_cast<uid_t>(acct.uid));
    if (!scanned) return std::move(scanned).error();
    u.dir = std::move(*scanned);
  }
  if (isHome(path)) u.databases = databasesOf(ctx, acct.username);
  return u;
}

base::Result<void> Homes::RecordLogin(const model::Account& acct, std::string_view ip,
                                      std::string_view at) {
  auto when = base::parse_rfc3339_zoned(at);
  std::lock_guard lk(login_mu_);
  return when ? WriteLastLogin(acct.home, acct.uid, -1, ip, when->at, when->offset)
              : WriteLastLogin(acct.home, acct.uid, -1, ip, base::Time::now());
}

std::optional<std::vector<mysql::Database>> Homes::databasesOf(const base::Context& ctx,
                                                               const std::string& owner) const {
  if (db_ == nullptr) return std::nullopt;
  auto dbs = db_->List(ctx, owner);
  if (!dbs) return std::nullopt;
  return std::move(*dbs);
}

std::int64_t Homes::duTotal(const base::Context& ctx, const std::string& flag,
                            const std::string& home) const {
  auto outcome =
      env_.Run.Run(ctx, execx::Cmd{.Name = "du", .Args = {"-sx", flag, home}, .Timeout = 120s});
  auto fields = base::fields(outcome.value.Stdout);
  if (fields.empty()) return -1;
  std::int64_t n = 0;
  try {
    std::size_t used = 0;
    n = std::stoll(fields[0], &used);
    if (used != fields[0].size()) n = 0;
  } catch (const std::exception&) {
    n = 0;
  }
  return n;
}

}  // namespace quillmar::accounts
