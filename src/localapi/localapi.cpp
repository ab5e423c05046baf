#include "localapi/localapi.h"

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "httpserver/server.h"

namespace quillmar::localapi {
namespace {

using namespace std::chrono_literals;

// The most of an exec body that is read.
constexpr std::size_t kMaxBody = 16 << 20;

struct Health {
  std::vector<std::string> types;
};
BOOST_DESCRIBE_STRUCT(Health, (), (types))

Response answer(bool ok, json::Raw output, std::string error = {}) {
  Response r;
  r.ok = ok;
  r.output = std::move(output);
  r.error = std::move(error);
  return r;
}

// The value as one JSON line.
httpserver::Response writeJSON(int status, const Response& v) {
  std::string body = json::encode(v);
  body += '\n';
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

httpserver::Response plain(int status, std::string text, httpserver::Headers extra = {}) {
  httpserver::Headers h = {{"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}};
  for (auto& e : extra) h.push_back(std::move(e));
  return {status, std::move(h), std::move(text)};
}

// The first JSON value of the body as a Request, with the errors of a stream decoder: "EOF" for
// an empty body, "unexpected EOF" for one that breaks off. Keys Request lacks are ignored and
// anything after the first value is not read.
base::Result<Request> decodeRequest(std::string_view body) {
  Request req;
  QM_CHECK(json::decode_first(body, req));
  return req;
}

httpserver::Response exec(const base::Context& ctx, const httpserver::Request& hreq,
                          const jobs::Registry& reg, const base::Logger& log) {
  auto req = decodeRequest(hreq.body);
  if (!req) return writeJSON(400, answer(false, {}, req.error().message()));
  log.info("local exec", {{"type", req->type}});
  jobs::Output out = reg.Execute(ctx, req->type, req->payload.text);
  if (!out.ok()) {
    return writeJSON(422, answer(false, std::move(out.value), out.error->message()));
  }
  return writeJSON(200, answer(true, std::move(out.value)));
}

httpserver::Response route(const base::Context& ctx, const httpserver::Request& req,
                           const jobs::Registry& reg, const base::Logger& log) {
  if (req.path == "/v1/health") {
    if (req.method != "GET" && req.method != "HEAD") {
      return plain(405, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}});
    }
    return writeJSON(200, answer(true, json::Raw{json::encode(Health{reg.Types()})}));
  }
  if (req.path == "/v1/exec") {
    if (req.method != "POST") return plain(405, "Method Not Allowed\n", {{"Allow", "POST"}});
    return exec(ctx, req, reg, log);
  }
  return plain(404, "404 page not found\n");
}

}  // namespace

base::Result<void> Serve(const base::Context& ctx, const std::string& socket_path,
                         const jobs::Registry& reg, const base::Logger& log, const Limits& limits) {
  httpserver::Handler handler = [&reg, &log](const base::Context& c,
                                             const httpserver::Request& req) {
    return route(c, req, reg, log);
  };
  httpserver::Options opts;
  opts.header_timeout = limits.header;
  opts.idle_timeout = limits.idle;
  opts.body_timeout = limits.body;
  opts.max_connections = limits.connections;
  opts.max_handler_threads = limits.handlers;
  opts.handler_idle = limits.handler_idle;
  // Root only, whatever becomes of the socket file's mode.
  opts.accept_peer = [](const httpserver::PeerCred& peer) { return peer.uid == 0; };
  opts.max_body_bytes = kMaxBody;
  opts.shutdown_grace = 5s;
  // The body cut at the cap: an exec request then fails to decode, unless its JSON ended before.
  opts.on_body_too_large = handler;
  httpserver::Server server(handler, std::move(opts),
                            [&log](std::string_view msg, std::string_view err) {
                              log.error(msg, {{"err", err}});
                            });
  QM_CHECK(server.ListenUnix(socket_path, 0600));
  return server.serve(ctx);
}

}  // namespace quillmar::localapi
