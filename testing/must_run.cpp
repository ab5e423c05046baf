#include "testing/must_run.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "execx/spawn.h"

namespace quillmar::testing {

bool must_run(const std::vector<std::string>& argv) {
  execx::Spawn s;
  s.Path = argv.at(0);
  s.Argv = argv;
  s.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  execx::Collected c;
  auto r = execx::RunPiped(base::Context::background(), s, {}, c);
  // FAIL() returns from the lambda only: the caller learns of the failure from the result.
  if (!r.ok()) {
    [&] { FAIL() << argv[0] << ": " << r.error().message(); }();
    return false;
  }
  if (!c.Status.ok()) {
    [&] { FAIL() << argv[0] << " " << argv.back() << ": " << c.Stderr << c.Stdout; }();
    return false;
  }
  return true;
}

}  // namespace quillmar::testing
