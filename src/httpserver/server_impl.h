// Internal to the package: the state of a server, shared by the listeners (server.cpp) and the
// connections (connection.cpp).
//
// Threads: serve() runs the io_context on the caller's thread, so every listener and connection
// callback runs there and needs no locking. Handlers run on Workers threads; a finished handler
// posts its response back to the io_context, moving its reference to the connection along, so
// that a connection is always destroyed on the serving thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/server.h"
#include "httpserver/stream.h"
#include "httpserver/workers.h"

namespace quillmar::httpserver {

namespace internal {

using Acceptor = net::basic_socket_acceptor<Protocol>;

// What the server needs of a connection.
struct ConnBase {
  virtual ~ConnBase() = default;
  // Shutdown began: close now when no request is in progress.
  virtual void drain() = 0;
  // The grace is over: close now.
  virtual void kill() = 0;
  virtual bool closed() const = 0;
  // Since when the connection waits for a request of which no byte has come; none while a
  // request is in progress (or the connection is closing).
  virtual std::optional<std::chrono::steady_clock::time_point> idleSince() const = 0;
  // Whether the request it waits for is its first.
  virtual bool awaitsFirstRequest() const = 0;
  // The key it counts under in max_connections_per_client (empty: not counted).
  virtual const std::string& client() const = 0;
  // Closes it now to make room for another connection of its client: its count is given back
  // at once.
  virtual void evict() = 0;
  // Hands back the buffers it kept for the next request it passes on, when it has waited for a
  // request since before `before`. True when it waits for one but not that long yet.
  virtual bool releaseIdleBuffers(std::chrono::steady_clock::time_point before) = 0;
};

}  // namespace internal

// Connections open per client, shared by the servers that share listeners.
struct ClientCounts {
  std::mutex mu;
  std::map<std::string, size_t> open;

  // Counts one more connection of client unless it has limit open already.
  bool admit(const std::string& client, size_t limit) {
    std::lock_guard lock(mu);
    size_t& n = open[client];
    if (n >= limit) return false;
    ++n;
    return true;
  }
  void release(const std::string& client) {
    std::lock_guard lock(mu);
    auto it = open.find(client);
    if (it != open.end() && --it->second == 0) open.erase(it);
  }
};

struct Server::Impl {
  Handler handler;
  Options opts;
  ErrorHook on_error;

  struct Listener {
    int fd;
    int family;
    // Unix listeners: the socket file, as made.
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    // Accepting stopped at the connection limit.
    bool paused = false;
  };
  std::vector<Listener> listeners;
  bool served = false;
  std::shared_ptr<ClientCounts> clients = std::make_shared<ClientCounts>();

  // Connections alive, in the order of nothing; touched on the serving thread only. Declared
  // before the io_context so that it outlives connections destroyed with it.
  std::set<internal::ConnBase*> conns;
  bool running = false;
  bool draining = false;
  // Ends every handler's context when the shutdown grace runs out.
  base::Context hard = base::Context::background().with_cancel();
  std::optional<base::Error> accept_error;
  // The TLS context, made by the first of the servers sharing it to serve: servers that share
  // listeners share it too, so that a session or ticket one of them issued resumes on any of
  // them (one session cache, one set of ticket keys), whichever thread takes the connection.
  struct SharedTls {
    std::mutex mu;
    // The settings of the server that made the context; its certificate callback points here.
    std::optional<Options> opts;
    std::optional<internal::net::ssl::context> ctx;
  };
  std::shared_ptr<SharedTls> tls = std::make_shared<SharedTls>();
  internal::net::ssl::context* ssl = nullptr;

  internal::net::io_context ioc{1};
  std::vector<std::unique_ptr<internal::Acceptor>> acceptors;
  std::vector<std::unique_ptr<internal::net::steady_timer>> retry;
  std::optional<internal::net::steady_timer> grace;
  // Wakes when connections that wait for a request may hand their buffers back (armed only while
  // one waits).
  std::optional<internal::net::steady_timer> release_timer;
  bool release_armed = false;
  // Wakes the paused listeners when a new connection that was spared at the limit may be closed
  // to make room; when it wakes, if armed.
  std::optional<internal::net::steady_timer> room_timer;
  std::optional<std::chrono::steady_clock::time_point> room_at;
  // Upstreams requests were passed to: their idle connections on this io_context are closed with
  // the server.
  std::set<std::shared_ptr<Upstream>> upstreams;
  internal::Workers workers{opts.max_handler_threads, opts.handler_idle};  // last: joined first

  Impl(Handler h, Options o, ErrorHook e);
  ~Impl();

  void report(std::string_view msg, std::string_view err) {
    if (on_error) on_error(msg, err);
  }

  void accept(size_t i, std::chrono::milliseconds backoff);
  // Whether another connection may be accepted under max_connections. At the limit, and only
  // when a connection is waiting on the listener, the longest-idle connection is closed to make
  // room; a new one that has not yet had a moment to write its first request is not closed
  // (Full: the listener waits, and room_timer looks again when that moment ends).
  enum class Room { Yes, NobodyWaiting, Full };
  Room roomForConnection(int listen_fd);
  void resumeAccepting();
  // Has the paused listeners look again at `at`.
  void lookForRoomAt(std::chrono::steady_clock::time_point at);
  // Removes the unix socket files that still are the ones this server made.
  void removeSocketFiles();
  void startConnection(internal::Protocol::socket socket, int family);
  void startShutdown();

  void connGone(internal::ConnBase* c, const std::string& client) {
    conns.erase(c);
    if (!client.empty()) clients->release(client);
    if (running && draining && conns.empty() && grace) grace->cancel();
    if (running && !draining) resumeAccepting();
  }
  // A connection now waits for its next request, and so may be closed to make room.
  void connIdle() {
    if (running && !draining) {
      resumeAccepting();
      scheduleBufferRelease();
    }
  }
  // Has the connections that waited long enough for a request hand their buffers back.
  void scheduleBufferRelease();
};

namespace internal {

// Closes the idle upstream connections that belong to the server's io_context (forward.cpp).
void dropIdleUpstreams(Server::Impl& srv);

// Serves HTTP on a new connection (TLS: after the handshake). remote is the TCP peer's
// "ip:port"; peer the credentials of a unix socket's peer.
void serveConnection(Server::Impl& srv, std::unique_ptr<AnyStream> stream, std::string remote,
                     std::optional<PeerCred> peer, std::string client);

}  // namespace internal

}  // namespace quillmar::httpserver
