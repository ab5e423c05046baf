// The router of a listener and the routes it serves itself: the control panel backend, the web
// terminal and the spam filter's web interface.
#include "panelproxy/proxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/http_status.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "fetch/stream.h"
#include "httpserver/handler.h"
#include "mail/bridge.h"

namespace quillmar::panelproxy {

namespace {

using httpserver::Headers;
using httpserver::Request;
using httpserver::Response;

constexpr size_t kMaxUpstreamHead = 64 * 1024;
constexpr auto kSessionLife = std::chrono::hours(4);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

Response plain(int status, std::string_view msg) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(msg) + "\n"};
}

Response redirect(int status, std::string_view target) {
  std::string body;
  body = fmt::format("<a href=\"{}\">{}</a>.\n\n", target, status == 303 ? "See Other" : "Found");
  return {status,
          {{"Content-Type", "text/html; charset=utf-8"}, {"Location", std::string(target)}},
          std::move(body)};
}

// The host part of "ip:port" or "[v6]:port".
std::string hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? addr.size() : end - 1));
  }
  size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// The path as it goes on the wire: bytes outside the unreserved and sub-delimiter characters
// percent-escaped.
std::string escapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool hopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (iequals(name, h)) return true;
  }
  return false;
}

bool forwardedHeader(std::string_view name) {
  return iequals(name, "Forwarded") || iequals(name, "X-Forwarded-For") ||
         iequals(name, "X-Forwarded-Host") || iequals(name, "X-Forwarded-Proto");
}

// Whether a header named in the message's Connection header (which makes it hop-by-hop too).
bool connectionListed(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (!iequals(k, "Connection")) continue;
    for (const std::string& t : base::split(v, ",")) {
      if (iequals(base::trim_space(t), name)) return true;
    }
  }
  return false;
}

bool clientKeepsAlive(const Request& req) {
  bool close = false, keep = false;
  for (const auto& [k, v] : req.headers) {
    if (!iequals(k, "Connection")) continue;
    for (const std::string& t : base::split(v, ",")) {
      std::string tok = base::to_lower_ascii(base::trim_space(t));
      close = close || tok == "close";
      keep = keep || tok == "keep-alive";
    }
  }
  return req.version >= 11 ? !close : keep;
}

// The status line's phrase; a code without one still gets a word, as clients expect one.
std::string_view reason(int status) {
  const std::string_view text = base::http_status_text(status);
  return text.empty() ? "Status" : text;
}

void setHeader(Headers& hs, std::string_view name, std::string value) {
  std::erase_if(hs, [&](const auto& kv) { return iequals(kv.first, name); });
  hs.emplace_back(std::string(name), std::move(value));
}

// An upstream HTTP server reached through the agent's HTTP client, with kept-alive connections.
struct Upstream {
  fetch::Transport transport;
  fetch::Connections pool{64};
};

enum class Edit { Backend, Rspamd };

void editAnswer(Edit edit, Headers& hs) {
  if (edit == Edit::Rspamd) {
    setHeader(hs, "X-Frame-Options", "SAMEORIGIN");
    setHeader(hs, "Referrer-Policy", "no-referrer");
    setHeader(hs, "Cache-Control", "no-store");
  }
}

// Sends out and streams the answer back to the client as it comes, each piece written at once.
// An upstream that fails before its answer begins gets fail_text (502).
Response relay(const base::Context& ctx, const Request& req, Upstream& up, fetch::Request out,
               Edit edit, Headers first, std::string_view fail_text) {
  std::unique_ptr<httpserver::RawConn> conn;
  bool chunked = false;
  bool close_after = !clientKeepsAlive(req);
  bool write_failed = false;
  auto answer_headers = [&](const Headers& upstream, bool keep_length) {
    Headers hs = first;
    for (const auto& [k, v] : upstream) {
      if (hopByHop(k) || connectionListed(upstream, k)) continue;
      if (!keep_length && iequals(k, "Content-Length")) continue;
      hs.emplace_back(k, v);
    }
    editAnswer(edit, hs);
    return hs;
  };
  httpserver::Takeover* takeover = httpserver::CurrentTakeover();
  fetch::Options opts;
  opts.http1_only = true;
  fetch::HeadFn head = [&](int status, const Headers& upstream) {
    Headers hs = answer_headers(upstream, true);
    bool has_length = false;
    for (const auto& kv : hs) has_length = has_length || iequals(kv.first, "Content-Length");
    if (!has_length) {
      if (req.version >= 11) {
        hs.emplace_back("Transfer-Encoding", "chunked");
        chunked = true;
      } else {
        close_after = true;
      }
    }
    if (close_after) hs.emplace_back("Connection", "close");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
    for (const auto& [k, v] : hs) {
      std::string value = v;
      for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      head += k + ": " + value + "\r\n";
    }
    head += "\r\n";
    conn = takeover->Take(false);
    if (!conn->Write(head)) {
      write_failed = true;
      return false;
    }
    return true;
  };
  opts.sink = [&](std::string_view chunk) {
    std::string framed;
    if (chunked) {
      framed = fmt::format("{:x}\r\n", chunk.size());
      framed.append(chunk);
      framed += "\r\n";
      chunk = framed;
    }
    if (!conn->Write(chunk)) {
      write_failed = true;
      return false;
    }
    return true;
  };
  if (takeover == nullptr) {
    head = nullptr;
    opts.sink = nullptr;
  }
  auto resp = fetch::PerformStreaming(ctx, up.transport, out, opts, head, &up.pool);
  if (!conn) {
    if (!resp || resp->body_error) return plain(502, fail_text);
    Response r;
    r.status = resp->status;
    r.headers = answer_headers(resp->headers, req.method == "HEAD");
    r.body = std::move(resp->body);
    return r;
  }
  if (!resp || resp->body_error || write_failed || (chunked && !conn->Write("0\r\n\r\n"))) {
    conn->Close();
    return {};
  }
  if (!close_after) conn->KeepAlive();
  return {};
}

// The request's headers as they go upstream: hop-by-hop and forwarded headers dropped, and the
// length left to the client library.
std::vector<std::string> upstreamHeaders(const Request& req, bool drop_credentials) {
  std::vector<std::string> out;
  bool accept = false, user_agent = false;
  for (const auto& [k, v] : req.headers) {
    if (hopByHop(k) || connectionListed(req.headers, k) || forwardedHeader(k) ||
        iequals(k, "Content-Length") || iequals(k, "Expect") || iequals(k, "Host")) {
      continue;
    }
    if (drop_credentials && (iequals(k, "Cookie") || iequals(k, "Authorization"))) continue;
    accept = accept || iequals(k, "Accept");
    user_agent = user_agent || iequals(k, "User-Agent");
    out.push_back(k + ": " + v);
  }
  // Nothing the client did not send: the library's own defaults are switched off.
  if (!accept) out.emplace_back("Accept:");
  if (!user_agent) out.emplace_back("User-Agent:");
  out.emplace_back("Expect:");
  return out;
}

// ---- The web terminal ------------------------------------------------------------------------

base::unique_fd dial(const std::string& addr) {
  std::string host = hostOf(addr);
  size_t colon = addr.rfind(':');
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res) != 0) {
    return {};
  }
  base::unique_fd fd;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::unique_fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s && ::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = std::move(s);
      break;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from fd within the wait; 0 at the end, -1 on failure or when the wait runs out.
ssize_t recvWithin(int fd, char* buf, size_t n, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, wait_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return -1;
  ssize_t got;
  do {
    got = ::recv(fd, buf, n, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

Response terminalProxy(const std::string& addr, const Request& req) {
  const Response unavailable = plain(502, "The terminal is not available on this server.");
  base::unique_fd fd = dial(addr);
  if (!fd) return unavailable;
  std::string head = req.method + " " + escapePath(req.path);
  if (!req.query.empty()) head += "?" + req.query;
  head += " HTTP/1.1\r\n";
  for (const auto& [k, v] : req.headers) {
    if (forwardedHeader(k) || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) {
      continue;
    }
    head += k + ": " + v + "\r\n";
  }
  if (!req.body.empty()) head += fmt::format("Content-Length: {}\r\n", req.body.size());
  head += "\r\n";
  if (!sendAll(fd.get(), head) || !sendAll(fd.get(), req.body)) return unavailable;

  std::string in;
  size_t end = std::string::npos;
  char buf[16384];
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxUpstreamHead) return unavailable;
    ssize_t n = recvWithin(fd.get(), buf, sizeof buf, 30000);
    if (n <= 0) return unavailable;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string_view status_line = std::string_view(in).substr(0, in.find("\r\n"));
  int status = 0;
  if (status_line.size() >= 12) {
    for (char c : status_line.substr(9, 3)) status = status * 10 + (c - '0');
  }
  if (httpserver::Takeover* takeover = httpserver::CurrentTakeover();
      status == 101 && takeover != nullptr) {
    auto conn = takeover->Take(true);
    if (!conn->Write(in)) {
      conn->Close();
      return {};
    }
    const int up = fd.get();
    std::jthread to_terminal([&conn, up] {
      char b[16384];
      while (true) {
        auto n = conn->Read(b, sizeof b);
        if (!n || *n == 0 || !sendAll(up, std::string_view(b, *n))) break;
      }
      ::shutdown(up, SHUT_WR);
    });
    while (true) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !conn->Write(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    conn->Close();
    ::shutdown(up, SHUT_RDWR);
    to_terminal.join();
    return {};
  }
  // Any other answer is short and framed by its length (or the end of the connection).
  Response r;
  r.status = status >= 200 && status <= 999 ? status : 502;
  std::string_view rest = std::string_view(in).substr(in.find("\r\n") + 2, end - in.find("\r\n"));
  long long length = -1;
  for (const std::string& line : base::split(rest, "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    std::string v = base::trim_space(line.substr(colon + 1));
    if (iequals(k, "Content-Length")) {
      length = std::atoll(v.c_str());
      continue;
    }
    if (hopByHop(k)) continue;
    r.headers.emplace_back(std::move(k), std::move(v));
  }
  r.body = in.substr(end + 4);
  while (length < 0 || r.body.size() < static_cast<size_t>(length)) {
    ssize_t n = recvWithin(fd.get(), buf, sizeof buf, 30000);
    if (n <= 0) break;
    r.body.append(buf, static_cast<size_t>(n));
  }
  if (length >= 0 && r.body.size() > static_cast<size_t>(length)) r.body.resize(length);
  return r;
}

// ---- The spam filter's web interface ---------------------------------------------------------

constexpr std::string_view kLanding =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Spam filter</title>"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<style>body{margin:0;"
    "background:#f3f4f6;font:15px system-ui,sans-serif;color:#111}div{max-width:420px;margin:12vh "
    "auto;background:#fff;padding:28px;border-radius:8px;text-align:center}</style></head>\n<body>"
    "<div><p><b>Open the spam filter from the admin panel.</b></p>\n<p>On the admin panel, go to "
    "Email, Spam Filter (Rspamd) and choose \"Open Rspamd web interface\". The link works once; "
    "the "
    "session lasts four hours.</p>\n<p><a href=\"/admin/spam\">Admin panel</a></p></div></body>"
    "</html>\n";

class RspamdUI {
 public:
  explicit RspamdUI(const Config& cfg)
      : sso_dir_(cfg.RspamdSSODir.empty() ? "/etc/quillmar/panel/rspamd-sso" : cfg.RspamdSSODir),
        cookie_("QuillmarRspamd" + CookieTag(cfg)) {
    up_.transport.unix_socket =
        cfg.RspamdSock.empty() ? "/run/quillmar/rspamd-ui.sock" : cfg.RspamdSock;
  }

  Response Serve(const base::Context& ctx, const Request& req) {
    const std::string token = httpserver::QueryValue(req.query, "quillmar_token");
    if (token.empty()) {
      if (req.path == "/rspamd") return redirect(302, "/rspamd/");
      if (auto id = cookie(req); id && valid(*id)) return forward(ctx, req);
      return landing();
    }
    if (!mail::RedeemUIToken(sso_dir_, token)) return landing();
    auto raw = base::random_bytes(32);
    if (!raw) return plain(500, "Internal Server Error.");
    const std::string id = base::base64url_encode(*raw);
    {
      std::lock_guard lock(mu_);
      sessions_[id] = std::chrono::system_clock::now() + kSessionLife;
    }
    Response r = redirect(303, "/rspamd/");
    r.headers.emplace_back(
        "Set-Cookie",
        fmt::format("{}={}; Path=/rspamd/; Max-Age=14400; HttpOnly; Secure; SameSite=Strict",
                    cookie_, id));
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }

 private:
  static Response landing() {
    return {403, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(kLanding)};
  }

  std::optional<std::string> cookie(const Request& req) const {
    for (const auto& [k, v] : req.headers) {
      if (!iequals(k, "Cookie")) continue;
      for (const std::string& part : base::split(v, ";")) {
        std::string kv = base::trim_space(part);
        size_t eq = kv.find('=');
        if (eq != std::string::npos && kv.substr(0, eq) == cookie_) return kv.substr(eq + 1);
      }
    }
    return std::nullopt;
  }

  bool valid(const std::string& id) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second < now; });
    auto it = sessions_.find(id);
    return it != sessions_.end() && now < it->second;
  }

  Response forward(const base::Context& ctx, const Request& req) {
    std::string path = req.path.substr(std::string_view("/rspamd").size());
    if (path.empty()) path = "/";
    fetch::Request out;
    out.method = req.method;
    out.url = "http://rspamd" + escapePath(path) + (req.query.empty() ? "" : "?" + req.query);
    out.headers = upstreamHeaders(req, true);
    out.headers.emplace_back("Host: rspamd");
    out.body = req.body;
    return relay(ctx, req, up_, std::move(out), Edit::Rspamd, {},
                 "The spam filter is not running on this server.");
  }

  std::string sso_dir_;
  std::string cookie_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> sessions_;
  Upstream up_;
};

}  // namespace

// ---- The router ------------------------------------------------------------------------------

struct Router::Impl {
  Config cfg;
  base::URL backend;
  AppRoutes* apps = nullptr;
  Upstream up;
  std::unique_ptr<RspamdUI> rspamd;
  bool terminal = false;
  bool known_role = true;

  bool allowed(const Request& req) const {
    auto ip = base::parse_ip(hostOf(req.remote_address));
    if (!ip) return false;
    for (const auto& net : cfg.AdminAllow) {
      if (net.contains(*ip)) return true;
    }
    return false;
  }

  Response toBackend(const base::Context& ctx, const Request& req) {
    fetch::Request out;
    out.method = req.method;
    std::string base_path = backend.path;
    while (base_path.ends_with('/')) base_path.pop_back();
    std::string query = backend.raw_query;
    if (!req.query.empty()) query = query.empty() ? req.query : query + "&" + req.query;
    out.url = backend.scheme + "://" + backend.host + escapePath(base_path + req.path) +
              (query.empty() ? "" : "?" + query);
    out.headers = upstreamHeaders(req, false);
    const std::string host = req.header("Host");
    out.headers.push_back("Host: " + host);
    out.headers.push_back("X-Forwarded-For: " + hostOf(req.remote_address));
    out.headers.push_back("X-Forwarded-Host: " + host);
    out.headers.emplace_back("X-Forwarded-Proto: https");
    out.body = req.body;
    return relay(ctx, req, up, std::move(out), Edit::Backend,
                 {{"X-Content-Type-Options", "nosniff"}},
                 "The control panel is restarting. Try again in a moment.");
  }
};

base::Result<std::unique_ptr<Router>> Router::Make(const Config& cfg, AppRoutes* apps) {
  auto backend = base::parse_url(cfg.Backend);
  if (!backend) return std::move(backend).error();
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->backend = *backend;
  impl->apps = apps;
  const std::string& role = cfg.Role;
  impl->known_role =
      role.empty() || role == "both" || role == "admin" || role == "customer" || role == "webmail";
  if (role == "admin" || role == "both" || role.empty()) {
    impl->rspamd = std::make_unique<RspamdUI>(cfg);
  }
  impl->terminal =
      !cfg.TerminalAddr.empty() && (role == "customer" || role == "both" || role.empty());
  return std::unique_ptr<Router>(new Router(std::move(impl)));
}

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::~Router() = default;

Response Router::Serve(const base::Context& ctx, const Request& in) {
  Impl& m = *impl_;
  const Config& cfg = m.cfg;
  // Routing sees the decoded, cleaned path, and so does everything behind it: no escaped dot or
  // slash walks around a guard.
  Request cleaned;
  const Request* reqp = &in;
  if (std::string clean = CanonicalPath(in.path); clean != in.path) {
    cleaned = in;
    cleaned.path = std::move(clean);
    reqp = &cleaned;
  }
  const Request& req = *reqp;
  const std::string& path = req.path;
  const bool guarding = !cfg.AdminAllow.empty();
  auto under = [&](std::string_view p) {
    return path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/');
  };
  const std::string& role = cfg.Role;

  if (m.rspamd && under("/rspamd")) {
    if (guarding && !m.allowed(req)) return plain(403, "Forbidden");
    return m.rspamd->Serve(ctx, req);
  }
  if (role == "webmail" && !under("/webmail")) return redirect(302, "/webmail/");
  const bool pma_routes = m.apps != nullptr && !cfg.PMAState.empty();
  const bool webmail_route = pma_routes && !cfg.WebmailState.empty() && role != "admin";
  // A role this front does not know guards every path it serves.
  const bool guard_all = guarding && !m.known_role;
  if (webmail_route && under("/webmail")) {
    if (guard_all && !m.allowed(req)) return plain(403, "Forbidden");
    if (path == "/webmail") return redirect(302, "/webmail/");
    if (!m.apps->PMAHost().empty() && m.apps->WebmailInstalled()) {
      return m.apps->ServeWebmail(ctx, req);
    }
    return plain(404, "Webmail is not installed on this server.");
  }
  if (role == "webmail") return plain(404, "Webmail is not installed on this server.");
  if (pma_routes && under("/pma")) {
    if ((role == "admin" || guard_all) && guarding && !m.allowed(req)) {
      return plain(403, "Forbidden");
    }
    if (path == "/pma") return redirect(302, "/pma/");
    if (m.apps->PMAHost().empty()) return plain(404, "phpMyAdmin is not installed on this server.");
    return m.apps->ServePMA(ctx, req);
  }
  if (m.terminal && path == "/panel/terminal/ws") return terminalProxy(cfg.TerminalAddr, req);

  Route route = RouteFor(role, path);
  if (!route.pass) return redirect(302, route.redirect);
  const bool guarded = guarding && role != "customer" && (guard_all || StaffPath(path));
  if (guarded && !m.allowed(req)) {
    if (path == "/" && (role == "both" || role.empty())) return redirect(302, "/panel");
    return plain(403, "Forbidden");
  }
  return m.toBackend(ctx, req);
}

// ---- The server ------------------------------------------------------------------------------

base::Result<void> Run(const base::Context& ctx, const base::Logger& log, const Config& cfg) {
  return Run(ctx, log, cfg, nullptr);
}

base::Result<void> Run(const base::Context& ctx, const base::Logger& log, const Config& cfg,
                       const std::function<void(int port)>& listening) {
  auto router = Router::Make(cfg);
  if (!router) return std::move(router).error();
  CertLoader certs(cfg);
  if (auto first = certs.Get(); !first) return base::wrap("certificate", std::move(first).error());

  httpserver::Options opts;
  opts.header_timeout = std::chrono::seconds(15);
  opts.idle_timeout = std::chrono::seconds(120);
  opts.max_header_bytes = 65536;
  opts.max_body_bytes = 256u << 20;
  opts.shutdown_grace = std::chrono::seconds(10);
  opts.tls_certificate = [&certs](std::string_view) { return certs.Get(); };
  Router& r = **router;
  httpserver::Server server([&r](const base::Context& rctx,
                                 const httpserver::Request& req) { return r.Serve(rctx, req); },
                            opts,
                            [&log](std::string_view msg, std::string_view err) {
                              log.debug(msg, {{"err", err}});
                            });
  auto port = server.ListenTcp(cfg.Listen);
  if (!port) return std::move(port).error();
  log.info("panel proxy listening", {{"addr", cfg.Listen}, {"backend", cfg.Backend}});
  if (listening) listening(*port);
  return server.serve(ctx);
}

}  // namespace quillmar::panelproxy
