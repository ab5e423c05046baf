#include "testing/fake_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <stdexcept>
#include <thread>

#include "base/context.h"

namespace quillmar::testing {

namespace {

std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b);
}

std::string cert_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bio_text(b);
}

// A certificate for key, signed by issuer (itself when null) with issuer_key.
X509* make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                const std::vector<std::pair<int, std::string>>& exts) {
  static std::atomic<long> serial{1000};
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

}  // namespace

TestPki make_pki(const TempDir& dir, std::string_view prefix) {
  std::string p(prefix);
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  static std::atomic<int> cas{0};
  X509* ca = make_cert("Quillmar Test CA " + std::to_string(++cas), ca_key, nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  EVP_PKEY* srv_key = EVP_EC_gen("P-256");
  X509* srv = make_cert("127.0.0.1", srv_key, ca, ca_key,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                         {NID_ext_key_usage, "serverAuth"}});
  EVP_PKEY* cli_key = EVP_EC_gen("P-256");
  X509* cli =
      make_cert("quillmar-node", cli_key, ca, ca_key,
                {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}});
  TestPki pki{
      dir.write(p + "ca.pem", cert_pem(ca)),      dir.write(p + "ca-key.pem", key_pem(ca_key)),
      dir.write(p + "server.pem", cert_pem(srv)), dir.write(p + "server-key.pem", key_pem(srv_key)),
      dir.write(p + "client.pem", cert_pem(cli)), dir.write(p + "client-key.pem", key_pem(cli_key)),
  };
  for (X509* x : {ca, srv, cli}) X509_free(x);
  for (EVP_PKEY* k : {ca_key, srv_key, cli_key}) EVP_PKEY_free(k);
  return pki;
}

Answer Answer::json(int status, std::string body) {
  return Answer{status, std::move(body), {{"Content-Type", "application/json"}}};
}

Answer Answer::redirect(int status, std::string location) {
  return Answer{status, "", {{"Location", std::move(location)}}};
}

namespace {

int listen_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("fake controller: cannot listen on 127.0.0.1");
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A TLS front that requires a client certificate of the test CA and passes the plain bytes on
// to the HTTP server behind it: the server layer has no client-certificate check of its own.
class TlsFront {
 public:
  TlsFront(const TestPki& pki, int port, int backend_port) : backend_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, pki.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, pki.ca.c_str(), nullptr) != 1) {
      throw std::runtime_error("fake controller: TLS setup failed");
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    listen_ = listen_loopback(port);
    port_ = bound_port(listen_);
    acceptor_ = std::jthread([this] { accept_loop(); });
  }
  ~TlsFront() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    acceptor_.join();
    conns_.clear();  // joins every connection thread
    ::close(listen_);
    ::close(wake_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    while (true) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int back = -1;
    if (SSL_accept(ssl) == 1 && (back = connect_loopback(backend_)) >= 0) {
      pump(ssl, fd, back);
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    if (back >= 0) ::close(back);
    ::close(fd);
  }

  void pump(SSL* ssl, int fd, int back) {
    char buf[16384];
    while (true) {
      pollfd p[3] = {{fd, POLLIN, 0}, {back, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (SSL_pending(ssl) == 0) {
        if (::poll(p, 3, -1) < 0) continue;
        if (p[2].revents) return;
      } else {
        p[0].revents = POLLIN;
      }
      if (p[0].revents) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          return;
        }
        if (!write_all(back, buf, static_cast<size_t>(n))) return;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(back, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
      }
    }
  }

  int backend_;
  SSL_CTX* ctx_ = nullptr;
  int wake_ = -1;
  int listen_ = -1;
  int port_ = 0;
  std::list<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace

struct FakeController::Impl {
  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<TlsFront> front;
  std::jthread thread;
};

FakeController::FakeController() : FakeController(Options{}) {}

FakeController::FakeController(Options options) : options_(options) {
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
  if (options_.tls && !options_.require_client_cert) {
    auto cert = httpserver::TlsCertificate::from_pem(read_file(pki_.server_cert),
                                                     read_file(pki_.server_key));
    if (!cert) throw std::runtime_error("fake controller: " + cert.error().message());
    opts.tls_certificate = [c = *cert](std::string_view) { return c; };
  }
  auto handler = [this](const base::Context& ctx, const httpserver::Request& req) {
    Answer a{404, "404 page not found\n", {{"Content-Type", "text/plain; charset=utf-8"}}};
    Callback fn;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      auto key = std::make_pair(req.method, req.path);
      if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
        a = std::move(q->second.front());
        q->second.erase(q->second.begin());
      } else if (auto c = callbacks_.find(key); c != callbacks_.end()) {
        fn = c->second;
      }
    }
    if (fn) a = fn(req);
    if (a.delay.count() > 0) ctx.sleep_for(a.delay);
    return httpserver::Response{a.status, std::move(a.headers), std::move(a.body)};
  };
  impl->server = std::make_unique<httpserver::Server>(handler, std::move(opts));
  bool front = options_.tls && options_.require_client_cert;
  auto bound =
      impl->server->listen_tcp(front ? "127.0.0.1:0" : "127.0.0.1:" + std::to_string(port_));
  if (!bound) throw std::runtime_error("fake controller: " + bound.error().message());
  if (front) {
    impl->front = std::make_unique<TlsFront>(pki_, port_, *bound);
    port_ = impl->front->port();
  } else {
    port_ = *bound;
  }
  impl->thread = std::jthread([s = impl->server.get(), ctx = impl->ctx] { (void)s->serve(ctx); });
  impl_ = std::move(impl);
}

void FakeController::stop() {
  if (!impl_) return;
  impl_->front.reset();
  impl_->ctx.cancel();
  impl_->thread.join();
  impl_.reset();
}

}  // namespace quillmar::testing
