#include "panelproxy/units.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "sys/ports.h"

namespace quillmar::panelproxy {

namespace {

using namespace std::chrono_literals;

base::Result<void> systemctl(const base::Context& ctx, const sys::Env& env,
                             std::vector<std::string> args) {
  auto r =
      env.Run.Run(ctx, execx::Cmd{.Name = "systemctl", .Args = std::move(args), .Timeout = 60s});
  if (!r.ok()) return std::move(*r.error);
  return base::ok();
}

bool active(const base::Context& ctx, const sys::Env& env, const std::string& unit) {
  auto r = env.Run.Run(
      ctx, execx::Cmd{.Name = "systemctl", .Args = {"is-active", unit}, .Timeout = 30s});
  return base::trim_space(r.value.Stdout) == "active";
}

}  // namespace

base::Result<std::vector<std::string>> HoldFrontPorts(const base::Context& ctx, const sys::Env& env,
                                                      const std::string& unit_dir) {
  std::vector<std::string> moved;
  std::optional<base::Error> first;
  bool reloaded = false;
  for (const FrontUnit& front : kFrontUnits) {
    const std::string service = fmt::format("{}.service", front.name);
    const std::string socket = fmt::format("{}.socket", front.name);
    if (!env.Exists(fmt::format("{}/{}", unit_dir, socket)) || active(ctx, env, socket) ||
        !active(ctx, env, service)) {
      continue;
    }
    // The socket unit and the front's drop-in are new to systemd.
    if (!reloaded) {
      if (auto r = systemctl(ctx, env, {"daemon-reload"}); !r) return std::move(r).error();
      reloaded = true;
    }
    auto r = [&]() -> base::Result<void> {
      QM_CHECK(systemctl(ctx, env, {"enable", socket}));
      const sys::PortHandoverGuard guard(ctx, env, front.port);
      QM_CHECK(systemctl(ctx, env, {"stop", service}));
      // A front that bound one family alone (a host with bindv6only set) left the other to be
      // taken; the unit takes both, and an account's listener there would keep it from starting.
      auto held = sys::HoldPortFromAccounts(ctx, env, front.port, {"::"}, [&] {
        return systemctl(ctx, env, {"start", socket});
      });
      if (!held) return std::move(held).error();
      return systemctl(ctx, env, {"start", service});
    }();
    if (r) {
      moved.push_back(std::string(front.name));
      continue;
    }
    // Put back once the guard is gone: a front that binds its port itself may not run as root.
    if (!active(ctx, env, service)) (void)systemctl(ctx, env, {"start", service});
    if (!first)
      first = base::wrap(fmt::format("move {} onto {}", service, socket), std::move(r).error());
  }
  if (first) return std::move(*first);
  return moved;
}

}  // namespace quillmar::panelproxy
