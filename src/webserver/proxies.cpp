// Application routes: each application's URI prefix handed to its unix socket, in the nginx,
// Apache httpd and OpenLiteSpeed forms.
#include <fmt/format.h>

#include "webserver/internal.h"

namespace quillmar::webserver::internal {

namespace {

// An application's locations serve no file (a site an application serves may have no document
// root at all).
void nginxProxyBody(std::string& b, const std::string& socket) {
  nginxNoFiles(b, "        ");
  // No URI follows the socket path, so nginx passes the request path on unchanged: /shop/x reaches
  // the application as /shop/x, not as /x.
  fmt::format_to(std::back_inserter(b), "        proxy_pass http://unix:{};\n", socket);
  // Protocol upgrades such as WebSocket need HTTP/1.1 and both the Upgrade and Connection headers
  // set here, as nginx does not pass those two on by itself. With proxy_redirect off, Location
  // headers stay as the application wrote them.
  b += "        proxy_http_version 1.1;\n"
       "        proxy_set_header Host $host;\n"
       "        proxy_set_header X-Real-IP $remote_addr;\n"
       "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
       "        proxy_set_header X-Forwarded-Proto $scheme;\n"
       "        proxy_set_header Upgrade $http_upgrade;\n"
       "        proxy_set_header Connection $http_connection;\n"
       "        proxy_read_timeout 300;\n"
       "        proxy_redirect off;\n";
}

}  // namespace

void nginxApps(std::string& b, const std::vector<Proxy>& routes) {
  for (const auto& r : routes) {
    // The root route needs one block only; the general form below would turn "/" into the prefix
    // "//".
    if (r.URI == "/") {
      b += "    location ^~ / {\n";
      nginxProxyBody(b, r.Socket);
      b += "    }\n";
      continue;
    }
    // The exact location takes /shop and the prefix one takes what lies under /shop/, so /shopping
    // matches neither. The ^~ keeps regex locations from claiming a path such as /shop/x.php.
    fmt::format_to(std::back_inserter(b), "    location = {} {{\n", r.URI);
    nginxProxyBody(b, r.Socket);
    b += "    }\n";
    fmt::format_to(std::back_inserter(b), "    location ^~ {}/ {{\n", r.URI);
    nginxProxyBody(b, r.Socket);
    b += "    }\n";
  }
}

void apacheApps(std::string& b, const std::vector<Proxy>& routes, bool ssl) {
  if (routes.empty()) return;
  auto out = std::back_inserter(b);
  // Apache takes the first ProxyPass or ProxyPassMatch that matches, so the ACME exclusion has to
  // stand before the routes. The routes keep the caller's order, hence "/" must come after
  // narrower prefixes.
  b += "    ProxyPreserveHost On\n"
       "    ProxyPass /.well-known/acme-challenge/ !\n"
       "    <IfModule mod_headers.c>\n";
  fmt::format_to(out, "        RequestHeader set X-Forwarded-Proto \"{}\"\n",
                 ssl ? "https" : "http");
  b += "    </IfModule>\n";
  for (const auto& r : routes) {
    if (r.URI == "/") {
      fmt::format_to(out, "    ProxyPass \"/\" \"unix:{}|http://localhost/\" timeout=300\n",
                     r.Socket);
    } else {
      // $1 holds the rest with its slash: for /shop, the request /shop/x gives "/x" and the target
      // path /shop/x. Only the pattern is escaped, as the target is no regex.
      fmt::format_to(out,
                     "    ProxyPassMatch \"^{}(/.*)?$\" \"unix:{}|http://localhost{}$1\" "
                     "timeout=300\n",
                     quoteMeta(r.URI), r.Socket, r.URI);
    }
  }
}

void olsApps(std::string& b, const std::vector<Proxy>& routes) {
  auto out = std::back_inserter(b);
  int n = 0;
  for (const auto& r : routes) {
    std::string name = fmt::format("quillmarapp{}", ++n);
    fmt::format_to(out,
                   "extprocessor {} {{\n  type proxy\n  address uds:/{}\n  maxConns 100\n"
                   "  initTimeout 60\n  retryTimeout 0\n  respBuffer 0\n}}\n",
                   name, r.Socket);
    std::string uri = r.URI == "/" ? "/" : "exp:^" + quoteMeta(r.URI) + "(/|$)";
    fmt::format_to(out, "context {} {{\n  type proxy\n  handler {}\n  addDefaultCharset off\n}}\n",
                   uri, name);
  }
}

}  // namespace quillmar::webserver::internal
