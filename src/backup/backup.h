// Backup destinations and the two engines that keep backups there: restic for the incremental
// snapshots of all accounts (one repository per destination) and rclone for the folders of full
// archives (one folder per account).
//
// A destination is an S3 bucket, an SFTP server or a directory on the node. Every operation checks
// it before use. Secrets never stand on a command line: restic reads the repository password on
// its standard input, S3 keys, SSH keys, SSH passwords and known-hosts lines go into temporary
// files of mode 0600 that are removed on every way out, and rclone gets a temporary configuration
// file of mode 0600.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::sys {
class Env;
}
namespace quillmar::mysql {
class Manager;
}

namespace quillmar::backup {

// Where backups go, as the controller sends it under "dest". Which fields count depends on type.
struct Dest {
  // "s3", "sftp", "ssh" (the same as "sftp") or "local".
  std::string type{};
  // Password of the restic repository.
  std::string repo_pass{};
  // s3: the bucket, a folder inside it (slashes at its ends are ignored), the URL of an
  // S3-compatible service (empty: Amazon S3), the region (optional) and the keys.
  std::string bucket{};
  std::string prefix{};
  std::string endpoint{};
  std::string region{};
  std::string access_key{};
  std::string secret_key{};
  // sftp: server, SSH port (0 means 22), login name.
  std::string host{};
  std::int64_t port = 0;
  std::string user{};
  // sftp: the directory on the server; local: the directory on the node.
  std::string path{};
  // sftp: the login password, used only without ssh_key; the private key text.
  std::string password{};
  std::string ssh_key{};
  // sftp: the server's public host key, one line "algorithm base64". When empty the key the
  // server first shows is trusted and kept for later connections.
  std::string host_key{};
};
BOOST_DESCRIBE_STRUCT(Dest, (),
                      (type, repo_pass, bucket, prefix, endpoint, region, access_key, secret_key,
                       host, port, user, path, password, ssh_key, host_key))
constexpr auto json_options(const Dest*) {
  return std::array{json::Opt{"host_key", json::omitempty}};
}

// The answer of a destination test.
struct CheckResult {
  // The repository was created by this test.
  bool initialized = false;
  bool reachable = false;
  // What the caller should know although the test passed (an SFTP server key trusted on first
  // use).
  std::vector<std::string> warnings{};
};
BOOST_DESCRIBE_STRUCT(CheckResult, (), (initialized, reachable, warnings))
constexpr auto json_options(const CheckResult*) {
  return std::array{json::Opt{"warnings", json::omitempty}};
}

// The local destination roots: a local destination lies in one of them.
inline constexpr std::array<std::string_view, 7> kLocalRoots = {
    "/backup", "/backups", "/srv", "/mnt", "/media", "/data", "/var/backups"};

// The agent's lasting known-hosts file for SFTP destinations without a host key: the key a server
// first shows for a host and port is recorded here, and every later connection must show it.
inline constexpr std::string_view kKnownHostsFile = "/var/lib/quillmar/backup-known-hosts";

// The backup manager. Built once by the agent; a backup run that should run at low priority works
// with a copy made by Lowered.
class Manager {
 public:
  Manager(const sys::Env& env, const mysql::Manager* db) : env_(&env), db_(db) {}

  // A copy whose programs run at the lowest CPU priority and in the idle I/O class when low.
  Manager Lowered(bool low) const {
    Manager m = *this;
    m.low_ = low;
    return m;
  }
  bool Low() const { return low_; }
  const sys::Env& Env() const { return *env_; }
  const mysql::Manager* DB() const { return db_; }

  // Tests a destination: opens its restic repository, creating it when it does not exist yet.
  base::Result<CheckResult> Check(const base::Context& ctx, const Dest& dest) const;

 private:
  const sys::Env* env_;
  const mysql::Manager* db_;
  bool low_ = false;
};

}  // namespace quillmar::backup
