#include "agent/heartbeat.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/version.h"
#include "base/json.h"
#include "malware/malware.h"

namespace quillmar::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kListsRetry = 60s;
constexpr size_t kMaxEvents = 200;

void keepNewest(std::deque<services::Event>& q) {
  if (q.size() > kMaxEvents) q.erase(q.begin(), q.end() - kMaxEvents);
}

}  // namespace

Heartbeat::Heartbeat(controller::Client& client, const services::Manager& services,
                     metrics::Collector& metrics, const state::Store& store, const sys::Env& env,
                     const base::Logger& log, const base::Clock& clock, HeartbeatOptions opts)
    : client_(client),
      services_(services),
      metrics_(metrics),
      store_(store),
      env_(env),
      log_(log),
      clock_(clock),
      opts_(std::move(opts)) {}

void Heartbeat::QueueEvents(std::vector<services::Event> events) {
  std::lock_guard lk(ev_mu_);
  for (auto& e : events) events_.push_back(std::move(e));
  keepNewest(events_);
}

void Heartbeat::Run(const base::Context& ctx) {
  const base::Clock& clock = clock_;
  const std::chrono::nanoseconds every = opts_.every;
  auto next = clock.now() + every;
  while (!ctx.done()) {
    beat(ctx);
    auto now = clock.now();
    if (now >= next) {
      // The heartbeat outlasted the period: the next one goes at once, missed ticks are dropped.
      next += ((now - next) / every + 1) * every;
      continue;
    }
    if (!clock.sleep(ctx, next - now)) return;
    next += every;
  }
}

void Heartbeat::beat(const base::Context& ctx) {
  auto svc = services_.Status(ctx, {});
  std::vector<services::Event> events;
  {
    std::lock_guard lk(ev_mu_);
    events.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
  }
  const std::optional<shield::Report> report = shieldReport();
  std::vector<std::string> scans_done;
  if (opts_.malware != nullptr) scans_done = opts_.malware->TakeDone();
  internal::HeartbeatBody body{
      .accounts = static_cast<std::int64_t>(store_.AccountCount()),
      .agent_version = std::string(kVersion),
      .events = internal::encodeEvents(events),
      .metrics = internal::encodeMetrics(metrics_.Collect()),
      .security = internal::encodeSecurity(scans_done),
      .services = internal::encodeServices(svc),
      .shield = report ? internal::encodeShield(*report) : json::Raw{},
      .web_server = store_.Settings().web_server,
  };

  auto reply = client_.Heartbeat(ctx, json::Raw{internal::encodeBody(body)});
  if (!reply) {
    // Ended scans go back also when the agent stops, so the next start announces them.
    if (opts_.malware != nullptr && !scans_done.empty()) opts_.malware->Requeue(scans_done);
    if (ctx.done()) return;
    log_.warn("heartbeat failed", {base::err(reply.error())});
    std::lock_guard lk(ev_mu_);
    events_.insert(events_.begin(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
    keepNewest(events_);
    return;
  }
  shieldSent(report);
  if (report && !reply->shield_lists.empty() && reply->shield_lists != report->lists_version) {
    fetchShieldLists(ctx, reply->shield_lists);
  }
}

std::optional<shield::Report> Heartbeat::shieldReport() {
  struct stat st {};
  if (::stat(opts_.shield_socket.c_str(), &st) != 0) return std::nullopt;
  shield::Command cmd{.cmd = "report"};
  {
    std::lock_guard lk(sh_mu_);
    cmd.after_minute = sh_minute_;
    cmd.after_event = sh_event_;
  }
  auto reply = shield::Call(opts_.shield_socket, cmd);
  if (!reply || !reply->ok) return std::nullopt;
  shield::Report report;
  if (!json::decode(reply->data.text, report).ok()) return std::nullopt;
  return report;
}

void Heartbeat::shieldSent(const std::optional<shield::Report>& report) {
  if (!report) return;
  std::lock_guard lk(sh_mu_);
  for (const auto& m : report->minutes) sh_minute_ = std::max(sh_minute_, m.minute);
  for (const auto& e : report->events) sh_event_ = std::max(sh_event_, e.seq);
}

void Heartbeat::fetchShieldLists(const base::Context& ctx, const std::string& announced) {
  {
    std::lock_guard lk(sh_mu_);
    auto now = clock_.now();
    if (lists_try_ && now - *lists_try_ < kListsRetry) return;
    lists_try_ = now;
  }
  auto body = client_.ShieldLists(ctx);
  if (!body) {
    log_.warn("quillshield lists download failed", {base::err(body.error())});
    return;
  }
  shield::Lists lists;
  if (!json::decode(body->text, lists).ok() || lists.version.empty()) {
    log_.warn("quillshield lists: bad answer from the controller");
    return;
  }
  if (auto w = env_.WriteFile(opts_.shield_lists, body->text, 0600); !w) {
    log_.warn("quillshield lists write failed", {base::err(w.error())});
    return;
  }
  log_.info("quillshield lists updated", {{"version", lists.version},
                                          {"ipdb", lists.ipdb.size()},
                                          {"countries", lists.countries.size()}});
  if (lists.version != announced) {
    log_.info("quillshield lists changed during download",
              {{"announced", announced}, {"got", lists.version}});
  }
}

}  // namespace quillmar::agent
