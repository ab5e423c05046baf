/*
 * Runs HTTP GETs under a client's limits and gives their failures one error form. Client::Do and
 * Client::Get each put their body handling into an Options and pass it to the local get, which
 * adds the timeout and redirect rules, then calls Perform. Client::Get also checks the URL first
 * and accepts only status 200, while Do leaves both to its caller. The free Get goes through one
 * shared client.
 */
#include "fetch/fetch.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/strings.h"
#include "base/url.h"

namespace quillmar::fetch {
namespace {

constexpr size_t kMaxURLBytes = 2048;

// A URL that does not parse gives an empty string, which never equals "https", so the redirect
// check refuses it.
std::string lowerScheme(std::string_view url) {
  auto parsed = base::parse_url(url);
  return parsed ? base::to_lower_ascii(parsed->scheme) : std::string();
}

// Go's form of a client error: `Get "https://x/y": reason`, keeping the reason as the cause.
base::Error getError(std::string_view url, base::Error reason) {
  // Only the text changes for a timeout; the original reason still travels as the cause, so
  // callers can test its kind.
  std::string text =
      base::is(reason, ErrTimeout) ? std::string("Client.Timeout exceeded") : reason.message();
  return base::Error(fmt::format("Get {}: {}", base::quote(url), text), std::move(reason));
}

}  // namespace

base::Result<void> CheckURL(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed || base::to_lower_ascii(parsed->scheme) != "https" || parsed->host.empty() ||
      parsed->has_user || url.size() > kMaxURLBytes) {
    return base::Error(
        fmt::format("invalid URL {}: an https:// URL is required", base::quote(url)));
  }
  return base::ok();
}

namespace {

// A GET of url with the client's limits and redirect rules; opts brings the body handling.
base::Result<Response> get(const base::Context& ctx, const ClientOptions& client,
                           std::string_view url, Options opts) {
  Request req{"GET", std::string(url), {fmt::format("User-Agent: {}", kUserAgent)}, {}};
  std::string refused;  // the redirect target the check refused
  opts.timeout = client.timeout;
  opts.body_only_if_ok = true;
  opts.gzip = client.gzip;
  opts.check_redirect = [&](const Redirect& r, Request& next) -> base::Result<void> {
    // Counts the redirect about to be taken: with a maximum of 10, followed = 9 passes and
    // followed = 10 is refused.
    bool over = r.followed + 1 > client.max_redirects;
    // Under https_redirects_only, too many redirects also end here, with the same message as a
    // target that is not https.
    if (client.https_redirects_only && (lowerScheme(next.url) != "https" || over)) {
      refused = next.url;
      return base::Error("refusing redirect");
    }
    if (over) {
      refused = next.url;
      return base::Error(fmt::format("stopped after {} redirects", client.max_redirects));
    }
    return base::ok();
  };
  auto resp = Perform(ctx, client.transport, req, opts);
  // A refused redirect is reported under its target, any other failure under the URL first
  // requested.
  if (!resp) return getError(refused.empty() ? req.url : refused, std::move(resp).error());
  if (resp->body_error) return getError(req.url, std::move(*resp->body_error));
  return resp;
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& ctx, std::string_view url, const Sink& sink,
                                  const BodyOptions& body) const {
  Options opts;
  opts.sink = sink;
  opts.max_body = body.cap;
  opts.sha256 = body.sha256;
  return get(ctx, options_, url, std::move(opts));
}

base::Result<std::string> Client::Get(const base::Context& ctx, std::string_view url,
                                      size_t cap) const {
  QM_CHECK(CheckURL(url));
  Options opts;
  opts.max_body = cap;
  auto resp = get(ctx, options_, url, std::move(opts));
  if (!resp) return base::wrap(fmt::format("download {}", url), std::move(resp).error());
  if (resp->status != 200)
    return base::Error(fmt::format("download {}: HTTP {}", url, resp->status));
  // The cap is in bytes and the division drops fractions: 5242880 reads as 5 MB.
  if (resp->capped) {
    return base::Error(fmt::format("download {}: larger than {} MB", url, cap / 1048576));
  }
  return std::move(resp->body);
}

const Client& shared() {
  // Built once, on the first call, even when several threads arrive together.
  static const Client client(ClientOptions{{}, std::chrono::minutes(3), 10, false});
  return client;
}

base::Result<std::string> Get(const base::Context& ctx, std::string_view url, size_t cap) {
  return shared().Get(ctx, url, cap);
}

}  // namespace quillmar::fetch
