// Reading requests: Beast's parser on AnyStream, the limits on headers and bodies.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "httpserver/connection.h"
#include "httpserver/message.h"

namespace quillmar::httpserver::internal {

namespace {

constexpr size_t kBodyChunk = 64 * 1024;

// A stream that reads from bytes in memory, at most max bytes at a time, then ends.
struct BytesStream {
  std::string_view rest;
  size_t max;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    size_t n = net::buffer_copy(buffers, net::buffer(rest.data(), std::min(rest.size(), max)));
    rest.remove_prefix(n);
    ec = n == 0 ? error_code(net::error::eof) : error_code();
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A request's Transfer-Encoding, when it has one, is one "chunked" and nothing else: a coding
// list the parser would read one way and an upstream another ("chunked, identity") is refused.
bool plainChunked(const Headers& headers) {
  int seen = 0;
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "Transfer-Encoding")) continue;
    if (++seen > 1) return false;
    std::string_view t = v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!iequals(t, "chunked")) return false;
  }
  return true;
}

}  // namespace

ParsedRequest parseRequest(std::string_view bytes, const Options& opts, size_t read_size) {
  ParsedRequest out;
  BytesStream in{bytes, std::max<size_t>(read_size, 1)};
  beast::flat_buffer buf;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(std::uint32_t(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  error_code ec;
  const size_t header_bytes = http::read_header(in, buf, parser, ec);
  if (ec == http::error::header_limit || (!ec && header_bytes > opts.max_header_bytes)) {
    out.status = 431;
    return out;
  }
  if (ec) {
    out.status = Connection::isParseError(ec) ? 400 : -1;
    return out;
  }
  auto& msg = parser.get();
  Request& req = out.req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = int(msg.version());
  if (!splitTarget(req.target, req.path, req.query)) {
    out.status = 400;
    return out;
  }
  for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
  if (!plainChunked(req.headers)) {
    out.status = 400;
    return out;
  }
  out.keep_alive = msg.keep_alive();
  size_t limit = std::max(opts.max_body_bytes, opts.max_body_bytes + 1);
  while (!parser.is_done()) {
    size_t old = req.body.size();
    size_t room = std::min(kBodyChunk, limit - old);
    req.body.resize(old + room);
    auto& b = parser.get().body();
    b.data = req.body.data() + old;
    b.size = room;
    b.more = true;
    http::read(in, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    req.body.resize(old + room - parser.get().body().size);
    if (ec) {
      out.status = Connection::isParseError(ec) ? 400 : -1;
      return out;
    }
    if (req.body.size() > opts.max_body_bytes) {
      req.body.resize(opts.max_body_bytes);
      out.too_large = true;
      break;
    }
  }
  out.status = 0;
  return out;
}

RelayedAnswer relayAnswer(std::string_view bytes, const ClientSide& client, const Headers& first,
                          const Headers& replace, size_t read_size) {
  using Outcome = RelayedAnswer::Outcome;
  RelayedAnswer out;
  BytesStream in{bytes, std::max<size_t>(read_size, 1)};
  beast::flat_buffer buf;
  std::optional<UpstreamParser> parser;
  error_code ec;
  for (;;) {
    parser.emplace();
    prepareUpstreamParser(*parser, client.head);
    http::read_header(in, buf, *parser, ec);
    if (ec) return out;
    const AnswerKind kind = classifyAnswer(*parser);
    if (kind == AnswerKind::Interim) continue;
    if (kind == AnswerKind::Broken) return out;
    if (kind == AnswerKind::Upgrade) {
      out.outcome = Outcome::Upgrade;
      return out;
    }
    break;
  }
  const int status = int(parser->get().result_int());
  AnswerHead head = answerHead(status, answerHeaders(parser->get()), parser->content_length(),
                               first, replace, client);
  out.client = std::move(head.text);
  out.close_after = head.close_after;
  out.outcome = Outcome::Cut;
  BodyFramer framer(head.chunked);
  if (!parser->is_done() && buf.size() > 0 && framer.putBuffered(*parser, buf, out.client)) {
    return out;
  }
  while (!framer.finish(*parser, out.client)) {
    framer.offer(*parser, kRelayPiece);
    buf.reserve(kRelayPiece);
    http::read_some(in, buf, *parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return out;
    framer.take(*parser, out.client);
  }
  out.outcome = Outcome::Complete;
  out.keep_upstream = parser->keep_alive() && buf.size() == 0;
  out.left = buf.size() + in.rest.size();
  return out;
}

void Connection::nextRequest(bool first) {
  if (closed_) return;
  if (srv_.draining) {
    closeNow();
    return;
  }
  req_ = Request{};
  body_.clear();
  parser_.reset();
  too_large_ = false;
  to_handler_ = false;
  close_after_ = false;
  linger_ = false;
  req_ctx_.reset();
  if (buf_.size() > 0) {
    state_ = State::Reading;
    setTimeout(opts_.header_timeout);
    readHeader();
    return;
  }
  state_ = State::Idle;
  idle_since_ = std::chrono::steady_clock::now();
  first_request_ = first;
  released_ = false;
  setTimeout(first ? opts_.header_timeout : opts_.idle_timeout);
  srv_.connIdle();
  waitForRequest(first);
}

void Connection::waitForRequest(bool first) {
  error_code ec;
  if (stream_->holdsInput() || lowest().available(ec) > 0 || ec) {
    readRequest(first);
    return;
  }
  lowest().async_wait(net::socket_base::wait_read,
                      [self = shared_from_this(), first](error_code ec) {
                        if (ec || self->closed_) {
                          self->closeNow();
                          return;
                        }
                        self->readRequest(first);
                      });
}

void Connection::readRequest(bool first) {
  state_ = State::Reading;
  if (!first) setTimeout(opts_.header_timeout);
  stream_->async_read_some(buf_.prepare(kReadChunk),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             self->buf_.commit(n);
                             if (ec || self->closed_) {
                               self->closeNow();
                               return;
                             }
                             self->readHeader();
                           });
}

void Connection::readHeader() {
  parser_.emplace();
  parser_->header_limit(std::uint32_t(std::min<size_t>(opts_.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);  // the cap is applied while reading, see read_body
  http::async_read_header(
      *stream_, buf_, *parser_,
      [self = shared_from_this()](error_code ec, size_t n) { self->onHeader(ec, n); });
}

bool Connection::isParseError(error_code ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void Connection::onHeader(error_code ec, size_t header_bytes) {
  if (closed_) return;
  // The parser holds the request line and the fields to the limit apart when the whole block is
  // already buffered; the block as a whole is held to it here.
  if (ec == http::error::header_limit || (!ec && header_bytes > opts_.max_header_bytes)) {
    reject(431, "431 Request Header Fields Too Large");
    return;
  }
  if (ec) {
    if (isParseError(ec)) {
      reject(400, "400 Bad Request");
    } else {
      closeNow();
    }
    return;
  }
  auto& msg = parser_->get();
  req_.method = std::string(msg.method_string());
  req_.target = std::string(msg.target());
  req_.version = int(msg.version());
  if (!splitTarget(req_.target, req_.path, req_.query)) {
    reject(400, "400 Bad Request");
    return;
  }
  for (const auto& f : msg) req_.headers.emplace_back(f.name_string(), f.value());
  if (!plainChunked(req_.headers)) {
    reject(400, "400 Bad Request");
    return;
  }
  req_.remote_address = remote_;
  req_.peer = peer_;
  req_.tls = stream_->tls();
  req_.client_certificate = client_cert_;
  keep_alive_ = msg.keep_alive();
  if (!parser_->is_done()) {
    body_deadline_ = std::chrono::steady_clock::now() + opts_.body_timeout;
    if (req_.version >= 11 && iequals(req_.header("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      setTimeout(bodyWait());
      net::async_write(*stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, size_t) {
                         if (ec) {
                           self->closeNow();
                           return;
                         }
                         if (self->opts_.dispatch && self->opts_.max_streamed_body_bytes > 0) {
                           self->dispatchEarly();
                         } else {
                           self->readBody();
                         }
                       });
      return;
    }
    if (opts_.dispatch && opts_.max_streamed_body_bytes > 0) {
      dispatchEarly();
      return;
    }
  }
  readBody();
}

std::chrono::milliseconds Connection::bodyWait() const {
  if (opts_.body_timeout.count() <= 0) return opts_.idle_timeout;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(body_deadline_ -
                                                           std::chrono::steady_clock::now());
  // Spent: a limit that runs out at once.
  if (left.count() <= 0) left = std::chrono::milliseconds(1);
  return opts_.idle_timeout.count() > 0 ? std::min(opts_.idle_timeout, left) : left;
}

void Connection::readBody() {
  if (closed_) return;
  if (parser_->is_done()) {
    dispatch();
    return;
  }
  setTimeout(bodyWait());
  size_t old = body_.size();
  // One byte past the cap tells a body over it from one that fits exactly.
  size_t limit = std::max(opts_.max_body_bytes, opts_.max_body_bytes + 1);
  size_t room = std::min(kBodyChunk, limit - old);
  body_.resize(old + room);
  auto& b = parser_->get().body();
  b.data = body_.data() + old;
  b.size = room;
  b.more = true;
  http::async_read(*stream_, buf_, *parser_,
                   [self = shared_from_this(), old, room](error_code ec, size_t) {
                     if (ec == http::error::need_buffer) ec = {};
                     self->body_.resize(old + room - self->parser_->get().body().size);
                     if (self->closed_) return;
                     if (ec) {
                       if (isParseError(ec)) {
                         self->reject(400, "400 Bad Request");
                       } else {
                         self->closeNow();
                       }
                       return;
                     }
                     if (self->body_.size() > self->opts_.max_body_bytes) {
                       self->body_.resize(self->opts_.max_body_bytes);
                       self->too_large_ = true;
                       self->close_after_ = true;
                       self->linger_ = true;
                       self->dispatch();
                       return;
                     }
                     self->readBody();
                   });
}

}  // namespace quillmar::httpserver::internal
