#include "controller/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "fetch/transfer.h"

namespace quillmar::controller {

namespace {

// Go's form of a client error: `Post "https://x/y": reason`.
std::string urlError(std::string_view method, std::string_view url, std::string_view reason) {
  std::string op = base::to_lower_ascii(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return fmt::format("{} \"{}\": {}", op, url, reason);
}

// id as one path segment, escaped as Go's url.PathEscape does. A segment of dots alone has its
// dots escaped too, so that nothing on the way resolves it as "." or "..".
std::string pathSegment(std::string_view id) {
  const bool dots_only = std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; });
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_~$&+:=@").find(ch) != std::string_view::npos ||
                (c == '.' && !dots_only);
    if (keep) {
      out.push_back(ch);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

// The URL with the password of its user information replaced by "xxxxx".
std::string redacted(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

// True when sub is parent or a name below it; IP literals match only themselves.
bool domainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

std::string hostnameOf(std::string_view url) {
  auto u = base::parse_url(url);
  return u ? base::to_lower_ascii(u->hostname()) : std::string();
}

}  // namespace

struct Client::Impl {
  std::vector<std::string> urls;
  std::string version;
  const base::Clock* clock = nullptr;
  fetch::Transport transport;  // the roots (empty: the system's) and the client key pair

  std::mutex mu;  // guards token and current
  std::string token;
  size_t current = 0;

  // Kept-alive connections shared by all exchanges.
  fetch::Connections connections;

  // One request at one URL with the redirects it leads to, within the time limit.
  base::Result<fetch::Response> exchange(const base::Context& ctx, std::chrono::milliseconds limit,
                                         std::string_view method, std::string url,
                                         std::string_view auth, std::string body);
  base::Result<void> doRequest(const base::Context& ctx, std::chrono::milliseconds limit,
                               std::string_view method, std::string_view path,
                               const std::optional<std::string>& body,
                               const std::function<base::Result<void>(std::string_view)>& decode);
};

base::Result<fetch::Response> Client::Impl::exchange(const base::Context& ctx,
                                                     std::chrono::milliseconds limit,
                                                     std::string_view method, std::string url,
                                                     std::string_view auth, std::string body) {
  fetch::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = {"Content-Type: application/json", "Accept: application/json",
                 "User-Agent: quillmar-agent/" + version};
  if (!auth.empty()) req.headers.push_back(fmt::format("Authorization: {}", auth));
  req.headers.push_back("Expect:");

  std::string host = hostnameOf(req.url);
  fetch::Options opts;
  opts.timeout = limit;
  opts.max_body = kMaxBody;
  opts.http1_only = true;
  opts.gzip = true;
  // checkRedirect: at most ten redirects, each to a URL the controller rule accepts.
  opts.check_redirect = [&host](const fetch::Redirect& r,
                                fetch::Request& next) -> base::Result<void> {
    if (r.followed >= kMaxRedirects) {
      return base::Error(fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    if (auto ok = config::ValidateControllerURL(next.url); !ok) {
      return base::Error(
          fmt::format("refusing redirect to {}: {}", redacted(next.url), ok.error().message()),
          ok.error());
    }
    // The token goes only to the same host or a name below it, and never back once dropped.
    std::string next_host = hostnameOf(next.url);
    if (!domainOrSubdomain(next_host, host)) {
      std::erase_if(next.headers,
                    [](const std::string& h) { return h.starts_with("Authorization:"); });
    }
    host = std::move(next_host);
    return base::ok();
  };
  auto resp = fetch::Perform(ctx, transport, req, opts, &connections);
  if (!resp) {
    if (ctx.done()) return std::move(resp).error();
    base::Error why = std::move(resp).error();
    return base::Error(urlError(method, req.url, why.message()), why);
  }
  // A body cut at the cap, or one that broke off after a complete header block (body_error), is
  // kept as read.
  return resp;
}

base::Result<void> Client::Impl::doRequest(
    const base::Context& ctx, std::chrono::milliseconds limit, std::string_view method,
    std::string_view path, const std::optional<std::string>& body,
    const std::function<base::Result<void>(std::string_view)>& decode) {
  size_t start;
  std::string tok;
  {
    std::lock_guard lk(mu);
    start = current;
    tok = token;
  }
  std::string auth = tok.empty() ? std::string() : "Bearer " + tok;
  std::optional<base::Error> last;
  const size_t n = urls.size();
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (start + i) % n;
    std::string_view base = urls[idx];
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string full = fmt::format("{}{}", base, path);
    if (auto u = base::parse_url(full); !u) return u.error();

    auto ans = exchange(ctx, limit, method, full, auth, body.value_or(""));
    if (!ans) {
      if (ctx.done()) return *ctx.err();
      last = std::move(ans).error();
      continue;
    }
    long status = ans->status;
    if (status == 401 || status == 403) {
      return base::Error(ErrRejected, std::string(ErrRejected.name()));
    }
    if (status < 400) {
      {
        std::lock_guard lk(mu);
        current = idx;
      }
      if (decode && !ans->body.empty()) return decode(ans->body);
      return base::ok();
    }
    if (status < 500) {
      return base::Error(
          fmt::format("{}: HTTP {}: {}", full, status, base::cut_bytes(ans->body, kErrorBodyCut)));
    }
    last = base::Error(fmt::format("{}: HTTP {}", full, status));
  }
  if (!last) last = base::Error("no controller URL");
  return base::Error(fmt::format("all controllers unreachable: {}", last->message()), *last);
}

namespace {

template <class T>
std::function<base::Result<void>(std::string_view)> into(T& out) {
  return [&out](std::string_view body) { return json::decode(body, out); };
}

template <class T>
base::Result<std::optional<std::string>> bodyOf(const T& v) {
  return std::optional<std::string>(QM_TRY(json::try_encode(v)));
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::New(std::vector<std::string> urls, std::string token,
                                 std::string version, const std::string& ca_file,
                                 const std::string& client_cert, const std::string& client_key,
                                 const base::Clock& clock) {
  if (urls.empty()) return base::Error("at least one controller URL is required");
  for (const std::string& u : urls) {
    if (auto ok = config::ValidateControllerURL(u); !ok) {
      return base::Error(
          fmt::format("invalid controller URL {}: {}", base::quote(u), ok.error().message()),
          ok.error());
    }
  }
  auto impl = std::make_unique<Impl>();
  if (!ca_file.empty()) QM_CHECK(fetch::LoadRoots(impl->transport, ca_file));
  if (!client_cert.empty()) {
    QM_CHECK(fetch::LoadClientCertificate(impl->transport, client_cert, client_key));
  }
  impl->urls = std::move(urls);
  impl->token = std::move(token);
  impl->version = std::move(version);
  impl->clock = &clock;
  return Client(std::move(impl));
}

void Client::SetToken(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = std::move(token);
}

base::Result<EnrollResponse> Client::Enroll(const base::Context& ctx, std::string_view enroll_token,
                                            std::string_view hostname, std::string_view version,
                                            std::string_view os) {
  EnrollRequest req{std::string(enroll_token), std::string(hostname), std::string(version),
                    std::string(os)};
  auto body = QM_TRY(bodyOf(req));
  EnrollResponse resp;
  QM_CHECK(
      impl_->doRequest(ctx, kGeneralTimeout, "POST", "/api/agent/v1/enroll", body, into(resp)));
  if (resp.node_token.empty()) return base::Error("enrollment returned no token");
  return resp;
}

base::Result<std::vector<Job>> Client::Poll(const base::Context& ctx, int max) {
  PollResponse resp;
  QM_CHECK(impl_->doRequest(ctx, kPollTimeout, "GET",
                            fmt::format("/api/agent/v1/jobs?wait=25&max={}", max), std::nullopt,
                            into(resp)));
  return std::move(resp.jobs);
}

base::Result<void> Client::Ack(const base::Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return base::ok();
  base::Context limited = ctx.with_timeout(kAckTimeout);
  auto body = QM_TRY(bodyOf(AckRequest{ids}));
  auto r =
      impl_->doRequest(limited, kGeneralTimeout, "POST", "/api/agent/v1/jobs/ack", body, nullptr);
  limited.cancel();
  return r;
}

base::Result<void> Client::Report(const base::Context& ctx, std::string_view id,
                                  const JobResult& result) {
  auto body = QM_TRY(bodyOf(result));
  std::string path = fmt::format("/api/agent/v1/jobs/{}/result", pathSegment(id));
  std::optional<base::Error> last;
  for (int n = 1; n <= kReportTries; ++n) {
    auto r = impl_->doRequest(ctx, kGeneralTimeout, "POST", path, body, nullptr);
    if (r) return r;
    if (base::is(r.error(), ErrRejected) || ctx.done()) return r;
    last = std::move(r).error();
    if (!impl_->clock->sleep(ctx, n * kReportBackoff)) return *ctx.err();
  }
  return *last;
}

base::Result<HeartbeatReply> Client::Heartbeat(const base::Context& ctx, const json::Raw& body) {
  HeartbeatReply reply;
  QM_CHECK(impl_->doRequest(ctx, kGeneralTimeout, "POST", "/api/agent/v1/heartbeat", body.text,
                            into(reply)));
  return reply;
}

base::Result<json::Raw> Client::ShieldLists(const base::Context& ctx) {
  json::Raw doc;
  QM_CHECK(impl_->doRequest(ctx, kGeneralTimeout, "GET", "/api/agent/v1/shield/lists", std::nullopt,
                            into(doc)));
  return doc;
}

}  // namespace quillmar::controller
