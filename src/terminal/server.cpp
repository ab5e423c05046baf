#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <openssl/sha.h>
#include <boost/describe/class.hpp>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/url.h"
#include "httpserver/handler.h"
#include "sys/files.h"
#include "terminal/terminal.h"
#include "terminal/ws.h"
#include "validate/validate.h"

namespace quillmar::terminal {

namespace {

constexpr std::string_view kPath = "/panel/terminal/ws";
constexpr size_t kOutputChunk = 32768;
constexpr size_t kMaxPendingTickets = 256;
// Connections beyond the sessions' own that may wait for their request to be answered.
constexpr size_t kPendingConnections = 64;

struct Control {
  std::string type;
  int64_t cols = 0;
  int64_t rows = 0;
};
BOOST_DESCRIBE_STRUCT(Control, (), (type, cols, rows))

httpserver::Response plain(int status, std::string_view text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text) + "\n"};
}

bool isTicketHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::hex_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// The browser's Origin names exactly the host (and port) it sent the request to.
bool sameOrigin(const httpserver::Request& req) {
  auto u = base::parse_url(req.header("Origin"));
  if (!u || u->host.empty()) return false;
  return u->host == req.header("Host");
}

// Writes all of data to the non-blocking terminal master, waiting for room as long as the shell
// takes its input; a signal on wake (the session is over) ends the wait.
bool writeAll(int fd, int wake, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void applyControl(int master, std::string_view text) {
  Control c;
  if (!json::decode(text, c)) return;
  if (c.type != "resize") return;
  if (c.cols < 1 || c.cols > 500 || c.rows < 1 || c.rows > 200) return;
  (void)SetSize(master, static_cast<int>(c.cols), static_cast<int>(c.rows));
}

// The directory of the unix socket: made when missing, and root's own with mode 0700 whatever it
// was, below a parent that no one but root may change.
base::Result<void> rootOnlyDir(const std::string& dir) {
  if (dir.empty()) return base::Error("terminal: the socket needs a directory");
  const std::string parent = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
  struct stat pst {};
  if (::lstat(parent.c_str(), &pst) != 0) {
    if (errno != ENOENT) return base::Error::os("lstat", parent, errno);
    if (auto made = sys::Mkdir(parent, 0755);
        !made && !base::is(made.error(), base::errc::exists)) {
      return std::move(made).error();
    }
    if (::lstat(parent.c_str(), &pst) != 0) return base::Error::os("lstat", parent, errno);
  }
  if (!S_ISDIR(pst.st_mode) || pst.st_uid != 0 || (pst.st_mode & 022) != 0) {
    return base::Error(fmt::format("terminal: {} is not a directory only root may change", parent));
  }
  if (auto made = sys::Mkdir(dir, 0700); !made && !base::is(made.error(), base::errc::exists)) {
    return std::move(made).error();
  }
  base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Error::os("open", dir, errno);
  if (::fchown(fd.get(), 0, 0) != 0) return base::Error::os("chown", dir, errno);
  if (::fchmod(fd.get(), 0700) != 0) return base::Error::os("chmod", dir, errno);
  return base::ok();
}

}  // namespace

Server::Server(const ShellHost& host, const base::Logger* log, const base::Clock& clock)
    : host_(host), log_(log), clock_(clock) {}

base::Result<void> Server::Issue(std::string_view name, std::string_view hash) {
  QM_CHECK(validate::Username(name));
  if (!isTicketHash(hash)) return base::Error("invalid ticket");
  auto acct = host_.Lookup(std::string(name));
  if (!acct) return std::move(acct).error();
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expires < now; });
  if (tickets_.size() >= kMaxPendingTickets && !tickets_.contains(std::string(hash))) {
    return base::Error("too many pending terminal sessions");
  }
  tickets_[std::string(hash)] = Ticket{std::string(name), *acct, now + TicketTTL};
  return base::ok();
}

base::Result<std::pair<std::string, Account>> Server::take(std::string_view secret) {
  const std::string hash = sha256Hex(secret);
  std::lock_guard lock(mu_);
  auto it = tickets_.find(hash);
  if (it == tickets_.end())
    return base::Error("the terminal link expired; open the terminal again");
  Ticket t = std::move(it->second);
  tickets_.erase(it);
  if (clock_.now() > t.expires) {
    return base::Error("the terminal link expired; open the terminal again");
  }
  int& mine = active_[t.user];
  if (mine >= PerUser || total_ >= Total) {
    if (mine == 0) active_.erase(t.user);
    return base::Error("too many terminals are open; close one and try again");
  }
  ++mine;
  ++total_;
  return std::make_pair(t.user, t.acct);
}

void Server::release(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = active_.find(name);
  if (it != active_.end() && --it->second <= 0) active_.erase(it);
  if (total_ > 0) --total_;
}

int Server::Open() const {
  std::lock_guard lock(mu_);
  return total_;
}

void Server::EndSessions(std::string_view name, std::string_view reason) {
  std::lock_guard lock(mu_);
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.user == name; });
  for (auto& [id, live] : live_) {
    if (live.user == name) live.end(reason);
  }
}

void Server::EndRevoked() {
  std::set<std::string> users;
  {
    std::lock_guard lock(mu_);
    for (const auto& [secret, t] : tickets_) users.insert(t.user);
    for (const auto& [id, live] : live_) users.insert(live.user);
  }
  // The host reads the cage configuration: not under the lock that every session step takes.
  for (const auto& user : users) {
    if (auto acct = host_.Lookup(user); !acct) EndSessions(user, acct.error().message());
  }
}

httpserver::Response Server::ServeHTTP(const base::Context&, const httpserver::Request& req) {
  if (req.path != kPath) return plain(404, "404 page not found");
  if (!sameOrigin(req)) return plain(403, "Forbidden");
  auto slot = take(httpserver::QueryValue(req.query, "t"));
  if (!slot) return plain(403, slot.error().message());
  const auto& [name, acct] = *slot;
  struct Release {
    Server* s;
    const std::string& name;
    ~Release() { s->release(name); }
  } release_on_exit{this, name};

  if (!IsHandshake(req)) return plain(400, "not a websocket handshake");
  httpserver::Takeover* takeover = httpserver::CurrentTakeover();
  if (takeover == nullptr) return plain(400, "connection cannot be upgraded");
  auto conn = takeover->Take(true);
  if (!conn->Write(HandshakeAnswer(req.header("Sec-WebSocket-Key")))) {
    conn->Close();
    return {};
  }
  session(*conn, name, acct);
  return {};
}

void Server::session(httpserver::RawConn& conn, const std::string& name, const Account& acct) {
  WsConn ws(conn);
  auto pty = OpenPTY(acct.UID, acct.GID);
  if (!pty) {
    ws.Close("could not open a terminal");
    return;
  }
  base::unique_fd master(pty->master);
  auto spawned = host_.Spawn(acct, pty->slave);
  ::close(pty->slave);
  if (!spawned) {
    ws.Close("could not start the shell");
    return;
  }
  const pid_t pid = *spawned;
  if (log_ != nullptr) log_->info("terminal opened", {{"user", name}, {"pid", pid}});

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool activity = false;
  // Set by EndSessions: the session ends with this reason.
  std::optional<std::string> ended;
  uint64_t live_id = 0;
  {
    std::lock_guard lock(mu_);
    live_id = next_live_++;
    live_[live_id] = Live{name, [&](std::string_view reason) {
                            {
                              std::lock_guard l(mu);
                              if (!ended) ended = std::string(reason);
                            }
                            cv.notify_all();
                          }};
  }
  struct Unlist {
    Server* s;
    uint64_t id;
    ~Unlist() {
      std::lock_guard lock(s->mu_);
      s->live_.erase(id);
    }
  } unlist{this, live_id};
  // A right taken away after the ticket was redeemed and before the session was listed above
  // reached no EndRevoked: the session ends at once.
  if (auto still = host_.Lookup(name); !still) {
    std::lock_guard l(mu);
    if (!ended) ended = still.error().message();
  }
  std::once_flag finished;
  auto finish = [&](std::string_view reason) {
    std::call_once(finished, [&] {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      ws.Close(reason);
    });
  };
  // Wakes the output task and a blocked write of the input task once the shell is gone.
  base::unique_fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake || ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0) {
    ws.Close("could not open a terminal");
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }

  std::jthread output([&] {
    std::string buf(kOutputChunk, '\0');
    while (true) {
      pollfd fds[2] = {{master.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(master.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (!ws.Write(OpBinary, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    // A shell killed after EndSessions (the account's processes go when it is suspended or
    // removed) ends the session with that reason, whichever of the two is seen first.
    std::string reason = "session ended";
    {
      std::lock_guard l(mu);
      if (ended) reason = *ended;
    }
    finish(reason);
  });
  std::jthread input([&] {
    while (true) {
      auto msg = ws.Read();
      if (!msg) break;
      {
        std::lock_guard lock(mu);
        activity = true;
      }
      cv.notify_all();
      if (msg->opcode == OpBinary) {
        if (!writeAll(master.get(), wake.get(), msg->payload)) break;
      } else {
        applyControl(master.get(), msg->payload);
      }
    }
    finish("closed");
  });

  {
    using Steady = std::chrono::steady_clock;
    const auto life_end = Steady::now() + MaxLife;
    auto idle_end = Steady::now() + Idle;
    std::unique_lock lock(mu);
    while (!done) {
      const auto now = Steady::now();
      if (activity) {
        activity = false;
        idle_end = now + Idle;
      }
      const char* reason = nullptr;
      std::string end_reason;
      if (ended) {
        end_reason = *ended;
        reason = end_reason.c_str();
      } else if (now >= life_end) {
        reason = "session time limit reached";
      } else if (now >= idle_end) {
        reason = "closed after inactivity";
      }
      if (reason != nullptr) {
        lock.unlock();
        finish(reason);
        lock.lock();
        continue;
      }
      cv.wait_until(lock, std::min(life_end, idle_end));
    }
  }

  // The shell leads its own session: its process group is its pid.
  ::kill(-pid, SIGHUP);
  const auto give_up = std::chrono::steady_clock::now() + KillWait;
  bool reaped = false;
  while (!reaped) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (log_ != nullptr) log_->info("terminal closed", {{"user", name}});
  uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  input.join();
  output.join();
}

base::Result<int> Server::Listen(std::string_view addr) {
  httpserver::Options opts;
  opts.header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = {};
  opts.body_timeout = {};
  opts.shutdown_grace = std::chrono::seconds(1);
  // Every session holds a connection and a handler thread; beyond them a few requests may wait
  // for their tickets to be looked at. A connection that has sent nothing yet makes room for a
  // new one at the cap; one client never holds more than a session's share and the pending ones.
  const auto sessions = static_cast<size_t>(std::max(Total, 1));
  opts.max_connections = sessions + kPendingConnections;
  opts.max_connections_per_client = sessions + kPendingConnections / 2;
  opts.max_handler_threads = sessions + kPendingConnections / 4;
  opts.max_body_bytes = 64 << 10;
  // The panel front, root's own process, is the only client of the socket.
  if (addr.starts_with('/'))
    opts.accept_peer = [](const httpserver::PeerCred& p) { return p.uid == 0; };
  http_ = std::make_unique<httpserver::Server>(
      [this](const base::Context& ctx, const httpserver::Request& req) {
        return ServeHTTP(ctx, req);
      },
      opts);
  if (!addr.starts_with('/')) return http_->ListenTcp(addr);
  const std::string path(addr);
  QM_CHECK(rootOnlyDir(path.substr(0, path.rfind('/'))));
  QM_CHECK(http_->ListenUnix(path, 0600));
  return 0;
}

base::Result<void> Server::Serve(const base::Context& ctx) {
  if (!http_) return base::Error("terminal: not listening");
  return http_->serve(ctx);
}

base::Result<void> Server::Serve(const base::Context& ctx, std::string_view addr) {
  auto port = Listen(addr);
  if (!port) return std::move(port).error();
  return Serve(ctx);
}

}  // namespace quillmar::terminal
