// Backup jobs: the destination test, the backup run over the node's accounts, and the listings of
// restore points. The backup manager does the work; the run writes every account in the cPanel
// layout with the node's site certificates and DKIM keys, found as defined here.
#include <unistd.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "backup/backup.h"
#include "backup/job.h"
#include "catalogue/catalogue_internal.h"
#include "pkgacct/pkgacct.h"
#include "state/store.h"
#include "sys/files.h"
#include "validate/validate.h"
#include "webserver/webserver.h"

namespace quillmar::catalogue::internal {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileCap = 16 << 20;

struct DestPayload {
  backup::Dest dest;
};
BOOST_DESCRIBE_STRUCT(DestPayload, (), (dest))

struct ListPayload {
  backup::Dest dest;
  std::string owner;
};
BOOST_DESCRIBE_STRUCT(ListPayload, (), (dest, owner))

struct BrowsePayload {
  backup::Dest dest;
  std::string owner;
  std::string id;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(BrowsePayload, (), (dest, owner, id, path))

struct PointPayload {
  backup::Dest dest;
  std::string owner;
  std::string kind;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(PointPayload, (), (dest, owner, kind, id))

struct ReadPayload {
  std::string owner;
  std::string file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
BOOST_DESCRIBE_STRUCT(ReadPayload, (), (owner, file, offset, length))

struct PackPayload {
  backup::Dest dest;
  std::string owner;
  std::string kind;
  std::string id;
  std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(PackPayload, (), (dest, owner, kind, id, paths))

struct RestorePayload {
  backup::Dest dest;
  std::string owner;
  std::string kind;
  std::string id;
  bool files = false;
  bool db = false;
  std::vector<std::string> paths;
  std::vector<std::string> databases;
  bool exact = false;
  bool safety = false;
};
BOOST_DESCRIBE_STRUCT(RestorePayload, (),
                      (dest, owner, kind, id, files, db, paths, databases, exact, safety))

struct OnDemandPayload {
  std::string owner;
  json::Raw manifest;
};
BOOST_DESCRIBE_STRUCT(OnDemandPayload, (), (owner, manifest))

struct ManifestAnswer {
  json::Raw manifest;
};
BOOST_DESCRIBE_STRUCT(ManifestAnswer, (), (manifest))

struct PointsAnswer {
  std::vector<backup::RestorePoint> points{};
};
BOOST_DESCRIBE_STRUCT(PointsAnswer, (), (points))

struct AccountsAnswer {
  std::vector<std::string> accounts{};
};
BOOST_DESCRIBE_STRUCT(AccountsAnswer, (), (accounts))
constexpr auto json_options(const AccountsAnswer*) {
  return std::array{json::Opt{"accounts", json::nullempty}};
}

// A site's certificate from the node's certificate store; both files must be readable.
class StoredCerts final : public pkgacct::CertSource {
 public:
  std::optional<pkgacct::CertFiles> Cert(std::string_view domain) const override {
    // The name comes from the controller's manifest too: only a domain name makes a path.
    if (!validate::Domain(domain).ok()) return std::nullopt;
    auto [chain_path, key_path] = webserver::CertPaths(domain);
    auto chain = sys::ReadFile(chain_path, kFileCap);
    auto key = sys::ReadFile(key_path, kFileCap);
    if (!chain || !key) return std::nullopt;
    return pkgacct::CertFiles{std::move(*chain), std::move(*key)};
  }
};

// A mail domain's DKIM key as the mail manager keeps it.
class StoredDKIM final : public pkgacct::DKIMSource {
 public:
  std::optional<std::string> DKIMKey(std::string_view domain) const override {
    if (!validate::Domain(domain).ok()) return std::nullopt;
    auto key = sys::ReadFile(fmt::format("/var/lib/rspamd/dkim/{}.default.key", domain), kFileCap);
    if (!key) return std::nullopt;
    return std::move(*key);
  }
};

const StoredCerts kCerts;
const StoredDKIM kDKIM;
constexpr backup::PackSources kSources{.certs = &kCerts, .dkim = &kDKIM};

}  // namespace

void registerBackup(Registry& reg, const Deps& deps) {
  if (deps.Backup == nullptr) return;
  const backup::Manager* bk = deps.Backup;
  const state::Store* store = &deps.Store;
  accounts::Manager* accts = deps.Accounts;
  reg.Register("backup.check",
               typed<DestPayload>([bk](const base::Context& ctx, const DestPayload& p) -> Output {
                 auto r = bk->Check(ctx, p.dest);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy{.node = NodeLock::None, .time_limit = 8h});
  reg.Register("backup.run",
               typed<backup::RunJob>(
                   [bk, store, &reg](const base::Context& ctx, const backup::RunJob& p) -> Output {
                     // A run over many accounts: each account's part enters its work.
                     auto r = backup::RunAccounts(ctx, *bk, *store, kSources, p, reg.Tracked());
                     return Output(out(r.value), std::move(r.error));
                   }),
               Policy{.node = NodeLock::None, .time_limit = 8h});
  reg.Register("backup.list",
               typed<ListPayload>([bk](const base::Context& ctx, const ListPayload& p) -> Output {
                 if (auto v = validate::Username(p.owner); !v) return Output(std::move(v).error());
                 auto r = bk->List(ctx, p.owner, p.dest);
                 if (!r) return Output(std::move(r).error());
                 return out(PointsAnswer{std::move(*r)});
               }),
               Policy::LockFree());
  // A listing of the whole destination: restic's snapshot list (up to 10 minutes) and rclone's
  // listing of the full archives (up to 30) in one job.
  reg.Register(
      "backup.restore",
      typed<RestorePayload>(
          [bk, store, accts](const base::Context& ctx, const RestorePayload& p) -> Output {
            auto acct = store->Account(p.owner);
            if (!acct) {
              return Output(base::Error(fmt::format("account {} is not on this node", p.owner)));
            }
            backup::RestoreOpts opts{.kind = p.kind,
                                     .id = p.id,
                                     .files = p.files,
                                     .db = p.db,
                                     .paths = p.paths,
                                     .databases = p.databases,
                                     .exact = p.exact,
                                     .safety = p.safety};
            auto r = bk->Restore(ctx, p.dest, acct->username, acct->home,
                                 static_cast<uid_t>(acct->uid), std::move(opts));
            // What the copy wrote (it runs as the account, folders come back as the backup
            // holds them) is set as the account's sync sets it: document roots in the web
            // server's group, the folders on their way passable. Also after a failed copy, which
            // leaves what it restored in place.
            if (p.files && accts != nullptr) {
              auto dirs = accts->ApplyHomeDirs(ctx, acct->username);
              if (!dirs && r) r->warnings.push_back("account folders: " + dirs.error().message());
            }
            if (!r) return Output(std::move(r).error());
            return out(*r);
          }),
      Policy{.time_limit = 8h});
  reg.Register("backup.index",
               typed<DestPayload>([bk](const base::Context& ctx, const DestPayload& p) -> Output {
                 auto r = bk->Index(ctx, p.dest);
                 if (!r) return Output(std::move(r).error());
                 return out(PointsAnswer{std::move(*r)});
               }),
               Policy{.node = NodeLock::None, .time_limit = 1h});
  reg.Register(
      "backup.browse",
      typed<BrowsePayload>([bk](const base::Context& ctx, const BrowsePayload& p) -> Output {
        auto r = bk->Browse(ctx, p.owner, p.dest, p.id, p.path);
        if (!r) return Output(std::move(r).error());
        return out(*r);
      }),
      Policy{.node = NodeLock::None});
  reg.Register("backup.pack",
               typed<PackPayload>([bk](const base::Context& ctx, const PackPayload& p) -> Output {
                 auto r = bk->Pack(ctx, p.owner, p.dest, p.kind, p.id, p.paths);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy{.node = NodeLock::None, .time_limit = 8h});
  reg.Register("backup.manifest",
               typed<PointPayload>([bk](const base::Context& ctx, const PointPayload& p) -> Output {
                 auto r = backup::ManifestJSON(ctx, *bk, p.owner, p.dest, p.kind, p.id);
                 if (!r) return Output(std::move(r).error());
                 return out(ManifestAnswer{std::move(*r)});
               }),
               Policy{});
  reg.Register("backup.accounts",
               typed<DestPayload>([bk](const base::Context& ctx, const DestPayload& p) -> Output {
                 auto r = bk->Accounts(ctx, p.dest);
                 if (!r) return Output(std::move(r).error());
                 return out(AccountsAnswer{std::move(*r)});
               }),
               Policy{.time_limit = 1h});
  // The export downloads a full archive (up to 3 hours) or streams a snapshot: the job's limit
  // follows its longest step.
  reg.Register("backup.export",
               typed<PointPayload>([bk](const base::Context& ctx, const PointPayload& p) -> Output {
                 auto r = bk->Export(ctx, p.owner, p.dest, p.kind, p.id);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy{.time_limit = 8h});
  reg.Register("backup.export.read",
               typed<ReadPayload>([bk](const base::Context&, const ReadPayload& p) -> Output {
                 auto r = bk->ReadExport(p.owner, p.file, p.offset, p.length);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy::LockFree());
  reg.Register("backup.ondemand",
               typed<OnDemandPayload>([bk, store](const base::Context& ctx,
                                                  const OnDemandPayload& p) -> Output {
                 auto r = backup::OnDemandOf(ctx, *bk, *store, kSources, p.owner, p.manifest.text);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy{.node = NodeLock::None, .time_limit = 8h});
  reg.Register(
      "backup.download",
      typed<ReadPayload>([bk, store](const base::Context&, const ReadPayload& p) -> Output {
        auto r = backup::ReadArchiveOf(*bk, *store, p.owner, p.file, p.offset, p.length);
        if (!r) return Output(std::move(r).error());
        return out(*r);
      }),
      Policy{.node = NodeLock::None, .time_limit = 8h});
}

}  // namespace quillmar::catalogue::internal
