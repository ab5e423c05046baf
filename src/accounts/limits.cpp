// The account's disk quota and the resource controls of its user slice, applied again on every
// sync.
#include <fmt/format.h>

#include "accounts/accounts.h"
#include "sys/sys.h"

namespace quillmar::accounts {

namespace {

base::Result<void> runLimitTool(const sys::Env& env, const base::Context& ctx, execx::Cmd cmd) {
  auto out = env.Run.Run(ctx, cmd);
  if (!out.ok()) return std::move(*out.error);
  return base::ok();
}

}  // namespace

base::Result<void> Manager::applyQuota(const base::Context& ctx, const model::Account& acct) const {
  const model::Limits& l = acct.limits;
  if (cfg_.quota_tool == "xfs") {
    return runLimitTool(
        env_, ctx,
        {.Name = "xfs_quota",
         .Args = {"-x", "-c",
                  fmt::format("limit -u bsoft={}m bhard={}m isoft={} ihard={} {}", l.disk_mb,
                              l.disk_mb, l.inodes, l.inodes, acct.username),
                  cfg_.quota_mount}});
  }
  if (cfg_.quota_tool == "setquota") {
    const std::string blocks = std::to_string(l.disk_mb * 1024);
    const std::string inodes = std::to_string(l.inodes);
    return runLimitTool(
        env_, ctx,
        {.Name = "setquota",
         .Args = {"-u", acct.username, blocks, blocks, inodes, inodes, cfg_.quota_mount}});
  }
  return base::ok();
}

base::Result<void> Manager::applyLimits(const base::Context& ctx,
                                        const model::Account& acct) const {
  const model::Limits& l = acct.limits;
  execx::Cmd cmd{.Name = "systemctl",
                 .Args = {"set-property", fmt::format("user-{}.slice", acct.uid)}};
  cmd.Args.push_back(l.cpu_percent > 0 ? fmt::format("CPUQuota={}%", l.cpu_percent) : "CPUQuota=");
  cmd.Args.push_back(l.memory_mb > 0 ? fmt::format("MemoryMax={}M", l.memory_mb)
                                     : "MemoryMax=infinity");
  cmd.Args.push_back(l.tasks > 0 ? fmt::format("TasksMax={}", l.tasks) : "TasksMax=infinity");
  if (!cfg_.io_device.empty()) {
    // An empty value lifts a limit an earlier run set.
    if (l.io_mbps > 0) {
      cmd.Args.push_back(fmt::format("IOReadBandwidthMax={} {}M", cfg_.io_device, l.io_mbps));
      cmd.Args.push_back(fmt::format("IOWriteBandwidthMax={} {}M", cfg_.io_device, l.io_mbps));
    } else {
      cmd.Args.push_back("IOReadBandwidthMax=");
      cmd.Args.push_back("IOWriteBandwidthMax=");
    }
  }
  return runLimitTool(env_, ctx, std::move(cmd));
}

}  // namespace quillmar::accounts
