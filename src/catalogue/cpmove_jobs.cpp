// Migration jobs: the archives offered for conversion, their analysis, the tasks' status, the
// number of conversions that run at once, the restore of an analysed task into its account, and
// the clean-up of an ended task. The jobs that start work only queue it; the migration manager's
// background tasks do it.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "cpmove/tasks.h"

namespace quillmar::catalogue::internal {

namespace {

struct AnalyzePayload {
  std::string id;
  std::string file;
  std::int64_t concurrency = 0;
};
BOOST_DESCRIBE_STRUCT(AnalyzePayload, (), (id, file, concurrency))

struct UserAnalyzePayload {
  std::string id;
  std::string owner;
  std::string file;
  std::int64_t concurrency = 0;
};
BOOST_DESCRIBE_STRUCT(UserAnalyzePayload, (), (id, owner, file, concurrency))

struct ConcurrencyPayload {
  std::int64_t concurrency = 0;
};
BOOST_DESCRIBE_STRUCT(ConcurrencyPayload, (), (concurrency))

struct CpmoveStatusPayload {
  std::vector<std::string> ids;
  bool manifest = false;
  std::string owner;
};
BOOST_DESCRIBE_STRUCT(CpmoveStatusPayload, (), (ids, manifest, owner))

struct CpmoveRestorePayload {
  std::string id;
  std::int64_t concurrency = 0;
  std::string owner;
  bool delete_archive = false;
  bool resync = false;
  bool final = false;
  std::string node_ip;
  std::vector<std::string> ftp;
};
BOOST_DESCRIBE_STRUCT(CpmoveRestorePayload, (),
                      (id, concurrency, owner, delete_archive, resync, final, node_ip, ftp))

struct IDPayload {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(IDPayload, (), (id))

// The source's root password is handed to Connect and nowhere else: never logged, never
// answered.
struct ConnectPayload {
  std::string id;
  std::string host;
  std::int64_t port = 0;
  std::string password;
  // The SSH host key's fingerprint the administrator confirmed ("SHA256:…").
  std::string fingerprint;
};
BOOST_DESCRIBE_STRUCT(ConnectPayload, (), (id, host, port, password, fingerprint))

struct PackagePayload {
  std::string id;
  std::string source;
  std::string user;
  std::int64_t concurrency = 0;
};
BOOST_DESCRIBE_STRUCT(PackagePayload, (), (id, source, user, concurrency))

struct SourceAccountList {
  std::vector<cpmove::SourceAccount> accounts;
};
BOOST_DESCRIBE_STRUCT(SourceAccountList, (), (accounts))

struct Tasks {
  std::vector<cpmove::TaskStatus> tasks;
};
BOOST_DESCRIBE_STRUCT(Tasks, (), (tasks))

template <class T>
Output answer(base::Result<T> r) {
  if (!r) return Output(std::move(r).error());
  return out(*r);
}

Output done(base::Result<void> r) {
  if (!r) return Output(std::move(r).error());
  return Output();
}

}  // namespace

void registerCpmove(Registry& reg, const Deps& deps) {
  if (deps.Cpmove == nullptr) return;
  cpmove::Manager* m = deps.Cpmove;
  constexpr auto kLong = std::chrono::hours(8);
  reg.Register(
      "cpmove.list",
      [m](const base::Context&, std::string_view) -> Output { return answer(m->List()); },
      Policy::LockFree());
  reg.Register("cpmove.analyze",
               typed<AnalyzePayload>([m](const base::Context&, const AnalyzePayload& p) {
                 m->SetConcurrency(p.concurrency);
                 return answer(m->Analyze(p.id, p.file));
               }),
               Policy{.node = NodeLock::None, .account_lock = false, .time_limit = kLong});
  reg.Register("cpmove.user_list",
               typed<OwnerPayload>([m](const base::Context&, const OwnerPayload& p) {
                 return answer(m->UserArchives(p.owner));
               }),
               Policy{.account_lock = false});
  reg.Register("cpmove.user_analyze",
               typed<UserAnalyzePayload>([m](const base::Context&, const UserAnalyzePayload& p) {
                 m->SetConcurrency(p.concurrency);
                 return answer(m->AnalyzeUser(p.id, p.owner, p.file));
               }),
               Policy{.node = NodeLock::None, .account_lock = false, .time_limit = kLong});
  reg.Register("cpmove.concurrency",
               typed<ConcurrencyPayload>([m](const base::Context&, const ConcurrencyPayload& p) {
                 m->SetConcurrency(p.concurrency);
                 return Output();
               }),
               Policy{.account_lock = false});
  reg.Register("cpmove.status",
               typed<CpmoveStatusPayload>([m](const base::Context&, const CpmoveStatusPayload& p) -> Output {
                 return out(Tasks{m->Status(p.ids, p.manifest, p.owner)});
               }),
               Policy::LockFree());
  reg.Register(
      "cpmove.restore",
      typed<CpmoveRestorePayload>([m](const base::Context&, const CpmoveRestorePayload& p) {
        m->SetConcurrency(p.concurrency);
        return answer(m->Restore(p.id, {.owner = p.owner,
                                        .delete_archive = p.delete_archive,
                                        .resync = p.resync,
                                        .final = p.final,
                                        .node_ip = p.node_ip,
                                        .ftp = p.ftp}));
      }),
      Policy{.account_lock = false, .time_limit = kLong});
  reg.Register("cpmove.cleanup", typed<IDPayload>([m](const base::Context&, const IDPayload& p) {
                 return done(m->Cleanup(p.id));
               }),
               Policy{.account_lock = false, .time_limit = kLong});
  // Taking the routes off the source runs under a context of its own: a job that ends early
  // still leaves the source in a known state.
  reg.Register("transfer.release", typed<IDPayload>([m](const base::Context&, const IDPayload& p) {
                 return done(m->Release(p.id));
               }),
               Policy{.account_lock = false});
  reg.Register("transfer.connect",
               typed<ConnectPayload>([m](const base::Context& ctx, const ConnectPayload& p) {
                 return answer(m->Connect(ctx, p.id, p.host, p.port, p.password, p.fingerprint));
               }),
               Policy{.account_lock = false});
  reg.Register("transfer.accounts",
               typed<IDPayload>([m](const base::Context& ctx, const IDPayload& p) -> Output {
                 auto r = m->SourceAccounts(ctx, p.id);
                 if (!r) return Output(std::move(r).error());
                 return out(SourceAccountList{std::move(*r)});
               }),
               Policy{.account_lock = false, .time_limit = kLong});
  reg.Register("transfer.disconnect",
               typed<IDPayload>([m](const base::Context& ctx, const IDPayload& p) {
                 return done(m->Disconnect(ctx, p.id));
               }),
               Policy{.account_lock = false});
  reg.Register("transfer.package",
               typed<PackagePayload>([m](const base::Context&, const PackagePayload& p) {
                 m->SetConcurrency(p.concurrency);
                 return answer(m->AnalyzeRemote(p.id, p.source, p.user));
               }),
               Policy{.node = NodeLock::None, .account_lock = false, .time_limit = kLong});
}

}  // namespace quillmar::catalogue::internal
