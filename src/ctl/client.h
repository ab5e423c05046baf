// The local API client: HTTP over the agent's unix socket. It is a small HTTP/1.1 client of its
// own rather than libcurl: the tool starts for every command (certbot's deploy hook included),
// and libcurl's tree of shared libraries cost each start far more than the exchange itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace quillmar::ctl {

// What one job gave back.
struct ExecResult {
  bool ok = false;
  // The handler's output; null when the answer carried none.
  boost::json::value output;
  // The agent's error text when ok is false.
  std::string error_text;
  // Set when the job failed (its text is the agent's error text) or the exchange failed.
  std::optional<base::Error> error;
};

class Client {
 public:
  explicit Client(std::string socket_path,
                  std::chrono::nanoseconds timeout = std::chrono::minutes(15));

  // Runs one job: POST http://agent/v1/exec with {"payload":…,"type":…}. payload_json is the
  // payload as compact JSON text ("null" for none).
  ExecResult Exec(const base::Context& ctx, std::string_view type, std::string_view payload_json);

 private:
  std::string socket_;
  std::chrono::nanoseconds timeout_;
};

namespace internal {

// Reads the agent's answer to one exec request from a connected socket and makes of it what Exec
// does; for fuzzing the reader.
ExecResult ReadExecAnswer(const base::Context& ctx, base::unique_fd fd);

}  // namespace internal

}  // namespace quillmar::ctl
