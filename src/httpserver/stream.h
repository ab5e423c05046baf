// Internal to the package: the byte stream of one connection, plain or TLS, behind one type.
//
// The HTTP side (Beast's parser and serializer operations) is compiled once for AnyStream in
// connection.cpp, and Asio's TLS stream (the client side, towards upstreams) in stream.cpp: each
// costs many seconds to build, and this keeps them apart and out of the public header. The
// server's TLS stream (OpenSSL on the socket itself) and the TLS settings (certificates, client
// verification) are in tls.cpp.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "httpserver/server.h"

namespace quillmar::httpserver::internal {

namespace net = boost::asio;
using boost::system::error_code;
using Protocol = net::generic::stream_protocol;

// An AsyncReadStream and AsyncWriteStream whose operations are virtual.
class AnyStream {
 public:
  using executor_type = net::any_io_executor;
  using IoHandler = net::any_completion_handler<void(error_code, size_t)>;
  using Handler = net::any_completion_handler<void(error_code)>;

  virtual ~AnyStream() = default;
  virtual Protocol::socket& lowest() = 0;
  executor_type get_executor() { return lowest().get_executor(); }
  virtual bool tls() const = 0;
  // TLS: the server side of the handshake and the close_notify exchange. Plain: nothing to do.
  virtual void handshake(Handler h) = 0;
  virtual void shutdown(Handler h) = 0;
  // Why the certificate callback failed the handshake, if it did.
  virtual std::string certificateError() const = 0;
  // After the handshake: the client's verified certificate, if it sent one.
  virtual std::optional<ClientCertificate> clientCertificate() = 0;
  // Whether bytes taken from the socket wait in the stream to be read (a server's TLS records).
  virtual bool holdsInput() const { return false; }

  // Reads into the first non-empty buffer.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](IoHandler h, const Buffers& b) {
          net::mutable_buffer first;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
            first = *it;
            if (first.size() > 0) break;
          }
          readSome(first, std::move(h));
        },
        token, buffers);
  }

  // The buffers of one write, held in place: a write takes the first kMax non-empty ones (a
  // write may write less than it was given; the caller writes the rest).
  struct WriteBuffers {
    static constexpr size_t kMax = 16;
    std::array<net::const_buffer, kMax> list;
    size_t count = 0;
    const net::const_buffer* begin() const { return list.data(); }
    const net::const_buffer* end() const { return list.data() + count; }
    bool empty() const { return count == 0; }
    const net::const_buffer& front() const { return list[0]; }
  };

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](IoHandler h, const Buffers& b) {
          WriteBuffers list;
          for (auto it = net::buffer_sequence_begin(b);
               it != net::buffer_sequence_end(b) && list.count < WriteBuffers::kMax; ++it) {
            if (net::const_buffer(*it).size() > 0) list.list[list.count++] = *it;
          }
          writeSome(list, std::move(h));
        },
        token, buffers);
  }

 protected:
  virtual void readSome(net::mutable_buffer b, IoHandler h) = 0;
  virtual void writeSome(const WriteBuffers& b, IoHandler h) = 0;
};

std::unique_ptr<AnyStream> plainStream(Protocol::socket s);
// The server side of TLS over an accepted socket (tls.cpp).
std::unique_ptr<AnyStream> tlsStream(Protocol::socket s, net::ssl::context& ctx);
// The client side of TLS over a connected socket, asking for server_name (none when empty).
std::unique_ptr<AnyStream> tlsClientStream(Protocol::socket s, net::ssl::context& ctx,
                                           const std::string& server_name);

// Makes a server context for TLS 1.2 and newer whose certificate opts.tls_certificate chooses
// per handshake, verifying client certificates as opts asks (opts must outlive the context).
base::Result<void> setupTls(net::ssl::context& ctx, const Options& opts);

// The slot of a TLS session for a std::string that takes the certificate callback's failure.
int certificateErrorIndex();

// The certificate the peer of a finished handshake sent, if it passed verification.
std::optional<ClientCertificate> verifiedPeerCertificate(SSL* ssl);

}  // namespace quillmar::httpserver::internal
