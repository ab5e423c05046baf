// The self-update job.
#include <memory>

#include "catalogue/catalogue_internal.h"
#include "catalogue/tuning.h"

namespace quillmar::catalogue::internal {

void registerRelease(Registry& reg, const Deps& deps, const ApplyTuning& tune) {
  auto settings = std::make_shared<release::ApplyDeps>(
      release::ApplyDeps{deps.Env, deps.Version, deps.ReleaseBase});
  if (tune) tune(*settings);

  reg.Register("release.apply",
               typed<release::ApplyPayload>(
                   [settings](const base::Context& ctx, const release::ApplyPayload& p) -> Output {
                     auto res = release::Apply(ctx, *settings, p);
                     if (!res) return Output(std::move(res).error());
                     return Output(json::Raw{res->json()});
                   }),
               Policy{.group = "release"});
}

void registerRelease(Registry& reg, const Deps& deps) {
  registerRelease(reg, deps, nullptr);
}
}  // namespace quillmar::catalogue::internal
