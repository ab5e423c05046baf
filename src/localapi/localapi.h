// The local API: HTTP on a unix socket through which local tools run jobs on the node without the
// controller. A job that arrives here goes straight to its handler: no locks, no concurrency slot,
// no duplicate check, no time limit and no done-job record. A job of an account still runs as that
// account's work (jobs::Registry::Execute): it is refused while the account is being deleted or
// suspended, and stopped and waited for when that begins.
//
//   GET|HEAD /v1/health  {"ok":true,"output":{"types":[...]}}
//   POST /v1/exec        {"type":"...","payload":...} -> {"ok":...,"output":...,"error":"..."}
//
// Access: the socket is mode 0600 in a directory of mode 0700, and a connection from a process
// that is not root (by the kernel's peer credentials) is closed before anything is read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "jobs/registry.h"

namespace quillmar::localapi {

// The body of an exec request.
struct Request {
  std::string type;
  json::Raw payload;  // handed to the handler byte for byte; absent: an empty payload
};
BOOST_DESCRIBE_STRUCT(Request, (), (type, payload))
constexpr auto json_options(const Request*) {
  return std::array{json::Opt{"payload", json::omitempty}};
}

// The body of every answer.
struct Response {
  bool ok = false;
  json::Raw output;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(Response, (), (ok, output, error))
constexpr auto json_options(const Response*) {
  return std::array{json::Opt{"output", json::omitempty}, json::Opt{"error", json::omitempty}};
}

// What one connection may hold of the server; the defaults are the production ones.
struct Limits {
  // Reading a request's header block.
  std::chrono::milliseconds header = std::chrono::seconds(10);
  // Reading a whole request body.
  std::chrono::milliseconds body = std::chrono::seconds(60);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  // Connections open at once; at the limit the longest-idle one is closed to make room.
  std::size_t connections = 256;
  // Threads running handlers at once: past it, read requests wait for one to finish. A thread
  // with nothing to do for handler_idle ends.
  std::size_t handlers = 16;
  std::chrono::milliseconds handler_idle = std::chrono::seconds(5);
};

// Serves on the unix socket at socket_path (its directory made with mode 0700, a file left at the
// path by an earlier process replaced) until ctx ends, then lets requests in progress finish for
// up to 5 seconds and removes the socket file if it is still the one made here. Returns success
// after that shutdown, and the error that stopped it otherwise.
base::Result<void> Serve(const base::Context& ctx, const std::string& socket_path,
                         const jobs::Registry& reg, const base::Logger& log,
                         const Limits& limits = {});

}  // namespace quillmar::localapi
