// The LiteSpeed side: the OpenLiteSpeed flavour and the lsphp pieces both LiteSpeed servers share
// (cage wrapper links, the check for needed versions, the external applications of
// httpd_config.xml, the disable_functions ini files and the start-up hardening).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "htaccess/htaccess.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

// OpenLiteSpeed: its own configuration language, one file per site and one include file.
class OpenLiteSpeed final : public Driver {
 public:
  OpenLiteSpeed(const sys::Env& env, const Sources& sources)
      : Driver(env, sources, {"openlitespeed", "openlitespeed", "lsws", false, "nobody"}) {}

  base::Result<void> Reload(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override;
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override;
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override;
  base::Result<void> Test(const base::Context& ctx) override;

  // The virtual-host name of a domain: "quillmar_" and the domain with dots as "_".
  static std::string VhostName(const std::string& domain);
  // The site's file.
  static std::string VhconfFile(const std::string& domain);

 private:
  // The lsphp programs the rendered sites need; set by SyncGlobal, read by Test.
  std::optional<std::set<std::string>> need_;
};

// The node-wide include file, without the shield's processor.
std::string RenderOLSInclude(const std::vector<View>& views);
// The file of one site; translation is the site's .htaccess translation when it has one, made
// with the view's protected directories merged in as SyncAccount makes it. Without one, the
// protected directories get their realms and contexts alone.
std::string RenderOLSVhconf(const model::Limits& limits,
                            const std::optional<htaccess::OLS>& translation, const View& view);

// Makes the cage wrapper links of the installed lsphp versions (when the cage launcher is
// installed), then checks that every needed lsphp program is installed.
base::Result<void> EnsureLSPHP(const base::Context& ctx, const sys::Env& env,
                               const std::optional<std::set<std::string>>& need);
// Points the lsphp external applications of LiteSpeed Enterprise's httpd_config.xml at the cage
// wrappers and adds the missing ones and the shield's proxy. True when the file changed.
base::Result<bool> LSWSExtApps(const sys::Env& env);
// Writes the node-wide ini file of every installed lsphp version.
base::Result<void> LSPHPIni(sys::Tx& tx, const sys::Env& env, const std::string& disable_functions);
// Writes the account's own lsphp ini file.
base::Result<void> LSPHPAccountIni(sys::Tx& tx, const model::Account& account,
                                   const model::NodeSettings& settings);
// The one-time pass that applies the wrappers and ini files to a LiteSpeed Enterprise node and
// restarts it when something changed. True when something changed.
base::Result<bool> HardenLiteSpeed(const base::Context& ctx, const sys::Env& env,
                                   const std::vector<model::Account>& accounts,
                                   const model::NodeSettings& settings);

}  // namespace quillmar::webserver
