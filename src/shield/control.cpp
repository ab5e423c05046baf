#include "shield/control.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "base/strings.h"
#include "shield/client.h"
#include "shield/store.h"
#include "state/store.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace quillmar::shield {
namespace {

constexpr std::size_t kEventTail = std::size_t{4} << 20;
constexpr std::size_t kMaxEventLine = std::size_t{1} << 20;

execx::Outcome run(const sys::Env& env, const base::Context& ctx, std::vector<std::string> argv) {
  execx::Cmd cmd{.Name = argv.front(),
                 .Args = {argv.begin() + 1, argv.end()},
                 .Timeout = std::chrono::seconds(60)};
  return env.Run.Run(ctx, cmd);
}

bool validJSON(std::string_view line) {
  boost::system::error_code ec;
  (void)boost::json::parse(line, ec);
  return !ec;
}

}  // namespace

Control::Control(const sys::Env& env, state::Store& store, std::string socket_path,
                 std::string events_path, std::string state_path)
    : env_(env),
      store_(store),
      socket_(std::move(socket_path)),
      events_(std::move(events_path)),
      state_(std::move(state_path)) {}

bool Control::Running(const base::Context& ctx) const {
  auto out = run(env_, ctx, {"systemctl", "is-active", "quillmar-shield"});
  return out.ok() && base::trim_space(out.value.Stdout) == "active";
}

base::Result<ApplyOutcome> Control::Apply(const base::Context& ctx, bool enabled,
                                          Policy policy) const {
  QM_CHECK(policy.Validate());
  if (!enabled) policy.mode = "off";
  QM_CHECK(env_.WriteFile(kPolicyPath, json::encode(policy, {.indent = " "}) + "\n", 0600));
  std::vector<std::string> bots;
  if (enabled && policy.mode == "enforce") bots = policy.ai_bots;
  const model::NodeSettings stored = store_.Settings();
  const bool changed = !(stored.shield == enabled &&
                         base::join(stored.shield_ai_bots, "|") == base::join(bots, "|"));
  ApplyOutcome res{.enabled = enabled, .mode = policy.mode, .settings_changed = changed};
  if (enabled) {
    if (!env_.Exists(kUnitPath)) {
      return base::Error("quillmar-shield is not installed on this node; update the agent first");
    }
    if (Running(ctx)) {
      auto reply = Call(socket_, {.cmd = "policy.reload"});
      if (!reply.ok() || !reply->ok)
        (void)run(env_, ctx, {"systemctl", "restart", "quillmar-shield"});
    } else if (auto out = run(env_, ctx, {"systemctl", "enable", "--now", "quillmar-shield"});
               !out.ok()) {
      return base::wrap("start quillmar-shield", std::move(*out.error));
    }
  }
  if (changed) {
    QM_CHECK(store_.UpdateSettings([&](model::NodeSettings& s) {
      s.shield = enabled;
      s.shield_ai_bots = bots;
    }));
  }
  if (!enabled) {
    (void)run(env_, ctx, {"systemctl", "disable", "--now", "quillmar-shield"});
    (void)run(env_, ctx, {"nft", "delete", "table", "inet", "quillmar_shield"});
  }
  return res;
}

std::string Control::Status(const base::Context& ctx) const {
  std::string out = "{\"enabled\":";
  out += store_.Settings().shield ? "true" : "false";
  out += ",\"running\":";
  out += Running(ctx) ? "true" : "false";
  out += ",\"installed\":";
  // Installed means it can be switched on: the program and the unit that runs it.
  out += env_.Exists(kProgramPath) && env_.Exists(kUnitPath) ? "true" : "false";
  if (auto r = Call(socket_, {.cmd = "status"}); r.ok() && r->ok && !r->data.empty()) {
    out += ",\"status\":" + r->data.text;
  }
  if (auto r = Call(socket_, {.cmd = "whitelist.list"}); r.ok() && r->ok && !r->data.empty()) {
    out += ",\"whitelist\":" + r->data.text;
  } else if (auto st = LoadStore(state_); st.ok()) {
    out += ",\"whitelist\":" + json::encode(st.value->Whitelist());
  }
  return out + "}";
}

base::Result<std::vector<json::Raw>> Control::Events(std::int64_t limit) const {
  return TailEvents(events_, limit >= 1 && limit <= 1000 ? static_cast<std::size_t>(limit) : 200);
}

base::Result<std::vector<json::Raw>> TailEvents(const std::string& path, std::size_t count) {
  auto text = sys::ReadTail(path, kEventTail);
  if (!text.ok()) {
    if (base::is(text.error(), base::errc::not_found)) return std::vector<json::Raw>{};
    return std::move(text).error();
  }
  std::vector<json::Raw> kept;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxEventLine) break;
    if (!base::trim_space(line).empty() && validJSON(line)) kept.push_back({std::string(line)});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::reverse(kept.begin(), kept.end());
  if (kept.size() > count) kept.resize(count);
  return kept;
}

}  // namespace quillmar::shield
