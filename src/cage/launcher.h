// The launcher program quillmar-cage: the choice of entry point from the program name or the first
// argument, and the environment handed to programs inside a cage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cage/config.h"

namespace quillmar::cage {

enum class Entry { Shell, Sendmail, LSPHP, Run, App, Usage };

struct Dispatch {
  Entry entry = Entry::Usage;
  // LSPHP: the PHP version, the rest of the name after "quillmar-lsphp".
  std::string version{};
};

// The entry point for a program started as argv0 with args (the arguments after the name).
Dispatch Choose(std::string_view argv0, const std::vector<std::string>& args);

// The environment of programs in name's cage: the fixed entries, then the caller's TERM, LANG,
// TZ, MAILTO, LC_* and SSH_* entries in their order. environ is the launcher's own environment.
std::vector<std::string> shellEnv(const std::string& name, const User& user,
                                  const std::vector<std::string>& environ);

// The whole program; envp is main's third argument (nothing reads the environment elsewhere).
// Never returns: every entry ends in exec or in an exit with its status.
[[noreturn]] void Main(int argc, char** argv, char** envp);

}  // namespace quillmar::cage
