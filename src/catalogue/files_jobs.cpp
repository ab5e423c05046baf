// The file-manager job.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "accounts/htaccess_watch.h"
#include "catalogue/catalogue_internal.h"
#include "files/files.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

struct FilesOp {
  std::string owner;
  files::Request request;
};
BOOST_DESCRIBE_STRUCT(FilesOp, (), (owner, request))

}  // namespace

void registerFiles(Registry& reg, const Deps& deps) {
  const state::Store* store = &deps.Store;
  accounts::HtaccessWatcher* accts = deps.Htaccess;
  reg.Register("files.op",
               typed<FilesOp>([store, accts](const base::Context& ctx, const FilesOp& p) -> Output {
                 auto acct = lookupAccount(*store, p.owner);
                 if (!acct) return Output(std::move(acct).error());
                 if (acct->suspended) return Output(base::Error("account is suspended"));
                 auto who = files::LoginOf(acct->username, acct->uid);
                 if (!who) return Output(std::move(who).error());
                 auto [resp, err] = files::Run(ctx, *who, acct->home, p.request);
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
}
}  // namespace quillmar::catalogue::internal
