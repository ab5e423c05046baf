// The account's disk quota, applied again on every sync, and the resource controls of its user
// slice, applied when they differ from those last applied.
#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/paths.h"
#include "sys/sys.h"

namespace quillmar::accounts {

namespace {

base::Result<void> runLimitTool(const sys::Env& env, const base::Context& ctx, execx::Cmd cmd) {
  auto out = env.Run.Run(ctx, cmd);
  if (!out.ok()) return std::move(*out.error);
  return base::ok();
}

// Where the properties last set on slice are recorded: a directory beside the state file, one
// file per slice. "" without a state file: every sync sets them.
std::string sliceRecord(const config::Config& cfg, const std::string& slice) {
  if (cfg.state_path.empty()) return "";
  return base::paths::join({cfg.state_path, "..", "slices", slice});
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
  const std::string slice = fmt::format("user-{}.slice", acct.uid);
  execx::Cmd cmd{.Name = "systemctl", .Args = {"set-property", slice}};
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
  // Each set-property is a round trip to systemd that rewrites the slice's drop-ins; a rebuild of
  // thousands of accounts would pay it for every one. The properties are persistent, so the same
  // list set again changes nothing. The record goes before a changed list is set: a failure
  // leaves none, and the next sync sets the list again.
  const std::string record = sliceRecord(cfg_, slice);
  std::string want;
  for (std::size_t i = 2; i < cmd.Args.size(); ++i) want += cmd.Args[i] + "\n";
  if (!record.empty()) {
    if (auto had = sys::ReadFile(record, 4096); had && *had == want) return base::ok();
    (void)env_.Remove(record);
  }
  QM_CHECK(runLimitTool(env_, ctx, std::move(cmd)));
  if (!record.empty()) (void)env_.WriteFile(record, want, 0600);
  return base::ok();
}

void Manager::forgetLimits(const model::Account& acct) const {
  const std::string record = sliceRecord(cfg_, fmt::format("user-{}.slice", acct.uid));
  if (!record.empty()) (void)env_.Remove(record);
}

}  // namespace quillmar::accounts
