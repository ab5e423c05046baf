#include "agent/poller.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace quillmar::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kPollFullRecheck = 200ms;
constexpr auto kRejectedWait = 60s;
constexpr auto kMaxBackoffDoubling = 30s;
// How much of a refused id the log shows, and how many refusals of one batch it names.
constexpr std::size_t kRefusedIdCut = 40;
constexpr std::size_t kRefusalsLogged = 10;

}  // namespace

bool Poller::AcceptableId(std::string_view id) {
  if (id.empty() || id.size() > kMaxJobIdBytes) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Poller::Poller(controller::Client& client, jobs::Runner& runner, const jobs::Registry& reg,
               const base::Logger& log, const base::Clock& clock)
    : client_(client), runner_(runner), reg_(reg), log_(log), clock_(clock) {}

bool Poller::Run(const base::Context& ctx, int concurrency) {
  {
    std::lock_guard lk(pending_mu_);
    pending_cap_ = 16 * static_cast<std::size_t>(concurrency);
  }
  runner_.SetSlots(static_cast<std::size_t>(concurrency));
  std::chrono::nanoseconds backoff = 1s;
  while (!ctx.done()) {
    std::size_t free;
    {
      std::lock_guard lk(pending_mu_);
      free = pending_cap_ - std::min(pending_, pending_cap_);
    }
    if (free == 0) {
      clock_.sleep(ctx, kPollFullRecheck);
      continue;
    }
    auto polled = client_.Poll(ctx, static_cast<int>(free));
    if (!polled) {
      if (ctx.done()) break;
      std::chrono::nanoseconds wait = backoff;
      if (base::is(polled.error(), controller::ErrRejected)) {
        log_.error("node token rejected by controller; re-enroll this node");
        wait = kRejectedWait;
      }
      log_.warn("poll failed", {base::err(polled.error()), {"retry_in", wait}});
      clock_.sleep(ctx, wait);
      backoff = wait < kMaxBackoffDoubling ? 2 * wait : wait;
      continue;
    }
    backoff = 1s;
    // An id that is too long or holds control characters is neither acknowledged, run, stored
    // nor reported: it is dropped here with a note in the log.
    std::vector<controller::Job> batch;
    batch.reserve(polled->size());
    std::size_t refused = 0;
    for (auto& job : *polled) {
      if (AcceptableId(job.id)) {
        batch.push_back(std::move(job));
      } else if (++refused <= kRefusalsLogged) {
        log_.warn("job id refused", {{"id", base::cut_bytes(job.id, kRefusedIdCut)},
                                     {"id_bytes", job.id.size()},
                                     {"type", base::cut_bytes(job.type, kRefusedIdCut)}});
      }
    }
    if (refused > kRefusalsLogged) {
      log_.warn("job ids refused", {{"count", refused}, {"not_logged", refused - kRefusalsLogged}});
    }
    polled->clear();
    if (batch.empty()) continue;
    std::vector<std::string> ids;
    for (const auto& j : batch) ids.push_back(j.id);
    acks_.spawn([this, ids = std::move(ids)] {
      if (auto r = client_.Ack(base::Context::background(), ids); !r) {
        log_.debug("job ack failed (the controller re-sends unacknowledged jobs)",
                   {base::err(r.error())});
      }
    });
    for (auto& job : batch) {
      // Once shutdown has begun no further job of the batch starts; the controller sends the
      // unreported ones again.
      if (ctx.done()) break;
      {
        std::lock_guard lk(inflight_mu_);
        if (!inflight_.insert(job.id).second) continue;
      }
      bool placed;
      {
        // More jobs than asked for: wait for places (the job is already acknowledged).
        std::unique_lock lk(pending_mu_);
        placed = ctx.wait(lk, pending_cv_, [&] { return pending_ < pending_cap_; });
        if (placed) ++pending_;
      }
      if (!placed) {
        std::lock_guard lk(inflight_mu_);
        inflight_.erase(job.id);
        break;
      }
      jobs_.spawn([this, job = std::move(job)] { jobTask(job); });
    }
  }
  if (!jobs_.wait_for(kShutdownJobWait)) {
    log_.warn("shutdown: jobs still running after 2 minutes");
    return false;
  }
  return true;
}

void Poller::jobTask(const controller::Job& job) {
  {
    // Shutdown never cancels a running job; only its time limit does.
    base::Context jctx =
        base::Context::background().with_timeout(reg_.PolicyOf(job.type).time_limit);
    controller::JobResult res = runner_.Run(jctx, job.id, job.type, job.payload.text);
    jctx.cancel();
    // The report is sent also when the job used up its time limit; its tries bound it.
    if (auto r = client_.Report(base::Context::background(), job.id, res); !r) {
      log_.error("report failed", {{"job", job.id}, base::err(r.error())});
    }
  }
  {
    std::lock_guard lk(pending_mu_);
    --pending_;
  }
  pending_cv_.notify_all();
  std::lock_guard lk(inflight_mu_);
  inflight_.erase(job.id);
}

}  // namespace quillmar::agent
