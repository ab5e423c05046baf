// File, service and process jobs.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "catalogue/catalogue_internal.h"
#include "files/files.h"
#include "procs/procs.h"
#include "services/services.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

using namespace std::chrono_literals;

struct FilesOp {
  std::string owner;
  files::Request request;
};
BOOST_DESCRIBE_STRUCT(FilesOp, (), (owner, request))

struct ServiceStatus {
  std::vector<std::string> units;
};
BOOST_DESCRIBE_STRUCT(ServiceStatus, (), (units))

struct ServiceAction {
  std::string unit;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ServiceAction, (), (unit, action))

struct ProcList {
  std::string user;
  std::int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ProcList, (), (user, limit))

struct ProcKill {
  std::int64_t pid = 0;
  std::string signal;
};
BOOST_DESCRIBE_STRUCT(ProcKill, (), (pid, signal))

struct ProcKillUser {
  std::string username;
};
BOOST_DESCRIBE_STRUCT(ProcKillUser, (), (username))

// The CPU shares of proc.list are measured over this window.
constexpr auto kProcWindow = 500ms;

// A job without output: JSON null.
Output none(base::Result<void> r) {
  if (!r) return Output(std::move(r).error());
  return Output();
}

}  // namespace

void registerFiles(Registry& reg, const Deps& deps) {
  const state::Store* store = deps.Store;
  accounts::Manager* accts = deps.Accounts;
  reg.Register("files.op",
               typed<FilesOp>([store, accts](const base::Context& ctx, const FilesOp& p) -> Output {
                 auto acct = lookupAccount(*store, p.owner);
                 if (!acct) return Output(std::move(acct).error());
                 if (acct->suspended) return Output(base::Error("account is suspended"));
                 const int id = static_cast<int>(acct->uid);
                 auto [resp, err] = files::Run(ctx, id, id, acct->home, p.request);
                 if (err) return Output(out(resp), std::move(*err));
                 // A change may have touched an .htaccess file: wake the watcher now.
                 const std::string_view op = p.request.Op;
                 if (accts != nullptr && op != "list" && op != "read" && op != "tail" &&
                     op != "read_b64" && op != "chunk") {
                   accts->PokeHtaccess();
                 }
                 return Output(out(resp));
               }),
               Policy{});

  const services::Manager* svc = deps.Services;
  reg.Register(
      "service.status",
      typed<ServiceStatus>([svc](const base::Context& ctx, const ServiceStatus& p) -> Output {
        auto st = svc->Status(ctx, p.units);
        if (!st) return Output(std::move(st).error());
        return out(*st);
      }),
      Policy::LockFree());
  reg.Register(
      "service.action",
      typed<ServiceAction>([svc](const base::Context& ctx, const ServiceAction& p) -> Output {
        return none(svc->Action(ctx, p.unit, p.action));
      }),
      Policy{});

  const procs::Manager* pm = deps.Procs;
  reg.Register("proc.list",
               typed<ProcList>([pm](const base::Context& ctx, const ProcList& p) -> Output {
                 const int limit = p.limit >= 1 && p.limit <= 500 ? static_cast<int>(p.limit) : 100;
                 auto list = pm->List(ctx, kProcWindow, p.user, limit);
                 if (!list) return Output(std::move(list).error());
                 return out(*list);
               }),
               Policy::LockFree());
  reg.Register("proc.kill",
               typed<ProcKill>([pm](const base::Context&, const ProcKill& p) -> Output {
                 return none(pm->Kill(p.pid, p.signal));
               }),
               Policy{});
  reg.Register("proc.kill_user",
               typed<ProcKillUser>([pm](const base::Context& ctx, const ProcKillUser& p) -> Output {
                 return none(pm->KillUser(ctx, p.username));
               }),
               Policy{});
}
QM_CATALOGUE_DOMAIN(kOrderFiles, registerFiles);

}  // namespace quillmar::catalogue::internal
