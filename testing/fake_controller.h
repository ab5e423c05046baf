// A fake controller for tests: a real HTTP or HTTPS server on 127.0.0.1 (a free port) with
// scriptable answers per method and path and a record of every request it received.
//
//   FakeController fc({.tls = true});
//   fc.push("POST", "/api/agent/v1/enroll", Answer::json(200, R"({"node_token":"t"})"));
//   ... client against fc.url(), trusting fc.pki().ca ...
//   EXPECT_EQ(fc.requests().size(), 1u);
//
// A request is answered by the first queued answer of its method and path, else by the
// callback or fixed answer set for them, else with 404.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/server.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::testing {

// What a request was: method, target, path, query, headers (in order), body.
using RecordedRequest = httpserver::Request;

struct Answer {
  int status = 200;
  std::string body;
  httpserver::Headers headers;
  // Time before the answer is sent; the wait ends early when the client goes away.
  std::chrono::milliseconds delay{0};

  static Answer json(int status, std::string body);
  // A redirect (301, 302, 303, 307, 308) to location.
  static Answer redirect(int status, std::string location);
};

class FakeController {
 public:
  struct Options {
    bool tls = false;
    // TLS only: the handshake fails unless the client presents a certificate of the test CA.
    bool require_client_cert = false;
  };
  using Callback = std::function<Answer(const RecordedRequest&)>;

  FakeController();
  explicit FakeController(Options options);
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }
  const TestPki& pki() const { return pki_; }

  // Queues one answer for method and path (the path without its query).
  void push(std::string method, std::string path, Answer answer);
  // Answers every request of method and path that finds no queued answer.
  void always(std::string method, std::string path, Answer answer);
  void handle(std::string method, std::string path, Callback fn);

  // Every request so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // How many requests had this method and path.
  size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

  // down() closes the port (connections refused) until up() opens it again.
  void down();
  void up();

  struct Impl;

 private:
  void start();
  void stop();

  Options options_;
  TempDir dir_;
  TestPki pki_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<Answer>> queued_;
  std::map<std::pair<std::string, std::string>, Callback> callbacks_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::testing
