// Application and runtime jobs.
#include <algorithm>
#include <memory>

#include <boost/describe/class.hpp>

#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "catalogue/tuning.h"
#include "state/store.h"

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

struct ListResult {
  std::vector<runtimes::Installed> installed;
};
BOOST_DESCRIBE_STRUCT(ListResult, (), (installed))

struct Removed {
  bool removed = true;
};
BOOST_DESCRIBE_STRUCT(Removed, (), (removed))

base::Error unknownLanguage(std::string_view lang) {
  return base::Error("unknown language " + base::quote(lang));
}

// The accounts, in the store's order and each once, with an application on that runtime.
std::vector<std::string> usersOf(const state::Store& store, std::string_view lang,
                                 std::string_view series) {
  std::vector<std::string> users;
  for (const auto& acct : store.Accounts()) {
    bool uses = std::any_of(acct.apps.begin(), acct.apps.end(), [&](const model::App& a) {
      return a.lang == lang && a.version == series;
    });
    if (uses) users.push_back(acct.username);
  }
  return users;
}

}  // namespace

void registerApps(Registry& reg, const Deps& deps, const RuntimesTuning& tune) {
  if (deps.Env == nullptr) return;
  auto rt = std::make_shared<runtimes::Manager>(*deps.Env);
  if (state::Store* store = deps.Store) {
    rt->InUse = [store](std::string_view lang, std::string_view series) {
      return usersOf(*store, lang, series);
    };
  }
  if (tune) tune(*rt);

  reg.Register("runtimes.catalog",
               typed<LangPayload>([rt](const base::Context& ctx, const LangPayload& p) -> Output {
                 if (!runtimes::KnownLanguage(p.lang)) return unknownLanguage(p.lang);
                 auto releases = rt->Catalog(ctx, p.lang);
                 if (!releases) return Output(std::move(releases).error());
                 return out(CatalogResult{std::move(*releases)});
               }),
               Policy::LockFree());
  reg.Register("runtimes.list",
               typed<LangPayload>([rt](const base::Context&, const LangPayload& p) -> Output {
                 if (!p.lang.empty() && !runtimes::KnownLanguage(p.lang))
                   return unknownLanguage(p.lang);
                 return out(ListResult{rt->List(p.lang)});
               }),
               Policy::LockFree());
  reg.Register(
      "runtimes.install",
      typed<SeriesPayload>([rt](const base::Context& ctx, const SeriesPayload& p) -> Output {
        auto installed = rt->Install(ctx, p.lang, p.series);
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
}

void registerApps(Registry& reg, const Deps& deps) {
  registerApps(reg, deps, nullptr);
}
QM_CATALOGUE_DOMAIN(kOrderApps, registerApps);

}  // namespace quillmar::catalogue::internal
