// Mail duties for the agent's mail loop: by default both bridges serve until the context ends and
// nothing is learned; a test sets what each answers and reads how often each ran.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/spam_loop.h"

namespace quillmar::testing {

class FakeMailDuties final : public agent::MailDuties {
 public:
  base::Result<void> ServeUIBridge(const base::Context& ctx) const override {
    ++ui_starts;
    return serve(ctx, ui_error);
  }
  base::Result<void> ServeSendmail(const base::Context& ctx) const override {
    ++sendmail_starts;
    return serve(ctx, sendmail_error);
  }
  base::Result<int> LearnSpool(const base::Context&) const override {
    std::lock_guard lk(mu_);
    const size_t run = learn_runs++;
    return run < learned.size() ? learned[run] : base::Result<int>(0);
  }

  // The error a bridge returns at once on each start; unset: it serves until the context ends.
  std::optional<base::Error> ui_error;
  std::optional<base::Error> sendmail_error;
  // The answers of the learning runs, in order; 0 after them.
  std::vector<base::Result<int>> learned;

  mutable std::atomic<int> ui_starts = 0;
  mutable std::atomic<int> sendmail_starts = 0;
  mutable std::atomic<size_t> learn_runs = 0;

 private:
  static base::Result<void> serve(const base::Context& ctx, const std::optional<base::Error>& err) {
    if (err) return *err;
    while (ctx.sleep_for(std::chrono::hours(1))) {
    }
    return base::ok();
  }

  mutable std::mutex mu_;
};

}  // namespace quillmar::testing
