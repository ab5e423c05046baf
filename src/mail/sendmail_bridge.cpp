// The sendmail bridge: programs of caged accounts hand their mail to the host's Postfix through
// it. The caller is known only by the peer credentials of its connection; its arguments are
// checked against a fixed allow list and rebuilt, and /usr/sbin/sendmail runs as the caller.
//
// The wire: one line of JSON {"args": [...]}, then the message up to the end of the stream (the
// client half-closes); the answer is one line, {"ok":true} or {"code":N,"error":"...","ok":false}.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/describe/class.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "execx/spawn.h"
#include "mail/bridge.h"
#include "state/store.h"
#include "sys/files.h"

namespace quillmar::mail {

namespace {

constexpr size_t kPlaces = 32;
constexpr size_t kMaxCommandLine = 65536;
constexpr size_t kMaxArgs = 200;
constexpr size_t kMaxRelayMessage = 31457280;
constexpr size_t kMaxRecipients = 500;
constexpr size_t kBuffer = 64 * 1024;
// Of sendmail's output: what is kept to build the answer, and what the answer carries.
constexpr size_t kKeptOutput = 16 * 1024;
constexpr size_t kAnsweredOutput = 500;

using Clock = std::chrono::steady_clock;

struct SendmailRequest {
  std::vector<std::string> args;
};
BOOST_DESCRIBE_STRUCT(SendmailRequest, (), (args))

struct SendmailReply {
  int64_t code = 0;
  std::string error;
  bool ok = false;
};
BOOST_DESCRIBE_STRUCT(SendmailReply, (), (code, error, ok))
constexpr auto json_options(const SendmailReply*) {
  return std::array{json::Opt{"code", json::omitempty}, json::Opt{"error", json::omitempty}};
}

SendmailError usage(std::string msg) {
  return {EX_USAGE, std::move(msg)};
}

bool ignored(std::string_view a) {
  static constexpr std::array<std::string_view, 13> kIgnored = {
      "-i", "-oi", "-odi", "-odb", "-oem", "-oep", "-bm", "-v", "-U", "-Am", "-Ac", "-n", "-om"};
  return std::find(kIgnored.begin(), kIgnored.end(), a) != kIgnored.end();
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Whether the sender's domain is one of the calling account's mail domains.
bool ownSender(const SendmailBridge& b, uid_t uid, const std::string& sender) {
  const auto at = sender.rfind('@');
  if (at == std::string::npos || b.Domains == nullptr) return false;
  const std::string domain = base::to_lower_ascii(sender.substr(at + 1));
  const auto domains = b.Domains->Of(uid);
  if (!domains) return false;
  return std::any_of(domains->begin(), domains->end(),
                     [&](const std::string& d) { return base::to_lower_ascii(d) == domain; });
}

// One client connection: non-blocking reads and writes under the connection's deadline, ended
// early when the bridge stops (wake becomes readable). Until the message has started, the
// earlier start deadline applies.
class Conn {
 public:
  Conn(base::unique_fd fd, int wake, Clock::time_point deadline,
       Clock::time_point start_deadline = Clock::time_point::max())
      : fd_(std::move(fd)), wake_(wake), deadline_(deadline), start_deadline_(start_deadline) {}

  int fd() const { return fd_.get(); }
  int wake() const { return wake_; }
  Clock::time_point deadline() const {
    return started_ ? deadline_ : std::min(deadline_, start_deadline_);
  }
  // The first bytes (or the end) of the message have arrived: the start deadline is met.
  void started() { started_ = true; }

  // Bytes read (0 at the end of the stream), or the error text as a read on the socket reads.
  base::Result<size_t> read(char* buf, size_t max) {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, max, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return opError("read", base::errno_text(errno));
      QM_CHECK(wait(POLLIN, "read"));
    }
  }

  void writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT, "write").ok()) return;
      } else {
        return;
      }
    }
  }

  // Reads and drops what the client still sends, up to max bytes, so that an early answer reaches
  // a client that writes its whole message before it reads.
  void drain(size_t max) {
    char buf[4096];
    for (size_t got = 0; got < max;) {
      auto n = read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      got += *n;
    }
  }

  base::Error opError(std::string_view op, std::string_view cause) const {
    return base::Error(fmt::format("{} unix {}->@: {}", op, kSendmailSocket, cause));
  }

 private:
  base::Result<void> wait(short events, std::string_view op) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now());
      if (left.count() <= 0) return opError(op, "i/o timeout");
      std::array<pollfd, 2> p = {pollfd{fd_.get(), events, 0}, pollfd{wake_, POLLIN, 0}};
      int r = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return opError(op, base::errno_text(errno));
      if (r > 0 && p[1].revents != 0) return opError(op, "use of closed network connection");
      if (r > 0 && p[0].revents != 0) return base::ok();
    }
  }

  base::unique_fd fd_;
  int wake_;
  Clock::time_point deadline_;
  Clock::time_point start_deadline_;
  bool started_ = false;
};

// The bridge's places: kPlaces in all, at most per_user of them held by one user id.
class Places {
 public:
  explicit Places(size_t per_user) : per_user_(per_user) {}

  // Takes a place for uid, or gives the refusal when there is none for it.
  std::optional<SendmailError> take(uid_t uid) {
    std::lock_guard lock(mu_);
    auto held = held_.find(uid);
    if (held != held_.end() && held->second >= per_user_) {
      return SendmailError{EX_TEMPFAIL, "too many connections from this user, try again later"};
    }
    if (total_ >= kPlaces)
      return SendmailError{EX_TEMPFAIL, "mail service is busy, try again later"};
    ++held_[uid];
    ++total_;
    return std::nullopt;
  }

  void give(uid_t uid) {
    std::lock_guard lock(mu_);
    auto held = held_.find(uid);
    if (held != held_.end() && --held->second == 0) held_.erase(held);
    --total_;
  }

 private:
  const size_t per_user_;
  std::mutex mu_;
  std::map<uid_t, size_t> held_;
  size_t total_ = 0;
};

// What a run of /usr/sbin/sendmail answers: nothing on success.
std::optional<SendmailError> runOutcome(const base::Result<execx::ExitStatus>& status,
                                        const std::string& output) {
  if (status.ok() && status->ok()) return std::nullopt;
  SendmailError e;
  if (status.ok() && status->Signal == 0 && status->Code > 0) e.code = status->Code;
  std::string text = base::trim_space(output);
  if (text.size() > kAnsweredOutput) text.resize(kAnsweredOutput);
  if (text.empty()) text = status.ok() ? status->error().message() : status.error().message();
  e.msg = std::move(text);
  return e;
}

// Runs /usr/sbin/sendmail as the caller and passes it the message as it arrives: first the bytes
// read with the request line (head), then the rest of the stream.
std::optional<SendmailError> deliver(const SendmailBridge& b, Conn& conn, const passwd& pw,
                                     const std::vector<std::string>& argv, std::string_view head) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return SendmailError{EX_TEMPFAIL, base::errno_text(errno)};
  base::unique_fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return SendmailError{EX_TEMPFAIL, base::errno_text(errno)};
  base::unique_fd out_r(out[0]), out_w(out[1]);

  execx::Spawn child;
  child.Path = kSendmailProgram;
  child.Argv = {kSendmailProgram};
  child.Argv.insert(child.Argv.end(), argv.begin(), argv.end());
  child.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("HOME=") + pw.pw_dir,
               std::string("USER=") + pw.pw_name, std::string("LOGNAME=") + pw.pw_name};
  child.Dir = "/";
  child.UID = static_cast<int>(pw.pw_uid);
  child.GID = static_cast<int>(pw.pw_gid);
  child.ResetIgnoredSignals = true;
  child.Stdin = in_r.get();
  child.Stdout = out_w.get();
  child.Stderr = out_w.get();
  auto started = execx::Process::Start(child);
  in_r.reset();
  out_w.reset();
  if (!started) {
    conn.drain(kMaxRelayMessage + 1);
    return SendmailError{EX_TEMPFAIL, started.error().message()};
  }
  execx::Process& proc = *started;
  (void)::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);

  std::vector<char> buf(kBuffer);
  std::copy(head.begin(), head.end(), buf.begin());
  size_t off = 0, have = head.size(), total = head.size();
  bool eof = false;  // the client's message is complete
  std::optional<Clock::time_point> run_until;
  bool exited = false;
  std::string output;

  auto read_output = [&] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out_r.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) out_r.reset();
        return;
      }
      output.append(chunk, std::min(static_cast<size_t>(n), kKeptOutput - output.size()));
    }
  };
  // A message that is not to be sent: sendmail itself is killed before it sees the end of its
  // input. Postfix's postdrop, left running, then finds its input cut and removes its queue file;
  // killing the whole group would leave that file behind (never delivered, but never removed).
  auto stop = [&](SendmailError e) {
    (void)::kill(proc.Pid(), SIGKILL);
    (void)proc.Wait();
    return e;
  };

  for (;;) {
    if (total > kMaxRelayMessage) return stop({EX_CANTCREAT, "message is larger than 30 MB"});
    if (eof && off == have && !run_until) {
      in_w.reset();  // sendmail now sees the end of the message
      run_until = Clock::now() + b.RunLimit;
    }
    if (eof && !in_w && exited) break;

    std::array<pollfd, 5> p{};
    size_t n = 0;
    auto add = [&](int fd, short events) {
      p[n] = pollfd{fd, events, 0};
      return n++;
    };
    const size_t wake_at = add(conn.wake(), POLLIN);
    const size_t conn_at = !eof && off == have ? add(conn.fd(), POLLIN) : p.size();
    const size_t in_at = in_w && off < have ? add(in_w.get(), POLLOUT) : p.size();
    const size_t out_at = out_r ? add(out_r.get(), POLLIN) : p.size();
    const size_t pid_at = !exited ? add(proc.PidFD(), POLLIN) : p.size();
    const auto until = run_until ? *run_until : conn.deadline();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int r = left.count() > 0 ? ::poll(p.data(), n, static_cast<int>(left.count())) : 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return stop({EX_TEMPFAIL, base::errno_text(errno)});
    }
    if (r == 0 || p[wake_at].revents != 0) {
      if (!eof) {
        const char* why = r == 0 ? "i/o timeout" : "use of closed network connection";
        return stop({EX_IOERR, "read message: " + conn.opError("read", why).message()});
      }
      proc.KillGroup();  // the run's time limit, or the bridge stops
      break;
    }
    if (out_at < n && p[out_at].revents != 0) read_output();
    if (pid_at < n && p[pid_at].revents != 0) exited = true;
    if (in_at < n && p[in_at].revents != 0) {
      ssize_t w = ::write(in_w.get(), buf.data() + off, have - off);
      if (w > 0) {
        off += static_cast<size_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // sendmail stopped reading (it has ended): the rest of the message is read and dropped.
        in_w.reset();
        off = have;
      }
    }
    if (conn_at < n && p[conn_at].revents != 0) {
      auto got = conn.read(buf.data(), buf.size());
      if (!got) return stop({EX_IOERR, "read message: " + got.error().message()});
      conn.started();
      if (*got == 0) eof = true;
      total += *got;
      off = 0;
      have = in_w ? *got : 0;
    }
  }
  auto status = proc.Wait();
  if (out_r) read_output();
  return runOutcome(status, output);
}

// Everything from the caller's identity to the end of the sendmail run; nothing on success.
std::optional<SendmailError> submit(const SendmailBridge& b, Conn& conn) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return SendmailError{EX_OSERR, "cannot identify the caller"};
  }
  // An early refusal still reads what the client sends, so that the client, which writes its
  // whole message before it reads, gets the answer.
  auto refuse = [&](SendmailError e) {
    conn.drain(kMaxCommandLine + kMaxRelayMessage + 1);
    return e;
  };
  if (cred.uid < 1000) return refuse({EX_NOPERM, "not available for system users"});
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> pwbuf(16384);
  if (::getpwuid_r(cred.uid, &pw, pwbuf.data(), pwbuf.size(), &found) != 0 || found == nullptr ||
      !std::string_view(pw.pw_dir).starts_with("/home/") || pw.pw_gid < 1000) {
    return refuse({EX_NOPERM, "not available for this user"});
  }

  // The request line, within the first 64 KiB.
  std::string line(kMaxCommandLine, '\0');
  size_t got = 0, nl = std::string::npos;
  while (nl == std::string::npos && got < line.size()) {
    auto n = conn.read(line.data() + got, line.size() - got);
    // A client too slow to send its request (or gone) may try again; a cut request may not.
    if (!n.ok()) return SendmailError{EX_TEMPFAIL, "read request: " + n.error().message()};
    if (*n == 0) return SendmailError{EX_USAGE, "bad request"};
    nl = line.find('\n', got);
    if (nl >= got + *n) nl = std::string::npos;
    got += *n;
  }
  if (nl == std::string::npos) return refuse(usage("bad request"));
  SendmailRequest req;
  if (!json::decode(std::string_view(line).substr(0, nl + 1), req).ok() ||
      req.args.size() > kMaxArgs) {
    return refuse(usage("bad request"));
  }
  SendmailCall call;
  if (auto err = ParseSendmailArgs(req.args, call)) return refuse(std::move(*err));
  if (!call.sender.empty() && !ownSender(b, cred.uid, call.sender)) call.sender.clear();
  if (got > nl + 1) conn.started();
  return deliver(b, conn, pw, call.Argv(), std::string_view(line).substr(nl + 1, got - nl - 1));
}

void reply(Conn& conn, const std::optional<SendmailError>& err) {
  SendmailReply r;
  if (err) {
    r.code = err->code;
    r.error = err->msg;
  } else {
    r.ok = true;
  }
  conn.writeAll(json::encode(r) + "\n");
}

}  // namespace

std::optional<std::vector<std::string>> StoredAccountDomains::Of(uid_t uid) const {
  for (const auto& a : store_.Accounts()) {
    if (a.uid != static_cast<int64_t>(uid)) continue;
    std::vector<std::string> domains;
    if (a.mail) {
      for (const auto& d : a.mail->domains) domains.push_back(d.domain);
    }
    return domains;
  }
  return std::nullopt;
}

std::vector<std::string> SendmailCall::Argv() const {
  std::vector<std::string> v = {"-i"};
  if (from_headers) v.emplace_back("-t");
  for (const auto& [flag, value] :
       {std::pair{"-f", &sender}, {"-F", &full_name}, {"-N", &notify}, {"-B", &body_type}}) {
    if (value->empty()) continue;
    v.emplace_back(flag);
    v.push_back(*value);
  }
  if (!recipients.empty()) {
    v.emplace_back("--");
    v.insert(v.end(), recipients.begin(), recipients.end());
  }
  return v;
}

std::optional<SendmailError> ParseSendmailArgs(const std::vector<std::string>& args,
                                               SendmailCall& out) {
  static const RE2 kSender(
      R"(^[A-Za-z0-9._%+=&!#$*/?^{|}~'-]{1,64}(@[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?)?$)");
  static const RE2 kRecipient(
      R"(^[^\s<>()\[\]\\,;:"\x00-\x1f\x7f-]?[^\s<>()\[\]\\,;:"\x00-\x1f\x7f]{0,319}$)");
  static const RE2 kNotify(R"(^(never|(success|failure|delay)(,(success|failure|delay)){0,2})$)");

  out = {};
  std::vector<std::string> recipient_args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      recipient_args.insert(recipient_args.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (ignored(a)) continue;
    if (a == "-t") {
      out.from_headers = true;
      continue;
    }
    // The value of an option: the rest of the argument, or the next argument.
    auto value = [&](std::string& v) -> bool {
      if (a.size() > 2) {
        v = a.substr(2);
        return true;
      }
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    const bool sender = a.starts_with("-f") || a.starts_with("-r");
    if (sender || a.starts_with("-F") || a.starts_with("-N") || a.starts_with("-B")) {
      std::string v;
      if (!value(v)) return usage(fmt::format("option {} needs a value", a));
      if (sender) {
        v = base::trim_space(v);
        if (v.starts_with('<')) v.erase(0, 1);
        if (v.ends_with('>')) v.pop_back();
        if (!v.empty() && (v.starts_with('-') || !RE2::FullMatch(v, kSender))) {
          return usage(fmt::format("invalid sender address {}", base::quote(v)));
        }
        out.sender = std::move(v);
      } else if (a[1] == 'F') {
        if (v.size() > 200 || std::any_of(v.begin(), v.end(), [](char c) {
              return static_cast<unsigned char>(c) < 32 || c == 127;
            })) {
          return usage("invalid full name");
        }
        out.full_name = std::move(v);
      } else if (a[1] == 'N') {
        v = base::to_lower_ascii(v);
        if (!RE2::FullMatch(v, kNotify)) return usage("invalid -N value");
        out.notify = std::move(v);
      } else {
        v = upper(std::move(v));
        if (v != "7BIT" && v != "8BITMIME") return usage("invalid -B value");
        out.body_type = std::move(v);
      }
      continue;
    }
    if (a.starts_with("-o")) continue;
    if (a.starts_with("-")) return usage(fmt::format("option {} is not supported", a));
    recipient_args.push_back(a);
  }
  for (const auto& arg : recipient_args) {
    for (const auto& piece : base::split(arg, ",")) {
      std::string r = base::trim_space(piece);
      if (r.empty()) continue;
      if (r.starts_with('-') || !RE2::FullMatch(r, kRecipient)) {
        return usage(fmt::format("invalid recipient {}", base::quote(r)));
      }
      out.recipients.push_back(std::move(r));
    }
  }
  if (out.recipients.size() > kMaxRecipients) return usage("too many recipients");
  if (!out.from_headers && out.recipients.empty()) return usage("no recipients");
  return std::nullopt;
}

base::Result<void> SendmailBridge::Serve(const base::Context& ctx) const {
  struct stat st {};
  if (::stat(kSendmailProgram, &st) != 0) return base::ok();
  const std::string socket_path = kSendmailSocket;
  const std::string dir = socket_path.substr(0, socket_path.rfind('/'));
  QM_CHECK(sys::MkdirAll(dir, 0755));
  (void)::chmod(dir.c_str(), 0755);

  (void)::unlink(socket_path.c_str());
  base::unique_fd lis(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lis) return base::Error::os("listen unix", socket_path, errno);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(lis.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error::os("listen unix", socket_path, errno);
  }
  if (::listen(lis.get(), 128) != 0) return base::Error::os("listen unix", socket_path, errno);
  if (::chmod(socket_path.c_str(), 0666) != 0) return base::Error::os("chmod", socket_path, errno);

  // Readable once ctx ends: wakes the accept loop and every connection.
  base::unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::os("eventfd", "", errno);
  std::stop_callback on_end(ctx.stop_token(), [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  Places places(PerUser);
  base::task_group connections;  // joined before the places and the wake-up go
  for (;;) {
    std::array<pollfd, 2> p = {pollfd{lis.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::os("accept unix", socket_path, errno);
    }
    if (p[1].revents != 0 || ctx.done()) return base::ok();
    base::unique_fd c(::accept4(lis.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (ctx.done()) return base::ok();
      return base::Error::os("accept unix", socket_path, errno);
    }
    // The caller's share is counted by its user id; one that cannot be told shares a place
    // count with every other such caller, and submit refuses it.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    const uid_t uid = ::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
                          ? cred.uid
                          : static_cast<uid_t>(-1);
    if (auto refused = places.take(uid)) {
      // Answered without reading: the client reads the answer when its writes fail.
      Conn conn(std::move(c), wake.get(), Clock::now() + std::chrono::seconds(1));
      reply(conn, refused);
      continue;
    }
    const auto now = Clock::now();
    connections.spawn([this, &places, uid, fd = c.release(), wake = wake.get(),
                       deadline = now + Deadline, start = now + StartDeadline] {
      {
        Conn conn(base::unique_fd(fd), wake, deadline, start);
        reply(conn, submit(*this, conn));
      }
      places.give(uid);
    });
  }
}

}  // namespace quillmar::mail
