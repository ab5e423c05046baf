// The streams of connections: plain and TLS.
#include "httpserver/stream.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace quillmar::httpserver::internal {
namespace {

// Whether SSL_free_buffers is safe on this OpenSSL: before 3.0.14 (3.1.6, 3.2.2, 3.3.1) it could
// free a buffer that still held part of a record (CVE-2024-4741). Without it, OpenSSL releases
// the buffers after every read and write, as Asio asks.
bool canReleaseBuffers() {
  static const bool safe = [] {
    const unsigned long v = OpenSSL_version_num();
    const unsigned long minor = (v >> 20) & 0xff;
    const unsigned long patch = (v >> 4) & 0xff;
    if ((v >> 28) > 3 || minor >= 4) return true;
    if ((v >> 28) < 3) return false;
    static constexpr unsigned long kFixed[] = {14, 6, 2, 1};
    return patch >= kFixed[minor];
  }();
  return safe;
}

// Runs h on the connection's executor (the erased handler's own executor cannot be posted to).
template <class H>
auto bind(AnyStream& s, H h) {
  return net::bind_executor(s.get_executor(), std::move(h));
}

class PlainStream final : public AnyStream {
 public:
  explicit PlainStream(Protocol::socket s) : s_(std::move(s)) {}
  Protocol::socket& lowest() override { return s_; }
  bool tls() const override { return false; }
  void handshake(Handler h) override { std::move(h)(error_code()); }
  void shutdown(Handler h) override { std::move(h)(error_code()); }
  std::string certificateError() const override { return ""; }
  std::optional<ClientCertificate> clientCertificate() override { return std::nullopt; }

 protected:
  void readSome(net::mutable_buffer b, IoHandler h) override {
    s_.async_read_some(b, bind(*this, std::move(h)));
  }
  void writeSome(const WriteBuffers& b, IoHandler h) override {
    s_.async_write_some(b, bind(*this, std::move(h)));
  }

 private:
  Protocol::socket s_;
};

class TlsStream final : public AnyStream {
 public:
  TlsStream(Protocol::socket s, net::ssl::context& ctx, bool client = false)
      : client_(client), s_(std::move(s), ctx) {
    SSL_set_ex_data(s_.native_handle(), certificateErrorIndex(), &cert_error_);
    // Asio has OpenSSL allocate and free the record buffers around every read and write: two
    // allocations of 17 KB per request. A server's connection keeps them while it is busy, and
    // the server hands them back once it waits for a request (releaseBuffers).
    if (!client_ && canReleaseBuffers()) SSL_clear_mode(native(), SSL_MODE_RELEASE_BUFFERS);
  }
  Protocol::socket& lowest() override { return s_.next_layer(); }
  SSL* native() { return s_.native_handle(); }
  bool tls() const override { return true; }
  void handshake(Handler h) override {
    s_.async_handshake(client_ ? net::ssl::stream_base::client : net::ssl::stream_base::server,
                       bind(*this, std::move(h)));
  }
  void shutdown(Handler h) override { s_.async_shutdown(bind(*this, std::move(h))); }
  std::string certificateError() const override { return cert_error_; }
  std::optional<ClientCertificate> clientCertificate() override {
    return verifiedPeerCertificate(s_.native_handle());
  }
  void releaseBuffers() override {
    if (!client_ && canReleaseBuffers()) SSL_free_buffers(native());
  }

 protected:
  void readSome(net::mutable_buffer b, IoHandler h) override {
    s_.async_read_some(b, bind(*this, std::move(h)));
  }
  void writeSome(const WriteBuffers& b, IoHandler h) override {
    // One TLS record at a time: the stream writes the first buffer only.
    s_.async_write_some(b.empty() ? net::const_buffer() : b.front(), bind(*this, std::move(h)));
  }

 private:
  bool client_;
  std::string cert_error_;
  net::ssl::stream<Protocol::socket> s_;
};

}  // namespace

std::unique_ptr<AnyStream> plainStream(Protocol::socket s) {
  return std::make_unique<PlainStream>(std::move(s));
}

std::unique_ptr<AnyStream> tlsStream(Protocol::socket s, net::ssl::context& ctx) {
  return std::make_unique<TlsStream>(std::move(s), ctx);
}

std::unique_ptr<AnyStream> tlsClientStream(Protocol::socket s, net::ssl::context& ctx,
                                           const std::string& server_name) {
  auto t = std::make_unique<TlsStream>(std::move(s), ctx, true);
  if (!server_name.empty()) SSL_set_tlsext_host_name(t->native(), server_name.c_str());
  return t;
}

}  // namespace quillmar::httpserver::internal
