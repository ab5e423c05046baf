// The router of a listener and the routes it serves itself: the control panel backend, the web
// terminal, the spam filter's web interface, and phpMyAdmin and webmail on the node's web server.
#include "panelproxy/proxy.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "httpserver/handler.h"
#include "mail/bridge.h"
#include "pma/routes.h"
#include "state/account_uids.h"
#include "sys/files.h"

namespace quillmar::panelproxy {

namespace {

using httpserver::Headers;
using httpserver::Request;
using httpserver::Response;

constexpr auto kSessionLife = std::chrono::hours(4);

// Hosting accounts have uids from here up; root and the system users are below.
constexpr uid_t kFirstAccountUID = 1000;

// The first wait before binding the listen address again, and the longest.
constexpr auto kListenRetryFirst = std::chrono::seconds(1);
constexpr auto kListenRetryMax = std::chrono::seconds(30);

// A request body passed on to the panel (uploads among them) is streamed, never held whole, up to
// this size and within this time; one that a route of this front reads itself is far smaller.
constexpr size_t kMaxBody = 256u << 20;
constexpr auto kBodyTimeout = std::chrono::minutes(10);
constexpr size_t kMaxHandlerBody = 64u << 10;

struct Limits {
  size_t total = 0;
  size_t per_client = 0;
};

// Connections open at once, in all and from one client address, within the open-file limit (a
// passed-on request holds two descriptors).
Limits connectionLimits() {
  rlimit rl{};
  size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) files = rl.rlim_cur;
  Limits l;
  l.total = std::clamp<size_t>(files > 256 ? (files - 256) / 2 : 0, 64, 16384);
  l.per_client = std::clamp<size_t>(l.total / 8, 16, 256);
  return l;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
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

// Header names compared as servers that take "_" for "-" compare them (X_Forwarded_For).
bool sameHeader(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
    char y = static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    if (x != y) return false;
  }
  return true;
}

// A header name as servers behind may read it: lower case, "_" as "-" (CGI makes both HTTP_...).
std::string dashedLower(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) out += c == '_' ? '-' : lowerAscii(c);
  return out;
}

// Headers that tell a server who the client is or how it came: a client's own are never passed
// on (the front sets X-Forwarded-For, -Host and -Proto itself where it passes any). That is every
// header whose name holds "forwarded" (Forwarded, the X-Forwarded- family, X-Forwarded,
// Forwarded-For) or names the client's address as CDNs, balancers and "real IP" helpers name it
// (X-Real-IP, True-Client-IP, CF-Connecting-IP, X-Originating-IP, X-Remote-Addr, X-Client-Addr,
// X-Source-IP, ...), which login throttles read.
bool forwardedHeader(std::string_view name) {
  const std::string lower = dashedLower(name);
  for (std::string_view word :
       {"forwarded", "real-ip", "client-ip", "connecting-ip", "originating-ip", "remote-addr",
        "remote-ip", "client-addr", "source-ip"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A port after a host's ":": digits only, 1 to 65535.
bool validPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return value != 0;
}

// Whether a Host header's value is a host as a URI's authority names it (a registered name, an
// IPv4 address or an IPv6 address in brackets) with an optional port (1 to 65535): nothing of a
// path, query, fragment or user, no blank.
bool validHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // An IPv6 address (the rare future forms of a literal are not taken).
    const std::string_view literal = host.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos || !base::parse_ip(literal)) return false;
    name = {};
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      has_port = true;
    }
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    has_port = true;
    if (name.empty()) return false;
  } else if (name.empty()) {
    return false;
  }
  if (has_port && !validPort(port)) return false;
  static constexpr std::string_view kRegName = "-._~!$&'()*+,;=";
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) || kRegName.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Headers through which a framework behind may take another path than the request's (the one
// routed and guarded here): never passed on. That is every header whose name says it carries a
// URL, URI, path or route (X-Original-URL, Request-URI, Path-Info, X-Envoy-Original-Path,
// X-Matched-Route, ...) and every one of the families that rewrite, override or give the original
// of the request (X-Rewrite, X-Override, X-Original and their members), whatever they name.
bool rewriteHeader(std::string_view name) {
  const std::string lower = dashedLower(name);
  for (std::string_view word : {"url", "uri", "path", "route"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  for (std::string_view family : {"x-original", "x-rewrite", "x-override"}) {
    if (lower == family || (lower.starts_with(family) && lower[family.size()] == '-')) return true;
  }
  return false;
}

// Whether a header named in the message's Connection header (which makes it hop-by-hop too).
bool connectionListed(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (!iequals(k, "Connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) {
        token.remove_prefix(1);
      }
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
        token.remove_suffix(1);
      }
      if (iequals(token, name)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The request's headers as they go upstream: hop-by-hop and forwarded headers dropped, and the
// length left to the server layer.
Headers upstreamHeaders(const Request& req, bool drop_credentials) {
  Headers out;
  out.reserve(req.headers.size() + 4);
  const bool listing = std::ranges::any_of(
      req.headers, [](const auto& kv) { return iequals(kv.first, "Connection"); });
  for (const auto& [k, v] : req.headers) {
    if (httpserver::HopByHop(k) || (listing && connectionListed(req.headers, k)) ||
        forwardedHeader(k) || rewriteHeader(k) || iequals(k, "Content-Length") ||
        iequals(k, "Expect") || iequals(k, "Host") ||
        // Read as the address of an outgoing HTTP proxy by clients that take it from the
        // environment (HTTP_PROXY).
        sameHeader(k, "Proxy")) {
      continue;
    }
    if (drop_credentials && (iequals(k, "Cookie") || iequals(k, "Authorization"))) continue;
    out.emplace_back(k, v);
  }
  return out;
}

// An upstream for address, or none when it cannot be used (every request then gets the
// forward's failure answer).
std::shared_ptr<httpserver::Upstream> upstreamOrNone(const std::string& address) {
  auto up = httpserver::Upstream::Make(address);
  return up ? *up : nullptr;
}

// ---- The web terminal ------------------------------------------------------------------------

// The WebSocket upgrade goes to the terminal server as the browser sent it.
httpserver::Forward terminalForward(const std::shared_ptr<httpserver::Upstream>& up,
                                    const Request& req) {
  httpserver::Forward f;
  f.upstream = up;
  f.method = req.method;
  f.target = escapePath(req.path) + (req.query.empty() ? "" : "?" + req.query);
  for (const auto& [k, v] : req.headers) {
    if (forwardedHeader(k) || rewriteHeader(k) || iequals(k, "Content-Length") ||
        iequals(k, "Transfer-Encoding")) {
      continue;
    }
    f.headers.emplace_back(k, v);
  }
  f.body = req.body;
  f.failed = plain(502, "The terminal is not available on this server.");
  f.upgrade = true;
  return f;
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
        cookie_("QuillmarRspamd" + CookieTag(cfg)),
        up_(upstreamOrNone(cfg.RspamdSock.empty() ? "/run/quillmar/rspamd-ui.sock"
                                                  : cfg.RspamdSock)) {}

  // Redeeming a sign-on token touches files: without ctx (on the serving thread) that is left to
  // a handler thread (monostate).
  httpserver::Outcome Serve(const base::Context* ctx, const Request& req) {
    const std::string token = httpserver::QueryValue(req.query, "quillmar_token");
    if (token.empty()) {
      if (req.path == "/rspamd") return redirect(302, "/rspamd/");
      if (auto id = cookie(req); id && valid(*id)) return forward(req);
      return landing();
    }
    if (ctx == nullptr) return std::monostate{};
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

  httpserver::Forward forward(const Request& req) const {
    std::string path = req.path.substr(std::string_view("/rspamd").size());
    if (path.empty()) path = "/";
    httpserver::Forward f;
    f.upstream = up_;
    f.method = req.method;
    f.target = escapePath(path) + (req.query.empty() ? "" : "?" + req.query);
    f.headers = upstreamHeaders(req, true);
    f.headers.emplace_back("Host", "rspamd");
    f.body = req.body;
    f.replace = {{"X-Frame-Options", "SAMEORIGIN"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-store"}};
    f.failed = plain(502, "The spam filter is not running on this server.");
    return f;
  }

  std::string sso_dir_;
  std::string cookie_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> sessions_;
  std::shared_ptr<httpserver::Upstream> up_;
};

// ---- phpMyAdmin and webmail ------------------------------------------------------------------

constexpr std::string_view kSignedOut =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\">\n<title>Signed out of phpMyAdmin</title>"
    "</head>\n<body style=\"margin:0;background:#f3f4f6;font:15px system-ui,sans-serif;"
    "color:#111\">\n<div style=\"max-width:420px;margin:12vh auto;background:#fff;border:1px "
    "solid #e5e7eb;border-radius:8px;padding:28px;text-align:center\">\n<p><b>You are signed out "
    "of phpMyAdmin.</b></p>\n<p>Your control panel is still signed in. To use phpMyAdmin again, "
    "open it from the control panel.</p>\n<p><a href=\"/\" style=\"display:inline-block;"
    "background:#2563eb;color:#fff;padding:8px 16px;border-radius:6px;text-decoration:none\">"
    "Back to the control panel</a></p>\n</div></body></html>\n";

std::vector<std::string> headerValues(const Headers& hs, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : hs) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

void setHeader(Headers& hs, std::string_view name, std::string value) {
  std::erase_if(hs, [&](const auto& kv) { return iequals(kv.first, name); });
  hs.emplace_back(std::string(name), std::move(value));
}

// phpMyAdmin and Roundcube as sites of the node's own web server on 127.0.0.1: over TLS with the
// site's name when its host has a certificate, else plain HTTP.
class SiteRoutes final : public AppRoutes {
 public:
  SiteRoutes(const Config& cfg, std::string cert_dir)
      : cfg_(cfg),
        tag_(CookieTag(cfg)),
        hosts_(cfg.PMAState, std::move(cert_dir)),
        webmail_(cfg.WebmailState) {}

  std::string PMAHost() override { return hosts_.Get().name; }
  bool WebmailInstalled() override { return webmail_.Installed(); }

  httpserver::Outcome ServePMA(const Request& req) override {
    const pma::HostResolver::Host host = hosts_.Get();
    if (host.name.empty()) return plain(404, "phpMyAdmin is not installed on this server.");
    const bool logout = pma::IsPMALogout(req.path, req.query);
    httpserver::Forward f = toSite(req, host);
    f.failed = plain(502, "phpMyAdmin is not reachable on this server right now.");
    std::string path = logout ? "/quillmar-logout.php" : req.path.substr(4);
    if (path.empty()) path = "/";
    f.target = escapePath(path) + (logout || req.query.empty() ? "" : "?" + req.query);
    if (logout) {
      f.method = "GET";
      f.body.clear();
      std::erase_if(f.headers, [](const auto& kv) { return iequals(kv.first, "Content-Type"); });
    }
    const std::string base = "https://" + publicHost(req) + "/pma/";
    setHeader(f.headers, "X-Quillmar-Pma-Base", base);
    setHeader(f.headers, "X-Forwarded-Prefix", "/pma");
    if (std::string c = pma::ForwardCookies(headerValues(req.headers, "Cookie"), tag_);
        !c.empty()) {
      f.headers.emplace_back("Cookie", std::move(c));
    }
    f.on_answer = [tag = tag_, site = host.name, base, logout](
                      int status, Headers& hs) -> std::optional<Response> {
      for (auto& [k, v] : hs) {
        if (iequals(k, "Set-Cookie")) v = pma::RewriteSetCookie(v, tag);
      }
      if (logout) {
        for (std::string_view name :
             {"QuillmarSSO", "phpMyAdmin", "phpMyAdmin_https", "__Secure-phpMyAdmin_https"}) {
          hs.emplace_back("Set-Cookie", fmt::format("{}{}=; Path=/pma/; Expires=Thu, 01 Jan 1970 "
                                                    "00:00:01 GMT; Max-Age=0; Secure; HttpOnly; "
                                                    "SameSite=Lax",
                                                    name, tag));
        }
        setHeader(hs, "Cache-Control", "no-store");
        setHeader(hs, "Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; form-action 'none'");
        if (status != 200) {
          Response r{200, {}, std::string(kSignedOut)};
          for (auto& [k, v] : hs) {
            if (iequals(k, "Set-Cookie") || iequals(k, "Cache-Control") ||
                iequals(k, "Content-Security-Policy")) {
              r.headers.emplace_back(k, v);
            }
          }
          r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
          return r;
        }
      }
      for (auto& [k, v] : hs) {
        if (!iequals(k, "Location")) continue;
        auto loc = base::parse_url(v);
        auto to = base::parse_url(base);
        if (!loc || !to || loc->scheme.empty() || !iequals(loc->hostname(), site)) continue;
        std::string path = loc->path.starts_with('/') ? loc->path.substr(1) : loc->path;
        v = "https://" + to->host + "/pma/" + escapePath(path) +
            (loc->raw_query.empty() ? "" : "?" + loc->raw_query) +
            (loc->fragment.empty() ? "" : "#" + loc->fragment);
      }
      return std::nullopt;
    };
    return f;
  }

  httpserver::Outcome ServeWebmail(const Request& req) override {
    const pma::HostResolver::Host host = hosts_.Get();
    if (host.name.empty()) return plain(404, "Webmail is not installed on this server.");
    httpserver::Forward f = toSite(req, host);
    f.failed = plain(502, "Webmail is not reachable on this server right now.");
    f.target = escapePath(req.path) + (req.query.empty() ? "" : "?" + req.query);
    if (std::string c = pma::WebmailCookies(headerValues(req.headers, "Cookie")); !c.empty()) {
      f.headers.emplace_back("Cookie", std::move(c));
    }
    f.on_answer = [site = host.name](int, Headers& hs) -> std::optional<Response> {
      for (auto& [k, v] : hs) {
        if (iequals(k, "Set-Cookie")) v = pma::WebmailSetCookie(v);
        if (!iequals(k, "Location")) continue;
        auto loc = base::parse_url(v);
        if (!loc || loc->scheme.empty() || !iequals(loc->hostname(), site)) continue;
        v = escapePath(loc->path) + (loc->raw_query.empty() ? "" : "?" + loc->raw_query) +
            (loc->fragment.empty() ? "" : "#" + loc->fragment);
      }
      return std::nullopt;
    };
    return f;
  }

 private:
  // The request as it goes to the site, path and answer handling left to the route.
  httpserver::Forward toSite(const Request& req, const pma::HostResolver::Host& host) {
    httpserver::Forward f;
    f.upstream = upstreamFor(host);
    f.method = req.method;
    f.headers = upstreamHeaders(req, false);
    std::erase_if(f.headers, [](const auto& kv) {
      return iequals(kv.first, "Cookie") || sameHeader(kv.first, "X-Quillmar-Pma-Base");
    });
    f.headers.emplace_back("Host", host.name);
    f.headers.emplace_back("X-Forwarded-For", hostOf(req.remote_address));
    f.headers.emplace_back("X-Forwarded-Host", req.header("Host"));
    f.headers.emplace_back("X-Forwarded-Proto", "https");
    f.body = req.body;
    return f;
  }

  // The Host header when it is a plain host (and port), else the listener's address.
  std::string publicHost(const Request& req) const {
    std::string host = req.header("Host");
    const size_t colon = host.find(':');
    const std::string_view name = std::string_view(host).substr(0, colon);
    bool ok = !name.empty() && std::ranges::all_of(name, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
    if (ok && colon != std::string::npos) {
      const std::string_view port = std::string_view(host).substr(colon + 1);
      ok = !port.empty() && port.size() <= 5 &&
           std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
    }
    return ok ? host : cfg_.IP + cfg_.Listen;
  }

  // One upstream per host and scheme, kept for the life of the listener.
  std::shared_ptr<httpserver::Upstream> upstreamFor(const pma::HostResolver::Host& host) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(host.name, host.https);
    if (auto it = upstreams_.find(key); it != upstreams_.end()) return it->second;
    std::string addr = cfg_.PMAAddr;
    if (addr.empty()) addr = host.https ? "127.0.0.1:443" : "127.0.0.1:80";
    std::optional<httpserver::UpstreamTls> tls;
    if (host.https) {
      tls.emplace();
      // No server name for an address.
      if (!base::parse_ip(host.name)) tls->server_name = host.name;
    }
    auto up = httpserver::Upstream::Make(addr, 32, tls);
    std::shared_ptr<httpserver::Upstream> got = up ? *up : nullptr;
    if (got) upstreams_[key] = got;
    return got;
  }

  Config cfg_;
  std::string tag_;
  pma::HostResolver hosts_;
  pma::WebmailResolver webmail_;
  std::mutex mu_;
  std::map<std::pair<std::string, bool>, std::shared_ptr<httpserver::Upstream>> upstreams_;
};

}  // namespace

std::unique_ptr<AppRoutes> NodeSiteRoutes(const Config& cfg, std::string cert_dir) {
  return std::make_unique<SiteRoutes>(cfg, std::move(cert_dir));
}

namespace {}  // namespace

// ---- The node's accounts ---------------------------------------------------------------------

// The agent's list of the node's account uids, read again whenever the file changed. Asked on
// the serving thread for each new backend connection: a file status, and a read only after a
// change.
class AccountList {
 public:
  explicit AccountList(std::string path) : path_(std::move(path)) {}

  // Whether uid is a hosting account's; an error when there is no list to tell.
  base::Result<bool> Has(uid_t uid) {
    if (path_.empty()) return base::Error("no account list");
    std::lock_guard lock(mu_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      stamp_.reset();
      return base::Error::os("stat", path_, errno);
    }
    const Stamp now{st.st_dev, st.st_ino, st.st_size,
                    st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    if (!stamp_ || *stamp_ != now) {
      stamp_.reset();
      const std::string text = QM_TRY(sys::ReadFile(path_, kMaxListBytes));
      uids_ = QM_TRY(state::ParseAccountUIDs(text));
      stamp_ = now;
    }
    return uids_.contains(uid);
  }

 private:
  static constexpr size_t kMaxListBytes = 16u << 20;
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::string path_;
  std::mutex mu_;
  std::optional<Stamp> stamp_;
  std::set<uid_t> uids_;
};

// ---- The router ------------------------------------------------------------------------------

struct Router::Impl {
  Config cfg;
  base::URL backend;
  AppRoutes* apps = nullptr;
  std::shared_ptr<httpserver::Upstream> up;
  std::shared_ptr<httpserver::Upstream> terminal_up;
  std::unique_ptr<RspamdUI> rspamd;
  bool terminal = false;

  bool allowed(const Request& req) const {
    auto ip = base::parse_ip(hostOf(req.remote_address));
    if (!ip) return false;
    for (const auto& net : cfg.AdminAllow) {
      if (net.contains(*ip)) return true;
    }
    return false;
  }

  httpserver::Forward toBackend(const Request& req) const {
    httpserver::Forward f;
    f.upstream = up;
    f.method = req.method;
    std::string base_path = backend.path;
    while (base_path.ends_with('/')) base_path.pop_back();
    std::string query = backend.raw_query;
    if (!req.query.empty()) query = query.empty() ? req.query : query + "&" + req.query;
    f.target = escapePath(base_path + req.path) + (query.empty() ? "" : "?" + query);
    f.headers = upstreamHeaders(req, false);
    const std::string host = req.header("Host");
    f.headers.emplace_back("Host", host);
    f.headers.emplace_back("X-Forwarded-For", hostOf(req.remote_address));
    f.headers.emplace_back("X-Forwarded-Host", host);
    f.headers.emplace_back("X-Forwarded-Proto", "https");
    f.body = req.body;
    f.first = {{"X-Content-Type-Options", "nosniff"}};
    f.failed = plain(502, "The control panel is restarting. Try again in a moment.");
    return f;
  }

  // The route of a request after its path was cleaned. Without ctx (on the serving thread),
  // routes that block are left to a handler thread (monostate).
  httpserver::Outcome decide(const base::Context* ctx, const Request& req);
};

base::Result<std::unique_ptr<Router>> Router::Make(const Config& cfg, AppRoutes* apps,
                                                   const base::Logger* log) {
  auto backend = base::parse_url(cfg.Backend);
  if (!backend) return std::move(backend).error();
  if (base::to_lower_ascii(backend->scheme) != "http") {
    return base::Error(fmt::format("backend {}: not an http URL", cfg.Backend));
  }
  const std::string port = backend->port().empty() ? "80" : backend->port();
  const std::string addr = backend->hostname() + ":" + port;
  // A listener of this machine that a hosting account opened (on the backend's port while the
  // control panel was down, say) never gets the panel's requests; one of root, a system user or
  // another user of the node that is no account (the panel's own service user) does. Without
  // the list of accounts, every user from the first account uid up counts as one.
  auto accounts = std::make_shared<AccountList>(cfg.AccountUIDs);
  auto accept_owner = [addr, log, accounts](uid_t owner) {
    if (owner < kFirstAccountUID) return true;
    auto account = accounts->Has(owner);
    if (account && !*account) return true;
    if (log != nullptr) {
      if (account) {
        log->error("backend refused: its listener belongs to a hosting account",
                   {{"addr", addr}, {"uid", static_cast<std::int64_t>(owner)}});
      } else {
        log->error("backend refused: its listener's owner may be a hosting account",
                   {{"addr", addr},
                    {"uid", static_cast<std::int64_t>(owner)},
                    base::err(account.error())});
      }
    }
    return false;
  };
  auto up = httpserver::Upstream::Make(addr, 256, std::nullopt, accept_owner);
  if (!up) return base::wrap("backend", std::move(up).error());
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->backend = *backend;
  impl->apps = apps;
  impl->up = *up;
  const std::string& role = cfg.Role;
  if (role == "admin" || role == "both" || role.empty()) {
    impl->rspamd = std::make_unique<RspamdUI>(cfg);
  }
  impl->terminal =
      !cfg.TerminalAddr.empty() && (role == "customer" || role == "both" || role.empty());
  if (impl->terminal) impl->terminal_up = upstreamOrNone(cfg.TerminalAddr);
  return std::unique_ptr<Router>(new Router(std::move(impl)));
}

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::~Router() = default;

httpserver::Outcome Router::Dispatch(const Request& req) {
  return impl_->decide(nullptr, req);
}

Response Router::Serve(const base::Context& ctx, const Request& req) {
  auto outcome = impl_->decide(&ctx, req);
  if (auto* r = std::get_if<Response>(&outcome)) return std::move(*r);
  // Dispatch passes these on itself; they never reach a handler thread.
  return plain(500, "Internal Server Error.");
}

httpserver::Outcome Router::Impl::decide(const base::Context* ctx, const Request& in) {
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
  // One Host naming a host and nothing else: everything behind builds its links, redirects and
  // the phpMyAdmin and webmail sites from it.
  const auto hosts =
      std::ranges::count_if(req.headers, [](const auto& kv) { return iequals(kv.first, "Host"); });
  if (hosts != 1 || !validHost(req.header("Host"))) return plain(400, "Bad Request");
  // A target in absolute form names a host of its own, which must be one as well (and no user).
  if (const std::string_view target = req.target;
      !target.empty() && target.front() != '/' && target != "*") {
    const size_t start = target.find("://");
    const std::string_view rest =
        start == std::string_view::npos ? std::string_view() : target.substr(start + 3);
    if (!validHost(rest.substr(0, rest.find_first_of("/?#")))) return plain(400, "Bad Request");
  }
  const std::string& path = req.path;
  const bool guarding = !cfg.AdminAllow.empty();
  auto under = [&](std::string_view p) {
    return path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/');
  };
  const std::string& role = cfg.Role;

  if (rspamd && under("/rspamd")) {
    if (guarding && !allowed(req)) return plain(403, "Forbidden");
    return rspamd->Serve(ctx, req);
  }
  if (role == "webmail" && !under("/webmail")) return redirect(302, "/webmail/");
  const bool pma_routes = apps != nullptr && !cfg.PMAState.empty();
  const bool webmail_route = pma_routes && !cfg.WebmailState.empty() && role != "admin";
  if (webmail_route && under("/webmail")) {
    if (path == "/webmail") return redirect(302, "/webmail/");
    if (!apps->PMAHost().empty() && apps->WebmailInstalled()) return apps->ServeWebmail(req);
    return plain(404, "Webmail is not installed on this server.");
  }
  if (role == "webmail") return plain(404, "Webmail is not installed on this server.");
  if (pma_routes && under("/pma")) {
    if (role == "admin" && guarding && !allowed(req)) {
      return plain(403, "Forbidden");
    }
    if (path == "/pma") return redirect(302, "/pma/");
    if (apps->PMAHost().empty()) return plain(404, "phpMyAdmin is not installed on this server.");
    return apps->ServePMA(req);
  }
  if (terminal && path == "/panel/terminal/ws") return terminalForward(terminal_up, req);

  // The path as the request names it must pass the route table. The staff guard judges it in
  // every other reading the control panel may give it too: one that is a staff path is kept off
  // the customer listener, and elsewhere guarded as the path itself would be.
  const std::optional<std::vector<std::string>> readings = GuardPaths(path);
  if (!readings) return plain(400, "Bad Request");
  if (const Route route = RouteFor(role, readings->front()); !route.pass) {
    return redirect(302, route.redirect);
  }
  bool staff = false, staff_below_root = false;
  for (const std::string& p : *readings) {
    if (!StaffPath(p)) continue;
    if (role == "customer") return redirect(302, RouteFor(role, p).redirect);
    staff = true;
    staff_below_root = staff_below_root || p != "/";
  }
  const bool guarded = guarding && role != "customer" && staff;
  if (guarded && !allowed(req)) {
    if (!staff_below_root && (role == "both" || role.empty())) return redirect(302, "/panel");
    return plain(403, "Forbidden");
  }
  return toBackend(req);
}

// ---- The server ------------------------------------------------------------------------------

namespace {

// How often the heap is looked at, and how much free memory it may hold before it is handed
// back once the load has fallen.
constexpr auto kHeapCheck = std::chrono::seconds(2);
constexpr size_t kHeapSlack = 8u << 20;

// Hands the memory a burst of connections left free back to the system once the load has
// fallen: when the bytes in use stayed below a quarter of their peak since the last time for two
// looks in a row, and more than the slack is free. malloc keeps the freed memory of its arenas
// otherwise, and a front that served a thousand connections once would hold their buffers for
// good. Never under steady load: handing pages back there only makes them fault in again.
void returnMemory(const base::Context& ctx) {
  size_t peak = 0;
  int low = 0;
  while (ctx.sleep_for(kHeapCheck)) {
    const struct mallinfo2 mi = ::mallinfo2();
    peak = std::max(peak, mi.uordblks);
    low = mi.uordblks <= peak / 4 ? low + 1 : 0;
    if (low >= 2 && mi.fordblks > kHeapSlack) {
      ::malloc_trim(0);
      peak = mi.uordblks;
      low = 0;
    }
  }
}

// The cores the process may run on, or the machine's where the mask cannot be read.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

base::Result<void> Run(const base::Context& ctx, const base::Logger& log, const Config& cfg) {
  return Run(ctx, log, cfg, nullptr);
}

base::Result<void> Run(const base::Context& ctx, const base::Logger& log, const Config& cfg,
                       const std::function<void(int port)>& listening) {
  std::unique_ptr<AppRoutes> apps;
  if (!cfg.PMAState.empty()) apps = NodeSiteRoutes(cfg);
  auto router = Router::Make(cfg, apps.get(), &log);
  if (!router) return std::move(router).error();
  CertLoader certs(cfg);
  if (auto first = certs.Get(); !first) return base::wrap("certificate", std::move(first).error());

  // One server per core this process may run on (a cpuset or an affinity mask leaves fewer than
  // the machine has: more threads than cores only queue answers behind each other), each serving
  // on its own thread; they take turns at one listening socket, which no other process shares.
  const size_t count = std::clamp<size_t>(usableCores(), 1, 8);
  const Limits limits = connectionLimits();
  httpserver::Options opts;
  opts.header_timeout = std::chrono::seconds(15);
  opts.idle_timeout = std::chrono::seconds(120);
  opts.max_header_bytes = 65536;
  opts.max_body_bytes = kMaxHandlerBody;
  opts.max_streamed_body_bytes = kMaxBody;
  opts.body_timeout = kBodyTimeout;
  opts.max_connections = std::max<size_t>(limits.total / count, 1);
  opts.max_connections_per_client = limits.per_client;
  opts.shutdown_grace = std::chrono::seconds(10);
  opts.tls_certificate = [&certs](std::string_view) { return certs.Get(); };
  Router& r = **router;
  opts.dispatch = [&r](const httpserver::Request& req) { return r.Dispatch(req); };
  std::vector<std::unique_ptr<httpserver::Server>> servers;
  for (size_t i = 0; i < count; ++i) {
    servers.push_back(std::make_unique<httpserver::Server>(
        [&r](const base::Context& rctx, const httpserver::Request& req) {
          return r.Serve(rctx, req);
        },
        opts,
        [&log](std::string_view msg, std::string_view err) {
          log.debug(msg, {{"err", err}});
        }));
  }
  // A listening socket that the service manager handed over (the service's socket unit) is
  // served as it is: it stays open while this process restarts, so no one else takes the port in
  // between. Otherwise an address somebody else holds is tried again until it is free: the
  // listener never gives its port up for good to whoever took it first.
  int port = 0;
  std::vector<int> passed = base::take_listen_fds();
  for (size_t i = 1; i < passed.size(); ++i) ::close(passed[i]);
  if (!passed.empty()) port = QM_TRY(servers[0]->AdoptTcp(passed[0]));
  for (auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kListenRetryFirst);
       port == 0;) {
    auto bound = servers[0]->ListenTcp(cfg.Listen);
    if (bound) {
      port = *bound;
      break;
    }
    if (bound.error().errnum() == 0) return std::move(bound).error();
    log.error("panel-proxy", {{"addr", cfg.Listen}, base::err(bound.error())});
    if (!ctx.sleep_for(wait)) return base::ok();
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kListenRetryMax);
  }
  for (size_t i = 1; i < count; ++i) QM_CHECK(servers[i]->ShareListeners(*servers[0]));
  log.info("panel proxy listening", {{"addr", cfg.Listen}, {"backend", cfg.Backend}});
  if (listening) listening(port);
  // A server that stops on an error stops the others.
  const base::Context run = ctx.with_cancel();
  std::vector<base::Result<void>> results(count, base::ok());
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&run] { returnMemory(run); });
    for (size_t i = 1; i < count; ++i) {
      threads.emplace_back([&, i] {
        results[i] = servers[i]->serve(run);
        if (!results[i]) run.cancel();
      });
    }
    results[0] = servers[0]->serve(run);
    // Serving ends for all when it ends for one; this also ends the heap's watch.
    run.cancel();
  }
  for (auto& res : results) {
    if (!res) return std::move(res).error();
  }
  return base::ok();
}

}  // namespace quillmar::panelproxy
