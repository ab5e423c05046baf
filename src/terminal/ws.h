// The server side of the WebSocket protocol as the web terminal speaks it: the opening handshake's
// checks and answer, masked client frames with fragmented messages, pings and closes, and unmasked
// server frames. No subprotocol and no extension.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/handler.h"
#include "httpserver/server.h"

namespace quillmar::terminal {

// The largest frame payload and the largest message a client may send.
inline constexpr size_t kMaxMessage = 1 << 20;

// The end of the stream: the client's close frame, or the connection's end.
inline const base::ErrorKind ErrEOF{"EOF"};

enum Opcode : int {
  OpContinuation = 0,
  OpText = 1,
  OpBinary = 2,
  OpClose = 8,
  OpPing = 9,
  OpPong = 10
};

// The value of Sec-WebSocket-Accept for a client's key.
std::string AcceptKey(std::string_view key);

// Whether a header of the request (any case of name) lists token (any case) among its
// comma-separated values.
bool HeaderHas(const httpserver::Request& req, std::string_view name, std::string_view token);

// Whether the request is an opening handshake this server accepts.
bool IsHandshake(const httpserver::Request& req);

// The 101 answer to a handshake, as bytes.
std::string HandshakeAnswer(std::string_view key);

struct Frame {
  bool final = false;
  int opcode = 0;
  std::string payload;
};

struct Message {
  int opcode = 0;
  std::string payload;
};

// One upgraded connection. Read and ReadFrame belong to one thread; Write and Close may be called
// from any thread.
class WsConn {
 public:
  explicit WsConn(httpserver::RawConn& conn) : conn_(conn) {}

  // The next whole data message; answers pings and closes on the way.
  base::Result<Message> Read();
  // The next frame, unmasked.
  base::Result<Frame> ReadFrame();
  // One unfragmented frame, written within 30 seconds.
  base::Result<void> Write(int opcode, std::string_view payload);
  // The closing frame with status 1000 and reason, then the connection is closed.
  void Close(std::string_view reason);

 private:
  base::Result<void> readFull(char* out, size_t n);

  httpserver::RawConn& conn_;
  std::mutex mu_;
  std::string rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
};

}  // namespace quillmar::terminal
