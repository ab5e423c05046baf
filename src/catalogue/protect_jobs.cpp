// Directory-protection jobs: the password file of a protected directory of an account.
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "catalogue/catalogue_internal.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

struct DirPrivacyPasswd {
  std::string owner;
  std::string dir;
  // The whole password file; it holds hashes, so it is neither logged nor answered.
  std::string content;
  bool remove = false;
};
BOOST_DESCRIBE_STRUCT(DirPrivacyPasswd, (), (owner, dir, content, remove))

struct PasswdPath {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(PasswdPath, (), (path))

// The account a protection job acts for: it must be stored and have its system user.
base::Result<model::Account> protectOwner(const state::Store& store, const std::string& owner) {
  auto acct = QM_TRY(lookupAccount(store, owner));
  if (acct.uid < 1000) return base::Error(fmt::format("account {} has no user id yet", owner));
  return acct;
}

}  // namespace

void registerProtect(Registry& reg, const Deps& deps) {
  if (deps.Accounts == nullptr) return;
  accounts::Manager* mgr = deps.Accounts;
  const state::Store* store = &deps.Store;
  reg.Register("dirprivacy.passwd",
               typed<DirPrivacyPasswd>([mgr, store](const base::Context& ctx,
                                                    const DirPrivacyPasswd& p) -> Output {
                 auto acct = protectOwner(*store, p.owner);
                 if (!acct) return Output(std::move(acct).error());
                 auto r = mgr->ProtectDir(ctx, *acct, p.dir, p.content, p.remove);
                 if (!r) return Output(std::move(r).error());
                 if (p.remove) return Output();
                 return out(PasswdPath{fmt::format("{}/.htpasswds/{}/passwd", acct->home, p.dir)});
               }),
               Policy{});
}
}  // namespace quillmar::catalogue::internal
