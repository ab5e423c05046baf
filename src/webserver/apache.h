// The Apache family: Apache httpd serving every site itself, nginx in front of an Apache that
// listens on loopback only, and LiteSpeed Enterprise, which reads Apache's files and runs lsphp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webserver/webserver.h"

namespace quillmar::webserver {

// The loopback ports of Apache behind nginx, plain HTTP and TLS, on 127.0.0.1. Only nginx's
// workers and root may connect to them: the node's loopback table (the firewall's) resets
// everyone else, since Apache takes the visitor's address from nginx's X-Real-IP.
inline constexpr int kBackendPlainPort = 81;
inline constexpr int kBackendSSLPort = 488;
// The loopback address nginx connects to the back end from, and the only peer whose X-Real-IP
// Apache believes. Apache's own workers pass the loopback table too and proxy wherever an
// account's .htaccess says ([P], with headers of its choosing), but always from 127.0.0.1: what
// they bring is taken as coming from 127.0.0.1, never from the address in their headers.
inline constexpr std::string_view kFrontSource = "127.0.0.2";

// Apache httpd, PHP through the account's PHP-FPM socket.
class Apache : public Driver {
 public:
  Apache(const sys::Env& env, const Sources& sources)
      : Apache(env, sources, {"apache", "apache", "httpd", true, "apache"}) {}

  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;
  // The account's file.
  static std::string ConfigFile(const std::string& username);

 protected:
  // For LiteSpeed, which reads Apache's files under its own name, unit and group.
  Apache(const sys::Env& env, const Sources& sources, Traits traits)
      : Driver(env, sources, std::move(traits)) {}

 private:
  // httpd's open-file limit changed: the next reload starts it again.
  bool new_limit_ = false;
};

// LiteSpeed Enterprise: Apache's files, lsphp with the node's and the account's ini files, a
// restart for a reload.
class LiteSpeed final : public Apache {
 public:
  LiteSpeed(const sys::Env& env, const Sources& sources)
      : Apache(env, sources, {"apache", "litespeed", "lsws", false, "nobody"}) {}

  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;
};

// nginx on the public ports in front of an Apache on 127.0.0.1:81 and :488.
class NginxApache final : public Driver, public MultiService, public GlobalCleaner {
 public:
  NginxApache(const sys::Env& env, const Sources& sources)
      : Driver(env, sources, {"nginx-apache", "nginx-apache", "nginx", true, "apache"}) {}

  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;

  std::vector<std::string> Services() const override { return {"httpd", "nginx"}; }
  base::Result<void> CleanGlobal(sys::Tx& tx) override;

 private:
  // httpd's open-file limit changed: the next reload starts it again.
  bool new_limit_ = false;
};

// The text of an account's Apache file for Apache httpd alone; its virtual hosts take the ACME
// path and the shield's rules in from ApacheServer's file.
std::string RenderApache(const std::vector<View>& views);
// The account's Apache file for LiteSpeed Enterprise: every virtual host self-contained, with
// LiteSpeed's PHP settings beside Apache's.
std::string RenderLiteSpeedApache(const std::vector<View>& views);
// The account's Apache file behind nginx: back-end virtual hosts on loopback.
std::string RenderApacheBackend(const std::vector<View>& views);
// The account's nginx file in front of Apache. http2_on as for RenderNginx.
std::string RenderNginxProxy(const std::vector<View>& views, bool http2_on);

// Switches the public Listen lines of httpd.conf and ssl.conf into proxy mode (commented out with
// a marker) or back, and writes or removes Apache's loopback Listen file. Idempotent.
base::Result<void> ApacheListen(sys::Tx& tx, const sys::Env& env, bool proxy_mode);

}  // namespace quillmar::webserver
