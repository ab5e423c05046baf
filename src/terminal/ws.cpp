/*
 * Carries terminal messages over a raw connection as the server side of WebSocket. IsHandshake
 * judges the upgrade request and HandshakeAnswer builds the 101 reply that has to go out before
 * any frame. From then on WsConn::Read joins the frames of ReadFrame into whole messages and
 * answers pings and closes itself, while readFull supplies the bytes from a buffer. Write sends
 * unfragmented frames under a mutex, because Read writes too and may run beside another writer.
 */
#include "terminal/ws.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace quillmar::terminal {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadBuffer = 64 * 1024;

}  // namespace

// The key is hashed as the text the client sent, not decoded first, and the 20 raw digest bytes
// are encoded, which gives 28 characters.
std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Finds one token in a comma-separated header, whatever its case, and goes through repeated
// headers of the same name. "keep-alive, Upgrade" has the token "upgrade".
bool HeaderHas(const httpserver::Request& req, std::string_view name, std::string_view token) {
  const std::string want = base::to_lower_ascii(token);
  for (const auto& [k, v] : req.headers) {
    if (base::to_lower_ascii(k) != base::to_lower_ascii(name)) continue;
    for (const std::string& piece : base::split(v, ",")) {
      if (base::to_lower_ascii(base::trim_space(piece)) == want) return true;
    }
  }
  return false;
}

bool IsHandshake(const httpserver::Request& req) {
  return req.method == "GET" && HeaderHas(req, "Connection", "upgrade") &&
         HeaderHas(req, "Upgrade", "websocket") && req.header("Sec-WebSocket-Version") == "13" &&
         !req.header("Sec-WebSocket-Key").empty();
}

std::string HandshakeAnswer(std::string_view key) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      AcceptKey(key));
}

base::Result<void> WsConn::readFull(char* out, size_t n) {
  while (n > 0) {
    // Refills only when the buffered bytes are used up, since one read may bring several frames
    // and the rest must wait for the next call. With n at 0 nothing is read, so an empty payload
    // does not wait for input.
    if (rpos_ == rend_) {
      if (rbuf_.size() < kReadBuffer) rbuf_.resize(kReadBuffer);
      auto got = conn_.Read(rbuf_.data(), rbuf_.size());
      if (!got) return std::move(got).error();
      if (*got == 0) return base::Error(ErrEOF, "EOF");
      rpos_ = 0;
      rend_ = *got;
    }
    size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(out, rbuf_.data() + rpos_, take);
    rpos_ += take;
    out += take;
    n -= take;
  }
  return base::ok();
}

base::Result<Frame> WsConn::ReadFrame() {
  unsigned char head[2];
  QM_CHECK(readFull(reinterpret_cast<char*>(head), 2));
  if ((head[0] & 0x70) != 0) return base::Error("reserved bits set");
  if ((head[1] & 0x80) == 0) return base::Error("client frames must be masked");
  uint64_t len = head[1] & 0x7f;
  if (len == 126) {
    unsigned char ext[2];
    QM_CHECK(readFull(reinterpret_cast<char*>(ext), 2));
    len = (uint64_t(ext[0]) << 8) | ext[1];
  } else if (len == 127) {
    unsigned char ext[8];
    QM_CHECK(readFull(reinterpret_cast<char*>(ext), 8));
    len = 0;
    for (unsigned char b : ext) len = (len << 8) | b;
  }
  // Checked before the key is read and the payload buffer is sized, so a header that announces 2
  // MiB costs neither memory nor waiting.
  if (len > kMaxMessage) return base::Error("websocket message too large");
  Frame f;
  f.final = (head[0] & 0x80) != 0;
  f.opcode = head[0] & 0x0f;
  if (f.opcode >= 8 && (!f.final || len > 125)) return base::Error("invalid control frame");
  unsigned char key[4];
  QM_CHECK(readFull(reinterpret_cast<char*>(key), 4));
  f.payload.resize(len);
  QM_CHECK(readFull(f.payload.data(), len));
  for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

base::Result<Message> WsConn::Read() {
  // Set once an unfinished text or binary frame has arrived. Control frames between fragments
  // leave msg alone: ab, ping, cd, ef still gives abcdef.
  bool pending = false;
  Message msg;
  while (true) {
    auto fr = ReadFrame();
    if (!fr) return std::move(fr).error();
    Frame& f = *fr;
    switch (f.opcode) {
      case OpClose:
        (void)Write(OpClose, "");
        return base::Error(ErrEOF, "EOF");
      case OpPing:
        QM_CHECK(Write(OpPong, f.payload));
        continue;
      case OpPong:
        continue;
      case OpContinuation:
        if (!pending) return base::Error("unexpected continuation frame");
        // The limit holds for the joined message, not just for each frame. Both parts are within
        // it already, so the sum cannot wrap.
        if (msg.payload.size() + f.payload.size() > kMaxMessage) {
          return base::Error("websocket message too large");
        }
        msg.payload += f.payload;
        if (f.final) return msg;
        continue;
      case OpText:
      case OpBinary:
        if (f.final) return Message{f.opcode, std::move(f.payload)};
        pending = true;
        msg = Message{f.opcode, std::move(f.payload)};
        continue;
      default:
        return base::Error(fmt::format("unknown opcode {}", f.opcode));
    }
  }
}

base::Result<void> WsConn::Write(int opcode, std::string_view payload) {
  std::string frame;
  // The longest header takes 10 bytes: opcode, marker and eight of length.
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | opcode));
  const size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    frame.push_back(126);
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>(uint64_t(n) >> shift));
    }
  }
  frame.append(payload);
  std::lock_guard lock(mu_);
  return conn_.Write(frame, std::chrono::seconds(30));
}

void WsConn::Close(std::string_view reason) {
  // 03 e8 is status 1000, a normal closure. The protocol allows 125 bytes in a control frame,
  // which leaves 123 for the reason.
  std::string payload("\x03\xe8", 2);
  payload.append(reason);
  (void)Write(OpClose, payload);
  conn_.Close();
}

}  // namespace quillmar::terminal
