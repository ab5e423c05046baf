// Internal to the package: one connection of the server. It reads requests, hands them to the
// handler and writes the answers. Beast's parser and serializer are instantiated for AnyStream in
// two files of their own, connection_read.cpp and connection_write.cpp, each a long build; the
// rest of the connection's life is in connection.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/context.h"
#include "httpserver/handler.h"
#include "httpserver/server.h"
#include "httpserver/server_impl.h"
#include "httpserver/stream.h"

namespace quillmar::httpserver::internal {

namespace beast = boost::beast;
namespace http = beast::http;

// Bytes asked of the stream per read while waiting for a request.
constexpr size_t kReadChunk = 4096;

// One request parsed from bytes as a connection parses it, with the server's limits, the bytes
// arriving at most read_size at a time; for fuzzing.
struct ParsedRequest {
  // 0: a whole request (too_large: its body cut at max_body_bytes); 400 or 431: the answer a
  // connection rejects it with; -1: the bytes end before the request does (the connection
  // closes without an answer).
  int status = -1;
  bool too_large = false;
  bool keep_alive = false;
  Request req;
};
ParsedRequest parseRequest(std::string_view bytes, const Options& opts,
                           size_t read_size = SIZE_MAX);

// ---- An upstream's answer as the client is sent it (forward.cpp) ----

using UpstreamParser = http::response_parser<http::buffer_body>;

// The most an upstream's answer head may take.
constexpr size_t kMaxUpstreamHead = 64 * 1024;
// Bytes of an answer's body taken from the upstream per read.
constexpr size_t kRelayPiece = 64 * 1024;

// Readies a fresh parser for the next answer head (head_request: a HEAD request's answer, which
// has no body whatever its headers say).
void prepareUpstreamParser(UpstreamParser& p, bool head_request);

// What is done with an answer head that was read.
enum class AnswerKind {
  // 1xx but 101: passed over, the next head is read.
  Interim,
  // 101: passed on when the request asked for an upgrade, else a failure.
  Upgrade,
  // Not an answer this server passes on (a status below 100, a transfer coding other than
  // chunked): the upstream has failed.
  Broken,
  Final,
};
AnswerKind classifyAnswer(const UpstreamParser& p);

// The request's side of an answer.
struct ClientSide {
  bool head = false;
  // 10 or 11.
  int version = 11;
  // The client's connection ends after this answer.
  bool close_after = false;
};

// An answer head for the client, and how its body is framed.
struct AnswerHead {
  std::string text;
  bool chunked = false;
  bool close_after = false;
};

// The upstream's headers without hop-by-hop ones (and those its Connection headers name).
Headers answerHeaders(const UpstreamParser::value_type& msg);

// The head the client is sent: first, then answer except the names in replace, then replace. One
// Content-Length stands for the length the upstream's framing declared, where the answer may
// have one; a body of unknown length is chunked for an HTTP/1.1 client and ends with the
// connection for an HTTP/1.0 one.
AnswerHead answerHead(int status, const Headers& answer, boost::optional<std::uint64_t> length,
                      const Headers& first, const Headers& replace, const ClientSide& client);

// Carries an answer's body from the parser to the client's bytes, framed as the head said.
class BodyFramer {
 public:
  explicit BodyFramer(bool chunked = false) : chunked_(chunked) {}
  // Gives the parser room for up to size bytes of body (at most kRelayPiece; allocated once a
  // relay needs more, never cleared: the parser only writes to it).
  void offer(UpstreamParser& p, size_t size);
  // Frames the bytes the parser put in the room offered onto out.
  void take(const UpstreamParser& p, std::string& out);
  // Puts bytes already read (those that came with the head) through the parser onto out; an
  // error when they are broken.
  error_code putBuffered(UpstreamParser& p, beast::flat_buffer& buf, std::string& out);
  // Once the parser is done: ends the client's body on out (once), and true.
  bool finish(const UpstreamParser& p, std::string& out);

 private:
  bool chunked_;
  bool ended_ = false;
  std::unique_ptr<char[]> body_;
  size_t body_size_ = 0;
  size_t offered_ = 0;
};

// An upstream's answer relayed from bytes in memory, the bytes arriving at most read_size at a
// time, with the steps a relay takes; for fuzzing.
struct RelayedAnswer {
  enum class Outcome {
    // The whole answer went to the client.
    Complete,
    // The answer broke off or broke down after its head: the client's connection is closed.
    Cut,
    // No answer began (or 101 without an upgrade): the request's failure answer is sent.
    Failed,
    // 101: bytes are relayed both ways from here.
    Upgrade,
  };
  Outcome outcome = Outcome::Failed;
  // What the client is sent of the answer.
  std::string client;
  bool close_after = false;
  // The upstream's connection may carry another request.
  bool keep_upstream = false;
  // The upstream's bytes not read as part of the answer.
  size_t left = 0;
};
RelayedAnswer relayAnswer(std::string_view bytes, const ClientSide& client, const Headers& first,
                          const Headers& replace, size_t read_size = SIZE_MAX);

// A request being passed on (forward.cpp); aborted when its connection closes.
struct Relaying {
  virtual ~Relaying() = default;
  virtual void abort() = 0;
};

class Connection final : public ConnBase,
                         public Takeover,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, std::unique_ptr<AnyStream> stream, std::string remote,
             std::optional<PeerCred> peer, std::string client)
      : srv_(srv),
        opts_(srv.opts),
        stream_(std::move(stream)),
        timer_(stream_->get_executor()),
        remote_(std::move(remote)),
        peer_(peer),
        client_(std::move(client)) {}

  ~Connection() override { srv_.connGone(this, client_); }

  void start();

  void drain() override;

  void kill() override { closeNow(); }

  bool closed() const override { return closed_; }

  std::optional<std::chrono::steady_clock::time_point> idleSince() const override;

  bool awaitsFirstRequest() const override { return first_request_; }

  const std::string& client() const override { return client_; }

  void evict() override {
    if (!client_.empty()) srv_.clients->release(std::exchange(client_, {}));
    closeNow();
  }

  bool releaseIdleBuffers(std::chrono::steady_clock::time_point before) override;

  std::unique_ptr<RawConn> Take(bool close_on_shutdown) override;

 private:
  enum class State { Handshake, Idle, Reading, Handling, Writing, Closing, TakenOver };
  class Raw;
  friend class Relay;

  // Passes the request on (forward.cpp).
  void forward(Forward f);

  // On the serving thread: the handler now owns the connection.
  void grantTakeover();

  Protocol::socket& lowest() { return stream_->lowest(); }

  // Closes the connection when d passes before the next setTimeout (zero: no limit). A limit
  // is a deadline the one timer wait checks when it wakes: a later deadline leaves the wait as it
  // is (it waits again when it wakes early), so a request costs no timer operations of its own.
  // The generation tells a stale wake (already queued when the wait was replaced) from the
  // current one.
  void setTimeout(std::chrono::milliseconds d);

  // Starts the timer's one wait, for at.
  void armTimer(std::chrono::steady_clock::time_point at);

  void closeNow();

  void onHandshake(error_code ec);

  // Waits for the next request. The first request's header limit runs from the start of the
  // connection; a later one waits up to the idle limit for its first byte, then gets the header
  // limit for the rest of its header block.
  void nextRequest(bool first);

  // Reads the next request's first bytes once they are here. Until then they stay in the socket,
  // where idleSince sees them: a connection whose request came is never taken for an idle one.
  void waitForRequest(bool first);
  void readRequest(bool first);

  void readHeader();

  static bool isParseError(error_code ec);
  friend ParsedRequest parseRequest(std::string_view bytes, const Options& opts, size_t read_size);

  void onHeader(error_code ec, size_t header_bytes);

  // Reads the body into body_ a chunk at a time (each chunk within the idle limit, the whole
  // within the body limit), stopping one byte past the cap.
  void readBody();

  // The time limit for the next wait on the body: the idle limit, cut to what is left of the
  // body limit.
  std::chrono::milliseconds bodyWait() const;

  // Runs dispatch (unless it already chose the handler) and acts on its outcome.
  void dispatch();

  // After the header block with max_streamed_body_bytes: dispatch before the body is read.
  void dispatchEarly();

  // Whether the body is still to come (streamed by a relay, or read for the handler).
  bool bodyPending() const { return parser_ && !parser_->is_done(); }

  // While the handler runs, a read on the connection tells when the client goes away (its
  // context then ends). Bytes that arrive are kept for the next request and end the watch.
  void watch();

  void onWatch(error_code ec, size_t n);

  void onHandled(std::optional<Response> res, const std::string& failure);

  void reject(int status, std::string text);

  // An answer being written (connection_write.cpp).
  struct Out;

  void writeResponse(Response r);

  // Writes the answer a piece at a time, each within the idle limit.
  void writeSome(std::shared_ptr<Out> out);

  void onWritten();

  // Ends the connection after an answer. With TLS: close_notify. Without: when the client may
  // still be sending, half-close and discard its bytes for a moment, so that closing with unread
  // data (which resets the connection) does not destroy the answer before the client reads it.
  void closeGracefully();

  void discard();

  Server::Impl& srv_;
  const Options& opts_;
  std::unique_ptr<AnyStream> stream_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  // The limit in force (none: no limit), and when the wait in progress wakes (none: no wait).
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> armed_;
  std::string remote_;
  std::optional<PeerCred> peer_;
  // The key of max_connections_per_client; empty when not counted.
  std::string client_;
  std::optional<ClientCertificate> client_cert_;

  State state_ = State::Idle;
  std::chrono::steady_clock::time_point idle_since_{};
  // The request waited for is the connection's first.
  bool first_request_ = false;
  std::chrono::steady_clock::time_point body_deadline_{};
  bool closed_ = false;
  // The relay buffers were handed back since the connection began to wait.
  bool released_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Request req_;
  std::string body_;
  bool keep_alive_ = true;
  bool too_large_ = false;
  bool close_after_ = false;
  bool linger_ = false;
  bool watching_ = false;
  // dispatch answered monostate before the body was read: the handler gets the request.
  bool to_handler_ = false;
  std::optional<base::Context> req_ctx_;
  std::optional<Response> pending_;
  std::array<char, 4096> scratch_;
  // Takeover: the handler waiting for the connection, and what it said of it.
  std::promise<void>* take_ready_ = nullptr;
  bool take_close_on_shutdown_ = false;
  std::atomic<bool> taken_keep_alive_ = false;
  std::shared_ptr<Relaying> relay_;
  // What the last request passed on left for the next (forward.cpp): the upstream request's
  // text, the client's answer and the upstream's bytes, each empty, kept while small.
  struct RelayBuffers {
    std::string out;
    std::string wbuf;
    beast::flat_buffer ubuf;
  };
  RelayBuffers relay_buffers_;
};

}  // namespace quillmar::httpserver::internal
