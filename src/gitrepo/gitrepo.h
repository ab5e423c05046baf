// An account's git repositories inside its home: clone or start one, report the state of several
// in one pass, pull, check out a branch, and run the deployment tasks of a repository's
// .cpanel.yml. git and the deployment shell run as the account, never as root.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "execx/execx.h"
#include "model/model.h"

namespace quillmar::gitrepo {

// The state of one repository. Only Path and State are set for "missing" and "not_repo".
struct Info {
  std::string Path{};
  std::string State{};  // "ok", "missing" or "not_repo"
  std::string Branch{};
  std::vector<std::string> Branches{};
  std::string Remote{};
  std::string Commit{};
  std::string Author{};
  std::string Email{};
  std::int64_t Date = 0;
  std::string Message{};
  std::int64_t Changes = 0;
  bool Deployable = false;
};
BOOST_DESCRIBE_STRUCT(Info, (),
                      (Path, State, Branch, Branches, Remote, Commit, Author, Email, Date, Message,
                       Changes, Deployable))
constexpr auto json_options(const Info*) {
  return std::array{
      json::Opt{"Path", 0, "path"},
      json::Opt{"State", 0, "state"},
      json::Opt{"Branch", json::omitempty, "branch"},
      json::Opt{"Branches", json::omitempty, "branches"},
      json::Opt{"Remote", json::omitempty, "remote"},
      json::Opt{"Commit", json::omitempty, "commit"},
      json::Opt{"Author", json::omitempty, "author"},
      json::Opt{"Email", json::omitempty, "email"},
      json::Opt{"Date", json::omitempty, "date"},
      json::Opt{"Message", json::omitempty, "message"},
      json::Opt{"Changes", 0, "changes"},
      json::Opt{"Deployable", 0, "deployable"},
  };
}

// The clean path of a repository relative to the home.
base::Result<std::string> RelPath(std::string_view path);
// Only https, http, ssh and git URLs and SCP-like addresses.
base::Result<void> ValidCloneURL(std::string_view url);
base::Result<void> ValidBranch(std::string_view name);
// The deployment.tasks lines of a .cpanel.yml text, 1 to 200 of them.
base::Result<std::vector<std::string>> Tasks(std::string_view text);

// The repository operations of one account. A value built per job; it keeps no state.
class Manager {
 public:
  Manager(model::Account acct, execx::Runner& run) : acct_(std::move(acct)), run_(&run) {}

  base::Result<std::vector<Info>> Status(const base::Context& ctx,
                                         const std::vector<std::string>& paths) const;
  // An empty URL makes an empty repository whose first branch is main.
  base::Result<void> Create(const base::Context& ctx, std::string_view path, std::string_view url,
                            std::string_view branch) const;
  base::Partial<std::string> Pull(const base::Context& ctx, std::string_view path) const;
  base::Result<void> Checkout(const base::Context& ctx, std::string_view path,
                              std::string_view branch) const;
  // Runs the tasks of the repository's .cpanel.yml (its text) in the account's cage.
  base::Partial<std::string> Deploy(const base::Context& ctx, std::string_view path,
                                    std::string_view cpanel_yml) const;

 private:
  base::Partial<std::string> git(const base::Context& ctx, std::chrono::nanoseconds limit,
                                 std::vector<std::string> args) const;
  std::string dir(const std::string& rel) const { return acct_.home + "/" + rel; }

  model::Account acct_;
  execx::Runner* run_;
};

namespace internal {
std::vector<Info> parseStatus(std::string_view out);
std::string lastLine(std::string_view output, const base::Error& err);
}  // namespace internal

}  // namespace quillmar::gitrepo
