#include "agent/enroller.h"

#include <unistd.h>

#include "agent/version.h"
#include "osinfo/osinfo.h"

namespace quillmar::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kEnrollFirstWait = 5s;
constexpr auto kEnrollMaxDoubling = 60s;
constexpr auto kConfigSaveRetry = 30s;

std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string osRelease(const std::string& path) {
  auto values = osinfo::Values("PRETTY_NAME", path);
  if (!values || values->empty()) return "linux";
  return std::string(osinfo::Unquote(values->front()));
}

Enroller::Enroller(controller::Client& client, config::Config& cfg, std::string cfg_path,
                   const base::Logger& log, const base::Clock& clock, std::string os_release)
    : client_(client),
      cfg_(cfg),
      cfg_path_(std::move(cfg_path)),
      log_(log),
      clock_(clock),
      os_release_(std::move(os_release)) {}

base::Result<void> Enroller::Enroll(const base::Context& ctx) {
  std::string host = hostname();
  std::chrono::nanoseconds wait = kEnrollFirstWait;
  controller::EnrollResponse resp;
  for (;;) {
    std::string os = osRelease(os_release_);
    auto r = client_.Enroll(ctx, cfg_.enroll_token, host, kVersion, os);
    if (r) {
      resp = std::move(*r);
      break;
    }
    if (base::is(r.error(), controller::ErrRejected)) {
      return base::Error("enrollment token rejected; create a new one in the admin panel");
    }
    log_.warn("enroll failed, retrying", {base::err(r.error())});
    if (!clock_.sleep(ctx, wait)) return *ctx.err();
    if (wait < kEnrollMaxDoubling) wait *= 2;
  }
  cfg_.node_token = resp.node_token;
  cfg_.enroll_token.clear();
  if (auto r = cfg_.Save(cfg_path_); !r) {
    // The enrolment token is spent: keep the node running on the token in memory and keep
    // trying to write it down, rather than lose it.
    log_.error("save configuration after enrollment", {base::err(r.error())});
    saver_.spawn([this, ctx] { saveUntilDone(ctx); });
  }
  client_.SetToken(resp.node_token);
  log_.info("enrolled", {{"node_id", resp.node_id}});
  return {};
}

void Enroller::saveUntilDone(const base::Context& ctx) {
  while (clock_.sleep(ctx, kConfigSaveRetry)) {
    auto r = cfg_.Save(cfg_path_);
    if (r) {
      log_.info("configuration saved", {{"path", cfg_path_}});
      return;
    }
    log_.error("save configuration after enrollment", {base::err(r.error())});
  }
}

}  // namespace quillmar::agent
