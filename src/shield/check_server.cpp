// The daemon's browser check: the listener the web server hands checked visitors to, the passes
// it takes, and what the daemon remembers of each address's checks.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "httpserver/server.h"
#include "shield/daemon.h"
#include "shield/daemon_internal.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace quillmar::shield {
namespace {

using std::chrono::seconds;

// Answers to solved checks that wait for the web server's reload at once, at most: the others
// answer at once, and their page, loaded again before the reload, gets the wait page that loads
// it again a second later. The other visitors' check pages always have threads left.
constexpr int kMaxPassWaits = 8;

}  // namespace

bool CheckHistory::Spent(const std::string& ip, base::Time issued) const {
  auto it = index_.find(ip);
  return it != index_.end() && !it->second->last_pass.is_zero() && it->second->last_pass >= issued;
}

CheckHistory::Entry& CheckHistory::touch(const std::string& ip, base::Time t) {
  if (auto it = index_.find(ip); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    if (index_.size() >= cap_ && !lru_.empty()) {
      index_.erase(lru_.back().ip);
      lru_.pop_back();
    }
    lru_.push_front(Entry{.ip = ip});
    index_[ip] = lru_.begin();
  }
  Entry& e = lru_.front();
  if (t - e.seen >= kWindow) e.steps = 0;
  e.seen = t;
  return e;
}

void CheckHistory::Pass(const std::string& ip, base::Time t) {
  Entry& e = touch(ip, t);
  e.last_pass = t;
  ++e.steps;
}

void CheckHistory::Tarpit(const std::string& ip, base::Time t) {
  ++touch(ip, t).steps;
}

int CheckHistory::Rung(const std::string& ip, base::Time t) const {
  auto it = index_.find(ip);
  if (it == index_.end() || t - it->second->seen >= kWindow) return 0;
  return it->second->steps;
}

std::string Daemon::OnPass(const std::string& ip, std::string_view host, base::Time issued) {
  const Policy p = pol();
  std::uint64_t ver = 0;
  {
    std::lock_guard pl(pass_mu_);
    const base::Time t = now();
    auto cur = store_->IP(ip, t);
    // Only a check in force is passed: the address's own, or its site's while the address has no
    // state of its own (a passed, tarpitted or banned one has nothing to pass).
    const bool checked = cur ? cur->state == "challenge" : siteChecked(host, t);
    if (history_.Spent(ip, issued)) return "token already used";
    if (!checked) return "no check for this address";
    bool stored = false;
    (void)store_->SetIP({.ip = ip,
                         .state = "passed",
                         .until = t + seconds(p.pass_sec),
                         .reason = "solved the challenge",
                         .source = "auto",
                         .since = t},
                        &stored);
    // Only under a site's check, with every entry of outside traffic a check or worse.
    if (!stored) return "no room for another pass";
    // Only a check of the address's own counts on its ladder, not one every visitor of a site had
    // to pass.
    if (cur) history_.Pass(ip, t);
    ver = store_->Version();
  }
  eng_->Forget(ip);
  passList(ip, p.pass_sec);
  event({.action = "pass", .ip = ip, .source = "auto"});
  count("passed");
  awaitServed(ver);
  return "";
}

bool Daemon::siteChecked(std::string_view host, base::Time t) const {
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string want = base::to_lower_ascii(host);
  if (want.empty()) return false;
  for (const SiteEntry& s : store_->Sites()) {
    if (!(s.until > t)) continue;
    for (const std::string& name : s.names) {
      const std::string n = base::to_lower_ascii(name);
      if (n == want) return true;
      if (n.starts_with("*.") && want.size() > n.size() - 1 &&
          want.ends_with(std::string_view(n).substr(1))) {
        return true;
      }
    }
  }
  return false;
}

void Daemon::awaitServed(std::uint64_t ver) {
  std::unique_lock lk(served_mu_);
  if (!looping_ || served_ver_ >= ver) return;
  const bool wait = waits_ < kMaxPassWaits;
  if (nap_) {
    nap_->cancel();
  } else {
    pass_wake_ = true;
  }
  if (!wait) return;
  ++waits_;
  served_cv_.wait_for(lk, kPassWait, [&] { return !looping_ || served_ver_ >= ver; });
  --waits_;
}

void Daemon::served(std::uint64_t ver) {
  {
    std::lock_guard lk(served_mu_);
    if (ver <= served_ver_) return;
    served_ver_ = ver;
  }
  served_cv_.notify_all();
}

void Daemon::OnShow() {
  meter_.Shown();
}

bool Daemon::Passed(const std::string& ip) {
  return store_->Passed(ip, now());
}

std::optional<base::Time> Daemon::HeldUntil(const std::string& ip) {
  return store_->TarpitUntil(ip, now());
}

void Daemon::followWebGroup() {
  if (!chal_) return;
  std::string web;
  {
    std::lock_guard lk(mu_);
    web = sites_.web_server;
  }
  const std::optional<gid_t> gid = internal::webGroup(web);
  if (gid == chal_->WebGroup()) return;
  chal_->SetWebGroup(gid);
  guardCheckSocket();
}

httpserver::Response Daemon::ServeCheck(const httpserver::Request& req, const std::string& local) {
  std::optional<uid_t> owner =
      req.peer ? std::optional<uid_t>(req.peer->uid) : TCPPeerOwner(req.remote_address, local);
  // The web server's own rules carry the relay key; a request of its users without it was
  // relayed by a rule an account wrote (a .htaccess [P]) and is not the server's own.
  if (owner && *owner != 0 && chal_->MayAsk(*owner) &&
      !relay_key_.Carried(req.header(kRelayKeyHeader), req.query)) {
    owner.reset();
  }
  return chal_->Serve(req, owner);
}

// Listens for the check: on a unix socket in a directory that root alone may write (made 0711:
// the web server's workers pass through it, nobody lists or adds to it), the socket root's and
// the web server's group's alone: anyone else cannot connect, so cannot fill the listen queue
// nginx's connections wait in, and a connection of anyone but root and the web server's users
// that gets there anyway is closed before a byte of it is read; or on "ip:port", each request
// answered only for root and the web server's users.
base::Result<void> Daemon::listenCheck(httpserver::Server& srv, std::string& local) {
  const std::string& addr = paths_.challenge;
  if (!addr.starts_with('/')) {
    auto port = srv.ListenTcp(addr);
    if (!port.ok()) return std::move(port).error();
    challenge_port_ = *port;
    local = addr.substr(0, addr.rfind(':')) + ":" + std::to_string(*port);
    return base::ok();
  }
  QM_CHECK(internal::ownSocketDir(sys::DirOf(addr), 0711));
  QM_CHECK(srv.ListenUnix(addr, 0600));
  check_bound_ = true;
  guardCheckSocket();
  return base::ok();
}

void Daemon::guardCheckSocket() {
  const std::string& path = paths_.challenge;
  // Only the socket this daemon bound, in the directory it made root's: whatever was at the path
  // before is no business of it.
  if (!path.starts_with('/') || !chal_ || !check_bound_) return;
  std::lock_guard lk(check_socket_mu_);
  const std::optional<gid_t> gid = chal_->WebGroup();
  // Not bound yet: the listener does this once it is.
  if (::lchown(path.c_str(), 0, gid.value_or(0)) != 0) {
    if (errno != ENOENT)
      Logf(fmt::format("challenge listener: chown {}: {}", path, strerror(errno)));
    return;
  }
  if (::chmod(path.c_str(), gid ? 0660 : 0600) != 0) {
    Logf(fmt::format("challenge listener: chmod {}: {}", path, strerror(errno)));
  }
}

}  // namespace quillmar::shield
