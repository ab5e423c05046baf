// The Manager's work on the stack itself: configuration, lists, log and queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include <boost/json.hpp>

#include <fmt/core.h>

#include "base/fd.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "osinfo/osinfo.h"
#include "state/store.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace quillmar::mail {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kManagedLine = "# Managed by Quillmar agent. Do not edit.\n";

Result<void> outcome(execx::Outcome o) {
  if (o.error) return std::move(*o.error);
  return base::ok();
}

// Rspamd's system user: _rspamd in Debian's packages and in those of Rspamd's own repository,
// rspamd where neither exists; with its uid when the user exists.
struct RspamdUser {
  std::string name;
  std::optional<uid_t> uid;
};
RspamdUser rspamdUser() {
  std::vector<char> buf(16384);
  for (const char* name : {"_rspamd", "rspamd"}) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found)
      return {name, found->pw_uid};
  }
  return {"rspamd", std::nullopt};
}

// Whether user is a listed member of group.
bool memberOf(const std::string& user, const std::string& group) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(1 << 16);
  if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  for (char** m = gr.gr_mem; m && *m; ++m)
    if (user == *m) return true;
  return false;
}

}  // namespace

// ---- Configuration -----------------------------------------------------------------------------

std::string Manager::inetProtocols() const {
  for (const auto& text : localIPs()) {
    auto ip = base::parse_ip(text);
    if (!ip || ip->to4()) continue;
    // Global unicast: not loopback, unspecified, multicast or link-local; and not fc00::/7.
    if (base::is_loopback(*ip) || base::is_unspecified(*ip) || base::is_multicast(*ip) ||
        base::is_link_local_unicast(*ip) || base::is_private(*ip))
      continue;
    return "all";
  }
  return "ipv4";
}

Result<std::pair<std::string, std::string>> Manager::certPair(const base::Context& ctx,
                                                              const std::string& host) const {
  if (!host.empty()) {
    for (const auto& dir : {Files.ssl_store + "/" + host, Files.ssl_store + "/_default"}) {
      if (env_->Exists(dir + "/fullchain.pem") && env_->Exists(dir + "/privkey.pem"))
        return std::pair{dir + "/fullchain.pem", dir + "/privkey.pem"};
    }
  }
  std::pair pair{Files.tls + "/cert.pem", Files.tls + "/key.pem"};
  if (env_->Exists(pair.first) && env_->Exists(pair.second)) return pair;
  QM_CHECK(sys::MkdirAll(Files.tls, 0700));
  QM_CHECK(outcome(run(ctx, 60s, "openssl",
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj",
                        "/CN=" + (host.empty() ? std::string("localhost") : host), "-keyout",
                        pair.second, "-out", pair.first})));
  return pair;
}

Result<void> Manager::writeDovecot(std::string_view host, const std::string& cert,
                                   const std::string& key) const {
  QM_CHECK(env_->WriteFile(Files.dovecot_conf, DovecotConf(host, cert, key), 0644));
  const std::string sso = Files.dovecot + "/sso";
  if (!env_->Exists(sso)) {
    QM_CHECK(env_->WriteFile(sso, "", 0640));
    chgrpDovecot(base::Context::background(), sso);
  }
  (void)env_->Remove(Files.dovecot + "/masters");
  return base::ok();
}

Result<void> Manager::ensureListFiles() const {
  for (const auto& [_, name] : ListFiles()) {
    const std::string path = Files.rspamd_local + "/" + name;
    if (!env_->Exists(path)) QM_CHECK(env_->WriteFile(path, "", 0644));
  }
  return base::ok();
}

Result<void> Manager::writeRspamd(const model::MailSettings& s, std::string_view host) const {
  auto files = RspamdFiles(s, Files.rspamd_local, KeyValueSocket(osinfo::RedisUnit(Files.os_root)),
                           Files.milter_dir + "/milter.sock");
  QM_CHECK(ensureListFiles());
  // Postfix's myorigin is its host name: the domain a bare login's envelope sender gets.
  QM_CHECK(env_->WriteFile(Files.rspamd_lua, OutboundRules(s, host, signersFile()), 0644));
  if (!env_->Exists(signersFile())) QM_CHECK(env_->WriteFile(signersFile(), JoinMap({}), 0644));
  QM_CHECK(
      env_->WriteFile(Files.rspamd_local + "/rspamd.lua", RspamdLoader(Files.rspamd_lua), 0644));
  for (const auto& [name, content] : files)
    QM_CHECK(env_->WriteFile(Files.rspamd_local + "/" + name, std::string(kManagedLine) + content,
                             0644));
  if (!env_->Exists(Files.rspamd_settings))
    QM_CHECK(env_->WriteFile(Files.rspamd_settings, "# Managed by Quillmar agent.\n", 0644));
  return base::ok();
}

// The milter's directory: Rspamd's user makes its socket there, the postfix group enters it and
// gives its group to the socket; no one else reaches it, nor binds a socket of that name while
// Rspamd is down. An existing directory is set to the same owner and mode.
Result<void> Manager::milterDir() const {
  const RspamdUser user = rspamdUser();
  if (!user.uid) return Error(fmt::format("user {}: unknown user", user.name));
  const gid_t group = QM_TRY(sys::GroupID("postfix"));
  const std::string& dir = Files.milter_dir;
  QM_CHECK(sys::MkdirAll(dir, 0700));
  base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error::os("open", dir, errno);
  if (::fchown(fd.get(), *user.uid, group) != 0) return Error::os("chown", dir, errno);
  if (::fchmod(fd.get(), kMilterDirMode) != 0) return Error::os("chmod", dir, errno);
  return base::ok();
}

// The key-value server holds the filter's history and the outgoing-limit counters: it listens
// only on its unix socket, which the server's group reaches, and Rspamd's user joins that group.
Result<void> Manager::writeKeyValueServer(const base::Context& ctx) const {
  const std::string unit = osinfo::RedisUnit(Files.os_root);
  const std::string dir = Files.kv_conf_dir.empty() ? "/etc/" + unit : Files.kv_conf_dir;
  const std::string own = dir + "/quillmar.conf";
  const std::string main = dir + "/" + unit + ".conf";
  QM_CHECK(env_->WriteFile(own, KeyValueConf(unit), 0644));

  // The server's own file includes the agent's at its end, so that the agent's settings win; it
  // keeps its mode, owner and group (the server reads it as its own user).
  base::unique_fd fd(::open(main.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error::os("open", main, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("stat", main, errno);
  std::string text = QM_TRY(base::read_all(fd.get(), main));
  const std::string include = "include " + own;
  bool included = false;
  for (const auto& line : base::split(text, "\n"))
    included = included || base::trim_space(line) == include;
  if (!included) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += include + "\n";
    QM_CHECK(env_->WriteFile(main, text, st.st_mode & 07777));
    if (::chown(main.c_str(), st.st_uid, st.st_gid) != 0) return Error::os("chown", main, errno);
  }

  const std::string user = rspamdUser().name;
  if (!memberOf(user, unit)) QM_CHECK(outcome(run(ctx, 30s, "usermod", {"-a", "-G", unit, user})));
  return base::ok();
}

Result<void> Manager::postfix(const base::Context& ctx, const std::string& host,
                              const std::string& cert, const std::string& key,
                              const model::MailSettings& s) const {
  const auto [type, suffix] = osinfo::PostfixMap(Files.os_root);
  const std::string relay = Files.postfix + "/relay_passwd";
  // The relay password map exists only while a relay login is configured.
  if (s.smarthost.empty() || s.smarthost_user.empty()) {
    for (const char* ext : {"", ".db", ".lmdb"}) (void)env_->Remove(relay + ext);
  } else {
    QM_CHECK(env_->WriteFile(relay,
                             fmt::format("{} {}:{}\n", RelayDestination(s.smarthost),
                                         s.smarthost_user, s.smarthost_pass),
                             0600));
    QM_CHECK(outcome(run(ctx, 30s, "postmap", {type + ":" + relay})));
  }
  // main.cf names the table of local senders: sendmail fails for every user while it is missing.
  // The account sync fills it.
  const std::string login_senders = Files.postfix + "/login_senders";
  if (!env_->Exists(login_senders + suffix)) {
    if (!env_->Exists(login_senders)) QM_CHECK(env_->WriteFile(login_senders, JoinMap({}), 0644));
    QM_CHECK(outcome(run(ctx, 30s, "postmap", {type + ":" + login_senders})));
  }
  std::vector<std::string> args = {"-e"};
  for (auto& e : MainEntries(host, cert, key, s, type, inetProtocols(), Files.postfix))
    args.push_back(std::move(e));
  QM_CHECK(outcome(run(ctx, 60s, "postconf", std::move(args))));
  for (auto& r : MasterRuns()) QM_CHECK(outcome(run(ctx, 60s, "postconf", std::move(r))));
  return base::ok();
}

Result<void> Manager::Configure(const base::Context& ctx, const model::MailSettings& s) const {
  if (!Installed()) return Error(std::string(internal::kNotInstalled));
  QM_CHECK(ValidSettings(s));
  std::string host = s.hostname;
  if (host.empty()) host = host_->Hostname();
  const auto [cert, key] = QM_TRY(certPair(ctx, host));
  QM_CHECK(writeDovecot(host, cert, key));
  QM_CHECK(writeRspamd(s, host));
  QM_CHECK(milterDir());
  QM_CHECK(writeLearnScripts());
  QM_CHECK(postfix(ctx, host, cert, key, s));
  QM_CHECK(writeKeyValueServer(ctx));
  for (const auto& unit : {osinfo::RedisUnit(Files.os_root), std::string("rspamd"),
                           std::string("dovecot"), std::string("postfix")}) {
    QM_CHECK(outcome(run(ctx, 60s, "systemctl", {"enable", unit})));
    auto restarted = run(ctx, 120s, "systemctl", {"restart", unit});
    if (restarted.error) {
      auto journal = run(ctx, 20s, "journalctl", {"-u", unit, "-n", "15", "--no-pager"});
      std::string text = fmt::format("{} did not start: {}\n{}", unit, restarted.error->message(),
                                     journal.value.Stdout);
      return Error(std::move(text), std::move(*restarted.error));
    }
  }
  return base::ok();
}

Result<bool> Manager::ConfigureOldNode(const base::Context& ctx, const state::Store& store) const {
  if (!Installed()) return false;
  const auto settings = store.Settings();
  if (!settings.mail) return false;
  const auto has = [](const std::string& path, std::string_view text) {
    auto content = sys::ReadFile(path, sys::kTextFileCap);
    return content && content->find(text) != std::string::npos;
  };
  // Local listeners on loopback TCP ports; DKIM and ARC signing by Rspamd's own options, which
  // signed any From domain of local and authenticated mail; Dovecot's default listeners (its own
  // LMTP socket open to every local user) and port 25 relaying for loopback, which came with
  // that dovecot.conf; the signing rule that signed what a mailbox's filter redirected.
  const auto lacks = [&](const std::string& path, std::string_view old, std::string_view now) {
    auto content = sys::ReadFile(path, sys::kTextFileCap);
    return content && content->find(old) != std::string::npos &&
           content->find(now) == std::string::npos;
  };
  if (!has(Files.rspamd_local + "/worker-proxy.inc", "bind_socket = \"127.0.0.1:") &&
      !has(Files.rspamd_local + "/worker-normal.inc", "bind_socket = \"127.0.0.1:") &&
      !has(Files.dovecot_conf, "    port = 4190\n") &&
      !has(Files.rspamd_local + "/dkim_signing.conf", "sign_local = true;") &&
      !has(Files.rspamd_local + "/arc.conf", "sign_local = true;") &&
      !lacks(Files.dovecot_conf, "service lmtp {\n", "  unix_listener lmtp {\n    mode = 0\n") &&
      !lacks(Files.rspamd_lua, "quillmar_signing", "X-Sieve-Redirected-From"))
    return false;
  QM_CHECK(Configure(ctx, *settings.mail));
  // The signing rule and Postfix's local senders read the tables of the accounts: without them
  // nothing is signed and every account's sendmail is held to its bare login.
  QM_CHECK(Rebuild(ctx, store.Accounts(), settings));
  return true;
}

// ---- Status ------------------------------------------------------------------------------------

namespace {

// True when 127.0.0.1:port accepts a TCP connection within 500 ms.
bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, 500) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace

boost::json::object Manager::Status(const base::Context& ctx) const {
  boost::json::object st;
  st["installed"] = Installed();
  // Keys in byte order, as the panel has always received them.
  std::vector<std::pair<std::string, std::string>> units = {
      {"postfix", "postfix"},
      {"dovecot", "dovecot"},
      {"rspamd", "rspamd"},
      {"redis", osinfo::RedisUnit(Files.os_root)}};
  std::map<std::string, std::string> services;
  for (const auto& [key, unit] : units)
    services[key] = base::trim_space(run(ctx, 10s, "systemctl", {"is-active", unit}).value.Stdout);
  boost::json::object svc;
  for (const auto& [k, v] : services) svc[k] = v;
  st["services"] = std::move(svc);
  if (auto h = run(ctx, 10s, "postconf", {"-h", "myhostname"}); h.ok())
    st["hostname"] = base::trim_space(h.value.Stdout);
  if (auto q = run(ctx, 10s, "postqueue", {"-j"}); q.ok())
    st["queue"] = int64_t(std::count(q.value.Stdout.begin(), q.value.Stdout.end(), '\n'));
  std::map<std::string, bool> ports;
  for (int p : {25, 465, 587, 110, 143, 993, 995}) ports[std::to_string(p)] = portOpen(p);
  boost::json::object po;
  for (const auto& [k, v] : ports) po[k] = v;
  st["ports"] = std::move(po);
  return st;
}

// ---- Lists -------------------------------------------------------------------------------------

Result<void> Manager::SetLists(const std::vector<std::string>& allow,
                               const std::vector<std::string>& block) const {
  if (allow.size() + block.size() > 20000) return Error("too many entries");
  // Both lists are checked before any file changes, so a refused list changes nothing.
  // Each list is split on its own: leaving an aggregate initialiser half-built by an early
  // return would skip the destructor of the part already made.
  SplitEntries allowed = QM_TRY(SplitList(allow));
  SplitEntries blocked = QM_TRY(SplitList(block));
  const std::pair<const char*, SplitEntries> lists[] = {{"allow", std::move(allowed)},
                                                        {"block", std::move(blocked)}};
  for (const auto& [list, entries] : lists) {
    const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
        {"from", &entries.addresses}, {"domain", &entries.domains}, {"ip", &entries.networks}};
    for (const auto& [kind, items] : kinds) {
      std::vector<std::string> sorted = *items;
      std::sort(sorted.begin(), sorted.end());
      std::string content;
      for (const auto& e : sorted) content += e + "\n";
      const auto& name = ListFiles().at(fmt::format("{}_{}", list, kind));
      QM_CHECK(env_->WriteFile(Files.rspamd_local + "/" + name, content, 0644));
    }
  }
  return base::ok();
}

}  // namespace quillmar::mail
