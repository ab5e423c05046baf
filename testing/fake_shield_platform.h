// The shield daemon's machine for tests: records every nft script (list set writes as the script
// of the same effect) and web-server reload, answers with scripted results, and gives fixed node
// addresses and counters.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shield/nft.h"

namespace quillmar::testing {

class FakeShieldPlatform final : public shield::Platform {
 public:
  base::Result<void> Nft(const base::Context&, const std::string& script) override {
    std::lock_guard lk(mu);
    scripts.push_back(script);
    if (!nft_error.empty()) return base::Error(nft_error);
    return {};
  }
  base::Result<void> WriteLists(const base::Context&,
                                const std::vector<shield::ListWrite>& writes) override {
    std::lock_guard lk(mu);
    scripts.push_back(shield::ListScript(writes));
    if (!nft_error.empty()) return base::Error(nft_error);
    return {};
  }
  base::Result<shield::Counters> ReadCounters(const base::Context&) override {
    std::lock_guard lk(mu);
    return counters;
  }
  base::Result<void> ReloadWeb(const base::Context&, const std::string& web) override {
    std::lock_guard lk(mu);
    reloads.push_back(web);
    if (!reload_error.empty()) return base::Error(reload_error);
    return {};
  }
  std::vector<std::string> LocalAddrs() override {
    std::lock_guard lk(mu);
    return local;
  }
  std::vector<std::string> TakeScripts() {
    std::lock_guard lk(mu);
    return std::exchange(scripts, {});
  }

  std::mutex mu;
  std::vector<std::string> scripts, reloads, local;
  std::string nft_error, reload_error;
  shield::Counters counters;
};

}  // namespace quillmar::testing
