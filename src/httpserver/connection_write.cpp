// Writing answers: Beast's serializer on AnyStream.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "httpserver/connection.h"
#include "httpserver/message.h"

namespace quillmar::httpserver::internal {

struct Connection::Out {
  http::response<http::string_body> msg;
  std::optional<http::response_serializer<http::string_body>> sr;
  bool header_only = false;
};

void Connection::reject(int status, std::string text) {
  close_after_ = true;
  linger_ = true;
  writeResponse(Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)});
}

void Connection::writeResponse(Response r) {
  if (closed_) return;
  state_ = State::Writing;
  auto out = std::make_shared<Out>();
  auto& msg = out->msg;
  msg.version(req_.version == 10 ? 10 : 11);
  msg.result(unsigned(r.status));
  if (http::int_to_status(unsigned(r.status)) == http::status::unknown) {
    msg.reason(fmt::format("status code {}", r.status));
  }
  bool head = req_.method == "HEAD";
  std::optional<std::string> length;
  for (auto& [name, value] : r.headers) {
    if (!isToken(name)) continue;
    if (iequals(name, "Content-Length")) {
      if (head && r.body.empty()) length = value;
      continue;
    }
    if (iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection")) {
      if (hasToken(value, "close")) close_after_ = true;
      continue;
    }
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    msg.insert(name, value);
  }
  if (msg.find(http::field::date) == msg.end())
    msg.set(http::field::date, httpDate(std::time(nullptr)));
  if (!keep_alive_ || srv_.draining) close_after_ = true;
  msg.keep_alive(!close_after_);
  bool header_only = head || r.status == 204 || r.status == 304;
  if (head) {
    msg.set(http::field::content_length, length.value_or(std::to_string(r.body.size())));
  } else if (!header_only) {
    msg.body() = std::move(r.body);
    msg.prepare_payload();
  }
  out->sr.emplace(msg);
  out->sr->split(header_only);
  out->header_only = header_only;
  writeSome(std::move(out));
}

void Connection::writeSome(std::shared_ptr<Out> out) {
  setTimeout(opts_.idle_timeout);
  http::async_write_some(*stream_, *out->sr,
                         [self = shared_from_this(), out](error_code ec, size_t) {
                           if (ec || self->closed_) {
                             self->closeNow();
                             return;
                           }
                           if (out->header_only ? out->sr->is_header_done() : out->sr->is_done()) {
                             self->onWritten();
                           } else {
                             self->writeSome(out);
                           }
                         });
}

}  // namespace quillmar::httpserver::internal
