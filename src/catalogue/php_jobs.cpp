// PHP jobs: the versions and extensions the node offers. The PHP manager does the work.
#include <string>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "php/php.h"

namespace quillmar::catalogue::internal {

namespace {

struct VersionPayload {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(VersionPayload, (), (version))

struct PHPInstalled {
  std::string installed;
};
BOOST_DESCRIBE_STRUCT(PHPInstalled, (), (installed))

struct PHPRemoved {
  std::string removed;
};
BOOST_DESCRIBE_STRUCT(PHPRemoved, (), (removed))

struct ExtensionPayload {
  std::string version;
  std::string name;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ExtensionPayload, (), (version, name, action))

}  // namespace

void registerPHP(Registry& reg, const Deps& deps) {
  if (deps.PHP == nullptr) return;
  const php::Manager* phpm = deps.PHP;
  state::Store* store = &deps.Store;
  // Package operations share one lock group, so that two of them never overlap.
  constexpr Policy kPackages{.group = "packages", .node = NodeLock::Exclusive};

  reg.Register(
      "php.versions",
      [phpm, store](const base::Context&, std::string_view) -> Output {
        return out(phpm->Versions(*store));
      },
      Policy::LockFree());
  reg.Register("php.install",
               typed<VersionPayload>(
                   [phpm, store](const base::Context& ctx, const VersionPayload& p) -> Output {
                     if (auto r = phpm->InstallVersion(ctx, *store, p.version); !r) {
                       return Output(std::move(r).error());
                     }
                     return out(PHPInstalled{p.version});
                   }),
               kPackages);
  reg.Register("php.uninstall",
               typed<VersionPayload>(
                   [phpm, store](const base::Context& ctx, const VersionPayload& p) -> Output {
                     auto [removed, r] = phpm->UninstallVersion(ctx, *store, p.version);
                     if (r && !removed) return Output(std::move(*r));
                     if (r) return Output(out(PHPRemoved{p.version}), std::move(*r));
                     return out(PHPRemoved{p.version});
                   }),
               kPackages);
  reg.Register("php.extensions",
               typed<VersionPayload>([phpm](const base::Context& ctx, const VersionPayload& p) {
                 auto r = phpm->Extensions(ctx, p.version);
                 if (!r) return Output(std::move(r).error());
                 return Output(out(*r));
               }),
               Policy::LockFree());
  reg.Register("php.extension",
               typed<ExtensionPayload>(
                   [phpm, store](const base::Context& ctx, const ExtensionPayload& p) -> Output {
                     auto r = phpm->ChangeExtension(ctx, *store, p.version, p.name, p.action);
                     if (!r) return Output(std::move(r).error());
                     return out(*r);
                   }),
               kPackages);
}

}  // namespace quillmar::catalogue::internal
