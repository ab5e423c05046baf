// Capped HTTPS downloads.
//
// Get fetches a small document (a release feed, a block list, a rule set) into memory with a byte
// cap, over one shared client that limits a whole exchange to 3 minutes. Client is the same
// transport with its own limits, for callers that stream large bodies to a file. Both send their
// requests through Perform (fetch/transfer.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "fetch/transfer.h"

namespace quillmar::fetch {

inline constexpr std::string_view kUserAgent = "Quillmar-Agent";

// Refuses anything but an https URL with a host, without user information, of at most 2048 bytes:
// "invalid URL %q: an https:// URL is required".
base::Result<void> CheckURL(std::string_view url);

struct ClientOptions {
  Transport transport;
  // Limit of a whole exchange, body included; zero means none (only the context bounds it).
  std::chrono::nanoseconds timeout{0};
  // Redirects followed at most; one more fails the exchange.
  int max_redirects = 10;
  // Refuse a redirect to any scheme but https, and one past max_redirects, with "refusing
  // redirect".
  bool https_redirects_only = false;
  // Ask for gzip and decode it on the way in; caps count the decoded bytes.
  bool gzip = false;
};

// What Client::Do takes of a body besides handing it to the sink.
struct BodyOptions {
  // Bytes handed to the sink at most; a longer body sets Response::capped and ends the transfer.
  size_t cap = std::numeric_limits<size_t>::max();
  // Compute the body's SHA-256 on the way into Response::sha256.
  bool sha256 = false;
};

class Client {
 public:
  // Receives the body of a 200 response piece by piece; returning false stops the transfer (the
  // sink then knows why and reports it itself).
  using Sink = fetch::Sink;

  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // Sends GET with User-Agent "Quillmar-Agent" and follows redirects. The sink sees the body only
  // when the final status is 200. A transport failure reads like `Get "URL": reason`; a canceled
  // context gives its own error inside that text and stays testable with base::is. A transfer
  // stopped by the sink returns the response as far as it got; body.cap and body.sha256 as
  // BodyOptions says.
  base::Result<Response> Do(const base::Context& ctx, std::string_view url, const Sink& sink,
                            const BodyOptions& body = {}) const;

  // The capped download: CheckURL, GET, status 200 required, at most cap bytes of body.
  // Errors: "download %s: %w", "download %s: HTTP %d", "download %s: larger than %d MB".
  base::Result<std::string> Get(const base::Context& ctx, std::string_view url, size_t cap) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The shared download client: system trust store, 3 minutes per exchange, up to 10 redirects.
const Client& shared();

// Get over the shared client.
base::Result<std::string> Get(const base::Context& ctx, std::string_view url, size_t cap);

}  // namespace quillmar::fetch
