#include "userexec/userexec.h"

#include "cageconf/paths.h"

namespace quillmar::userexec {

execx::Cmd Cmd(const model::Account& acct, const std::vector<std::string>& env,
               const std::vector<std::string>& argv) {
  execx::Cmd cmd;
  cmd.Name = std::string(kEnv);
  std::vector<std::string>& a = cmd.Args;
  a = {"-i", std::string(kLauncherPath)};
  if (acct.caged) {
    a.insert(a.end(),
             {std::string(cageconf::kLauncher), "run", acct.username, "--", "/usr/bin/env"});
  } else {
    a.insert(a.end(),
             {std::string(kRunuser), "-u", acct.username, "--", "/usr/bin/env", "-i",
              "HOME=" + acct.home, "USER=" + acct.username, "LOGNAME=" + acct.username,
              "PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=" + acct.home + "/tmp", "LANG=C.UTF-8"});
  }
  a.insert(a.end(), env.begin(), env.end());
  a.insert(a.end(), argv.begin(), argv.end());
  return cmd;
}

}  // namespace quillmar::userexec
