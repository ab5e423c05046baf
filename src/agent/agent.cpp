#include "agent/agent.h"

#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "localapi/localapi.h"

namespace quillmar::agent {

using namespace std::chrono_literals;
using base::Error;
using base::Result;

namespace {

constexpr auto kPollFullRecheck = 200ms;
constexpr auto kRejectedWait = 60s;
constexpr auto kMaxBackoffDoubling = 30s;
constexpr auto kShutdownJobWait = 2min;
constexpr auto kEnrollFirstWait = 5s;
constexpr auto kEnrollMaxDoubling = 60s;
constexpr auto kConfigSaveRetry = 30s;

std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// --- TaskGroup ---

TaskGroup::~TaskGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.splice(tasks.end(), tasks_);
  }
  tasks.clear();  // joins, outside the lock the tasks take when they finish
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  reap();
  auto& task = tasks_.emplace_back();
  ++running_;
  task.thread = std::jthread([this, &task, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(mu_);
    task.done = true;
    --running_;
    cv_.notify_all();
  });
}

void TaskGroup::reap() {
  tasks_.remove_if([](Task& t) { return t.done; });
}

bool TaskGroup::wait_for(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return running_ == 0; });
}

// --- construction ---

std::string osRelease(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view v = std::string_view(line).substr(12);
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    return std::string(v);
  }
  return "linux";
}

std::chrono::nanoseconds jobTimeout(std::string_view type) {
  static const std::string_view eight_hours[] = {
      "backup.run",      "backup.check",     "backup.restore",      "backup.download",
      "backup.ondemand", "cpmove.analyze",   "cpmove.user_analyze", "cpmove.restore",
      "cpmove.cleanup",  "transfer.package", "transfer.accounts"};
  static const std::string_view one_hour[] = {"wp.install",      "wp.update",       "wp.clone",
                                              "pma.install",     "webmail.install", "mail.install",
                                              "runtimes.install"};
  for (auto t : eight_hours) {
    if (t == type) return 8h;
  }
  if (type == "system.update") return 90min;
  for (auto t : one_hour) {
    if (t == type) return 1h;
  }
  if (type == "modsec.install") return 50min;
  return 30min;
}

Agent::Agent(const base::Logger& log, Options opts) : opts_(std::move(opts)), log_(log) {}

Agent::~Agent() {
  if (life_) life_->cancel();
}

Result<std::unique_ptr<Agent>> New(const std::string& config_path, const base::Logger& log,
                                   Options opts) {
  std::unique_ptr<Agent> a(new Agent(log, std::move(opts)));
  a->Cfg = QM_TRY(config::Load(config_path));
  a->CfgPath = config_path;
  a->env_ = std::make_unique<sys::Env>(a->os_);
  a->store_ = QM_TRY(state::Store::Open(*a->env_, a->Cfg.state_path));
  a->metrics_ = std::make_unique<metrics::Collector>(
      *a->env_, std::vector<std::string>{"/", a->Cfg.home_base});
  a->registry_ = std::make_unique<jobs::Registry>();
  a->services_ = std::make_unique<services::Manager>(*a->env_);
  a->procs_ = std::make_unique<procs::Manager>(*a->env_);
  jobs::Deps deps;
  deps.Store = a->store_.get();
  deps.Env = a->env_.get();
  deps.Services = a->services_.get();
  deps.Procs = a->procs_.get();
  deps.Metrics = a->metrics_.get();
  deps.Version = std::string(kVersion);
  deps.ReleaseBase = a->Cfg.release_base;
  jobs::Register(*a->registry_, deps);
  a->client_.emplace(QM_TRY(controller::Client::New(
      a->Cfg.controllers, a->Cfg.node_token, std::string(kVersion), a->Cfg.ca_file,
      a->Cfg.client_cert, a->Cfg.client_key, *a->opts_.clock)));
  a->runner_ = std::make_unique<jobs::Runner>(*a->registry_, *a->store_, log, *a->opts_.clock);
  return a;
}

// --- run ---

Result<void> Agent::Run(const base::Context& parent) {
  life_ = parent.with_cancel();
  const base::Context& ctx = *life_;
  boost::json::array urls;
  for (const auto& u : Cfg.controllers) urls.emplace_back(u);
  log_.info("quillmar-agent starting",
            {{"version", kVersion},
             base::Attr::raw("controllers", json::encode(boost::json::value(urls)))});

  background_.spawn([this, ctx] {
    if (auto r = localapi::Serve(ctx, Cfg.local_socket, *registry_, log_); !r) {
      log_.error("local socket", {base::err(r.error())});
    }
  });

  if (Cfg.node_token == config::kStandaloneToken) {
    log_.info("standalone mode: controller disabled, use quillmarctl");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    ctx.wait(lk, cv, [] { return false; });
    return {};
  }
  if (Cfg.node_token.empty()) QM_CHECK(enroll(ctx));

  // The first heartbeat's CPU share covers the time since this sample.
  (void)metrics_->Collect();
  {
    std::jthread hb([this, ctx] { heartbeatLoop(ctx); });
    pollLoop(ctx);
  }
  log_.info("quillmar-agent stopped");
  return {};
}

Result<void> Agent::enroll(const base::Context& ctx) {
  std::string host = hostname();
  std::chrono::nanoseconds wait = kEnrollFirstWait;
  controller::EnrollResponse resp;
  for (;;) {
    std::string os = osRelease(opts_.os_release);
    auto r = client_->Enroll(ctx, Cfg.enroll_token, host, kVersion, os);
    if (r) {
      resp = std::move(*r);
      break;
    }
    if (base::is(r.error(), controller::ErrRejected)) {
      return Error("enrollment token rejected; create a new one in the admin panel");
    }
    log_.warn("enroll failed, retrying", {base::err(r.error())});
    if (!opts_.clock->sleep(ctx, wait)) return *ctx.err();
    if (wait < kEnrollMaxDoubling) wait *= 2;
  }
  Cfg.node_token = resp.node_token;
  Cfg.enroll_token.clear();
  if (auto r = Cfg.Save(CfgPath); !r) {
    // The enrolment token is spent: keep the node running on the token in memory and keep
    // trying to write it down, rather than lose it.
    log_.error("save configuration after enrollment", {base::err(r.error())});
    background_.spawn([this, ctx] { saveConfigUntilDone(ctx); });
  }
  client_->SetToken(resp.node_token);
  log_.info("enrolled", {{"node_id", resp.node_id}});
  return {};
}

void Agent::saveConfigUntilDone(const base::Context& ctx) {
  while (opts_.clock->sleep(ctx, kConfigSaveRetry)) {
    auto r = Cfg.Save(CfgPath);
    if (r) {
      log_.info("configuration saved", {{"path", CfgPath}});
      return;
    }
    log_.error("save configuration after enrollment", {base::err(r.error())});
  }
}

void Agent::pollLoop(const base::Context& ctx) {
  {
    std::lock_guard lk(pending_mu_);
    pending_cap_ = 16 * static_cast<size_t>(Cfg.concurrency);
  }
  runner_->SetSlots(static_cast<size_t>(Cfg.concurrency));
  std::chrono::nanoseconds backoff = 1s;
  while (!ctx.done()) {
    size_t free;
    {
      std::lock_guard lk(pending_mu_);
      free = pending_cap_ - std::min(pending_, pending_cap_);
    }
    if (free == 0) {
      opts_.clock->sleep(ctx, kPollFullRecheck);
      continue;
    }
    auto polled = client_->Poll(ctx, static_cast<int>(free));
    if (!polled) {
      if (ctx.done()) break;
      std::chrono::nanoseconds wait = backoff;
      if (base::is(polled.error(), controller::ErrRejected)) {
        log_.error("node token rejected by controller; re-enroll this node");
        wait = kRejectedWait;
      }
      log_.warn("poll failed", {base::err(polled.error()), {"retry_in", wait}});
      opts_.clock->sleep(ctx, wait);
      backoff = wait < kMaxBackoffDoubling ? 2 * wait : wait;
      continue;
    }
    backoff = 1s;
    auto& batch = *polled;
    if (batch.empty()) continue;
    std::vector<std::string> ids;
    for (const auto& j : batch) ids.push_back(j.id);
    background_.spawn([this, ids = std::move(ids)] {
      if (auto r = client_->Ack(base::Context::background(), ids); !r) {
        log_.debug("job ack failed (the controller re-sends unacknowledged jobs)",
                   {base::err(r.error())});
      }
    });
    for (auto& job : batch) {
      {
        std::lock_guard lk(inflight_mu_);
        if (!inflight_.insert(job.id).second) continue;
      }
      {
        // More jobs than asked for: wait for places (the job is already acknowledged).
        std::unique_lock lk(pending_mu_);
        pending_cv_.wait(lk, [&] { return pending_ < pending_cap_; });
        ++pending_;
      }
      jobs_.spawn([this, job = std::move(job)] { jobTask(job); });
    }
  }
  if (!jobs_.wait_for(kShutdownJobWait)) {
    log_.warn("shutdown: jobs still running after 2 minutes");
  }
}

void Agent::jobTask(const controller::Job& job) {
  {
    // Shutdown never cancels a running job; only its time limit does.
    auto limit = opts_.job_timeout ? opts_.job_timeout(job.type) : jobTimeout(job.type);
    base::Context jctx = base::Context::background().with_timeout(limit);
    jobs::JobResult res = runner_->Run(jctx, job.id, job.type, job.payload.text);
    jctx.cancel();
    // The report is sent also when the job used up its time limit; its tries bound it.
    if (auto r = client_->Report(base::Context::background(), job.id, res.status, res.output,
                                 res.error, res.duration_ms);
        !r) {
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
