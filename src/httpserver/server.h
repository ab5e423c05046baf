// A small HTTP/1.1 server for the agent's own endpoints: unix sockets and TCP, plain or TLS, and
// a reverse proxy's front (Options::dispatch with Forward).
//
// The server reads a whole request (headers and body, within limits), runs the handler on a
// thread of its own so that a slow handler never holds up other connections, and writes the
// handler's response. All network I/O runs on the thread that called serve(); handlers run on a
// pool that grows with the number of requests in flight (up to a limit, when one is set) and
// shrinks again when its threads have nothing to do.
//
// Time limits: header_timeout covers a new connection's TLS handshake and each request's header
// block (for a kept-alive connection it starts with the first byte of the next request);
// idle_timeout covers the wait for the next request on a kept-alive connection and, as a limit
// on inactivity, reading a body and writing a response; body_timeout bounds the reading of a
// whole body. A zero limit means none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::httpserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The credentials of the process on the other end of a unix socket, as the kernel saw them when
// it connected (SO_PEERCRED).
struct PeerCred {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// The certificate a client presented in the TLS handshake, verified against the client CA.
struct ClientCertificate {
  std::string subject;  // RFC 2253 form, most specific first: "CN=node-1,O=Example"
  std::string pem;      // the client's own certificate (not its chain)
};

struct Request {
  std::string method;  // "GET"
  std::string target;  // as sent: "/v1/a%20b?x=1"
  std::string path;    // the target's path, percent-decoded: "/v1/a b"
  std::string query;   // the raw query, without "?": "x=1"
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;     // in the order sent, names as sent
  std::string body;    // the whole body, or its first max_body_bytes for on_body_too_large
  // "ip:port" of a TCP peer ("[v6]:port" for IPv6); empty on a unix socket.
  std::string remote_address;
  // The peer's credentials on a unix socket; none on TCP.
  std::optional<PeerCred> peer;
  bool tls = false;
  // The verified certificate of a TLS client; none without TLS or when the client sent none.
  std::optional<ClientCertificate> client_certificate;

  // The value of the first header with this name (compared without regard to case); empty when
  // there is none.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;  // 200-999
  // Sent as given (names that are not tokens are dropped, CR and LF in values become spaces),
  // with Date added when missing. Content-Length is computed from the body (an answer to HEAD
  // with an empty body may set its own); Transfer-Encoding is dropped; "Connection: close" closes
  // the connection after the answer.
  Headers headers;
  // Not sent in answers to HEAD (Content-Length still gives its size), nor with 204 and 304.
  std::string body;
};

// TLS (1.2 or newer) to an upstream over TCP. The certificate it presents is taken as it is,
// without chain or name checks: meant for the node's own servers on a loopback address.
struct UpstreamTls {
  // Sent as the server name indication; none when empty.
  std::string server_name;
};

// A server requests are passed to: "host:port" over TCP, or a unix socket (an absolute path).
// Connections it leaves open after an answer are kept for the next request, up to max_idle for each
// server; it may be shared by any number of servers.
class Upstream {
 public:
  // Fails when a TCP address has no port or its host cannot be resolved, or when TLS is asked
  // for a unix socket.
  //
  // accept_owner, when set, is asked of every new TCP connection whose other end is a socket of
  // this machine: the uid that owns that socket (the listener's owner, as the kernel's socket
  // table gives it) must pass it, or the connection is dropped and the request gets the Forward's
  // failed answer. A local socket whose owner cannot be read is refused too. A connection that
  // ends on another machine is not asked about.
  static base::Result<std::shared_ptr<Upstream>> Make(
      const std::string& address, size_t max_idle = 64, std::optional<UpstreamTls> tls = {},
      std::function<bool(uid_t owner)> accept_owner = {});
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Upstream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request to pass on, and what becomes of the answer.
// Whether a header belongs to one connection only and is never passed on by a proxy
// (Connection, Keep-Alive, Transfer-Encoding, Upgrade, ...); those a Connection header names are
// the caller's to look up.
bool HopByHop(std::string_view name);

struct Forward {
  std::shared_ptr<Upstream> upstream;
  std::string method;
  // As sent upstream: "/path?query".
  std::string target;
  // Sent as given (names that are not tokens dropped, CR and LF in values become spaces), with
  // Content-Length added for a body (Transfer-Encoding and Content-Length given here are dropped).
  // Hop-by-hop and forwarded headers are the caller's to remove or set.
  Headers headers;
  std::string body;
  // The answer's headers: these first, then the upstream's without hop-by-hop headers (those the
  // Connection header names too), except the names in replace, which go last with these values.
  Headers first;
  Headers replace;
  // Set: runs on the serving thread once the upstream's answer head is in (a final status), with
  // the headers that would go to the client (without hop-by-hop ones, before first and replace
  // are applied) to change as it likes. An answer it returns goes to the client instead, and the
  // upstream's body and connection are dropped.
  std::function<std::optional<Response>(int status, Headers& headers)> on_answer;
  // The answer when the upstream cannot be reached or fails before its answer begins. A failure
  // after that closes the client's connection.
  Response failed;
  // With upgrade, the request's Connection and Upgrade headers go upstream as given, and an
  // answer "101 Switching Protocols" is passed on as it came; from then on bytes are relayed both
  // ways until either side closes, or the server shuts down.
  bool upgrade = false;
};

// What the serving thread does with a request: answer it at once, pass it on, or (monostate) run
// the handler on a thread of its own.
using Outcome = std::variant<std::monostate, Response, Forward>;

// A request's context ends when the client goes away or when the shutdown grace runs out.
// An exception that escapes a handler, or a status outside 200-999, closes that connection
// without an answer; it is reported to the error hook and the server runs on.
using Handler = std::function<Response(const base::Context& ctx, const Request& req)>;

// Reports failures the server handles itself (handler exceptions, TLS handshakes, accept
// errors): msg says what failed, err gives the reason. Called on the serving thread.
using ErrorHook = std::function<void(std::string_view msg, std::string_view err)>;

// A certificate chain and its private key, parsed once and shared by any number of handshakes.
class TlsCertificate {
 public:
  // cert_pem holds the leaf certificate first, then any intermediates; key_pem the private key
  // (PKCS#8, PKCS#1 or SEC1). Fails when either holds no PEM data or the key does not match.
  static base::Result<std::shared_ptr<const TlsCertificate>> FromPem(std::string_view cert_pem,
                                                                     std::string_view key_pem);
  ~TlsCertificate();
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;

  struct Native;
  const Native& native() const { return *native_; }

 private:
  explicit TlsCertificate(std::unique_ptr<Native> n);
  std::unique_ptr<Native> native_;
};

// Picks the certificate for one TLS handshake from the server name the client asked for (empty
// without SNI). Runs on the serving thread during the handshake: keep it quick (cache the parsed
// certificates). An error fails that handshake.
using CertificateFunc = std::function<base::Result<std::shared_ptr<const TlsCertificate>>(
    std::string_view server_name)>;

// Whether a TLS handshake asks the client for a certificate. request: the client may send one;
// require: the handshake fails without one. Either way a certificate that does not chain to the
// client CA (or is not meant for client authentication) fails the handshake.
enum class ClientAuth { None, Request, Require };

struct Options {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // The whole body must have arrived this long after the end of the header block, however
  // steadily it trickles in; past it the connection is closed without an answer.
  std::chrono::milliseconds body_timeout{0};
  // The request line and the header block together.
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 16 << 20;
  // The most connections open at once; zero: no limit. At the limit a new connection makes room
  // by closing the one that has waited longest for its next request (kept alive, or new and
  // silent), never one whose request has begun to come, nor a new one a moment old (its client
  // may be about to write); when none may be closed, new ones wait in the listen queue until one
  // closes or may be.
  size_t max_connections = 0;
  // The most connections open at once from one client (TCP: its IP address; unix sockets: its
  // uid); zero: no limit. At the limit a new connection of the client makes room by closing the
  // client's own that has waited longest for its next request; when none waits, the new one is
  // closed at once, before a byte of it is read, and reported to the error hook. Servers that
  // share listeners share these counts.
  size_t max_connections_per_client = 0;
  // Unix listeners: a connection whose peer this refuses, or whose credentials cannot be read,
  // is closed at once, before a byte of it is read, and reported to the error hook. Unset: every
  // peer that the socket file's mode lets in.
  std::function<bool(const PeerCred&)> accept_peer;
  // The most handler threads at once; zero: no limit. Past it, requests wait for a thread.
  size_t max_handler_threads = 0;
  // A handler thread without work for this long ends.
  std::chrono::milliseconds handler_idle = std::chrono::seconds(60);
  // On shutdown, how long requests in progress may run on before their contexts end and their
  // connections are closed.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  // With dispatch, non-zero: dispatch runs as soon as a request's header block is in (req.body
  // then empty), and the body of a request it passes on is streamed to the upstream a piece at a
  // time, never held whole, up to this many bytes (a body declared longer is answered 413 at
  // once; one that grows past it closes the connection). A request dispatch answers itself is
  // answered at once and its connection closed after the answer; for monostate the body is read
  // whole for the handler, within max_body_bytes.
  size_t max_streamed_body_bytes = 0;
  // Runs instead of the handler when a request's body is longer than max_body_bytes; it gets the
  // request with the body cut at that size. The connection is closed after its answer. Unset:
  // the answer is 413 with a plain-text body.
  Handler on_body_too_large;
  // Set: every listener serves HTTPS (TLS 1.2 or newer) with the certificate this picks.
  CertificateFunc tls_certificate;
  // Runs on the serving thread for every request (with its whole body) before the handler would,
  // and must not block: its answer is written at once, its Forward passed on, and only for
  // monostate does the handler run. An exception that escapes it closes the connection without an
  // answer and is reported to the error hook. Unset: the handler answers every request.
  std::function<Outcome(const Request&)> dispatch;
  // With tls_certificate: client certificates, and the CA certificates they are verified against
  // (PEM text, a PEM file read when serving starts, or both; one of them is needed).
  ClientAuth client_auth = ClientAuth::None;
  std::string client_ca_pem;
  std::string client_ca_file;
};

class Server {
 public:
  Server(Handler handler, Options options, ErrorHook on_error = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on a unix socket: makes the socket's directory and missing parents with mode 0700
  // (existing ones keep theirs), removes whatever is at the path (a socket left by an earlier
  // process), listens, and sets the socket file's mode. The socket file is removed again when the
  // listener closes (serve ends, or the server is destroyed unserved), if the path still names
  // this socket and not one that somebody else put there since.
  base::Result<void> ListenUnix(const std::string& path, mode_t mode = 0600);
  // Listens on "ip:port", "[ipv6]:port" or ":port" (every address, IPv6 and IPv4). Port 0 picks a
  // free port. Returns the port bound.
  base::Result<int> ListenTcp(std::string_view address);
  // Serves a TCP socket that listens already (one the service manager passed on): the server owns
  // fd from now on. Fails unless fd is a listening stream socket of IPv4 or IPv6. Returns its
  // port.
  base::Result<int> AdoptTcp(int fd);
  // Listens on the sockets other listens on (copies of its descriptors; call before either
  // serves), so that several servers, each serving on its own thread, take turns at one port
  // without opening it to another process; they share max_connections_per_client.
  base::Result<void> ShareListeners(const Server& other);

  // Serves every listener until ctx ends, then shuts down: stops accepting, closes idle
  // connections, lets requests in progress finish within shutdown_grace, then ends their
  // contexts and closes the rest. Returns once every handler has returned (so a handler must
  // end soon after its context does): success after a shutdown, or the error that stopped
  // accepting. Fails at once when the TLS settings cannot be used (a client CA that cannot be
  // read, say). Call once.
  base::Result<void> serve(const base::Context& ctx);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::httpserver
