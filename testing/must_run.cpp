#include "testing/must_run.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "execx/spawn.h"

namespace quillmar::testing {

void must_run(const std::vector<std::string>& argv) {
  execx::Spawn s;
  s.Path = argv.at(0);
  s.Argv = argv;
  s.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  execx::Collected c;
  auto r = execx::RunPiped(base::Context::background(), s, {}, c);
  if (!r.ok()) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message();
  } else if (!c.Status.ok()) {
    ADD_FAILURE() << argv[0] << " " << argv.back() << ": " << c.Stderr << c.Stdout;
  }
}

}  // namespace quillmar::testing
