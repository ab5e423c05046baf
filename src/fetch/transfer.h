// The agent's one libcurl transfer: every HTTP(S) client of the agent (the controller client, the
// capped downloads) sends its requests through Perform.
//
// A transfer is one request and the redirects it leads to. Redirects are followed here, by hand,
// and only after the caller's RedirectCheck has seen and accepted each hop. The transfer trusts
// exactly the roots its Transport names, reaches a loopback host without a proxy, stops at a
// total time limit, and ends at once when its context ends. libcurl itself is loaded when the
// first transfer starts (fetch/loader.h), not when the program starts.
//
//   fetch::Request req{"POST", url, {"Content-Type: application/json"}, body};
//   fetch::Options opts;
//   opts.timeout = 30s;
//   auto resp = fetch::Perform(ctx, transport, req, opts, &connections);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::fetch {

// Where a transfer finds the certificates it trusts, and what it presents as a client.
struct Transport {
  // A PEM bundle of trusted roots; empty means the system's trust store. A named bundle is the only
  // one used: SSL_CERT_FILE, CURL_CA_BUNDLE and the like never replace or extend it.
  std::string ca_file;
  // Trusted roots as PEM text (LoadRoots); when set, exactly these and nothing else.
  std::string ca_pem;
  // The client certificate (chain) and its private key as PEM text (LoadClientCertificate);
  // empty means none is presented.
  std::string cert_pem;
  std::string key_pem;
  // When set, every connection goes to this unix stream socket, whatever the URL names.
  std::string unix_socket;
};

// Reads the certificates of a PEM file into transport.ca_pem; other PEM blocks are skipped.
// Errors: the read error ("open /x: no such file or directory"), "no certificates in /x".
base::Result<void> LoadRoots(Transport& transport, const std::string& path);

// Reads a client certificate and its key into transport and checks them the way the TLS stack
// will use them, so that a bad pair fails now: the read errors, "tls: failed to find any PEM data
// in certificate input" (or "key input"), "tls: failed to parse private key", "tls: private key
// does not match public key".
base::Result<void> LoadClientCertificate(Transport& transport, const std::string& cert_file,
                                         const std::string& key_file);

// The transfer's time limit ran out; the text is "Client.Timeout exceeded" when it ran out
// between two hops, the transport's reason when it ran out inside one.
inline const base::ErrorKind ErrTimeout{"Client.Timeout exceeded"};

// One request as it is sent on one hop; a followed redirect rewrites it.
struct Request {
  // GET and HEAD send no body; any other method sends body (POST semantics).
  std::string method = "GET";
  std::string url;
  // Header lines "Name: value", sent on every hop. "Name:" removes a header the transport would
  // add of its own (such as "Expect:").
  std::vector<std::string> headers;
  std::string body;
};

// A redirect about to be followed.
struct Redirect {
  int status = 0;    // 301, 302, 303, 307 or 308
  std::string from;  // the URL that answered with it
  int followed = 0;  // redirects followed before this one
};

// Decides on a redirect before it is sent. next is the request of the new hop: its URL is the
// Location resolved against the old one, and its method and body are rewritten as browsers do
// (301 and 302 turn POST into GET, 303 turns anything but HEAD into GET, and all three drop the
// body; 307 and 308 keep both). The check may change next's headers. An error ends the transfer
// with that error.
using RedirectCheck = std::function<base::Result<void>(const Redirect& redirect, Request& next)>;

// Receives the body piece by piece; returning false stops the transfer (the sink then knows why
// and reports it itself).
using Sink = std::function<bool(std::string_view chunk)>;

struct Options {
  // Limit of the whole transfer, redirects and bodies included; zero means none (only the context
  // bounds it).
  std::chrono::nanoseconds timeout{0};
  // Without a check a redirect is the final response, its body delivered like any other.
  RedirectCheck check_redirect;
  // The final body goes to the sink instead of into Response::body.
  Sink sink;
  // Body bytes taken at most: a longer body is cut there, Response::capped is set and the transfer
  // ends. The bodies of followed redirects, read and dropped, end their hop at the same size.
  size_t max_body = std::numeric_limits<size_t>::max();
  // Take the final body only when the status is 200; other bodies are not read.
  bool body_only_if_ok = false;
  // Compute the SHA-256 of the body taken, while it is taken.
  bool sha256 = false;
  // Speak HTTP/1.1 only (no HTTP/2 over TLS).
  bool http1_only = false;
  // Ask for gzip and decode it on the way in.
  bool gzip = false;
};

// The final response of a transfer.
struct Response {
  int status = 0;
  // "404 Not Found": the code, a blank and the reason phrase (filled in for HTTP/2).
  std::string status_line;
  // The header fields of the final response as (name, value), in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body taken, unless a sink took it.
  std::string body;
  // The body went on beyond Options::max_body.
  bool capped = false;
  // The lower-case hexadecimal SHA-256 of the body taken, with Options::sha256.
  std::string sha256;
  // The transfer broke off inside the body (connection lost, time limit): the body is as far as
  // it got. A caller that needs the whole body treats this as the transfer's failure.
  std::optional<base::Error> body_error;
};

// Kept-alive connections for a client that talks to the same servers again and again: each idle
// handle keeps one connection open (at most 90 s). Safe for use by several threads at once; each
// transfer takes a handle of its own.
class Connections {
 public:
  struct Handle;

  explicit Connections(size_t max_idle = 4);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // An idle handle, or a new one.
  std::unique_ptr<Handle> take();
  // Keeps the handle for the next transfer, or closes it when max_idle are kept already.
  void give(std::unique_ptr<Handle> handle);

 private:
  size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// Sends req and follows the redirects that options.check_redirect accepts; request is left as the
// last request sent (its URL names the hop a failure concerns). With connections, the transfer
// reuses and keeps a kept-alive connection; without, it opens and closes its own.
//
// Errors: the context's error when it ended; ErrTimeout; the transport's reason ("Could not
// resolve host: x", "SSL certificate problem: …"); the redirect check's error unchanged;
// "libcurl is not available: <reason>" when libcurl cannot be loaded. A final response of any
// status is a success.
base::Result<Response> Perform(const base::Context& ctx, const Transport& transport,
                               Request& request, const Options& options,
                               Connections* connections = nullptr);

}  // namespace quillmar::fetch
