// Locks a restic that was ended left in a repository.
//
// restic removes its lock when it ends of its own accord; one ended from outside (a silent server
// given up, a step's time limit, the agent killed) leaves it in the repository, and restic 0.14
// passes over no lock, however old: a lock of a run ended so keeps every later step that wants the
// repository to itself (retention's forget and prune) out, and an exclusive one every step.
#pragma once

#include <optional>

#include "base/context.h"
#include "execx/execx.h"

namespace quillmar::backup::internal {

// Whether a restic call failed because another lock holds the repository.
bool LockedOut(const execx::Cmd& cmd, const execx::Outcome& r);

// `restic unlock` for the repository of the restic call cmd: it removes only stale locks, those
// of this host whose process is gone and those not refreshed for 30 minutes (a running restic
// refreshes its own every 5), never a lock of a restic still at work. None for a call that is not
// restic's.
std::optional<execx::Cmd> UnlockFor(const execx::Cmd& cmd);

}  // namespace quillmar::backup::internal
