// Capped HTTPS downloads.
//
// Get fetches a small document (a release feed, a block list, a rule set) into memory with a byte
// cap, over one shared client that limits a whole exchange to 3 minutes. Client is the same
// transport with its own limits, for callers that stream large bodies to a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::fetch {

inline constexpr std::string_view kUserAgent = "Quillmar-Agent";

// Refuses anything but an https URL with a host, without user information, of at most 2048 bytes:
// "invalid URL %q: an https:// URL is required".
base::Result<void> CheckURL(std::string_view url);

// Where the client finds the certificates it trusts.
struct Transport {
  // A PEM bundle of trusted roots; empty means the system's trust store.
  std::string ca_file;
};

struct ClientOptions {
  Transport transport;
  // Limit of a whole exchange, body included; zero means none (only the context bounds it).
  std::chrono::nanoseconds timeout{0};
  // Redirects followed at most; one more fails the exchange.
  int max_redirects = 10;
  // Refuse a redirect to any scheme but https, and one past max_redirects, with "refusing
  // redirect".
  bool https_redirects_only = false;
};

// The final response of an exchange, its body already handed to the sink.
struct Response {
  int status = 0;
  // "404 Not Found": the code, a blank and the reason phrase.
  std::string status_line;
};

class Client {
 public:
  // Receives the body of a 200 response piece by piece; returning false stops the transfer (the
  // sink then knows why and reports it itself).
  using Sink = std::function<bool(std::string_view chunk)>;

  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // Sends GET with User-Agent "Quillmar-Agent" and follows redirects. The sink sees the body only
  // when the final status is 200. A transport failure reads like `Get "URL": reason`; a canceled
  // context gives its own error inside that text and stays testable with base::is. A transfer
  // stopped by the sink returns the response as far as it got.
  base::Result<Response> Do(const base::Context& ctx, std::string_view url, const Sink& sink) const;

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
