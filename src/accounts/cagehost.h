// The node's side of the cage: the one-time host set-up, the node-wide switch, the status report
// and the probe run inside one account's cage.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "accounts/accounts.h"
#include "base/context.h"
#include "base/error.h"

namespace quillmar::accounts {

class CageHost {
 public:
  // rebuild syncs every account again after the node's cage setting changed; helper is the
  // cage launcher.
  CageHost(const sys::Env& env, state::Store& store, Rebuilder& rebuild,
           std::string helper = std::string(kCageHelper));
  CageHost(const CageHost&) = delete;
  CageHost& operator=(const CageHost&) = delete;

  // Prepares the node for caged accounts, step by step; a failed step ends the run.
  CageReport CageSetup(const base::Context& ctx) const;
  // Turns the node's cage on (after a successful set-up) or off and rebuilds every account. The
  // report comes with an error when nothing was changed or the setting could not be stored.
  base::Partial<CageReport> SetCage(const base::Context& ctx, bool enable);
  // Whether the set-up is in place; changes nothing.
  CageReport CageStatus(const base::Context& ctx) const;
  // Runs the probe inside a caged account's cage.
  base::Result<CageProbe> CageTest(const base::Context& ctx, const std::string& username) const;
  // Runs after the set-up restarted MariaDB onto socket units written from its options anew:
  // what mirrors the addresses those units hold (the loopback rules) follows them there.
  using PortsMoved = std::function<base::Result<void>(const base::Context&)>;
  void OnDatabasePortsMoved(PortsMoved f) { db_ports_moved_ = std::move(f); }

 private:
  base::Result<void> cageHelperCheck() const;

  const sys::Env& env_;
  state::Store& store_;
  Rebuilder& rebuild_;
  const std::string cage_helper_path_;
  PortsMoved db_ports_moved_;
};

}  // namespace quillmar::accounts
