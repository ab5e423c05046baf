// Backup jobs: the destination test, the backup run over the node's accounts, and the listings of
// restore points. The backup manager does the work; the run writes every account in the cPanel
// layout through the account packager defined here.
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>

#include "accounts/accounts.h"
#include "backup/backup.h"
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

struct RunPayload {
  backup::Dest dest;
  std::string type;
  backup::Retention retention;
  std::vector<std::string> accounts;
  std::map<std::string, json::Raw> manifests;
  std::string tag;
  std::map<std::string, std::vector<std::string>> locked;
  std::vector<std::string> excludes;
  std::vector<std::string> skip;
  bool low = false;
};
BOOST_DESCRIBE_STRUCT(RunPayload, (),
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
  std::optional<std::vector<backup::RestorePoint>> points{};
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

// Writes one account, read afresh from the state store, into the stage.
class Packager final : public backup::AccountPackager {
 public:
  Packager(const state::Store& store, std::string user) : store_(store), user_(std::move(user)) {}

  base::Result<void> Pack(const base::Context&, const std::string& stage,
                          const std::string& home_extra, const std::vector<std::string>& databases,
                          const std::string& users_sql, std::string_view manifest) const override {
    auto acct = store_.Account(user_);
    if (!acct) return base::Error(fmt::format("account {} is not on this node", user_));
    pkgacct::PackInput in;
    in.Account = std::move(*acct);
    // A manifest that does not read leaves what it could not fill empty.
    if (!manifest.empty()) (void)json::decode(manifest, in.Manifest);
    in.ManifestJSON = std::string(manifest);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) in.Hostname = host;
    if (auto ftp = sys::ReadFile("/etc/pure-ftpd/pureftpd.passwd", kFileCap)) {
      in.FTPPasswd = std::move(*ftp);
    }
    in.Databases = databases;
    in.DBUsers = pkgacct::ParseUsers(users_sql);
    in.UsersSQL = users_sql;
    in.Certs = &certs_;
    in.DKIM = &dkim_;
    return pkgacct::Write(stage, home_extra, in);
  }

 private:
  const state::Store& store_;
  std::string user_;
  StoredCerts certs_;
  StoredDKIM dkim_;
};

// The account a job works on in its own home: its stored name, home and uid.
base::Result<model::Account> accountForBackup(const state::Store& store, std::string_view user) {
  QM_CHECK(validate::Username(user));
  auto acct = store.Account(user);
  if (!acct) return base::Error(fmt::format("account {} is not on this node", user));
  return std::move(*acct);
}

Output runBackups(const base::Context& ctx, const backup::Manager& bk, const state::Store& store,
                  const RunPayload& p) {
  const backup::Manager m = bk.Lowered(p.low);
  std::deque<Packager> packagers;
  std::vector<backup::RunRequest> reqs;
  for (const auto& acct : store.Accounts()) {
    if (acct.username == model::kPMAUser) continue;
    if (!p.accounts.empty() &&
        std::find(p.accounts.begin(), p.accounts.end(), acct.username) == p.accounts.end()) {
      continue;
    }
    const Packager& packager = packagers.emplace_back(store, acct.username);
    backup::RunRequest& req = reqs.emplace_back(backup::RunRequest{.dest = p.dest,
                                                                   .User = acct.username,
                                                                   .Home = acct.home,
                                                                   .Packager = &packager,
                                                                   .Retention = p.retention});
    if (auto it = p.manifests.find(acct.username); it != p.manifests.end()) {
      req.Manifest = it->second.text;
    }
    req.Opts = {.Tag = p.tag, .Excludes = p.excludes, .Skip = p.skip};
    if (auto it = p.locked.find(acct.username); it != p.locked.end()) req.Opts.Locked = it->second;
  }
  auto results = m.BackupAll(ctx, p.type, reqs);
  RunAnswer answer;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const std::string& user = reqs[i].User;
    AccountRecord rec{.account = user};
    auto& res = results[i];
    if (!res) {
      rec.error = res.error().message();
      ++answer.failed;
    } else {
      rec.added = res->added;
      rec.archive = res->archive;
      rec.bytes = res->bytes;
      rec.databases = res->databases;
      rec.format = res->format;
      rec.snapshot = res->snapshot;
      rec.type = res->type;
      rec.warning = res->warning;
      if (!p.tag.empty()) {
        if (auto pts = m.List(ctx, user, p.dest)) rec.points = std::move(*pts);
      }
      ++answer.backed_up;
    }
    answer.results.push_back(std::move(rec));
  }
  Output done = out(answer);
  if (!answer.results.empty() && answer.backed_up == 0) {
    // The records go with the error: each account's reason stays readable.
    done.error = base::Error(fmt::format("all {} account backups failed", answer.failed));
  }
  return done;
}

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
               typed<RunPayload>([bk, store](const base::Context& ctx, const RunPayload& p) {
                 return runBackups(ctx, *bk, *store, p);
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
                 auto r = bk->Manifest(ctx, p.owner, p.dest, p.kind, p.id);
                 if (!r) return Output(std::move(r).error());
                 // Embedded as JSON, so it must be JSON: a point whose manifest is not gives an
                 // error instead of a broken answer.
                 boost::system::error_code ec;
                 (void)boost::json::parse(*r, ec);
                 if (ec)
                   return Output(base::Error("the restore point's manifest is not valid JSON"));
                 return out(ManifestAnswer{json::Raw{std::move(*r)}});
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
                 auto acct = accountForBackup(*store, p.owner);
                 if (!acct) return Output(std::move(acct).error());
                 Packager packager(*store, acct->username);
                 auto r = bk->OnDemand(ctx, acct->username, acct->home,
                                       static_cast<uid_t>(acct->uid), packager, p.manifest.text);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy{.node = NodeLock::None, .time_limit = 8h});
  reg.Register(
      "backup.download",
      typed<ReadPayload>([bk, store](const base::Context&, const ReadPayload& p) -> Output {
        auto acct = accountForBackup(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        auto r = bk->ReadArchive(p.file, p.offset, p.length, acct->username, acct->home,
                                 static_cast<uid_t>(acct->uid));
        if (!r) return Output(std::move(r).error());
        return out(*r);
      }),
      Policy{.node = NodeLock::None, .time_limit = 8h});
}

}  // namespace quillmar::catalogue::internal
