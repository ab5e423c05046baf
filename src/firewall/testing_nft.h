// Test support: nft run for real (inside the test's network namespace).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "execx/execx.h"

namespace quillmar::firewall::testing {

// Runs nft with args; the outcome's value holds its output.
inline execx::Outcome Nft(std::vector<std::string> args, std::string stdin_text = {}) {
  execx::OS os;
  return os.Run(
      base::Context::background(),
      execx::Cmd{.Name = "/usr/sbin/nft", .Args = std::move(args), .Stdin = std::move(stdin_text)});
}

}  // namespace quillmar::firewall::testing
