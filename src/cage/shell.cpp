// The login shell and SFTP entry, and the LiteSpeed PHP entry.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/error.h"
#include "base/strings.h"
#include "cage/enter.h"
#include "cage/entries.h"
#include "cage/launcher.h"

namespace quillmar::cage::internal {

namespace {

// These are the request words taken as SFTP. The whole word must match, so
// "/usr/lib/openssh/sftp-server2" counts as an ordinary command.
bool isSFTPServer(std::string_view word) {
  return word == "/usr/libexec/openssh/sftp-server" || word == "/usr/lib/openssh/sftp-server" ||
         word == "internal-sftp";
}

// The first match wins. Requiring '=' right after the name keeps a longer name such as
// SSH_CONNECTION_ID from matching SSH_CONNECTION. An unset variable and an empty one both give "".
std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return "";
}

bool isFile(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

void chdirOrDie(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) die(base::Error::os("chdir", dir, errno).message());
}

}  // namespace

void shell(const Invocation& inv) {
  Caller c = caller();
  if (!c.found) die("shell access is not available for this account");

  // Accepted: no argument (a login or interactive shell), or -c and one command text.
  std::optional<std::string> command;
  if (inv.args.size() >= 2 && inv.args[0] == "-c") {
    command = inv.args[1];
  } else if (!inv.args.empty()) {
    die("unsupported arguments");
  }
  std::vector<std::string> words = command ? base::fields(*command) : std::vector<std::string>{};
  const bool sftp = !words.empty() && isSFTPServer(words[0]);
  if (!c.user.shell && !sftp && (!command || !envValue(inv.env, "SSH_CONNECTION").empty())) {
    die("this hosting plan allows SFTP only (no SSH shell)");
  }

  // From here on paths are resolved in the cage, so the change to the home directory and the
  // look-up of the SFTP server must come after this call.
  if (auto r = Enter(c.name, c.user, false, false, OSHost()); !r.ok()) die(r.error().message());
  std::vector<std::string> env = shellEnv(c.name, c.user, inv.env);
  chdirOrDie(c.user.home);

  std::vector<std::string> argv;
  if (sftp) {
    // The requested word only selects SFTP; the program run is whichever of these two paths
    // applies in the cage. "internal-sftp -l INFO" becomes "/usr/libexec/openssh/sftp-server -l
    // INFO" when that file exists. The other words are passed as plain arguments, with no shell to
    // interpret them.
    argv.push_back(isFile("/usr/libexec/openssh/sftp-server") ? "/usr/libexec/openssh/sftp-server"
                                                              : "/usr/lib/openssh/sftp-server");
    argv.insert(argv.end(), words.begin() + 1, words.end());
  } else if (command) {
    argv = {"bash", "-c", *command};
  } else {
    std::string_view name = inv.name;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    // A leading '-' in the zeroth argument makes bash a login shell, so the caller's dash is
    // carried over: "-sh" gives "-bash", "/bin/sh" gives "bash".
    argv = {name.starts_with('-') ? "-bash" : "bash"};
  }
  const std::string program = argv[0].starts_with('/') ? argv[0] : "/bin/bash";
  // A successful exec does not return, so reaching the next line means it failed and err holds the
  // errno.
  int err = execProgram(program, argv, env);
  die("exec: {}", base::errno_text(err));
}

void lsphp(const std::string& version, const Invocation& inv) {
  // The version becomes part of the program path and the ini path, so it is checked before either
  // is built.
  if (!validPHPVersion(version)) die("invalid PHP version {}", base::quote(version));
  const std::string program = fmt::format("/usr/local/lsws/lsphp{}/bin/lsphp", version);
  Caller c = caller();
  std::vector<std::string> env = inv.env;
  if (c.found) {
    if (auto r = Enter(c.name, c.user, false, false, OSHost()); !r.ok()) die(r.error().message());
    struct stat st;
    if (::stat("/etc/quillmar-php.d", &st) == 0 && S_ISDIR(st.st_mode)) {
      // Inherited settings are removed first so that the appended one is the only one PHP can
      // find.
      std::erase_if(env, [](const std::string& e) { return e.starts_with("PHP_INI_SCAN_DIR="); });
      env.push_back(
          fmt::format("PHP_INI_SCAN_DIR=/usr/local/lsws/lsphp{}/etc/php.d:"
                      "/etc/quillmar-php.d",
                      version));
    }
  } else if (auto r = DropPrivileges(::getuid(), ::getgid()); !r.ok()) {
    die(r.error().message());
  }
  std::vector<std::string> argv = {"lsphp"};
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  int err = execProgram(program, argv, env);
  die("exec: {}", base::errno_text(err));
}

}  // namespace quillmar::cage::internal
