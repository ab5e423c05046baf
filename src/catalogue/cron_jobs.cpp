// The crontab job: the account's whole crontab, built from the controller's entries.
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "catalogue/catalogue_internal.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::catalogue::internal {

namespace {

struct CronSet {
  std::string owner;
  std::string email;
  std::vector<accounts::CronEntry> entries;
};
BOOST_DESCRIBE_STRUCT(CronSet, (), (owner, email, entries))

}  // namespace

void registerCron(Registry& reg, const Deps& deps) {
  const state::Store* store = &deps.Store;
  const sys::Env* env = &deps.Env;
  reg.Register("cron.set",
               typed<CronSet>([store, env](const base::Context& ctx, const CronSet& p) -> Output {
                 auto acct = lookupAccount(*store, p.owner);
                 if (!acct) return Output(std::move(acct).error());
                 if (auto r = accounts::SetCrontab(ctx, *env, *acct, p.email, p.entries); !r) {
                   return Output(std::move(r).error());
                 }
                 return Output();
               }),
               Policy{});
}

}  // namespace quillmar::catalogue::internal
