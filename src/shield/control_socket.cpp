// The daemon's control socket: root's commands, one JSON line each, and their answers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "shield/daemon.h"
#include "shield/daemon_internal.h"
#include "sys/files.h"

namespace quillmar::shield {
namespace {

using std::chrono::seconds;

// A request line longer than this is refused; the peers are root's own tools.
constexpr std::size_t kMaxRequestLine = std::size_t{1} << 20;
constexpr std::int64_t kMaxTTL = 7776000;

std::string cutReason(std::string s) {
  if (s.size() > 200) {
    s.resize(200);
    s += "…";
  }
  return s;
}

std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    json::append_string(out, k, true);
    out += ':';
    out += v;
  }
  return out + "}";
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::append_string(out, s, true);
  return out;
}

}  // namespace

std::optional<Command> ParseRequest(std::string_view bytes) {
  if (auto nl = bytes.find('\n'); nl != std::string_view::npos) bytes = bytes.substr(0, nl);
  if (bytes.size() > kMaxRequestLine) return std::nullopt;
  Command c;
  if (!json::decode(bytes, c).ok()) return std::nullopt;
  return c;
}

std::pair<std::string, std::vector<std::string>> Daemon::vhostFor(const std::string& domain) {
  std::lock_guard lk(mu_);
  const std::string want = base::to_lower_ascii(domain);
  for (const auto& [vhost, names] : vhost_names_) {
    for (const std::string& n : names) {
      if (base::to_lower_ascii(n) == want) {
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        return {vhost, sorted};
      }
    }
  }
  return {domain, {domain}};
}

base::Result<std::string> Daemon::Handle(const base::Context& ctx, const Command& c) {
  static const std::set<std::string, std::less<>> kReading = {"status", "list", "check", "report",
                                                              "whitelist.list"};
  auto r = handle(ctx, c);
  // What an operator changes reaches nginx at the next reload that may run.
  if (r.ok() && !kReading.contains(c.cmd)) ngx_prompt_ = true;
  return r;
}

base::Result<std::string> Daemon::handle(const base::Context& ctx, const Command& c) {
  const std::string source = c.source.empty() ? "cli" : c.source;
  if (source != "cli" && source != "panel") return base::Error("source must be cli or panel");
  const Policy p = pol();
  const base::Time t = now();
  auto addr = [&]() -> base::Result<std::string> {
    auto ip = CanonIP(base::trim_space(c.ip));
    if (!ip) return base::Error(fmt::format("{} is not an IP address", base::quote(c.ip)));
    return *ip;
  };
  auto ttl = [&](std::int64_t def) { return c.ttl > 0 ? std::min(c.ttl, kMaxTTL) : def; };

  if (c.cmd == "status") {
    Status s{.mode = p.mode,
             .uptime_sec = std::chrono::duration_cast<seconds>(t - started_).count()};
    {
      std::lock_guard lk(mu_);
      s.web_server = sites_.web_server;
      s.sites = static_cast<std::int64_t>(sites_.sites.size());
      s.counters = stats_;
    }
    for (const IPEntry& e : store_->IPs()) {
      if (e.until > t) s.by_state[e.state]++;
    }
    s.site_challenges = static_cast<std::int64_t>(store_->Sites().size());
    s.whitelist = static_cast<std::int64_t>(store_->Whitelist().size());
    return json::encode(s);
  }
  if (c.cmd == "list") {
    std::string out = "{\"ips\":" + json::encode(store_->IPs()) +
                      ",\"sites\":" + json::encode(store_->Sites()) + "}";
    return out;
  }
  if (c.cmd == "check") {
    auto ip = QM_TRY(addr());
    return json::encode(check(ip));
  }
  if (c.cmd == "report") return json::encode(MakeReport(c.after_minute, c.after_event));
  if (c.cmd == "ban" || c.cmd == "tarpit" || c.cmd == "challenge") {
    auto ip = QM_TRY(addr());
    if (eng_->Protected(ip)) {
      return base::Error(
          fmt::format("{} is protected (loopback, private, or in the protected list)", ip));
    }
    if (c.cmd == "challenge" && p.challenge_off) {
      return base::Error(
          "the browser check is off on this server; turn it on in QuillShield or use tarpit or "
          "ban");
    }
    std::int64_t def = c.cmd == "tarpit"      ? p.tarpit_sec
                       : c.cmd == "challenge" ? p.challenge_sec
                                              : p.ban_ladder_sec.front();
    IPEntry e{.ip = ip,
              .state = c.cmd,
              .until = t + seconds(ttl(def)),
              .reason = cutReason(c.reason.empty() ? "set by " + source : c.reason),
              .source = source,
              .since = t};
    (void)set(ctx, e);  // a command's entry always has room
    event({.action = c.cmd, .ip = ip, .until = e.until, .reason = e.reason, .source = source});
    return json::encode(e);
  }
  if (c.cmd == "unban") {
    auto ip = QM_TRY(addr());
    auto prev = clear(ctx, ip);
    if (!prev) return base::Error(fmt::format("{} has no active state", ip));
    event({.action = "unban", .ip = ip, .reason = "was " + prev->state, .source = source});
    return json::encode(*prev);
  }
  if (c.cmd == "site.challenge" || c.cmd == "site.clear") {
    auto d = QM_TRY(NormalizeDomain(c.domain));
    if (d.starts_with("*.")) return base::Error("give a site's domain, not a wildcard");
    auto [vhost, names] = vhostFor(d);
    if (c.cmd == "site.clear") {
      if (!store_->DeleteSite(vhost)) {
        return base::Error(fmt::format("{} has no site-wide challenge", vhost));
      }
      event({.action = "site-clear", .vhost = vhost, .source = source});
      return jsonObject({{"vhost", jsonString(vhost)}});
    }
    if (p.challenge_off) {
      return base::Error(
          "the browser check is off on this server; turn it on in QuillShield first");
    }
    SiteEntry s{.vhost = vhost,
                .names = names,
                .until = t + seconds(ttl(p.site_challenge_sec)),
                .reason = cutReason(c.reason),
                .source = source};
    store_->SetSite(s.vhost, s.names, s.until, s.reason, s.source);
    event({.action = "site-challenge",
           .vhost = vhost,
           .until = s.until,
           .reason = s.reason,
           .source = source});
    return json::encode(s);
  }
  if (c.cmd == "whitelist.add") {
    auto d = QM_TRY(NormalizeDomain(c.domain));
    std::string comment = base::trim_space(cutReason(c.comment));
    bool added = store_->AddWhitelist(d, comment, source, base::Time());
    if (added) {
      event({.action = "whitelist-add", .vhost = d, .reason = c.comment, .source = source});
    }
    return jsonObject({{"domain", jsonString(d)}, {"added", added ? "true" : "false"}});
  }
  if (c.cmd == "whitelist.remove") {
    auto d = QM_TRY(NormalizeDomain(c.domain));
    auto removed = store_->RemoveWhitelist(d, "");
    if (!removed) return base::Error(fmt::format("{} is not whitelisted", d));
    if (removed->source == "panel" && source == "cli") {
      event({.action = "whitelist-remove",
             .vhost = d,
             .reason = "removed on the server; it is also set in the panel",
             .source = source});
      return jsonObject(
          {{"domain", jsonString(d)},
           {"removed", "true"},
           {"warning", jsonString("this domain is also whitelisted in the panel and returns with "
                                  "the next policy update; remove it there too")}});
    }
    event({.action = "whitelist-remove", .vhost = d, .source = source});
    return jsonObject({{"domain", jsonString(d)}, {"removed", "true"}});
  }
  if (c.cmd == "whitelist.list") return json::encode(store_->Whitelist());
  if (c.cmd == "policy.reload") {
    auto loaded = LoadPolicy(paths_.policy);
    if (!loaded.ok()) return *std::move(loaded.error);
    std::string mode = loaded.value.mode;
    QM_CHECK(SetPolicy(ctx, std::move(loaded.value)));
    return jsonObject({{"mode", jsonString(mode)}});
  }
  return base::Error(fmt::format("unknown command {}", base::quote(c.cmd)));
}

base::Result<int> Daemon::listenSocket() {
  // The directory is the socket's access control: root's alone, whatever was there before.
  QM_CHECK(internal::ownSocketDir(sys::DirOf(paths_.socket), 0700));
  (void)::unlink(paths_.socket.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (paths_.socket.size() >= sizeof(addr.sun_path)) {
    return base::Error(
        fmt::format("control socket: listen unix {}: bind: invalid argument", paths_.socket));
  }
  std::memcpy(addr.sun_path, paths_.socket.data(), paths_.socket.size());
  base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::wrap("control socket", base::Error::os("socket", "", errno));
  const mode_t old = ::umask(0177);  // the socket is born 0600
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd.get(), 128) != 0) {
    if (rc == 0) err = errno;
    return base::wrap("control socket",
                      base::Error::os(fmt::format("listen unix {}: bind", paths_.socket), "", err));
  }
  if (::chmod(paths_.socket.c_str(), 0600) != 0) {
    return base::Error::os("chmod", paths_.socket, errno);
  }
  return fd.release();
}

void Daemon::serveSocket(const base::Context& ctx, int listener) {
  base::task_group conns;
  while (!ctx.done()) {
    pollfd p{listener, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR) ctx.sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Only root's processes may steer the daemon, whatever the socket file's mode says.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
      ::close(fd);
      continue;
    }
    conns.spawn([this, fd, ctx] {
      base::unique_fd conn(fd);
      (void)ctx;
      serveConn(conn.get());
    });
  }
  conns.wait_for(seconds(35));
}

void Daemon::serveConn(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
  std::string line;
  char buf[4096];
  bool too_long = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ms = left();
    if (ms == 0 || ::poll(&p, 1, ms) <= 0) {
      if (line.empty()) return;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return;
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      break;
    }
    if (line.size() > kMaxRequestLine) {
      too_long = true;
      break;
    }
  }
  Reply reply;
  std::optional<Command> cmd;
  if (!too_long) cmd = ParseRequest(line);
  if (!cmd) {
    reply.error = "bad request";
  } else {
    auto r = Handle(base::Context::background().with_timeout(seconds(30)), *cmd);
    if (r.ok()) {
      reply.ok = true;
      reply.data.text = *r;
    } else {
      reply.error = r.error().message();
    }
  }
  std::string out = json::encode(reply);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, left()) <= 0) return;
      continue;
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quillmar::shield
