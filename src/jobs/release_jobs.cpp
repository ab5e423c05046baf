// The self-update job.
#include <memory>

#include "jobs/catalogue_internal.h"
#include "jobs/download_jobs.h"

namespace quillmar::jobs::internal {

void registerRelease(Registry& reg, const Deps& deps, const ApplyTuning& tune) {
  if (deps.Env == nullptr) return;
  auto settings = std::make_shared<release::ApplyDeps>(
      release::ApplyDeps{*deps.Env, deps.Version, deps.ReleaseBase});
  if (tune) tune(*settings);

  Registrar r(reg);
  r("release.apply",
    typed<release::ApplyPayload>(
        [settings](const base::Context& ctx, const release::ApplyPayload& p) -> Output {
          auto res = release::Apply(ctx, *settings, p);
          if (!res) return Output(std::move(res).error());
          return Output(json::Raw{res->json()});
        }));
}

void registerRelease(Registry& reg, const Deps& deps) {
  registerRelease(reg, deps, nullptr);
}

}  // namespace quillmar::jobs::internal
