// The nginx flavour: nginx serves every site itself, PHP through the account's PHP-FPM socket.
#pragma once

#include <string>
#include <string_view>

#include "webserver/webserver.h"

namespace quillmar::webserver {

class Nginx final : public Driver {
 public:
  Nginx(const sys::Env& env, const Sources& sources)
      : Driver(env, sources, {"nginx", "nginx", "nginx", true, "nginx"}) {}

  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;

  // The account's file.
  static std::string ConfigFile(const std::string& username);
};

// nginx reads no .htaccess file: a directory is protected by the account's configuration,
// rendered from the password files HOME/.htpasswds/DIR/passwd whose DIR lies in or above a
// site's document root. Fails with "directory %q cannot be protected on nginx" when the path of
// dir (relative to home) or of its password file cannot be written there.
base::Result<void> NginxProtectable(std::string_view home, std::string_view dir);

// The content of /etc/nginx/conf.d/00-quillmar.conf, the http-level part the accounts' files
// rely on: the cache of open access logs and the variables that send plain HTTP to HTTPS.
std::string NginxHTTP();

// The nginx unit's reload as the node runs it: a HUP to the master. The distributions' units
// reload with `nginx -s reload`, which reads and checks the whole configuration once more before
// it signals; the agent has just tested it, and at thousands of sites that second read doubles
// every sync. Writes the drop-in (NginxReloadDropIn) and reloads systemd when the node has an
// nginx unit and the drop-in is missing or differs; true when written.
base::Result<bool> NginxSignalReload(const base::Context& ctx, const sys::Env& env);
std::string_view NginxReloadDropIn();

}  // namespace quillmar::webserver
