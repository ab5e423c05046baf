#include "fetch/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "base/url.h"

namespace quillmar::fetch {
namespace {

constexpr size_t kMaxURLBytes = 2048;

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string lower_scheme(std::string_view url) {
  auto parsed = base::parse_url(url);
  return parsed ? base::to_lower_ascii(parsed->scheme) : std::string();
}

// The reason phrase for a status line that came without one (HTTP/2).
std::string_view status_text(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

struct Exchange {
  const base::Context* ctx = nullptr;
  const Client::Sink* sink = nullptr;
  CURL* handle = nullptr;
  std::string status_line;    // of the latest response, "200 OK"
  bool sink_stopped = false;  // the sink asked to stop
  bool discarded = false;     // a non-200 body was cut short on purpose
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string rest =
        sp == std::string_view::npos ? std::string() : base::trim_space(line.substr(sp + 1));
    ex->status_line = rest;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    // Redirects and failures: the body is never read.
    ex->discarded = true;
    return 0;
  }
  if (!(*ex->sink)(std::string_view(data, size * n))) {
    ex->sink_stopped = true;
    return 0;
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->done() ? 1 : 0;
}

base::Error get_error(std::string_view url, std::string_view reason) {
  return base::Error(fmt::format("Get {}: {}", base::quote(url), reason));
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

base::Result<Response> Client::Do(const base::Context& ctx, std::string_view url,
                                  const Sink& sink) const {
  global_init();
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options_.timeout > std::chrono::nanoseconds::zero())
    deadline = Clock::now() + options_.timeout;

  std::string current(url);
  for (int redirects = 0;; ++redirects) {
    if (auto cerr = ctx.err()) {
      return base::Error(fmt::format("Get {}: {}", base::quote(current), cerr->message()), *cerr);
    }
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return get_error(current, "cannot start a transfer");
    CURL* h = handle.get();
    Exchange ex{&ctx, &sink, h, {}, false, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    if (!options_.transport.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options_.transport.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return get_error(current, "Client.Timeout exceeded");
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (ex.sink_stopped || ex.discarded))) {
      if (auto cerr = ctx.err()) {
        return base::Error(fmt::format("Get {}: {}", base::quote(current), cerr->message()), *cerr);
      }
      if (rc == CURLE_OPERATION_TIMEDOUT && deadline) {
        return get_error(current, "Client.Timeout exceeded");
      }
      return get_error(current, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(code) && location != nullptr && *location != '\0') {
      std::string next(location);
      if (options_.https_redirects_only &&
          (lower_scheme(next) != "https" || redirects + 1 > options_.max_redirects)) {
        return get_error(next, "refusing redirect");
      }
      if (redirects + 1 > options_.max_redirects) {
        return get_error(next, fmt::format("stopped after {} redirects", options_.max_redirects));
      }
      current = std::move(next);
      continue;
    }

    Response resp;
    resp.status = static_cast<int>(code);
    resp.status_line = ex.status_line;
    if (resp.status_line.empty() || resp.status_line == std::to_string(code)) {
      resp.status_line = fmt::format("{} {}", code, status_text(static_cast<int>(code)));
    }
    return resp;
  }
}

base::Result<std::string> Client::Get(const base::Context& ctx, std::string_view url,
                                      size_t cap) const {
  QM_CHECK(CheckURL(url));
  std::string body;
  bool too_large = false;
  auto resp = Do(ctx, url, [&](std::string_view chunk) {
    if (chunk.size() > cap - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!resp) return base::wrap(fmt::format("download {}", url), std::move(resp).error());
  if (resp->status != 200)
    return base::Error(fmt::format("download {}: HTTP {}", url, resp->status));
  if (too_large) {
    return base::Error(fmt::format("download {}: larger than {} MB", url, cap / 1048576));
  }
  return body;
}

const Client& shared() {
  static const Client client(ClientOptions{{}, std::chrono::minutes(3), 10, false});
  return client;
}

base::Result<std::string> Get(const base::Context& ctx, std::string_view url, size_t cap) {
  return shared().Get(ctx, url, cap);
}

}  // namespace quillmar::fetch
