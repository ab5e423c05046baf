// The job registry: the handler of every job type, and which types run alone on the node.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::jobs {

// What a handler gives back: its result value as JSON text (empty when it has none) and, when it
// failed, the error. A handler may give both.
struct Output {
  json::Raw value;
  std::optional<base::Error> err;

  Output() = default;
  Output(json::Raw v) : value(std::move(v)) {}
  Output(base::Error e) : err(std::move(e)) {}
  Output(json::Raw v, base::Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err.has_value(); }
};

// A job handler: the job's context and its raw JSON payload (possibly empty) in, the output out.
// A handler should not throw; the runner and the local API turn an exception that escapes it
// into a failed job or a closed connection.
using Handler = std::function<Output(const base::Context& ctx, std::string_view payload)>;

// Filled once at start, before any job runs; read without a lock afterwards.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A later registration of the same type replaces the earlier handler.
  void Register(std::string type, Handler handler);
  // As Register, and the type takes the node lock exclusively.
  void RegisterSerial(std::string type, Handler handler);

  // Every registered type, in ascending byte order.
  std::vector<std::string> Types() const;
  // Whether the type was registered with RegisterSerial.
  bool Serial(std::string_view type) const;

  // Runs the type's handler; an unregistered type fails with `unknown job type "x"`. An
  // exception thrown by the handler passes through to the caller.
  Output Execute(const base::Context& ctx, std::string_view type, std::string_view payload) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::set<std::string, std::less<>> serial_;
};

}  // namespace quillmar::jobs
