// Test support: a loopback HTTPS server with a certificate authority made at test time.
//
//   fetch::testing::HttpsServer srv;
//   srv.route("/a.json", {200, {}, "[]"});
//   fetch::Client c({srv.transport()});
//   c.Get(ctx, srv.url("/a.json"), 1024);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fetch/fetch.h"
#include "httpserver/server.h"

namespace quillmar::fetch::testing {

// A throw-away CA and a server certificate it signed for 127.0.0.1 and localhost (PEM texts).
struct TestPKI {
  std::string ca_cert;
  std::string cert;
  std::string key;
};
TestPKI make_test_pki();

class HttpsServer {
 public:
  // Listens on 127.0.0.1 with a fresh port and serves on a thread of its own; the CA is written to
  // a file in dir (a temporary directory of the test).
  explicit HttpsServer(const std::string& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers path with resp, whatever the method; unknown paths get 404.
  void route(const std::string& path, httpserver::Response resp);
  // Answers GET path with 200 and body.
  void file(const std::string& path, std::string body) { route(path, {200, {}, std::move(body)}); }
  // Answers GET path with a redirect to location.
  void redirect(const std::string& path, const std::string& location, int status = 302) {
    route(path, {status, {{"Location", location}}, ""});
  }
  // How many requests asked for path.
  int hits(const std::string& path) const;
  // The requests received so far, oldest first.
  std::vector<httpserver::Request> requests() const;

  // "https://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path) const;
  Transport transport() const {
    Transport t;
    t.ca_file = ca_file_;
    return t;
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, httpserver::Response> routes_;
  std::map<std::string, int> hits_;
  std::vector<httpserver::Request> requests_;
  std::unique_ptr<httpserver::Server> server_;
  base::Context ctx_;
  std::jthread thread_;
  std::string ca_file_;
  int port_ = 0;
};

}  // namespace quillmar::fetch::testing
