// The command line of quillmar-shield: "run" starts the daemon, every other command asks the
// running daemon over the control socket and prints its answer.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillmar::shield {

// args without the program name; returns the exit status.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The "in 1h30m" form of the time left until t (nearest minute; "now" when past).
std::string Left(std::int64_t unix_until, std::int64_t unix_now);

int Main(int argc, char** argv);

}  // namespace quillmar::shield
