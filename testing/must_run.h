// Set-up commands of tests (useradd, groupadd, ip …) that must succeed.
#pragma once

#include <string>
#include <vector>

namespace quillmar::testing {

// Runs argv (argv[0] a full path) with a plain PATH. When it cannot start or does not exit 0, the
// current test fails fatally, naming the program and its output (check the result, or
// ::testing::Test::HasFatalFailure(), before using what the command was to set up).
bool must_run(const std::vector<std::string>& argv);

}  // namespace quillmar::testing
