#include "config/config.h"

#include <array>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "sys/files.h"

namespace quillmar::config {

using base::Error;
using base::Result;

constexpr auto json_options(const Config*) {
  return std::array{
      json::Opt{"release_base", json::omitempty}, json::Opt{"enroll_token", json::omitempty},
      json::Opt{"ca_file", json::omitempty},      json::Opt{"client_cert", json::omitempty},
      json::Opt{"client_key", json::omitempty},   json::Opt{"io_device", json::omitempty},
  };
}

void Config::applyDefaults() {
  if (concurrency <= 0) concurrency = 4;
  if (home_base.empty()) home_base = "/home";
  if (quota_tool.empty()) quota_tool = "xfs";
  if (quota_mount.empty()) quota_mount = "/home";
  if (local_socket.empty()) local_socket = "/run/quillmar/agent.sock";
  if (state_path.empty()) state_path = "/var/lib/quillmar/state.json";
}

Result<void> Config::validate() const {
  if (controllers.empty()) return Error("config: at least one controller URL is required");
  for (const auto& u : controllers) {
    if (auto r = ValidateControllerURL(u); !r) {
      return base::wrap("config: invalid controller URL " + base::quote(u), std::move(r).error());
    }
  }
  if (node_token.empty() && enroll_token.empty()) {
    return Error("config: node_token or enroll_token is required");
  }
  if (quota_tool != "xfs" && quota_tool != "setquota" && quota_tool != "none") {
    return Error("config: quota_tool must be xfs, setquota or none");
  }
  return {};
}

Result<Config> Load(const std::string& path) {
  auto data = sys::ReadFile(path, sys::kTextFileCap);
  if (!data) return std::move(data).error();
  Config cfg;
  if (auto r = json::decode(*data, cfg); !r)
    return base::wrap("parse " + path, std::move(r).error());
  cfg.applyDefaults();
  QM_CHECK(cfg.validate());
  return cfg;
}

// The file is written under path + ".tmp", flushed, renamed over the path and the directory
// flushed, so that a crash leaves either the old or the new file: after enrolment it holds the only
// copy of the node token.
Result<void> Config::Save(const std::string& path) const {
  json::EncodeOptions opts;
  opts.indent = "  ";
  std::string data = json::encode(*this, opts);
  return sys::WriteAtomic(
      path, data,
      {.mode = 0600, .tmp_path = path + ".tmp", .make_dirs = false, .fsync = internal::Fsync});
}

Result<void> ValidateControllerURL(std::string_view raw) {
  if (raw.empty() || base::trim_space(raw) != raw) {
    return Error("URL must not be empty or contain surrounding whitespace");
  }
  auto u = base::parse_url(raw);
  if (!u) return base::wrap("parse URL", std::move(u).error());
  if (u->has_user) return Error("URL userinfo is not allowed");
  if (u->hostname().empty() || !u->opaque.empty()) {
    return Error("URL must contain a valid hostname");
  }
  std::string scheme = base::to_lower_ascii(u->scheme);
  if (scheme == "http") {
    if (IsLoopbackHost(u->hostname())) return {};
    return Error("HTTP is allowed only for an exact loopback destination");
  }
  if (scheme == "https") return {};
  return Error("controller URL must use HTTPS, or HTTP to loopback");
}

bool IsLoopbackHost(std::string_view host) {
  if (base::to_lower_ascii(host) == "localhost") return true;
  auto ip = base::parse_ip(host);
  return ip && base::is_loopback(*ip);
}

}  // namespace quillmar::config
