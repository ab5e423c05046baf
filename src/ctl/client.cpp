#include "ctl/client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <boost/describe/class.hpp>

#include "base/json.h"

namespace quillmar::ctl {

namespace {

constexpr std::string_view kExecURL = "http://agent/v1/exec";

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

int progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->done() ? 1 : 0;
}

struct Answer {
  bool ok = false;
  boost::json::value output;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (ok, output, error))

// The error when no connection to the socket could be made, with the OS's reason: curl's own text
// names a TCP port that a unix socket does not have.
base::Error unreachable(const std::string& socket, long os_errno) {
  int err = static_cast<int>(os_errno);
  if (err == 0) {
    // curl did not keep the reason; the socket file tells the usual ones apart.
    struct stat st {};
    err = ::stat(socket.c_str(), &st) != 0 ? errno : ECONNREFUSED;
  }
  std::string text = "cannot reach the agent at " + socket + ": " + base::errno_text(err);
  if (err == ENOENT || err == ECONNREFUSED) text += " (is quillmar-agent running?)";
  return base::Error(std::move(text), base::Error::from_errno(err));
}

}  // namespace

Client::Client(std::string socket_path, std::chrono::nanoseconds timeout)
    : socket_(std::move(socket_path)), timeout_(timeout) {}

ExecResult Client::Exec(const base::Context& ctx, std::string_view type,
                        std::string_view payload_json) {
  ExecResult res;
  std::string body = "{\"payload\":";
  body += payload_json;
  body += ",\"type\":";
  json::append_string(body, type, true);
  body += '}';

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    res.error = base::Error("curl: cannot start a request");
    return res;
  }
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
  curl_easy_setopt(c, CURLOPT_URL, std::string(kExecURL).c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    res.error = unreachable(socket_, os_errno);
    return res;
  }
  if (rc != CURLE_OK) {
    std::string why = rc == CURLE_ABORTED_BY_CALLBACK && ctx.err() ? ctx.err()->message()
                      : errbuf[0] != '\0'                          ? std::string(errbuf)
                                                                   : curl_easy_strerror(rc);
    res.error = base::Error("Post \"" + std::string(kExecURL) + "\": " + why);
    return res;
  }
  Answer a;
  if (auto r = json::decode(answer, a); !r) {
    res.error = std::move(r).error();
    return res;
  }
  res.ok = a.ok;
  res.output = std::move(a.output);
  res.error_text = a.error;
  if (!a.ok) res.error = base::Error(a.error);
  return res;
}

}  // namespace quillmar::ctl
