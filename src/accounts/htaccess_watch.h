// The .htaccess watcher of OpenLiteSpeed nodes: edited .htaccess files reach the sites'
// configuration without a sync.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "accounts/accounts.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace quillmar::htaccess {
class Tracker;
}

namespace quillmar::accounts {

// The watcher's clock and its pause between scans; tests replace them.
struct HtaccessOptions {
  const base::Clock* clock = &base::real_clock();
  std::chrono::nanoseconds every = std::chrono::seconds(20);
};

class HtaccessWatcher {
 public:
  // accounts orders the watcher's renders with every other account change.
  HtaccessWatcher(Manager& accounts, const sys::Env& env, const state::Store& store,
                  HtaccessOptions opts = {});
  HtaccessWatcher(const HtaccessWatcher&) = delete;
  HtaccessWatcher& operator=(const HtaccessWatcher&) = delete;

  // Wakes the watcher without waiting; any number of pokes during a scan make one more scan.
  void PokeHtaccess();
  // The watcher's wake-ups.
  Wakeup& pokeChan() { return poke_; }
  // Scans at once, then after every poke and every() after the end of the last scan, until ctx
  // ends. While the node runs OpenLiteSpeed, the accounts whose .htaccess files changed are
  // rendered again together; a failed scan is logged as ".htaccess reload" (log may be null).
  void WatchHtaccess(const base::Context& ctx, const base::Logger* log);
  // One scan with the watcher's tracker. A failed apply makes the tracker forget the roots of
  // that batch, so that the next scan tries them again; a refused reload is asked again on the
  // next scan, even when nothing changed since.
  base::Result<void> RefreshHtaccess(const base::Context& ctx, htaccess::Tracker& tracker);
  // The pause between scans.
  std::chrono::nanoseconds every() const { return htaccess_every_; }

 private:
  // The watcher's pause for the next scan: a poke ends it.
  bool waitHtaccess(const base::Context& ctx);

  Manager& accounts_;
  const sys::Env& env_;
  const state::Store& store_;
  const base::Clock* const htaccess_clock_;
  const std::chrono::nanoseconds htaccess_every_;

  Wakeup poke_;
  std::mutex nap_mu_;
  std::optional<base::Context> nap_;
  // The server refused the watcher's last reload; written under the accounts' change lock.
  std::atomic<bool> htaccess_owed_{false};
};

}  // namespace quillmar::accounts
