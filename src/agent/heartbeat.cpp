// The heartbeat: every 30 seconds the node's state goes to the controller, and the shield's block
// lists come back when the controller holds another version than the shield daemon.
#include <sys/stat.h>

#include <algorithm>

#include "agent/agent.h"
#include "base/json.h"

namespace quillmar::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kListsRetry = 60s;
constexpr size_t kMaxEvents = 200;

void keepNewest(std::deque<services::Event>& q) {
  if (q.size() > kMaxEvents) q.erase(q.begin(), q.end() - kMaxEvents);
}

void member(std::string& body, std::string_view key, std::string_view value) {
  body += body.empty() ? '{' : ',';
  json::append_string(body, key, true);
  body += ':';
  body += value;
}

}  // namespace

void Agent::QueueEvents(std::vector<services::Event> events) {
  std::lock_guard lk(evMu_);
  for (auto& e : events) events_.push_back(std::move(e));
  keepNewest(events_);
}

void Agent::heartbeatLoop(const base::Context& ctx) {
  const base::Clock& clock = *opts_.clock;
  const std::chrono::nanoseconds every = opts_.heartbeat_every;
  auto next = clock.now() + every;
  while (!ctx.done()) {
    heartbeat(ctx);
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

void Agent::heartbeat(const base::Context& ctx) {
  auto svc = services_->Status(ctx, {});
  std::vector<services::Event> events;
  {
    std::lock_guard lk(evMu_);
    events.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
  }
  const metrics::Node sample = metrics_->Collect();
  const std::string web_server = store_->Settings().web_server;
  const size_t accounts = store_->Accounts().size();
  const std::optional<shield::Report> report = shieldReport();

  // Members in the order the controller's decoder was written against.
  std::string body;
  member(body, "accounts", std::to_string(accounts));
  member(body, "agent_version", json::encode(std::string(kVersion)));
  member(body, "events", events.empty() ? "null" : json::encode(events));
  member(body, "metrics", json::encode(sample));
  member(body, "services", svc ? json::encode(*svc) : "null");
  if (report) member(body, "shield", json::encode(*report));
  member(body, "web_server", json::encode(web_server));
  body += '}';

  auto reply = client_->Heartbeat(ctx, json::Raw{std::move(body)});
  if (!reply) {
    if (ctx.done()) return;
    log_.warn("heartbeat failed", {base::err(reply.error())});
    std::lock_guard lk(evMu_);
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

std::optional<shield::Report> Agent::shieldReport() {
  struct stat st {};
  if (::stat(opts_.shield_socket.c_str(), &st) != 0) return std::nullopt;
  shield::Command cmd{.cmd = "report"};
  {
    std::lock_guard lk(shMu_);
    cmd.after_minute = shMinute_;
    cmd.after_event = shEvent_;
  }
  auto reply = shield::Call(opts_.shield_socket, cmd);
  if (!reply || !reply->ok) return std::nullopt;
  shield::Report report;
  if (!json::decode(reply->data.text, report).ok()) return std::nullopt;
  return report;
}

void Agent::shieldSent(const std::optional<shield::Report>& report) {
  if (!report) return;
  std::lock_guard lk(shMu_);
  for (const auto& m : report->minutes) shMinute_ = std::max(shMinute_, m.minute);
  for (const auto& e : report->events) shEvent_ = std::max(shEvent_, e.seq);
}

void Agent::fetchShieldLists(const base::Context& ctx, const std::string& announced) {
  {
    std::lock_guard lk(shMu_);
    auto now = opts_.clock->now();
    if (shListsTry_ && now - *shListsTry_ < kListsRetry) return;
    shListsTry_ = now;
  }
  auto body = client_->ShieldLists(ctx);
  if (!body) {
    log_.warn("quillshield lists download failed", {base::err(body.error())});
    return;
  }
  shield::Lists lists;
  if (!json::decode(body->text, lists).ok() || lists.version.empty()) {
    log_.warn("quillshield lists: bad answer from the controller");
    return;
  }
  if (auto w = env_->WriteFile(opts_.shield_lists, body->text, 0600); !w) {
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
