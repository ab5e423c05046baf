// The backup jobs' work over the node's stored accounts.
#include "backup/job.h"

#include <unistd.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "state/store.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::backup {

namespace {

// 16 << 20 is 16 × 1,048,576 = 16,777,216 bytes, the limit handed to ReadFile for the FTP password
// file.
constexpr std::size_t kPackFileCap = 16 << 20;

// The account a job works on in its own home: its stored name, home and uid.
base::Result<model::Account> storedAccount(const state::Store& store, std::string_view user) {
  // The name is checked before the store is asked, so a malformed one gets the validator's error,
  // not "not on this node".
  QM_CHECK(validate::Username(user));
  auto acct = store.Account(user);
  if (!acct) return base::Error(fmt::format("account {} is not on this node", user));
  return std::move(*acct);
}

}  // namespace

// The account is looked up when Pack runs, not when the packager is built: one removed in between
// fails here by name. The rest only fills the input that pkgacct::Write lays out in the stage.
base::Result<void> StorePackager::Pack(const base::Context&, const std::string& stage,
                                       const std::string& home_extra,
                                       const std::vector<std::string>& databases,
                                       const std::string& users_sql,
                                       std::string_view manifest) const {
  auto acct = store_.Account(user_);
  if (!acct) return base::Error(fmt::format("account {} is not on this node", user_));
  pkgacct::PackInput in;
  in.Account = std::move(*acct);
  // A manifest that does not read leaves what it could not fill empty.
  if (!manifest.empty()) (void)json::decode(manifest, in.Manifest);
  // The raw text goes along beside the decoded form, so it is passed on whole even when decoding
  // failed.
  in.ManifestJSON = std::string(manifest);
  // The buffer is zeroed and its last byte withheld from gethostname, so the name ends in a null
  // even when cut at 255 characters.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) in.Hostname = host;
  // A password file that cannot be read is no error: FTPPasswd keeps its default and packing goes
  // on.
  if (auto ftp = sys::ReadFile("/etc/pure-ftpd/pureftpd.passwd", kPackFileCap)) {
    in.FTPPasswd = std::move(*ftp);
  }
  in.Databases = databases;
  in.DBUsers = pkgacct::ParseUsers(users_sql);
  in.UsersSQL = users_sql;
  // Both sources are borrowed pointers, null by default; what they point to must outlive the
  // packager.
  in.Certs = sources_.certs;
  in.DKIM = sources_.dkim;
  return pkgacct::Write(stage, home_extra, in);
}

base::Partial<RunAnswer> RunAccounts(const base::Context& ctx, const Manager& bk,
                                     const state::Store& store, PackSources sources,
                                     const RunJob& job, jobs::AccountWork* work) {
  const Manager m = bk.Lowered(job.low);
  // Each request keeps a pointer to its packager. A deque does not move its elements when it grows
  // at the end; a vector would, leaving earlier pointers dangling.
  std::deque<StorePackager> packagers;
  std::vector<RunRequest> reqs;
  for (const auto& acct : store.Accounts()) {
    if (acct.username == model::kPMAUser) continue;
    // An empty list selects every account. The loop walks the store, not the list, so a listed
    // name the store lacks gets no record and no error, and a name listed twice is backed up once.
    if (!job.accounts.empty() &&
        std::find(job.accounts.begin(), job.accounts.end(), acct.username) == job.accounts.end()) {
      continue;
    }
    const StorePackager& packager = packagers.emplace_back(store, acct.username, sources);
    RunRequest& req = reqs.emplace_back(RunRequest{.dest = job.dest,
                                                   .User = acct.username,
                                                   .Home = acct.home,
                                                   .Packager = &packager,
                                                   .Retention = job.retention,
                                                   .Work = work});
    if (auto it = job.manifests.find(acct.username); it != job.manifests.end()) {
      req.Manifest = it->second.text;
    }
    // This replaces the whole of Opts, so the locked points must be set after it or they would be
    // lost.
    req.Opts = {.Tag = job.tag, .Excludes = job.excludes, .Skip = job.skip};
    if (auto it = job.locked.find(acct.username); it != job.locked.end()) {
      req.Opts.Locked = it->second;
    }
  }
  // The loop below pairs results[i] with reqs[i], so BackupAll must give one result per request,
  // in the same order.
  auto results = m.BackupAll(ctx, job.type, reqs);
  RunAnswer answer;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const std::string& user = reqs[i].User;
    AccountRecord rec{.account = user};
    auto& res = results[i];
    // A failed account's record holds only its name and error; the other fields stay unset and are
    // left out of the JSON.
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
      // A failed listing does not undo the backup: the account still counts as backed up, just
      // without points.
      if (!job.tag.empty()) {
        if (auto pts = m.List(ctx, user, job.dest)) rec.points = std::move(*pts);
      }
      ++answer.backed_up;
    }
    answer.results.push_back(std::move(rec));
  }
  // With three accounts tried and one backed up, the answer has failed = 2 and no error; with none
  // backed up, it carries "all 3 account backups failed". A run that matched no account succeeds
  // with an empty answer.
  if (!answer.results.empty() && answer.backed_up == 0) {
    // The records go with the error: each account's reason stays readable.
    const auto failed = answer.failed;
    return {std::move(answer), base::Error(fmt::format("all {} account backups failed", failed))};
  }
  return answer;
}

// Home and uid come from the stored account, never from the caller. The packager is a local passed
// by reference, so OnDemand must be done with it when it returns.
base::Result<OnDemandResult> OnDemandOf(const base::Context& ctx, const Manager& m,
                                        const state::Store& store, PackSources sources,
                                        std::string_view user, std::string_view manifest) {
  auto acct = QM_TRY(storedAccount(store, user));
  StorePackager packager(store, acct.username, sources);
  return m.OnDemand(ctx, acct.username, acct.home, static_cast<uid_t>(acct.uid), packager,
                    manifest);
}

base::Result<Chunk> ReadArchiveOf(const Manager& m, const state::Store& store,
                                  std::string_view user, std::string_view file, std::int64_t offset,
                                  std::int64_t length) {
  auto acct = QM_TRY(storedAccount(store, user));
  return m.ReadArchive(file, offset, length, acct.username, acct.home,
                       static_cast<uid_t>(acct.uid));
}

base::Result<json::Raw> ManifestJSON(const base::Context& ctx, const Manager& m,
                                     std::string_view user, const Dest& dest, std::string_view kind,
                                     std::string_view id) {
  auto text = QM_TRY(m.Manifest(ctx, user, dest, kind, id));
  // Embedded as JSON, so it must be JSON: a point whose manifest is not gives an error instead
  // of a broken answer.
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  // The parse is only a check, and its value is dropped. The text itself goes out unchanged,
  // keeping its key order and number format; an empty manifest fails here too.
  if (ec) return base::Error("the restore point's manifest is not valid JSON");
  return json::Raw{std::move(text)};
}

}  // namespace quillmar::backup
