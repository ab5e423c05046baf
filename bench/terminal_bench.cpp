// The web terminal's keystroke echo: one byte sent as a WebSocket message over loopback until the
// terminal's echo of it comes back as a binary frame. The p50 and p99 of the round trips are
// reported as counters (microseconds). Needs root: the shell runs as an unused uid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "terminal/terminal.h"

namespace {

using namespace quillmar;

constexpr int kUID = 4999;

class CatShell final : public terminal::ShellHost {
 public:
  CatShell() { real_.Shell = "/bin/cat"; }
  base::Result<terminal::Account> Lookup(const std::string&) const override {
    return terminal::Account{kUID, kUID};
  }
  base::Result<pid_t> Spawn(const terminal::Account& a, int slave) const override {
    return real_.Spawn(a, slave);
  }

 private:
  terminal::CagedShells real_;
};

std::string masked(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x82));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char key[4] = {1, 2, 3, 4};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

void BM_KeystrokeEcho(benchmark::State& state) {
  CatShell shells;
  terminal::Server srv(shells);
  auto port = srv.Listen("127.0.0.1:0");
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  auto ctx = base::Context::background().with_cancel();
  std::jthread serving([&] { (void)srv.Serve(ctx); });
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("bench"), 5, d);
  (void)srv.Issue("bench", base::hex_encode(std::string_view(reinterpret_cast<char*>(d), 32)));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  const std::string hs =
      "GET /panel/terminal/ws?t=bench HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2V5\r\n\r\n";
  ::send(fd, hs.data(), hs.size(), 0);
  char buf[65536];
  std::string in;
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      state.SkipWithError("handshake failed");
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  std::vector<double> rtts;
  for (auto _ : state) {
    const std::string frame = masked("k");
    const auto start = std::chrono::steady_clock::now();
    ::send(fd, frame.data(), frame.size(), 0);
    // Until a frame holding the echoed k arrives.
    std::string got;
    while (got.find('k') == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    rtts.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    state.counters["p50_us"] = rtts[rtts.size() / 2];
    state.counters["p99_us"] = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  }
  ::close(fd);
  ctx.cancel();
}
BENCHMARK(BM_KeystrokeEcho)->Iterations(2000)->UseRealTime();

}  // namespace
