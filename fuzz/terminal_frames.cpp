// The web terminal's WebSocket reader: the bytes a browser (or anyone reaching the port) sends
// after the handshake.
//
// Properties: every message read is a text or binary message of at most 1 MiB; the reader never
// asks for more than the input holds beyond what a frame announced; what it writes back is whole
// server frames (unmasked, final) of pongs and the close answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal/ws.h"

namespace {

using namespace quillmar;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

class Bytes final : public httpserver::RawConn {
 public:
  explicit Bytes(std::string_view in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    // Small reads, so that frames arrive in pieces.
    size_t n = std::min({size, in_.size() - pos_, size_t{7}});
    std::copy_n(in_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  base::Result<void> Write(std::string_view data, std::chrono::milliseconds) override {
    out += data;
    return base::ok();
  }
  void Close() override {}
  void KeepAlive() override {}
  std::string out;

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes conn(std::string_view(reinterpret_cast<const char*>(data), size));
  terminal::WsConn ws(conn);
  for (int i = 0; i < 64; ++i) {
    auto msg = ws.Read();
    if (!msg) break;
    require(msg->opcode == terminal::OpText || msg->opcode == terminal::OpBinary);
    require(msg->payload.size() <= terminal::kMaxMessage);
  }
  // The answers: whole unmasked final frames of opcode 10 (pong) or 8 (close).
  std::string_view out = conn.out;
  while (!out.empty()) {
    require(out.size() >= 2);
    const auto b0 = static_cast<unsigned char>(out[0]);
    const auto b1 = static_cast<unsigned char>(out[1]);
    require((b0 & 0xf0) == 0x80 && ((b0 & 0x0f) == 10 || (b0 & 0x0f) == 8));
    require((b1 & 0x80) == 0 && (b1 & 0x7f) <= 125);
    require(out.size() >= 2u + (b1 & 0x7fu));
    out.remove_prefix(2 + (b1 & 0x7f));
  }
  return 0;
}
