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
}

}  // namespace quillmar::catalogue::internal
