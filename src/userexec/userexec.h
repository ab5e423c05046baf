// Commands run with the rights of a hosting account. The agent never switches user itself: a caged
// account's program runs inside its cage through the cage launcher's run entry, any other
// account's through runuser, each with every value a separate argument and never a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "execx/execx.h"
#include "model/model.h"

namespace quillmar::userexec {

// The program that drops to an account that is not caged, found on the search path below.
inline constexpr std::string_view kRunuser = "runuser";

// The launcher or runuser itself is started through env -i with only a search path: the agent's
// own environment (its proxy or controller settings) never reaches it, nor the account's program.
inline constexpr std::string_view kEnv = "/usr/bin/env";
inline constexpr std::string_view kLauncherPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The command that runs argv (an absolute program path and its arguments) as acct with the extra
// environment entries ("NAME=value") after the fixed ones. Only the program and the arguments
// are set: the caller sets the time limit and standard input. The record's UID stays 0: the
// launcher and runuser start as root and drop to the account.
execx::Cmd Cmd(const model::Account& acct, const std::vector<std::string>& env,
               const std::vector<std::string>& argv);

}  // namespace quillmar::userexec
