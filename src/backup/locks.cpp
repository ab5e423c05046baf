#include "backup/locks.h"

#include <chrono>
#include <string_view>

namespace quillmar::backup::internal {

bool LockedOut(const execx::Cmd& cmd, const execx::Outcome& r) {
  return cmd.Name == "restic" && r.error &&
         r.value.Stderr.find("repository is already locked") != std::string::npos;
}

std::optional<execx::Cmd> UnlockFor(const execx::Cmd& cmd) {
  if (cmd.Name != "restic") return std::nullopt;
  // The options before the sub-command ("-o name=value") stay: they say how the repository is
  // reached.
  std::size_t sub = 0;
  while (sub < cmd.Args.size() && cmd.Args[sub].starts_with('-')) {
    sub += cmd.Args[sub] == "-o" ? 2 : 1;
  }
  if (sub >= cmd.Args.size() || cmd.Args[sub] == "unlock") return std::nullopt;
  execx::Cmd unlock = cmd;
  unlock.Args.resize(sub);
  unlock.Args.emplace_back("unlock");
  unlock.Timeout = std::chrono::minutes(2);
  return unlock;
}

}  // namespace quillmar::backup::internal
