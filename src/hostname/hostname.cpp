#include "hostname/hostname.h"

#include <fcntl.h>
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::hostname {
namespace {

constexpr const char* kHostsPath = "/etc/hosts";
constexpr const char* kMarker = "# quillmar-hostname";
constexpr const char* kOldMarker = "# orvopanel-hostname";

std::string normalize(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::to_lower_ascii(name);
}

std::string firstLabel(std::string_view name) {
  return std::string(name.substr(0, name.find('.')));
}

bool isBlank(std::string_view s) {
  return base::trim_space(s).empty();
}

}  // namespace

std::string Current() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return base::to_lower_ascii(base::trim_space(u.nodename));
}

base::Result<void> Validate(std::string_view name) {
  if (auto r = validate::Domain(name); !r.ok()) return base::wrap("hostname", r.error());
  return base::ok();
}

base::Result<Changed> Change(const base::Context& ctx, const sys::Env& env,
                             std::string_view requested, std::string_view ip) {
  std::string name = base::trim_space(requested);
  if (name.ends_with('.')) name.pop_back();
  name = base::to_lower_ascii(name);
  QM_CHECK(Validate(name));
  std::string previous = Current();
  QM_CHECK(Set(ctx, env, name, ip, previous));
  return Changed{std::move(name), std::move(previous)};
}

base::Result<void> Set(const base::Context& ctx, const sys::Env& env, std::string_view name_in,
                       std::string_view ip, std::string_view previous) {
  std::string name = normalize(name_in);
  QM_CHECK(Validate(name));
  if (!ip.empty() && !validate::IsIP(ip)) {
    return base::Error(base::errc::invalid, fmt::format("invalid IP address {}", base::quote(ip)));
  }
  std::string content;
  if (auto read = sys::ReadFile(kHostsPath, sys::kTextFileCap); read.ok()) {
    content = std::move(*read);
  } else if (!base::is_errno(read.error(), ENOENT)) {
    return std::move(read).error();
  }
  QM_TRY(env.WriteFile(kHostsPath, RewriteHosts(content, name, ip, previous), 0644));
  execx::Cmd cmd{.Name = "hostnamectl", .Args = {"set-hostname", name}};
  cmd.Timeout = std::chrono::seconds(30);
  auto out = env.Run.Run(ctx, cmd);
  if (!out.ok()) return std::move(*out.error);
  return base::ok();
}

std::string RewriteHosts(std::string_view content, std::string_view name_in, std::string_view ip,
                         std::string_view previous) {
  // Names that leave the other lines. The node's name goes from every one, a localhost.* name
  // too: resolvers take the first line that names a host, so an older line would win over the
  // agent's. A previous localhost.* name stays on the loopback line it shares with localhost, and
  // the short form "localhost" is never stripped.
  std::set<std::string> strip;
  const std::pair<std::string_view, bool> names[] = {{previous, false}, {name_in, true}};
  for (const auto& [n, node] : names) {
    std::string v = normalize(n);
    if (v.empty() || v == "localhost" || (!node && v.starts_with("localhost."))) continue;
    strip.insert(v);
    if (v.find('.') != std::string::npos) {
      std::string label = firstLabel(v);
      if (label != "localhost") strip.insert(label);
    }
  }

  while (content.ends_with('\n')) content.remove_suffix(1);
  std::vector<std::string> out;
  bool kept_any = false;
  for (const auto& line : base::split(content, "\n")) {
    if (line.find(kMarker) != std::string::npos || line.find(kOldMarker) != std::string::npos) {
      continue;
    }
    std::string_view entry = line;
    std::string_view comment;
    bool has_comment = false;
    if (auto hash = line.find('#'); hash != std::string::npos) {
      entry = std::string_view(line).substr(0, hash);
      comment = std::string_view(line).substr(hash + 1);
      has_comment = true;
    }
    auto f = base::fields(entry);
    if (f.size() < 2) {
      if (isBlank(line) && !kept_any) continue;
      out.push_back(line);
      kept_any = true;
      continue;
    }
    std::vector<std::string> keep{f[0]};
    bool dropped = false;
    for (size_t i = 1; i < f.size(); ++i) {
      if (strip.contains(base::to_lower_ascii(f[i]))) {
        dropped = true;
      } else {
        keep.push_back(f[i]);
      }
    }
    if (!dropped) {
      out.push_back(line);
      kept_any = true;
      continue;
    }
    if (keep.size() == 1) continue;
    std::string rebuilt = base::join(keep, " ");
    if (has_comment && !isBlank(comment)) rebuilt += " #" + std::string(comment);
    out.push_back(std::move(rebuilt));
    kept_any = true;
  }
  std::string name = normalize(name_in);
  out.push_back(fmt::format("{} {} {} {}", ip.empty() ? std::string_view("127.0.1.1") : ip, name,
                            firstLabel(name), kMarker));
  return base::join(out, "\n") + "\n";
}

}  // namespace quillmar::hostname
