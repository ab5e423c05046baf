// The backup package's own tools: destination checks, the engine runner, the restic base and the
// rclone configuration of a destination. Every restic and rclone call of the package goes
// through these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "execx/execx.h"

namespace quillmar::backup::internal {

// Temporary files of one operation, removed when it ends, on every way out.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(TempFiles&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
  TempFiles& operator=(TempFiles&& other) noexcept;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() { Remove(); }

  void Add(std::string path) { paths_.push_back(std::move(path)); }
  void Take(TempFiles&& other);
  void Remove();
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// The destination checks every operation starts with.
base::Result<void> check(const Dest& d);
// A local destination directory: a clean absolute path in one of kLocalRoots.
base::Result<void> checkLocalPath(std::string_view path);
// Checks the path and makes it (0700), every component a plain directory of root or the agent.
base::Result<void> ensureLocalRepo(const std::string& path);

// A new file of mode 0600 in the system's temporary directory, named by pattern with a random
// part in place of "*", holding content.
base::Result<std::string> writeSecret(std::string_view pattern, std::string_view content);

// The known-hosts line of the destination's host key, in a temporary file.
base::Result<std::string> knownHostsFile(const Dest& d);

// The SSH command restic starts for an SFTP repository, and the files it needs.
struct SftpCommand {
  std::string command;
  TempFiles files;
  // Set when the server's key is trusted on first use.
  bool trust_on_first_use = false;
};
base::Result<SftpCommand> sftpCommand(const Dest& d, std::string_view known_hosts);

// What every restic call for a destination takes.
struct ResticBase {
  std::string repo;
  // NAME=value texts added to the agent's environment.
  std::vector<std::string> env;
  // Placed before every sub-command.
  std::vector<std::string> args;
  // The repository password, read by restic on its standard input.
  std::string password;
  TempFiles files;
  bool trust_on_first_use = false;

  // restic with the leading arguments and args.
  execx::Cmd Cmd(std::vector<std::string> args, std::chrono::nanoseconds timeout = {}) const;
};
base::Result<ResticBase> resticBase(const Dest& d, std::string_view known_hosts = kKnownHostsFile);

// The rclone configuration of a destination for one account.
struct RcloneConfig {
  std::string path;    // the configuration file, for "--config"
  std::string remote;  // "quillmar:<base>/fulls/<account>"
  TempFiles files;
};
base::Result<RcloneConfig> rcloneConfig(const base::Context& ctx, const Manager& m, const Dest& d,
                                        std::string_view account,
                                        std::string_view known_hosts = kKnownHostsFile);

// rclone's obscured form of a password.
base::Result<std::string> obscure(const base::Context& ctx, const Manager& m,
                                  std::string_view password);

// The command as it runs under the manager's priority.
execx::Cmd lowered(const Manager& m, execx::Cmd cmd);

// Runs an engine command (30 minutes when it has no time limit). A failure's text is the
// program's own message (trimmed standard error, else standard output, at most 500 bytes and
// "…"); the output comes back either way.
base::Partial<std::string> run(const base::Context& ctx, const Manager& m, execx::Cmd cmd);

// The engine's message of a failed run.
std::string engineMessage(const execx::RunResult& r);

// Makes sure the repository of a restic base exists; true when this call created it.
base::Result<bool> ensureRepo(const base::Context& ctx, const Manager& m, const ResticBase& b);

}  // namespace quillmar::backup::internal
