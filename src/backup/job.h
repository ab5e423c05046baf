// The backup jobs' work over the node's stored accounts: a run over many of them, and an
// account's own backups found by its name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "backup/backup.h"
#include "base/error.h"
#include "base/json.h"
#include "model/model.h"
#include "pkgacct/pkgacct.h"

namespace quillmar::state {
class Store;
}

namespace quillmar::backup {

// A backup run over the node's accounts: every account, or those named in accounts, each with
// its manifest and locked points by user name.
struct RunJob {
  Dest dest;
  std::string type;
  Retention retention;
  std::vector<std::string> accounts;
  std::map<std::string, json::Raw> manifests;
  std::string tag;
  std::map<std::string, std::vector<std::string>> locked;
  std::vector<std::string> excludes;
  std::vector<std::string> skip;
  bool low = false;
};
BOOST_DESCRIBE_STRUCT(RunJob, (),
                      (dest, type, retention, accounts, manifests, tag, locked, excludes, skip,
                       low))

// One account of a backup run: its name and the error, or the backup's result (keys in byte
// order, as the controller reads them).
struct AccountRecord {
  std::string account{};
  std::optional<std::int64_t> added{};
  std::optional<std::string> archive{};
  std::optional<std::int64_t> bytes{};
  std::optional<std::int64_t> databases{};
  std::optional<std::string> error{};
  std::optional<std::string> format{};
  std::optional<std::vector<RestorePoint>> points{};
  std::optional<std::string> snapshot{};
  std::optional<std::string> type{};
  std::optional<std::string> warning{};
};
BOOST_DESCRIBE_STRUCT(AccountRecord, (),
                      (account, added, archive, bytes, databases, error, format, points, snapshot,
                       type, warning))
constexpr auto json_options(const AccountRecord*) {
  return std::array{json::Opt{"added", json::omitempty},  json::Opt{"archive", json::omitempty},
                    json::Opt{"bytes", json::omitempty},  json::Opt{"databases", json::omitempty},
                    json::Opt{"error", json::omitempty},  json::Opt{"format", json::omitempty},
                    json::Opt{"points", json::omitempty}, json::Opt{"snapshot", json::omitempty},
                    json::Opt{"type", json::omitempty},   json::Opt{"warning", json::omitempty}};
}

struct RunAnswer {
  std::int64_t backed_up = 0;
  std::int64_t failed = 0;
  std::vector<AccountRecord> results{};
};
BOOST_DESCRIBE_STRUCT(RunAnswer, (), (backed_up, failed, results))

// Where the layout writer finds the node's site certificates and DKIM keys.
struct PackSources {
  const pkgacct::CertSource* certs = nullptr;
  const pkgacct::DKIMSource* dkim = nullptr;
};

// Writes one account, read afresh from the state store, into the stage.
class StorePackager final : public AccountPackager {
 public:
  StorePackager(const state::Store& store, std::string user, PackSources sources)
      : store_(store), user_(std::move(user)), sources_(sources) {}

  base::Result<void> Pack(const base::Context& ctx, const std::string& stage,
                          const std::string& home_extra, const std::vector<std::string>& databases,
                          const std::string& users_sql, std::string_view manifest) const override;

 private:
  const state::Store& store_;
  std::string user_;
  PackSources sources_;
};

// Backs up the job's accounts in the order the store lists them (never the phpMyAdmin system
// account), at low priority when the job says so; with a tag, each account backed up also gets
// its restore points. The answer holds one record per account tried; when every one failed, the
// error "all N account backups failed" comes beside it. With work, each account's part runs as
// that account's work: the account's removal or suspension stops that part only, which fails
// with the reason ("account NAME is being deleted: ..."), and the run goes on with the others.
base::Partial<RunAnswer> RunAccounts(const base::Context& ctx, const Manager& m,
                                     const state::Store& store, PackSources sources,
                                     const RunJob& job, jobs::AccountWork* work = nullptr);

// The account-requested backup of the stored account user.
base::Result<OnDemandResult> OnDemandOf(const base::Context& ctx, const Manager& m,
                                        const state::Store& store, PackSources sources,
                                        std::string_view user, std::string_view manifest);

// A chunk of an archive in the stored account's ~/backups.
base::Result<Chunk> ReadArchiveOf(const Manager& m, const state::Store& store,
                                  std::string_view user, std::string_view file, std::int64_t offset,
                                  std::int64_t length);

// The manifest of a restore point as JSON: a point whose manifest is not JSON fails.
base::Result<json::Raw> ManifestJSON(const base::Context& ctx, const Manager& m,
                                     std::string_view user, const Dest& dest, std::string_view kind,
                                     std::string_view id);

}  // namespace quillmar::backup
