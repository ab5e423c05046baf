// FTP jobs: the FTP logins of an account.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "ftp/ftp.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

struct FTPCreatePayload {
  std::string owner;
  std::string login;
  std::string password;
  std::string dir;
  std::int64_t quota_mb = 0;
};
BOOST_DESCRIBE_STRUCT(FTPCreatePayload, (), (owner, login, password, dir, quota_mb))

struct FTPPasswordPayload {
  std::string owner;
  std::string login;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(FTPPasswordPayload, (), (owner, login, password))

struct FTPLoginPayload {
  std::string owner;
  std::string login;
};
BOOST_DESCRIBE_STRUCT(FTPLoginPayload, (), (owner, login))

}  // namespace

void registerFTP(Registry& reg, const Deps& deps) {
  if (deps.FTP == nullptr) return;
  const ftp::Manager* ftp = deps.FTP;
  const state::Store* store = &deps.Store;
  using Ctx = const base::Context&;
  using Acct = const model::Account&;

  reg.Register("ftp.create",
               typed<FTPCreatePayload>([ftp, store](Ctx ctx, const FTPCreatePayload& p) {
                 return forOwner(*store, p.owner, [&](Acct a) -> Output {
                   return none(ftp->Create(ctx, a, p.quota_mb, p.login, p.password, p.dir));
                 });
               }));
  reg.Register("ftp.password",
               typed<FTPPasswordPayload>([ftp, store](Ctx ctx, const FTPPasswordPayload& p) {
                 return forOwner(*store, p.owner, [&](Acct a) -> Output {
                   return none(ftp->SetPassword(ctx, a.home, p.login, p.password));
                 });
               }));
  reg.Register(
      "ftp.delete", typed<FTPLoginPayload>([ftp, store](Ctx ctx, const FTPLoginPayload& p) {
        return forOwner(*store, p.owner,
                        [&](Acct a) -> Output { return none(ftp->Delete(ctx, a.home, p.login)); });
      }));
  reg.Register("ftp.list", typed<OwnerPayload>([ftp, store](Ctx ctx, const OwnerPayload& p) {
                 return forOwner(*store, p.owner, [&](Acct a) -> Output {
                   auto logins = ftp->List(ctx, a.home);
                   if (!logins) return Output(std::move(logins).error());
                   return out(*logins);
                 });
               }),
               Policy::LockFree());
}

}  // namespace quillmar::catalogue::internal
