// The streams of connections: plain and TLS.
#include "httpserver/stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace quillmar::httpserver::internal {
namespace {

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

// The client side of TLS, on Asio's stream (a connection to an upstream).
class TlsClientStream final : public AnyStream {
 public:
  TlsClientStream(Protocol::socket s, net::ssl::context& ctx) : s_(std::move(s), ctx) {}
  Protocol::socket& lowest() override { return s_.next_layer(); }
  SSL* native() { return s_.native_handle(); }
  bool tls() const override { return true; }
  void handshake(Handler h) override {
    s_.async_handshake(net::ssl::stream_base::client, bind(*this, std::move(h)));
  }
  void shutdown(Handler h) override { s_.async_shutdown(bind(*this, std::move(h))); }
  std::string certificateError() const override { return ""; }
  std::optional<ClientCertificate> clientCertificate() override { return std::nullopt; }

 protected:
  void readSome(net::mutable_buffer b, IoHandler h) override {
    s_.async_read_some(b, bind(*this, std::move(h)));
  }
  void writeSome(const WriteBuffers& b, IoHandler h) override {
    // One TLS record at a time: the stream writes the first buffer only.
    s_.async_write_some(b.empty() ? net::const_buffer() : b.front(), bind(*this, std::move(h)));
  }

 private:
  net::ssl::stream<Protocol::socket> s_;
};

}  // namespace

std::unique_ptr<AnyStream> plainStream(Protocol::socket s) {
  return std::make_unique<PlainStream>(std::move(s));
}

std::unique_ptr<AnyStream> tlsClientStream(Protocol::socket s, net::ssl::context& ctx,
                                           const std::string& server_name) {
  auto t = std::make_unique<TlsClientStream>(std::move(s), ctx);
  if (!server_name.empty()) SSL_set_tlsext_host_name(t->native(), server_name.c_str());
  return t;
}

}  // namespace quillmar::httpserver::internal
