// The Rspamd UI bridge: the panel front sends the spam filter's web interface requests to this
// root-only socket, and the bridge hands each of them to Rspamd's controller socket with only the
// headers the interface needs. Neither side sends Rspamd a password. Also the panel front's
// redemption of the interface's one-time sign-on tokens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/strings.h"
#include "fetch/transfer.h"
#include "httpserver/server.h"
#include "mail/bridge.h"

namespace quillmar::mail {

namespace {

// Request bodies the interface sends: uploaded messages to scan or learn.
constexpr size_t kMaxRequestBody = 64u << 20;

httpserver::Response plain(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

base::Result<void> UIBridge::Serve(const base::Context& ctx) const {
  // The server makes missing directories 0700 and removes a stale socket itself.
  fetch::Transport transport;
  transport.unix_socket = Controller;
  fetch::Connections pool(8);

  httpserver::Options opts;
  opts.header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = {};
  opts.body_timeout = {};
  opts.max_body_bytes = kMaxRequestBody;
  opts.shutdown_grace = {};
  auto forward = [&](const base::Context& rctx,
                     const httpserver::Request& in) -> httpserver::Response {
    if (!in.target.starts_with('/')) {
      return plain(400, fmt::format("parse {}: invalid URI for request\n", base::quote(in.target)));
    }
    fetch::Request out;
    out.method = in.method;
    out.url = "http://rspamd" + in.target;
    // Only these headers pass; an empty "Name:" keeps libcurl from adding its own. The length
    // follows from the body.
    for (const char* name : {"Content-Type", "Accept", "Accept-Encoding"}) {
      const std::string value = in.header(name);
      out.headers.push_back(value.empty() ? fmt::format("{}:", name)
                                          : fmt::format("{}: {}", name, value));
    }
    out.headers.emplace_back("Expect:");
    out.body = in.body;
    auto resp = fetch::Perform(rctx, transport, out, fetch::Options{}, &pool);
    if (!resp || resp->body_error) return plain(502, "The spam filter is not running.\n");
    return {resp->status, std::move(resp->headers), std::move(resp->body)};
  };
  httpserver::Server server(forward, opts);
  QM_CHECK(server.ListenUnix(Socket, 0600));
  return server.serve(ctx);
}

bool RedeemUIToken(const std::string& dir, std::string_view token,
                   std::chrono::system_clock::time_point now) {
  if (token.size() != 43) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  const std::string name =
      base::hex_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));

  base::unique_fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return false;
  // Read, then remove, then judge: the token serves one attempt whatever its file holds.
  std::optional<std::string> content;
  if (base::unique_fd fd(
          ::openat(dirfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 64) {
      if (auto text = base::read_all(fd.get())) content = std::move(*text);
    }
  }
  if (::unlinkat(dirfd.get(), name.c_str(), 0) != 0 || !content) return false;
  const std::string text = base::trim_space(*content);
  int64_t expiry = 0;
  const char* end = text.data() + text.size();
  const char* start = text.data() + (text.starts_with('+') ? 1 : 0);
  auto [at, ec] = std::from_chars(start, end, expiry);
  if (text.empty() || ec != std::errc() || at != end) return false;
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return expiry >= second;
}

}  // namespace quillmar::mail
