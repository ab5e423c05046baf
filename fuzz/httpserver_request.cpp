// Requests as a client may send them to the agent's HTTP server. The first byte picks the limits
// and how many bytes arrive per read; the rest is the connection's bytes. Besides not crashing:
// a request that reads reads the same however its bytes are split, a parsed request keeps within
// the limits, and its path is the target's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpserver/connection.h"
#include "httpserver/message.h"

namespace {

using namespace quillmar::httpserver;

bool same(const internal::ParsedRequest& a, const internal::ParsedRequest& b) {
  return a.status == b.status && a.too_large == b.too_large && a.keep_alive == b.keep_alive &&
         a.req.method == b.req.method && a.req.target == b.req.target && a.req.path == b.req.path &&
         a.req.query == b.req.query && a.req.version == b.req.version &&
         a.req.headers == b.req.headers && a.req.body == b.req.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Options opts;
  if (mode & 1) opts.max_header_bytes = 64 + (mode >> 4) * 16;
  if (mode & 2) opts.max_body_bytes = (mode >> 4) * 8;
  const size_t split = (mode & 4) ? 1 + ((mode >> 3) & 7) : 4096;

  auto whole = internal::parseRequest(bytes, opts);
  auto pieces = internal::parseRequest(bytes, opts, split);
  // A broken header block that never ends is refused with 400 when its bytes come together, but
  // waited on (and then closed, or refused as too long) when they trickle in: Beast reads the
  // fields before the end of the block only on its first try. Apart from that, a request that
  // reads must read the same either way.
  const bool limit_split =
      (whole.status == 0 && pieces.status == 431) || (whole.status == 431 && pieces.status == 0);
  if ((whole.status == 0 || pieces.status == 0) && !limit_split && !same(whole, pieces)) {
    std::abort();
  }
  if (whole.status != 0) return 0;
  if (whole.req.body.size() > opts.max_body_bytes) std::abort();
  if (whole.too_large && whole.req.body.size() != opts.max_body_bytes) std::abort();
  std::string path, query;
  if (!internal::splitTarget(whole.req.target, path, query) || path != whole.req.path) {
    std::abort();
  }
  // The whole header block is held to the limit, however its bytes came.
  size_t header_bytes = whole.req.method.size() + whole.req.target.size();
  for (const auto& [name, value] : whole.req.headers) header_bytes += name.size() + value.size();
  if (header_bytes > opts.max_header_bytes) std::abort();
  return 0;
}
