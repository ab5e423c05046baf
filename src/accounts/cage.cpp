// The agent's side of the cage: the account's entry in cage.json, its login shell and cage group,
// and the SHELL line of its crontab.
#include <sys/stat.h>

#include <fmt/format.h>
#include <charconv>

#include "accounts/accounts.h"
#include "accounts/internal.h"
#include "base/strings.h"
#include "cageconf/cageconf.h"
#include "sys/sys.h"

namespace quillmar::accounts {

namespace {

// Every change of cage.json in this process, read to write.
std::mutex cageMu;

base::Result<execx::RunResult> runCageTool(const sys::Env& env, const base::Context& ctx,
                                           execx::Cmd cmd) {
  auto out = env.Run.Run(ctx, cmd);
  if (!out.ok()) return std::move(*out.error);
  return std::move(out.value);
}

}  // namespace

base::Result<void> internal::checkCageHelper(const std::string& cage_helper_path) {
  struct stat st {};
  if (::stat(cage_helper_path.c_str(), &st) != 0) {
    return base::Error(
        fmt::format("cage helper {} is missing: run the cage setup first", cage_helper_path));
  }
  if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0) {
    return base::Error(fmt::format(
        "cage helper {} must be owned by root with the setuid bit (4755)", cage_helper_path));
  }
  return base::ok();
}

base::Result<void> Manager::cageHelperCheck() const {
  return internal::checkCageHelper(cage_helper_path_);
}

base::Result<std::int64_t> Manager::lookupGID(const std::string& username) const {
  auto out = QM_TRY(runCageTool(env_, base::Context::background(),
                                {.Name = "getent", .Args = {"passwd", username}}));
  const auto fields = base::split(base::trim_space(out.Stdout), ":");
  if (fields.size() < 4) return base::Error("unexpected getent output");
  return base::parse_int(fields[3]);
}

base::Result<void> Manager::cageEntry(bool add, const model::Account& acct) const {
  std::lock_guard lk(cageMu);
  auto users = QM_TRY(cageconf::LoadConfig(cage_config_path_));
  if (add) {
    cageconf::User u{.uid = acct.uid, .gid = acct.uid, .home = acct.home, .shell = acct.shell};
    if (auto gid = lookupGID(acct.username); gid && *gid >= 1000) u.gid = *gid;
    QM_CHECK(u.Validate(acct.username));
    users[acct.username] = u;
  } else {
    if (users.erase(acct.username) == 0) return base::ok();
  }
  QM_CHECK(env_.WriteFile(cage_config_path_, cageconf::Marshal({std::move(users)}), 0600));
  return base::ok();
}

base::Result<void> Manager::applyCageLogin(const base::Context& ctx,
                                           const model::Account& acct) const {
  if (acct.caged) {
    QM_CHECK(runCageTool(env_, ctx,
                         {.Name = "usermod",
                          .Args = {"-s", std::string(kCageShell), "-a", "-G",
                                   std::string(kCageGroup), acct.username}}));
  } else {
    QM_CHECK(runCageTool(
        env_, ctx, {.Name = "usermod", .Args = {"-s", std::string(kNoLogin), acct.username}}));
    // The user may never have been a member.
    (void)runCageTool(env_, ctx,
                      {.Name = "gpasswd", .Args = {"-d", acct.username, std::string(kCageGroup)}});
  }
  return cronShell(ctx, acct.username, acct.caged);
}

base::Result<void> Manager::cronShell(const base::Context& ctx, const std::string& username,
                                      bool caged) const {
  auto listed = runCageTool(env_, ctx, {.Name = "crontab", .Args = {"-l", "-u", username}});
  if (!listed || base::trim_space(listed->Stdout).empty()) return base::ok();
  std::string_view text = listed->Stdout;
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  if (caged) lines.push_back(fmt::format("SHELL={}", kCageShell));
  for (auto& line : base::split(text, "\n")) {
    if (!line.starts_with("SHELL=")) lines.push_back(std::move(line));
  }
  std::string tab = base::join(lines, "\n") + "\n";
  QM_CHECK(
      runCageTool(env_, ctx, {.Name = "crontab", .Args = {"-u", username, "-"}, .Stdin = tab}));
  return base::ok();
}

}  // namespace quillmar::accounts
