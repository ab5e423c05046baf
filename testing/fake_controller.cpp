/*
 * Runs a real HTTP server on its own thread and answers from tables that the test fills. The
 * handler, on the server's side, and the test's calls share the queues, callbacks and request
 * record under one mutex. These tables live outside the running server's state, so stopping and
 * starting again keeps the scripted answers and the recorded requests.
 */
#include "testing/fake_controller.h"

#include <stdexcept>
#include <thread>

#include "base/context.h"

namespace quillmar::testing {

Answer Answer::json(int status, std::string body) {
  return Answer{status, std::move(body), {{"Content-Type", "application/json"}}};
}

Answer Answer::redirect(int status, std::string location) {
  return Answer{status, "", {{"Location", std::move(location)}}};
}

// Members are destroyed in reverse order, so the thread is joined before the server it uses goes
// away.
struct FakeController::Impl {
  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<httpserver::Server> server;
  std::jthread thread;
};

FakeController::FakeController() : FakeController(Options{}) {}

FakeController::FakeController(Options options) : options_(options) {
  // The certificates must exist before start(), which reads them from their files.
  if (options_.tls) pki_ = make_pki(dir_);
  start();
}

FakeController::~FakeController() {
  stop();
}

std::string FakeController::url() const {
  return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeController::push(std::string method, std::string path, Answer answer) {
  std::lock_guard lk(mu_);
  queued_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakeController::always(std::string method, std::string path, Answer answer) {
  handle(std::move(method), std::move(path),
         [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeController::handle(std::string method, std::string path, Callback fn) {
  std::lock_guard lk(mu_);
  callbacks_[{std::move(method), std::move(path)}] = std::move(fn);
}

std::vector<RecordedRequest> FakeController::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeController::count(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += (r.method == method && r.path == path);
  return n;
}

void FakeController::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeController::down() {
  stop();
}
void FakeController::up() {
  start();
}

void FakeController::start() {
  if (impl_) return;
  auto impl = std::make_unique<Impl>();
  httpserver::Options opts;
  opts.shutdown_grace = std::chrono::milliseconds(200);
  opts.max_body_bytes = 64 << 20;
  if (options_.tls) {
    auto cert = httpserver::TlsCertificate::FromPem(read_file(pki_.server_cert),
                                                    read_file(pki_.server_key));
    if (!cert) throw std::runtime_error("fake controller: " + cert.error().message());
    opts.tls_certificate = [c = *cert](std::string_view) { return c; };
    if (options_.require_client_cert) {
      opts.client_auth = httpserver::ClientAuth::Require;
      opts.client_ca_file = pki_.ca;
    }
  }
  auto handler = [this](const base::Context& ctx, const httpserver::Request& req) {
    Answer a{404, "404 page not found\n", {{"Content-Type", "text/plain; charset=utf-8"}}};
    Callback fn;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      // With 500 and 200 pushed and 204 set by always(), three requests get 500, 200 and then 204.
      auto key = std::make_pair(req.method, req.path);
      if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
        a = std::move(q->second.front());
        q->second.erase(q->second.begin());
      } else if (auto c = callbacks_.find(key); c != callbacks_.end()) {
        fn = c->second;
      }
    }
    // The callback runs on a copy after the lock is released, so it may itself call push() or
    // requests() without deadlocking.
    if (fn) a = fn(req);
    if (a.delay.count() > 0) ctx.sleep_for(a.delay);
    return httpserver::Response{a.status, std::move(a.headers), std::move(a.body)};
  };
  impl->server = std::make_unique<httpserver::Server>(handler, std::move(opts));
  // The first start passes port 0 and the system picks a free one; later starts pass the stored
  // number, so url() stays the same across down() and up().
  auto bound = impl->server->ListenTcp("127.0.0.1:" + std::to_string(port_));
  if (!bound) throw std::runtime_error("fake controller: " + bound.error().message());
  port_ = *bound;
  impl->thread = std::jthread([s = impl->server.get(), ctx = impl->ctx] { (void)s->serve(ctx); });
  // Stored last: if an earlier step throws, impl_ stays empty and a later start() tries again
  // instead of returning at once.
  impl_ = std::move(impl);
}

void FakeController::stop() {
  if (!impl_) return;
  // Cancelling ends serve(), which lets the join return; only then is the server freed, since the
  // thread holds a bare pointer to it.
  impl_->ctx.cancel();
  impl_->thread.join();
  impl_.reset();
}

}  // namespace quillmar::testing
