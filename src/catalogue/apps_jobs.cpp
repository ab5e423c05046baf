// Application and runtime jobs.
#include <algorithm>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "apps/apps.h"
#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::catalogue::internal {

using namespace std::chrono_literals;

namespace {

struct LangPayload {
  std::string lang;
};
BOOST_DESCRIBE_STRUCT(LangPayload, (), (lang))

struct SeriesPayload {
  std::string lang;
  std::string series;
};
BOOST_DESCRIBE_STRUCT(SeriesPayload, (), (lang, series))

struct CatalogResult {
  std::vector<runtimes::Release> releases;
};
BOOST_DESCRIBE_STRUCT(CatalogResult, (), (releases))

struct AppsListResult {
  std::vector<runtimes::Installed> installed;
};
BOOST_DESCRIBE_STRUCT(AppsListResult, (), (installed))

struct Removed {
  bool removed = true;
};
BOOST_DESCRIBE_STRUCT(Removed, (), (removed))

struct AppPayload {
  std::string owner;
  std::int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(AppPayload, (), (owner, id))

struct ExecPayload {
  std::string owner;
  std::int64_t id = 0;
  std::string action;
  std::string arg;
};
BOOST_DESCRIBE_STRUCT(ExecPayload, (), (owner, id, action, arg))

struct LogPayload {
  std::string owner;
  std::int64_t id = 0;
  std::int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(LogPayload, (), (owner, id, bytes))

struct StatusResult {
  std::vector<apps::AppStatus> apps;
  std::vector<runtimes::Installed> runtimes;
};
BOOST_DESCRIBE_STRUCT(StatusResult, (), (apps, runtimes))

struct Restarted {
  bool restarted = true;
};
BOOST_DESCRIBE_STRUCT(Restarted, (), (restarted))

struct ExecResult {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(ExecResult, (), (output))

// The account and its application of that id. Suspended accounts are found like any other.
base::Result<std::pair<model::Account, model::App>> lookupApp(const state::Store& store,
                                                              std::string_view owner,
                                                              std::int64_t id) {
  model::Account acct = QM_TRY(lookupAccount(store, owner));
  auto it = std::find_if(acct.apps.begin(), acct.apps.end(),
                         [&](const model::App& a) { return a.id == id; });
  if (it == acct.apps.end()) {
    return base::Error(
        fmt::format("application {} is not set up on this node yet; try again in a minute", id));
  }
  model::App app = *it;
  return std::pair{std::move(acct), std::move(app)};
}

}  // namespace

void registerApps(Registry& reg, const Deps& deps) {
  if (deps.Apps == nullptr || deps.Runtimes == nullptr) return;
  const apps::Manager* am = deps.Apps;
  const runtimes::Manager* rt = deps.Runtimes;
  const state::Store* store = &deps.Store;

  reg.Register("runtimes.catalog",
               typed<LangPayload>([rt](const base::Context& ctx, const LangPayload& p) -> Output {
                 auto releases = rt->Catalog(ctx, p.lang);
                 if (!releases) return Output(std::move(releases).error());
                 return out(CatalogResult{std::move(*releases)});
               }),
               Policy::LockFree());
  reg.Register("runtimes.list",
               typed<LangPayload>([rt](const base::Context&, const LangPayload& p) -> Output {
                 auto installed = rt->ListKnown(p.lang);
                 if (!installed) return Output(std::move(installed).error());
                 return out(AppsListResult{std::move(*installed)});
               }),
               Policy::LockFree());
  reg.Register("runtimes.install",
               typed<SeriesPayload>(
                   [rt, am, store](const base::Context& ctx, const SeriesPayload& p) -> Output {
                     auto installed = am->InstallRuntime(ctx, *rt, *store, p.lang, p.series);
                     if (!installed) return Output(std::move(installed).error());
                     return out(*installed);
                   }),
               Policy{.time_limit = 1h});
  reg.Register("runtimes.uninstall",
               typed<SeriesPayload>([rt](const base::Context&, const SeriesPayload& p) -> Output {
                 auto removed = rt->Uninstall(p.lang, p.series);
                 if (!removed) return Output(out(Removed{}), std::move(removed).error());
                 return out(Removed{});
               }),
               Policy{});

  reg.Register("apps.status",
               typed<OwnerPayload>(
                   [rt, am, store](const base::Context& ctx, const OwnerPayload& p) -> Output {
                     auto acct = lookupAccount(*store, p.owner);
                     if (!acct) return Output(std::move(acct).error());
                     return out(StatusResult{am->StatusOf(ctx, *acct), rt->List("")});
                   }),
               Policy::LockFree());
  reg.Register(
      "apps.restart",
      typed<AppPayload>([am, store](const base::Context& ctx, const AppPayload& p) -> Output {
        auto found = lookupApp(*store, p.owner, p.id);
        if (!found) return Output(std::move(found).error());
        if (auto r = am->Restart(ctx, p.id, found->first); !r) {
          return Output(out(Restarted{}), std::move(r).error());
        }
        return out(Restarted{});
      }),
      Policy{});
  reg.Register(
      "apps.exec",
      typed<ExecPayload>([am, store](const base::Context& ctx, const ExecPayload& p) -> Output {
        auto found = lookupApp(*store, p.owner, p.id);
        if (!found) return Output(std::move(found).error());
        const auto& [acct, app] = *found;
        auto output = am->ExecAction(ctx, p.action, p.arg, acct, app);
        if (!output) return Output(std::move(output).error());
        return out(ExecResult{std::move(*output)});
      }),
      Policy{});
  reg.Register(
      "apps.log",
      typed<LogPayload>([am, store](const base::Context& ctx, const LogPayload& p) -> Output {
        auto found = lookupApp(*store, p.owner, p.id);
        if (!found) return Output(std::move(found).error());
        auto log = am->Log(ctx, p.id, p.bytes, found->first);
        if (!log) return Output(std::move(log).error());
        return out(LogResult{std::move(*log)});
      }),
      Policy::LockFree());
}

}  // namespace quillmar::catalogue::internal
