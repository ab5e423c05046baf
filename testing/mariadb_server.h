// A private MariaDB server for tests: a fresh data directory made by mariadb-install-db and
// mariadbd running as the mysql user on a unix socket in a temporary directory, no TCP. One server
// per test binary, started by the first test that asks for it and stopped by pid when the binary
// ends.
//
//   auto* db = testing::MariaDBServer::Shared();
//   if (db == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
//   mysql::Manager m(env);
//   m.DefaultsFile = db->DefaultsFile();
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::testing {

class MariaDBServer {
 public:
  // The binary's server, started at the first call; nullptr when it cannot run here (not root,
  // the programs missing, a failed start), with the reason in SkipReason().
  static MariaDBServer* Shared();
  static std::string SkipReason();
  // A server of the caller's own, started with these option file lines (a [mysqld] group and
  // its options) as its only options file beside the fixed ones above; nullptr with the reason in
  // SkipReason() where it cannot run. It is stopped when the pointer goes.
  static std::unique_ptr<MariaDBServer> StartWith(std::string_view server_options);

  // An options file (mode 0600) that points the client at the server as its root account.
  const std::string& DefaultsFile() const { return defaults_file_; }
  const std::string& Socket() const { return socket_; }

  // Runs SQL as the server's root account; the client's output, or its error.
  base::Result<std::string> Query(std::string_view sql) const;
  // Runs SQL as the server's root account and fails the calling test when it fails.
  std::string MustQuery(std::string_view sql) const;

  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

 private:
  MariaDBServer() = default;
  base::Result<void> start();
  void stop();

  std::string dir_;
  std::string defaults_file_;
  std::string socket_;
  std::string options_;
  int pid_ = -1;
};

}  // namespace quillmar::testing
