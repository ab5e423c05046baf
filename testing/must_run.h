// Set-up commands of tests (useradd, groupadd, ip …) that must succeed.
#pragma once

#include <string>
#include <vector>

namespace quillmar::testing {

// Runs argv (argv[0] a full path) with a plain PATH and fails the current test, naming the program
// and its output, when it cannot start or does not exit 0.
void must_run(const std::vector<std::string>& argv);

}  // namespace quillmar::testing
