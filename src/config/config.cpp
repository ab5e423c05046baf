#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/fd.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"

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
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::os("open", path, errno);
  auto data = base::read_all(fd.get(), path);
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
  std::string tmp = path + ".tmp";
  base::unique_fd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error::os("open", tmp, errno);
  if (::fchmod(fd.get(), 0600) != 0) return Error::os("chmod", tmp, errno);
  QM_CHECK(base::write_all(fd.get(), data, tmp));
  if (internal::Fsync(fd.get()) != 0) return Error::os("sync", tmp, errno);
  if (::close(fd.release()) != 0) return Error::os("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return Error("rename " + tmp + " " + path + ": " + base::errno_text(e), Error::from_errno(e));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  base::unique_fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Error::os("open", dir, errno);
  if (internal::Fsync(dfd.get()) != 0) return Error::os("sync", dir, errno);
  return {};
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
