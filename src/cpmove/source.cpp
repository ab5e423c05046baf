// Registered source servers: the key login, the host key pinned before any password is sent,
// the account list, and the two primitives every later step uses on the source (one shell
// command as root, an rsync copy from it) with the checks of paths and names they take.
#include "cpmove/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json/value.hpp>

#include "base/netaddr.h"
#include "base/strings.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;

namespace {

// A source answers a command with at most this much; more is not an answer but a flood.
constexpr std::size_t kSourceAnswerCap = std::size_t{8} << 20;
constexpr std::size_t kSourceFileCap = std::size_t{1} << 20;

const char* const kSourceAskpass = "#!/bin/sh\nprintf '%s\\n' \"$QUILLMAR_TRANSFER_PW\"\n";

const RE2& sourceHostRE() {
  static const RE2 re(R"(^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$)");
  return re;
}

const RE2& publicKeyRE() {
  static const RE2 re(R"(^ssh-ed25519 [A-Za-z0-9+/=]+ quillmar-transfer-[0-9a-f-]+$)");
  return re;
}

// One line of ssh-keyscan: the host field, the key type and the key.
const RE2& scannedKeyRE() {
  static const RE2 re(
      R"(^\S+ (ssh-ed25519|ecdsa-sha2-nistp256|ecdsa-sha2-nistp384|ecdsa-sha2-nistp521|ssh-rsa) ([A-Za-z0-9+/=]+)$)");
  return re;
}

// The text of a failed run for messages: "exit status N" or the runner's own error.
Error sourceRunError(const execx::Outcome& o) {
  if (o.value.ExitCode > 0) return execx::ExitError(o.value.ExitCode);
  return o.error ? *o.error : Error("failed");
}

// The output of a run, standard error last (where ssh and rsync say what went wrong).
std::string sourceOutput(const execx::RunResult& r) {
  if (r.Stderr.empty()) return r.Stdout;
  if (r.Stdout.empty()) return r.Stderr;
  return r.Stdout + "\n" + r.Stderr;
}

// The host in the form rsync takes before ":path": an IPv6 address in brackets.
std::string sourceRsyncHost(const std::string& host) {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// How known_hosts names the source: ssh looks the host up lower-cased, with the port when it
// is not 22.
std::string sourceKnownHostsName(const Source& src) {
  const std::string h = base::to_lower_ascii(src.host);
  return src.port == 22 ? h : fmt::format("[{}]:{}", h, src.port);
}

void sourceRemoveFile(const std::string& path) {
  (void)::unlink(path.c_str());
}

// Whether a value of listaccts' "suspended" prints as 1 or true.
bool sourceTruthy(const boost::json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64() == 1;
  if (v.is_uint64()) return v.get_uint64() == 1;
  if (v.is_double()) return v.get_double() == 1.0;
  if (v.is_string()) return v.get_string() == "1" || v.get_string() == "true";
  return false;
}

struct ListacctsEntry {
  std::string user;
  std::string domain;
  std::string plan;
  std::string email;
  std::string ip;
  std::string owner;
  std::string diskused;
  boost::json::value suspended;
};
BOOST_DESCRIBE_STRUCT(ListacctsEntry, (),
                      (user, domain, plan, email, ip, owner, diskused, suspended))

struct ListacctsData {
  std::vector<ListacctsEntry> acct;
};
BOOST_DESCRIBE_STRUCT(ListacctsData, (), (acct))

struct ListacctsAnswer {
  ListacctsData data;
  WhmapiMetadata metadata;
};
BOOST_DESCRIBE_STRUCT(ListacctsAnswer, (), (data, metadata))

// Standard output kept up to a bound: a program that writes more is stopped.
class SourceCappedOutput final : public execx::OutputSink {
 public:
  SourceCappedOutput(base::Context stop, std::size_t cap) : stop_(std::move(stop)), cap_(cap) {}
  void Write(std::string_view chunk) override {
    if (over) return;
    if (out.size() + chunk.size() > cap_) {
      over = true;
      stop_.cancel();
      return;
    }
    out.append(chunk);
  }

  std::string out;
  bool over = false;

 private:
  base::Context stop_;
  std::size_t cap_;
};

// Runs cmd with at most cap bytes of standard output kept; over says whether it wrote more.
execx::Outcome sourceExec(const sys::Env& env, const base::Context& ctx, const execx::Cmd& cmd,
                          std::size_t cap, bool& over) {
  const base::Context run_ctx = ctx.with_cancel();
  SourceCappedOutput sink(run_ctx, cap);
  execx::Outcome o = env.Run.Stream(run_ctx, cmd, sink);
  o.value.Stdout = std::move(sink.out);
  over = sink.over;
  return o;
}

}  // namespace

// ----- names, paths and quoting -----

namespace internal {

bool ValidSourceID(std::string_view id) {
  return ValidTaskID(id);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> QuoteAll(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(ShellQuote(w));
  return out;
}

std::string FirstWord(std::string_view command) {
  const auto words = base::fields(command);
  if (words.empty()) return "ssh";
  const std::string& w = words.front();
  auto slash = w.rfind('/');
  if (slash == std::string::npos) return w;
  // Go's path.Base: trailing slashes go first, and nothing left is "/".
  std::string_view v = w;
  while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  slash = v.rfind('/');
  return slash == std::string_view::npos ? std::string(v) : std::string(v.substr(slash + 1));
}

bool SafeRemotePath(std::string_view path) {
  if (path == "/") return true;
  if (path.ends_with('/')) path.remove_suffix(1);
  static const RE2 re(R"(^/[A-Za-z0-9._/-]{1,250}$)");
  if (!RE2::FullMatch(path, re)) return false;
  for (const auto& part : base::split(path, "/")) {
    if (part == "..") return false;
  }
  return true;
}

Result<void> SourceUserOK(std::string_view user) {
  static const RE2 re(R"(^[a-z][a-z0-9]{0,15}$)");
  if (!RE2::FullMatch(user, re)) {
    return Error(fmt::format("invalid cPanel username {}", base::quote(user)));
  }
  return base::ok();
}

std::vector<std::string> SSHOpts(const Source& src) {
  return {"-i", src.dir + "/id_ed25519",
          "-p", std::to_string(src.port),
          "-o", "UserKnownHostsFile=" + src.dir + "/known_hosts",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "BatchMode=yes",
          "-o", "IdentitiesOnly=yes",
          "-o", "ConnectTimeout=20",
          "-o", "ServerAliveInterval=30",
          "-o", "ServerAliveCountMax=6",
          "-o", "LogLevel=ERROR"};
}

std::string RShell(const Source& src) {
  return "ssh " + base::join(QuoteAll(SSHOpts(src)), " ");
}

}  // namespace internal

// ----- the primitives on the source -----

base::Partial<std::string> Source::Run(const base::Context& ctx, std::chrono::seconds limit,
                                       const std::string& command) const {
  if (env == nullptr) return Error("live transfers are not available on this node");
  const base::Context run_ctx = ctx.with_timeout(limit);
  std::vector<std::string> args = internal::SSHOpts(*this);
  args.push_back("root@" + host);
  args.push_back(command);
  bool over = false;
  execx::Outcome o =
      sourceExec(*env, run_ctx, {.Name = "ssh", .Args = std::move(args), .Timeout = limit},
                 kSourceAnswerCap, over);
  if (over) {
    return Error(
        fmt::format("{}: output exceeds {} bytes", internal::FirstWord(command), kSourceAnswerCap));
  }
  if (o.ok()) return std::move(o.value.Stdout);
  std::string text = base::trim_space(o.value.Stderr);
  if (text.empty()) text = base::trim_space(o.value.Stdout);
  const auto left = run_ctx.remaining();
  if (left && left->count() <= 0) text = "timed out: " + text;
  Error err(fmt::format("{}: {}", internal::FirstWord(command),
                        internal::LastLine(text, sourceRunError(o))));
  return {std::move(o.value.Stdout), std::move(err)};
}

Result<void> Source::Rsync(const base::Context& ctx, const std::string& remote,
                           const std::string& local, const std::vector<std::string>& extra) const {
  if (!internal::SafeRemotePath(remote)) {
    return Error(fmt::format("unsafe remote path {}", base::quote(remote)));
  }
  if (env == nullptr) return Error("live transfers are not available on this node");
  std::vector<std::string> args = {"-e", internal::RShell(*this)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("root@" + sourceRsyncHost(host) + ":" + remote);
  args.push_back(local);
  // Bounded only by the caller's context: rsync's own time-out and ssh's keep-alive end a dead
  // connection.
  bool over = false;
  execx::Outcome o = sourceExec(
      *env, ctx,
      {.Name = "rsync", .Args = std::move(args), .Timeout = std::chrono::hours(24 * 365)},
      kSourceAnswerCap, over);
  if (over) return Error(fmt::format("rsync: output exceeds {} bytes", kSourceAnswerCap));
  if (o.ok() || o.value.ExitCode == 24) return base::ok();
  // rsync names the cause first (a folder the source lacks, a refused connection); what follows
  // is its summary and the other side's noise at the broken connection ("write error: Broken
  // pipe").
  for (const std::string& raw : base::split(o.value.Stderr, "\n")) {
    std::string line = base::trim_space(raw);
    if (line.empty() || line.starts_with("Warning: ")) continue;
    if (line.starts_with("rsync: ")) line.erase(0, 7);
    return Error("rsync: " + line);
  }
  return Error("rsync: " + internal::LastLine(sourceOutput(o.value), sourceRunError(o)));
}

Result<std::vector<SourceAccount>> Source::Accounts(const base::Context& ctx) const {
  auto out = Run(ctx, std::chrono::seconds(60),
                 "/usr/local/cpanel/bin/whmapi1 --output=json listaccts "
                 "want=user,domain,plan,email,ip,owner,diskused,suspended");
  if (!out.ok()) return std::move(*out.error);
  ListacctsAnswer answer;
  if (!json::decode(out.value, answer)) return Error("listaccts: unreadable answer");
  if (answer.metadata.result != 1) return Error("listaccts: " + answer.metadata.reason);
  std::vector<SourceAccount> accounts;
  accounts.reserve(answer.data.acct.size());
  for (auto& a : answer.data.acct) {
    accounts.push_back(SourceAccount{.user = std::move(a.user),
                                     .domain = std::move(a.domain),
                                     .plan = std::move(a.plan),
                                     .email = std::move(a.email),
                                     .ip = std::move(a.ip),
                                     .owner = std::move(a.owner),
                                     .diskused = std::move(a.diskused),
                                     .suspended = sourceTruthy(a.suspended)});
  }
  std::sort(accounts.begin(), accounts.end(),
            [](const SourceAccount& x, const SourceAccount& y) { return x.user < y.user; });
  return accounts;
}

// ----- registering and forgetting a source -----

Result<Source> Manager::Impl::loadSource(const std::string& id) const {
  if (!internal::ValidSourceID(id)) return Error("invalid source id");
  const std::string dir = sourceDir(id);
  auto text = sys::ReadFile(dir + "/source.json", kSourceFileCap);
  if (!text) return Error(fmt::format("source server {} is not connected on this node", id));
  Source src;
  QM_CHECK(json::decode(*text, src));
  src.env = opts.env;
  src.dir = dir;
  return src;
}

Result<void> Manager::Impl::pinHostKey(const base::Context& ctx, const Source& src,
                                       const std::string& expected) {
  const std::string known = src.dir + "/known_hosts";
  // The key recorded at the first connection stays the one trusted.
  if (auto text = sys::ReadFile(known, kSourceFileCap); text && !base::trim_space(*text).empty()) {
    if (expected.empty()) return base::ok();
    auto o = opts.env->Run.Run(ctx, {.Name = "ssh-keygen", .Args = {"-l", "-f", known}});
    const auto words = base::fields(o.value.Stdout);
    if (o.ok() && words.size() >= 2 && words[1] == expected) return base::ok();
    return Error("connect: the server's SSH host key changed since it was first connected");
  }

  bool over = false;
  auto scan = sourceExec(
      *opts.env, ctx,
      {.Name = "ssh-keyscan",
       .Args = {"-T", "20", "-p", std::to_string(src.port), "-t", "ed25519,ecdsa,rsa", src.host},
       .Timeout = std::chrono::seconds(45)},
      kSourceFileCap, over);
  // Each key the source offers, under the name ssh will look it up by, best first.
  std::vector<std::pair<std::string, std::string>> keys;  // type, line
  for (const auto& line : base::split(scan.value.Stdout, "\n")) {
    std::string type, key;
    if (line.size() > 16384 || !RE2::FullMatch(base::trim_space(line), scannedKeyRE(), &type, &key))
      continue;
    keys.emplace_back(type, sourceKnownHostsName(src) + " " + type + " " + key);
  }
  auto rank = [](const std::string& type) {
    return type == "ssh-ed25519" ? 0 : type.starts_with("ecdsa") ? 1 : 2;
  };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  if (keys.empty()) {
    std::string why = base::trim_space(scan.value.Stderr);
    if (why.empty()) why = "no SSH host key received";
    return Error(fmt::format("connect: cannot reach SSH on {}:{} ({})", src.host, src.port,
                             internal::LastLine(why, sourceRunError(scan))));
  }
  // Their fingerprints, one line each in the same order.
  const std::string scanned = src.dir + "/known_hosts.scan";
  std::string text;
  for (const auto& k : keys) text += k.second + "\n";
  QM_CHECK(sys::WriteAtomic(scanned, text, {.mode = 0600, .make_dirs = false}));
  auto fp = opts.env->Run.Run(ctx, {.Name = "ssh-keygen", .Args = {"-l", "-f", scanned}});
  sourceRemoveFile(scanned);
  if (!fp.ok()) {
    return Error("ssh-keygen: " + internal::LastLine(sourceOutput(fp.value), sourceRunError(fp)));
  }
  std::vector<std::string> prints;
  for (const auto& line : base::split(base::trim_space(fp.value.Stdout), "\n")) {
    const auto words = base::fields(line);
    prints.push_back(words.size() >= 2 ? words[1] : "");
  }
  if (prints.size() != keys.size()) return Error("ssh-keygen: unreadable fingerprints");
  // Without a fingerprint to hold it to, the key the source offers first is trusted from now on,
  // as ssh's accept-new does: it is recorded before the password is sent, the answer names it,
  // and a later change of key is refused.
  if (expected.empty()) {
    return sys::WriteAtomic(known, keys[0].second + "\n", {.mode = 0600, .make_dirs = false});
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (prints[i] == expected) {
      return sys::WriteAtomic(known, keys[i].second + "\n", {.mode = 0600, .make_dirs = false});
    }
  }
  return Error(
      fmt::format("connect: the server's SSH host key is not the expected one (it offers {})",
                  base::join(prints, ", ")));
}

Result<Connected> Manager::Connect(const base::Context& ctx, const std::string& id,
                                   const std::string& host_in, int64_t port,
                                   const std::string& password, const std::string& fingerprint) {
  Manager::Impl& m = *impl_;
  if (!internal::ValidSourceID(id)) return Error("invalid source id");
  const std::string host = base::trim_space(host_in);
  if (!base::parse_ip(host) && !RE2::FullMatch(host, sourceHostRE())) {
    return Error(fmt::format("invalid host {}", base::quote(host)));
  }
  if (port == 0) port = 22;
  if (port < 1 || port > 65535) return Error("invalid port");
  if (password.empty() ||
      password.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return Error("enter the root password");
  }
  if (m.opts.env == nullptr) return Error("live transfers are not available on this node");
  const sys::Env& env = *m.opts.env;

  Source src;
  src.id = id;
  src.host = host;
  src.port = port;
  src.env = m.opts.env;
  src.dir = m.sourceDir(id);
  QM_CHECK(sys::MkdirAll(src.dir, 0700));

  const std::string key = src.dir + "/id_ed25519";
  struct stat st {};
  if (::lstat(key.c_str(), &st) != 0) {
    auto o = env.Run.Run(ctx, {.Name = "ssh-keygen",
                               .Args = {"-q", "-t", "ed25519", "-N", "", "-C",
                                        "quillmar-transfer-" + id, "-f", key}});
    if (!o.ok())
      return Error("ssh-keygen: " + internal::LastLine(sourceOutput(o.value), sourceRunError(o)));
  }
  const std::string pub = base::trim_space(QM_TRY(sys::ReadFile(key + ".pub", kSourceFileCap)));
  if (!RE2::FullMatch(pub, publicKeyRE())) return Error("unexpected public key format");

  // Nothing, the password least of all, goes to a server whose host key is not the one trusted.
  QM_CHECK(m.pinHostKey(ctx, src, base::trim_space(fingerprint)));

  const std::string askpass = src.dir + "/askpass";
  QM_CHECK(sys::WriteAtomic(askpass, kSourceAskpass, {.mode = 0700, .make_dirs = false}));
  struct RemoveAskpass {
    std::string path;
    ~RemoveAskpass() { sourceRemoveFile(path); }
  } remove_askpass{askpass};

  const std::string k = internal::ShellQuote(pub);
  const std::string install =
      "umask 077; mkdir -p /root/.ssh && touch /root/.ssh/authorized_keys && (grep -qF " + k +
      " /root/.ssh/authorized_keys || printf '%s\\n' " + k + " >> /root/.ssh/authorized_keys)";
  {
    const auto limit = std::chrono::seconds(45);
    bool over = false;
    auto o =
        sourceExec(env, ctx.with_timeout(limit),
                   {.Name = "ssh",
                    .Args = {"-p", std::to_string(port), "-o",
                             "UserKnownHostsFile=" + src.dir + "/known_hosts", "-o",
                             "StrictHostKeyChecking=yes", "-o",
                             "PreferredAuthentications=password,keyboard-interactive", "-o",
                             "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-o",
                             "ConnectTimeout=20", "-o", "LogLevel=ERROR", "root@" + host, install},
                    .Timeout = limit,
                    .Env = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force",
                            "DISPLAY=quillmar:0", "QUILLMAR_TRANSFER_PW=" + password}},
                   kSourceFileCap, over);
    if (!o.ok()) {
      const std::string last = internal::LastLine(sourceOutput(o.value), sourceRunError(o));
      std::string why = last;
      if (last.find("Permission denied") != std::string::npos) {
        why = "the root password was rejected (or root password login is disabled in sshd)";
      } else if (last.find("Connection refused") != std::string::npos ||
                 last.find("timed out") != std::string::npos ||
                 last.find("No route") != std::string::npos) {
        why = fmt::format("cannot reach SSH on {}:{} ({})", host, port, last);
      } else if (last.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
                 last.find("Host key verification failed") != std::string::npos) {
        why = "the server's SSH host key changed since it was first connected";
      }
      return Error("connect: " + why);
    }
  }

  auto check = src.Run(ctx, std::chrono::seconds(30),
                       "test -x /usr/local/cpanel/cpanel || { echo NOTCPANEL; exit 0; }; "
                       "/usr/local/cpanel/cpanel -V; hostname -f 2>/dev/null || hostname");
  if (!check.ok()) return base::wrap("key login failed after installing the key", *check.error);
  if (check.value.find("NOTCPANEL") != std::string::npos) {
    return Error(fmt::format("{} is not a cPanel & WHM server", host));
  }
  const auto lines = base::split(base::trim_space(check.value), "\n");
  src.cpanel_version = base::trim_space(lines.front());
  if (lines.size() >= 2) src.hostname = base::trim_space(lines.back());

  if (auto o =
          env.Run.Run(ctx, {.Name = "ssh-keygen", .Args = {"-l", "-f", src.dir + "/known_hosts"}});
      o.ok()) {
    const auto words = base::fields(o.value.Stdout);
    if (words.size() >= 2) src.fingerprint = words[1];
  }

  QM_CHECK(sys::WriteAtomic(src.dir + "/source.json", json::encode(src),
                            {.mode = 0600, .make_dirs = false}));
  auto accounts = QM_TRY(src.Accounts(ctx));
  return Connected{std::move(src), std::move(accounts)};
}

Result<std::vector<SourceAccount>> Manager::SourceAccounts(const base::Context& ctx,
                                                           const std::string& id) {
  const Source src = QM_TRY(impl_->loadSource(id));
  return src.Accounts(ctx);
}

Result<void> Manager::Disconnect(const base::Context& ctx, const std::string& id) {
  if (!internal::ValidSourceID(id)) return Error("invalid source id");
  const std::string dir = impl_->sourceDir(id);
  auto remove_dir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  auto src = impl_->loadSource(id);
  if (!src) {
    remove_dir();
    return base::ok();
  }
  auto r = src->Run(ctx, std::chrono::seconds(30),
                    "sed -i '/quillmar-transfer-" + id + "$/d' /root/.ssh/authorized_keys");
  remove_dir();
  if (!r.ok()) {
    return Error(fmt::format(
        "forgot the server, but could not remove the key from it (remove the line ending in "
        "quillmar-transfer-{} from /root/.ssh/authorized_keys): {}",
        id, r.error->message()));
  }
  return base::ok();
}

}  // namespace quillmar::cpmove
