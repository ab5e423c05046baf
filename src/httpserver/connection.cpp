// A connection's life: handshake, handing requests to the handler, watching for the client to go
// away, timeouts and closing.
#include "httpserver/connection.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace quillmar::httpserver::internal {

using namespace std::chrono_literals;

namespace {

// How long a closing connection waits for the client to take the answer (and, with TLS, to
// send its close_notify) before the socket is closed.
constexpr auto kCloseWait = 1s;

// The connection whose request this thread's handler answers.
thread_local Takeover* t_current = nullptr;

struct CurrentScope {
  explicit CurrentScope(Takeover* t) : outer(std::exchange(t_current, t)) {}
  ~CurrentScope() { t_current = outer; }
  Takeover* outer;
};

}  // namespace

void Connection::start() {
  srv_.conns.insert(this);
  if (stream_->tls()) {
    state_ = State::Handshake;
    setTimeout(opts_.header_timeout);
    stream_->handshake([self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
  } else {
    nextRequest(true);
  }
}

std::optional<std::chrono::steady_clock::time_point> Connection::idleSince() const {
  if (closed_ || state_ != State::Idle) return std::nullopt;
  // Bytes that came but are not read yet: a request is on its way.
  error_code ec;
  if (stream_->lowest().available(ec) > 0 || ec) return std::nullopt;
  return idle_since_;
}

bool Connection::releaseIdleBuffers(std::chrono::steady_clock::time_point before) {
  if (closed_ || state_ != State::Idle || released_) return false;
  if (idle_since_ > before) return true;
  relay_buffers_ = {};
  released_ = true;
  return false;
}

void Connection::drain() {
  if (state_ == State::Handshake || state_ == State::Idle) closeNow();
  if (state_ == State::TakenOver && take_close_on_shutdown_) closeNow();
}

void Connection::setTimeout(std::chrono::milliseconds d) {
  if (d.count() <= 0) {
    deadline_.reset();
    if (armed_) {
      ++timer_gen_;
      armed_.reset();
      timer_.cancel();
    }
    return;
  }
  const auto at = std::chrono::steady_clock::now() + d;
  deadline_ = at;
  if (armed_ && *armed_ <= at) return;
  armTimer(at);
}

void Connection::armTimer(std::chrono::steady_clock::time_point at) {
  ++timer_gen_;
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen = timer_gen_](error_code ec) {
    if (gen != self->timer_gen_) return;
    self->armed_.reset();
    if (ec || self->closed_ || !self->deadline_) return;
    if (std::chrono::steady_clock::now() >= *self->deadline_) {
      self->closeNow();
      return;
    }
    self->armTimer(*self->deadline_);
  });
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  ++timer_gen_;
  armed_.reset();
  timer_.cancel();
  if (relay_) relay_->abort();
  error_code ignored;
  lowest().close(ignored);
}

void Connection::onHandshake(error_code ec) {
  if (ec) {
    if (!closed_) {
      srv_.report(fmt::format("http: TLS handshake error from {}", remote_),
                  stream_->certificateError().empty() ? ec.message() : stream_->certificateError());
    }
    closeNow();
    return;
  }
  client_cert_ = stream_->clientCertificate();
  nextRequest(true);
}

void Connection::dispatch() {
  state_ = State::Handling;
  req_.body = std::move(body_);
  if (too_large_ && !opts_.on_body_too_large) {
    writeResponse(Response{
        413, {{"Content-Type", "text/plain; charset=utf-8"}}, "413 Request Entity Too Large"});
    return;
  }
  if (opts_.dispatch && !too_large_ && !to_handler_) {
    Outcome outcome;
    try {
      outcome = opts_.dispatch(req_);
    } catch (const std::exception& e) {
      srv_.report(fmt::format("http: dispatch failed on {} {}", req_.method, req_.path), e.what());
      closeNow();
      return;
    } catch (...) {
      srv_.report(fmt::format("http: dispatch failed on {} {}", req_.method, req_.path),
                  "unknown exception");
      closeNow();
      return;
    }
    if (auto* r = std::get_if<Response>(&outcome)) {
      // Answered before its body came: the body is not read, and the connection ends.
      if (bodyPending()) close_after_ = linger_ = true;
      onHandled(std::move(*r), "");
      return;
    }
    if (auto* f = std::get_if<Forward>(&outcome)) {
      forward(std::move(*f));
      return;
    }
    if (bodyPending()) {
      // The handler gets the whole body, read first.
      to_handler_ = true;
      readBody();
      return;
    }
  }
  const Handler& h = too_large_ ? opts_.on_body_too_large : srv_.handler;
  req_ctx_ = srv_.hard.with_cancel();
  // The rest of the body of a too large request is still coming: nothing to watch for then.
  if (!too_large_) watch();
  auto work = net::prefer(srv_.ioc.get_executor(), net::execution::outstanding_work.tracked);
  srv_.workers.submit(
      [self = shared_from_this(), &h, ctx = *req_ctx_, work, too_large = too_large_]() mutable {
        std::optional<Response> res;
        std::string failure;
        try {
          CurrentScope scope(too_large ? nullptr : self.get());
          res = h(ctx, self->req_);
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        net::post(work, [self = std::move(self), res = std::move(res),
                         failure = std::move(failure)]() mutable {
          self->onHandled(std::move(res), failure);
        });
      });
}

void Connection::dispatchEarly() {
  if (closed_) return;
  // A body declared longer than may be passed on is refused before a byte of it is read.
  if (auto len = parser_->content_length(); len && *len > opts_.max_streamed_body_bytes) {
    state_ = State::Handling;
    close_after_ = linger_ = true;
    writeResponse(Response{
        413, {{"Content-Type", "text/plain; charset=utf-8"}}, "413 Request Entity Too Large"});
    return;
  }
  dispatch();
}

void Connection::watch() {
  watching_ = true;
  setTimeout(std::chrono::milliseconds(0));
  stream_->async_read_some(
      buf_.prepare(kReadChunk),
      [self = shared_from_this()](error_code ec, size_t n) { self->onWatch(ec, n); });
}

void Connection::onWatch(error_code ec, size_t n) {
  watching_ = false;
  buf_.commit(n);
  if (ec && ec != net::error::operation_aborted) {
    close_after_ = true;
    req_ctx_->cancel();
  }
  if (take_ready_ != nullptr) {
    grantTakeover();
    return;
  }
  if (pending_) {
    Response r = std::move(*pending_);
    pending_.reset();
    writeResponse(std::move(r));
  }
}

void Connection::onHandled(std::optional<Response> res, const std::string& failure) {
  if (closed_) return;
  if (state_ == State::TakenOver) {
    if (taken_keep_alive_ && !close_after_) {
      taken_keep_alive_ = false;
      nextRequest(false);
    } else {
      closeGracefully();
    }
    return;
  }
  if (!res || res->status < 200 || res->status > 999) {
    srv_.report(fmt::format("http: handler failed on {} {}", req_.method, req_.path),
                res ? fmt::format("invalid status code {}", res->status) : failure);
    closeNow();
    return;
  }
  if (watching_) {
    // Stop the watch first; its completion writes the response.
    pending_ = std::move(*res);
    error_code ignored;
    lowest().cancel(ignored);
    return;
  }
  writeResponse(std::move(*res));
}

void Connection::onWritten() {
  if (close_after_) {
    closeGracefully();
    return;
  }
  nextRequest(false);
}

void Connection::closeGracefully() {
  state_ = State::Closing;
  setTimeout(kCloseWait);
  if (stream_->tls()) {
    stream_->shutdown([self = shared_from_this()](error_code) { self->closeNow(); });
  } else {
    error_code ignored;
    lowest().shutdown(net::socket_base::shutdown_send, ignored);
    if (!linger_) {
      closeNow();
      return;
    }
    discard();
  }
}

void Connection::discard() {
  stream_->async_read_some(net::buffer(scratch_),
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec || self->closed_) {
                               self->closeNow();
                               return;
                             }
                             self->discard();
                           });
}

// The handler's side of a connection it took over. Every operation runs on the serving thread;
// the caller waits for its outcome.
class Connection::Raw final : public RawConn {
 public:
  explicit Raw(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  base::Result<size_t> Read(char* buf, size_t size) override {
    std::promise<base::Result<size_t>> done;
    auto fut = done.get_future();
    net::post(c_->srv_.ioc, [c = c_, buf, size, &done] {
      if (c->closed_) {
        done.set_value(base::Error("use of closed network connection"));
        return;
      }
      if (c->buf_.size() > 0) {
        size_t n = net::buffer_copy(net::buffer(buf, size), c->buf_.data());
        c->buf_.consume(n);
        done.set_value(n);
        return;
      }
      c->stream_->async_read_some(net::buffer(buf, size), [&done](error_code ec, size_t n) {
        if (n > 0 || !ec) {
          done.set_value(n);
        } else if (ec == net::error::eof) {
          done.set_value(size_t{0});
        } else {
          done.set_value(base::Error(ec.message()));
        }
      });
    });
    return fut.get();
  }

  base::Result<void> Write(std::string_view data, std::chrono::milliseconds limit) override {
    std::promise<base::Result<void>> done;
    auto fut = done.get_future();
    net::post(c_->srv_.ioc, [c = c_, data, limit, &done] {
      if (c->closed_) {
        done.set_value(base::Error("use of closed network connection"));
        return;
      }
      if (limit.count() > 0) c->setTimeout(limit);
      net::async_write(*c->stream_, net::buffer(data.data(), data.size()),
                       [c, limit, &done](error_code ec, size_t) {
                         if (limit.count() > 0 && !c->closed_) c->setTimeout({});
                         if (ec) {
                           done.set_value(base::Error(c->closed_ ? "i/o timeout" : ec.message()));
                         } else {
                           done.set_value(base::ok());
                         }
                       });
    });
    return fut.get();
  }

  void Close() override {
    net::post(c_->srv_.ioc, [c = c_] { c->closeNow(); });
  }

  void KeepAlive() override { c_->taken_keep_alive_ = true; }

 private:
  std::shared_ptr<Connection> c_;
};

std::unique_ptr<RawConn> Connection::Take(bool close_on_shutdown) {
  std::promise<void> ready;
  auto fut = ready.get_future();
  net::post(srv_.ioc, [self = shared_from_this(), &ready, close_on_shutdown] {
    self->take_close_on_shutdown_ = close_on_shutdown;
    self->take_ready_ = &ready;
    if (self->watching_) {
      // The watch's completion hands the connection over.
      error_code ignored;
      self->lowest().cancel(ignored);
    } else {
      self->grantTakeover();
    }
  });
  fut.wait();
  return std::make_unique<Raw>(shared_from_this());
}

void Connection::grantTakeover() {
  state_ = State::TakenOver;
  setTimeout({});
  std::promise<void>* ready = std::exchange(take_ready_, nullptr);
  if (srv_.draining && take_close_on_shutdown_) closeNow();
  ready->set_value();
}

void serveConnection(Server::Impl& srv, std::unique_ptr<AnyStream> stream, std::string remote,
                     std::optional<PeerCred> peer, std::string client) {
  std::make_shared<Connection>(srv, std::move(stream), std::move(remote), peer, std::move(client))
      ->start();
}

}  // namespace quillmar::httpserver::internal

namespace quillmar::httpserver {

Takeover* CurrentTakeover() {
  return internal::t_current;
}

}  // namespace quillmar::httpserver
