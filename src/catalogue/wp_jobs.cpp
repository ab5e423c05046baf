// WordPress jobs: each looks the account up, calls the WordPress manager once and answers.
#include <optional>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/paths.h"
#include "catalogue/catalogue_internal.h"
#include "files/files.h"
#include "state/store.h"
#include "validate/validate.h"
#include "wp/wp.h"

namespace quillmar::catalogue::internal {

using namespace std::chrono_literals;

namespace {

// Registers the wp.* jobs, which run WordPress operations for one hosting account. A request's
// JSON fills one of the payload structs below, wpAccount turns its owner into the login the
// manager works as, and the manager's result becomes the job's Output. That lookup is repeated on
// every run, so a suspension or a changed PHP version counts from the next job on. The handlers
// keep bare pointers to the manager and the store, so both must outlive the registry. Field names
// in the described structs are the JSON keys, and renaming one changes the interface.
struct PathPayload {
  std::string owner;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(PathPayload, (), (owner, path))

struct WPInstallPayload {
  std::string owner, path, url, title, admin_user, admin_pass, admin_email, locale, version,
      db_name, db_user, db_pass, db_prefix;
};
BOOST_DESCRIBE_STRUCT(WPInstallPayload, (),
                      (owner, path, url, title, admin_user, admin_pass, admin_email, locale,
                       version, db_name, db_user, db_pass, db_prefix))

struct UpdatePayload {
  std::string owner, path, what;
  std::vector<std::string> items;
};
BOOST_DESCRIBE_STRUCT(UpdatePayload, (), (owner, path, what, items))

struct ItemPayload {
  std::string owner, path, kind, action, slug;
};
BOOST_DESCRIBE_STRUCT(ItemPayload, (), (owner, path, kind, action, slug))

struct HardenPayload {
  std::string owner, path;
  // The job hands all six switches to Harden each time, so a false one is passed on as false and
  // not left out.
  bool disable_file_edit = false, disable_file_mods = false, disable_xmlrpc = false,
       hide_version = false, block_user_enum = false, disable_pingback = false;
};
BOOST_DESCRIBE_STRUCT(HardenPayload, (),
                      (owner, path, disable_file_edit, disable_file_mods, disable_xmlrpc,
                       hide_version, block_user_enum, disable_pingback))

struct LoginPayload {
  std::string owner, path, admin_user;
  // Three states: when absent, the login job leaves the scheme alone, while true and false both
  // make it call SetScheme first. A plain bool could not tell "absent" from "false".
  std::optional<bool> https;
};
BOOST_DESCRIBE_STRUCT(LoginPayload, (), (owner, path, admin_user, https))

struct SchemePayload {
  std::string owner, path;
  bool https = false;
};
BOOST_DESCRIBE_STRUCT(SchemePayload, (), (owner, path, https))

struct ClonePayload {
  std::string owner, src, dest, src_url, dest_url, db_name, db_user, db_pass, db_prefix;
  bool backup_dest = false, keep_dest_config = false;
};
BOOST_DESCRIBE_STRUCT(ClonePayload, (),
                      (owner, src, dest, src_url, dest_url, db_name, db_user, db_pass, db_prefix,
                       backup_dest, keep_dest_config))

struct AutoPayload {
  std::string owner, path, core;
  bool plugins = false, themes = false;
};
BOOST_DESCRIBE_STRUCT(AutoPayload, (), (owner, path, core, plugins, themes))

struct InstallsResult {
  std::vector<wp::Install> installs;
};
BOOST_DESCRIBE_STRUCT(InstallsResult, (), (installs))
constexpr auto json_options(const InstallsResult*) {
  // The pointer parameter only selects this overload by type and is not read. The quoted key has
  // to match the field name in InstallsResult.
  return std::array{json::Opt{"installs", json::nullempty}};
}

struct AppliedResult {
  std::vector<std::string> applied;
};
BOOST_DESCRIBE_STRUCT(AppliedResult, (), (applied))

struct URLResult {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(URLResult, (), (url))

// The account a WordPress job acts for: on this node and not suspended.
base::Result<wp::Account> wpAccount(const state::Store& store, std::string_view owner) {
  // The name's form is checked before the store is asked, so a malformed owner gets the validation
  // error and not "is not on this node".
  QM_CHECK(validate::Username(owner));
  auto acct = store.Account(owner);
  if (!acct) return base::Error(fmt::format("account {} is not on this node", owner));
  // Refused before the login is looked up, so no WordPress job gets as far as the manager for a
  // suspended account.
  if (acct->suspended) return base::Error("account is suspended");
  // The ids and groups passed on come from this lookup, made with both the stored name and the
  // stored uid; if it fails, the job ends with its error.
  files::Login who = QM_TRY(files::LoginOf(acct->username, acct->uid));
  return wp::Account{.User = acct->username,
                     .Home = base::paths::clean(acct->home),
                     .UID = who.UID,
                     .GID = who.GID,
                     .Groups = std::move(who.Groups),
                     .PHP = acct->php_version,
                     .Caged = acct->caged};
}

// Keeps the value and the error side by side, so a run that fails midway still returns the log it
// produced up to then.
Output logOut(base::Partial<std::string> r) {
  return Output(out(LogResult{std::move(r.value)}), std::move(r.error));
}

}  // namespace

// Without a WordPress manager none of these jobs is registered at all, unlike terminal.ticket,
// which is registered regardless and then refuses.
void registerWP(Registry& reg, const Deps& deps) {
  if (deps.WP == nullptr) return;
  const wp::Manager* m = deps.WP;
  const state::Store* store = &deps.Store;
  // For the two jobs that only look, wp.detect and wp.inventory; the others keep the policy's
  // default for the account lock.
  const Policy reader{.account_lock = false};
  // Used by install, update and clone. Only the time limit differs from the default policy, so the
  // account lock setting stays as it is for the short jobs.
  const Policy long_job{.time_limit = 1h};

  reg.Register(
      "wp.detect",
      typed<OwnerPayload>([m, store](const base::Context&, const OwnerPayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        auto found = m->Detect(*acct);
        if (!found) return Output(std::move(found).error());
        return out(InstallsResult{std::move(*found)});
      }),
      reader);
  reg.Register(
      "wp.inventory",
      typed<PathPayload>([m, store](const base::Context& ctx, const PathPayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        auto inv = m->Inventory(ctx, p.path, *acct);
        if (!inv) return Output(std::move(inv).error());
        return out(*inv);
      }),
      reader);
  reg.Register("wp.install",
               typed<WPInstallPayload>(
                   [m, store](const base::Context& ctx, const WPInstallPayload& p) -> Output {
                     auto acct = wpAccount(*store, p.owner);
                     if (!acct) return Output(std::move(acct).error());
                     // Designated initializers must follow the order in which InstallOpts declares
                     // its members, so a new option has to be added at the matching place.
                     return logOut(m->Install(ctx, *acct,
                                              wp::InstallOpts{.Path = p.path,
                                                              .URL = p.url,
                                                              .Title = p.title,
                                                              .AdminUser = p.admin_user,
                                                              .AdminPass = p.admin_pass,
                                                              .AdminEmail = p.admin_email,
                                                              .Locale = p.locale,
                                                              .Version = p.version,
                                                              .DBName = p.db_name,
                                                              .DBUser = p.db_user,
                                                              .DBPass = p.db_pass,
                                                              .DBPrefix = p.db_prefix}));
                   }),
               long_job);
  reg.Register(
      "wp.update",
      typed<UpdatePayload>([m, store](const base::Context& ctx, const UpdatePayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        return logOut(m->Update(ctx, p.path, p.what, *acct, p.items));
      }),
      long_job);
  reg.Register(
      "wp.item",
      typed<ItemPayload>([m, store](const base::Context& ctx, const ItemPayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        // Kind, action and slug are all strings, so swapping two of them would still compile; the
        // account sits between action and slug.
        return logOut(m->Item(ctx, p.path, p.kind, p.action, *acct, p.slug));
      }),
      Policy{});
  reg.Register(
      "wp.harden",
      typed<HardenPayload>([m, store](const base::Context& ctx, const HardenPayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        auto r = m->Harden(ctx, p.path, *acct,
                           wp::HardenOpts{.DisableFileEdit = p.disable_file_edit,
                                          .DisableFileMods = p.disable_file_mods,
                                          .DisableXMLRPC = p.disable_xmlrpc,
                                          .HideVersion = p.hide_version,
                                          .BlockUserEnum = p.block_user_enum,
                                          .DisablePingback = p.disable_pingback});
        // The list of applied measures is returned even with an error, which lets the caller see
        // what took effect before the failure.
        return Output(out(AppliedResult{std::move(r.value)}), std::move(r.error));
      }),
      Policy{});
  reg.Register(
      "wp.login",
      typed<LoginPayload>([m, store](const base::Context& ctx, const LoginPayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        // The scheme is settled before the link is requested, and a failure here ends the job
        // without a login. The URL that SetScheme returns is dropped. If Login fails afterwards,
        // nothing here puts the earlier scheme back.
        if (p.https) {
          auto s = m->SetScheme(ctx, p.path, *p.https, *acct);
          if (!s.ok()) return Output(std::move(*s.error));
        }
        auto link = m->Login(ctx, p.path, p.admin_user, *acct);
        // A failed login answers with an empty url beside the error, whereas the earlier refusals
        // carry the error alone.
        if (!link) return Output(out(URLResult{}), std::move(link).error());
        return out(URLResult{std::move(*link)});
      }),
      Policy{});
  reg.Register(
      "wp.scheme",
      typed<SchemePayload>([m, store](const base::Context& ctx, const SchemePayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        // Here https is a plain bool, so the scheme is set on each run, and a request for false is
        // as much a change as one for true. The URL is returned along with any error.
        auto r = m->SetScheme(ctx, p.path, p.https, *acct);
        return Output(out(URLResult{std::move(r.value)}), std::move(r.error));
      }),
      Policy{});
  reg.Register(
      "wp.clone",
      typed<ClonePayload>([m, store](const base::Context& ctx, const ClonePayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        // Source and destination belong to the same account, since the payload names a single
        // owner. The payload's keep_dest_config becomes KeepConfig.
        return logOut(m->Clone(ctx, *acct,
                               wp::CloneOpts{.Src = p.src,
                                             .Dest = p.dest,
                                             .SrcURL = p.src_url,
                                             .DestURL = p.dest_url,
                                             .DBName = p.db_name,
                                             .DBUser = p.db_user,
                                             .DBPass = p.db_pass,
                                             .DBPrefix = p.db_prefix,
                                             .BackupDest = p.backup_dest,
                                             .KeepConfig = p.keep_dest_config}));
      }),
      long_job);
  reg.Register(
      "wp.autoupdate",
      typed<AutoPayload>([m, store](const base::Context& ctx, const AutoPayload& p) -> Output {
        auto acct = wpAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        auto r = m->AutoUpdate(
            ctx, p.path, wp::AutoPolicy{.Core = p.core, .Plugins = p.plugins, .Themes = p.themes},
            *acct);
        if (!r) return Output(std::move(r).error());
        // Success carries no value: an Output without an error is the whole answer.
        return Output{};
      }),
      Policy{});
}

}  // namespace quillmar::catalogue::internal
