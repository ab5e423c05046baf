// The switch of the node to another web server, with every account's PHP, directories and
// applications brought in line.
#pragma once

#include <string_view>

#include "accounts/accounts.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillmar::accounts {

class WebSwitch {
 public:
  // accounts orders the switch with every other account change; clock paces the switch's waits
  // (tests step it).
  WebSwitch(Manager& accounts, const sys::Env& env, state::Store& store, php::Manager& php,
            apps::Manager& apps, const base::Clock& clock = base::real_clock());
  WebSwitch(const WebSwitch&) = delete;
  WebSwitch& operator=(const WebSwitch&) = delete;

  // Moves the node to the web server named to: prepares PHP for it, switches (rolling back on
  // failure), stores web_server, then brings every account's directories, PHP and applications in
  // line. plan is set to the switch's plan once both servers are known; a dry run stops there.
  // Holds the accounts' change lock for the whole run.
  base::Result<void> SwitchWebServer(const base::Context& ctx, std::string_view to, bool dry_run,
                                     webserver::SwitchPlan& plan);

 private:
  Manager& accounts_;
  const sys::Env& env_;
  state::Store& store_;
  php::Manager& php_;
  apps::Manager& apps_;
  const base::Clock* const switch_clock_;
};

}  // namespace quillmar::accounts
