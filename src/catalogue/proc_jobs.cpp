// Process jobs: the node's processes, and signals to them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "procs/procs.h"

namespace quillmar::catalogue::internal {

namespace {

using namespace std::chrono_literals;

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

}  // namespace

void registerProcs(Registry& reg, const Deps& deps) {
  if (deps.Procs == nullptr) return;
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

}  // namespace quillmar::catalogue::internal
