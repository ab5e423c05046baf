// The Apache family: Apache httpd serving every site itself, nginx in front of an Apache that
// listens on loopback only, and LiteSpeed Enterprise, which reads Apache's files and runs lsphp.
#pragma once

#include <string>
#include <vector>

#include "webserver/webserver.h"

namespace quillmar::webserver {

// Apache httpd, PHP through the account's PHP-FPM socket.
class Apache : public Driver {
 public:
  using Driver::Driver;

  std::string Family() const override { return "apache"; }
  std::string Name() const override { return "apache"; }
  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  std::string Service() const override { return "httpd"; }
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;
  bool UsesFPM() const override { return true; }
  std::string WebGroup() const override { return "apache"; }

  // The account's file.
  static std::string ConfigFile(const std::string& username);
};

// LiteSpeed Enterprise: Apache's files, lsphp with the node's and the account's ini files, a
// restart for a reload.
class LiteSpeed final : public Apache {
 public:
  using Apache::Apache;

  std::string Name() const override { return "litespeed"; }
  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  std::string Service() const override { return "lsws"; }
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;
  bool UsesFPM() const override { return false; }
  std::string WebGroup() const override { return "nobody"; }
};

// nginx on the public ports in front of an Apache on 127.0.0.1:8181 and :8444.
class NginxApache final : public Driver, public MultiService, public GlobalCleaner {
 public:
  using Driver::Driver;

  std::string Family() const override { return "nginx-apache"; }
  std::string Name() const override { return "nginx-apache"; }
  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  std::string Service() const override { return "nginx"; }
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;
  bool UsesFPM() const override { return true; }
  std::string WebGroup() const override { return "apache"; }

  std::vector<std::string> Services() const override { return {"httpd", "nginx"}; }
  base::Result<void> CleanGlobal(sys::Tx& tx) override;
};

// The text of an account's Apache file.
std::string RenderApache(const std::vector<View>& views);
// The account's Apache file behind nginx: back-end virtual hosts on loopback.
std::string RenderApacheBackend(const std::vector<View>& views);
// The account's nginx file in front of Apache. http2_on as for RenderNginx.
std::string RenderNginxProxy(const std::vector<View>& views, bool http2_on);

// Switches the public Listen lines of httpd.conf and ssl.conf into proxy mode (commented out with
// a marker) or back, and writes or removes Apache's loopback Listen file. Idempotent.
base::Result<void> ApacheListen(sys::Tx& tx, const sys::Env& env, bool proxy_mode);

}  // namespace quillmar::webserver
