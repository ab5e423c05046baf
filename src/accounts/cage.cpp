// The agent's side of the cage: the account's entry in cage.json, its login shell and cage group,
// and the SHELL line of its crontab.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <charconv>

#include "accounts/accounts.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "sys/sys.h"

namespace quillmar::accounts {

namespace {

// One entry of cage.json, as the launcher reads it.
struct CageUser {
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string home;
  bool shell = false;
};
BOOST_DESCRIBE_STRUCT(CageUser, (), (uid, gid, home, shell))

struct CageFile {
  std::map<std::string, CageUser> users;
};
BOOST_DESCRIBE_STRUCT(CageFile, (), (users))

// Every change of cage.json in this process, read to write.
std::mutex cageMu;

base::Result<std::map<std::string, CageUser>> loadCageFile(const std::string& path) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::map<std::string, CageUser>{};
    return base::Error::os("open", path, errno);
  }
  std::string text = QM_TRY(base::read_all(fd.get(), path));
  CageFile file;
  if (auto r = json::decode(text, file); !r) return base::wrap("cage config", std::move(r).error());
  return std::move(file.users);
}

// The launcher's own check of an entry: a plain name, no system ids, a clean home under /home
// that ends in the name.
base::Result<void> validCageUser(const CageUser& u, std::string_view name) {
  bool ok_name = name.size() >= 2 && name.size() <= 32 && name[0] >= 'a' && name[0] <= 'z';
  for (char c : name) ok_name = ok_name && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  if (!ok_name) return base::Error(fmt::format("invalid user {}", base::quote(name)));
  if (u.uid < 1000 || u.gid < 1000) {
    return base::Error(fmt::format("refusing to cage system uid/gid {}/{}", u.uid, u.gid));
  }
  const auto slash = u.home.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(u.home)
                                    : std::string_view(u.home).substr(slash + 1);
  if (u.home != base::paths::clean(u.home) || !u.home.starts_with("/home") || last != name) {
    return base::Error(fmt::format("invalid home {}", base::quote(u.home)));
  }
  return base::ok();
}

base::Result<execx::Result> run(const sys::Env& env, const base::Context& ctx, execx::Cmd cmd) {
  auto out = env.Run.Run(ctx, cmd);
  if (!out.ok()) return std::move(*out.error);
  return std::move(out.result);
}

}  // namespace

base::Result<void> Manager::cageHelperCheck() const {
  struct stat st {};
  if (::stat(cageHelperPath.c_str(), &st) != 0) {
    return base::Error(
        fmt::format("cage helper {} is missing: run the cage setup first", cageHelperPath));
  }
  if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0) {
    return base::Error(fmt::format(
        "cage helper {} must be owned by root with the setuid bit (4755)", cageHelperPath));
  }
  return base::ok();
}

base::Result<std::int64_t> Manager::lookupGID(const std::string& username) const {
  auto out = QM_TRY(
      run(Env, base::Context::background(), {.Name = "getent", .Args = {"passwd", username}}));
  const auto fields = base::split(base::trim_space(out.Stdout), ":");
  if (fields.size() < 4) return base::Error("unexpected getent output");
  std::int64_t gid = 0;
  const std::string& f = fields[3];
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), gid);
  if (ec != std::errc() || end != f.data() + f.size() || f.empty()) {
    return base::Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", base::quote(f)));
  }
  return gid;
}

base::Result<void> Manager::cageEntry(bool add, const model::Account& acct) const {
  std::lock_guard lk(cageMu);
  auto users = QM_TRY(loadCageFile(cageConfigPath));
  if (add) {
    CageUser u{.uid = acct.uid, .gid = acct.uid, .home = acct.home, .shell = acct.shell};
    if (auto gid = lookupGID(acct.username); gid && *gid >= 1000) u.gid = *gid;
    QM_CHECK(validCageUser(u, acct.username));
    users[acct.username] = u;
  } else {
    if (users.erase(acct.username) == 0) return base::ok();
  }
  CageFile file{std::move(users)};
  QM_CHECK(Env.WriteFile(cageConfigPath, json::encode(file, {.indent = "  "}) + "\n", 0600));
  return base::ok();
}

base::Result<void> Manager::applyCageLogin(const base::Context& ctx,
                                           const model::Account& acct) const {
  if (acct.caged) {
    QM_CHECK(run(Env, ctx,
                 {.Name = "usermod",
                  .Args = {"-s", std::string(kCageShell), "-a", "-G", std::string(kCageGroup),
                           acct.username}}));
  } else {
    QM_CHECK(
        run(Env, ctx, {.Name = "usermod", .Args = {"-s", std::string(kNoLogin), acct.username}}));
    // The user may never have been a member.
    (void)run(Env, ctx,
              {.Name = "gpasswd", .Args = {"-d", acct.username, std::string(kCageGroup)}});
  }
  return cronShell(ctx, acct.username, acct.caged);
}

base::Result<void> Manager::cronShell(const base::Context& ctx, const std::string& username,
                                      bool caged) const {
  auto listed = run(Env, ctx, {.Name = "crontab", .Args = {"-l", "-u", username}});
  if (!listed || base::trim_space(listed->Stdout).empty()) return base::ok();
  std::string_view text = listed->Stdout;
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  if (caged) lines.push_back(fmt::format("SHELL={}", kCageShell));
  for (auto& line : base::split(text, "\n")) {
    if (!line.starts_with("SHELL=")) lines.push_back(std::move(line));
  }
  std::string tab = base::join(lines, "\n") + "\n";
  QM_CHECK(run(Env, ctx, {.Name = "crontab", .Args = {"-u", username, "-"}, .Stdin = tab}));
  return base::ok();
}

}  // namespace quillmar::accounts
