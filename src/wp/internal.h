// Helpers shared by the WordPress manager's files: input patterns, the wp-cli runner, programs
// run as the account, and the account-side file writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/error.h"
#include "execx/execx.h"
#include "wp/wp.h"

namespace quillmar::wp::internal {

using namespace std::chrono_literals;
using Limit = std::chrono::nanoseconds;

const RE2& slugRE();
const RE2& siteURLRE();
const RE2& versionRE();
const RE2& prefixRE();
bool matches(const RE2& re, std::string_view s);

std::string phpBin(std::string_view version);
// The cleaned site directory inside the home (empty: the home's public_html).
base::Result<std::string> inHome(const Account& acct, const std::string& path);

// The wp-cli command for the site directory, not yet started.
execx::Cmd cmd(const Account& acct, const std::string& dir, Limit limit,
               std::vector<std::string> args);
// The command that runs program as the account.
execx::Cmd asAccount(const Account& acct, Limit limit, const std::string& program,
                     std::vector<std::string> args);

// wp-cli's standard output beside the shortened error. A secret goes to standard input as one
// line (the arguments name the field wp-cli prompts for) and is blanked out of what comes back.
base::Partial<std::string> run(const sys::Env& env, const base::Context& ctx,
                               const std::string& dir, Limit limit, std::vector<std::string> args,
                               const Account& acct, std::string_view secret = {});
base::Partial<std::string> runAs(const sys::Env& env, const base::Context& ctx, Limit limit,
                                 const std::string& program, std::vector<std::string> args,
                                 const Account& acct);
base::Error cleanErr(std::string_view out, std::string_view err, int exit_code,
                     const base::Error& runner_err);

// The kind of the error run gives on a node without wp-cli.
inline const base::ErrorKind ErrNoWPCLI{"wp-cli is not installed"};

// The option's value, empty on any failure.
std::string option(const sys::Env& env, const base::Context& ctx, const std::string& dir,
                   const std::string& name, const Account& acct);

// File work as the account through the file-manager child, strictly below the home.
base::Result<void> ensureAccountDir(const Account& acct, const std::string& path);
base::Result<void> writeAccountFile(const Account& acct, const std::string& path,
                                    std::string_view content);
base::Result<void> removeFile(const Account& acct, const std::string& path);

// One error of many: the only one as it is, several as their texts joined with "; ".
std::optional<base::Error> joinErrors(std::vector<base::Error> errs);

}  // namespace quillmar::wp::internal
