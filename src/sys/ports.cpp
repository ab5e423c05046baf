#include "sys/ports.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"

namespace quillmar::sys {

namespace {
constexpr std::string_view kUnprivilegedPortStart = "net.ipv4.ip_unprivileged_port_start";
constexpr std::chrono::seconds kLimit{30};
}  // namespace

PortHandoverGuard::PortHandoverGuard(const base::Context& ctx, const Env& env, int port)
    : env_(env) {
  if (port <= 0) return;
  auto cur = env_.Run.Run(ctx, execx::Cmd{.Name = "sysctl",
                                          .Args = {"-n", std::string(kUnprivilegedPortStart)},
                                          .Timeout = kLimit});
  if (!cur.ok()) return;
  auto start = base::parse_int(base::trim_space(cur.value.Stdout));
  if (!start.ok() || *start > port) return;
  if (set(ctx, port + 1)) previous_ = static_cast<int>(*start);
}

// The setting is put back even when the hand-over's context ended meanwhile.
PortHandoverGuard::~PortHandoverGuard() {
  if (previous_) (void)set(base::Context::background(), *previous_);
}

bool PortHandoverGuard::set(const base::Context& ctx, int value) {
  return env_.Run
      .Run(ctx, execx::Cmd{.Name = "sysctl",
                           .Args = {"-w", fmt::format("{}={}", kUnprivilegedPortStart, value)},
                           .Timeout = kLimit})
      .ok();
}

}  // namespace quillmar::sys
