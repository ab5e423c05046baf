// What a handler can reach beyond its request and response: the connection itself, for answers
// streamed as they are made and for protocol upgrades, and the values of the query.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::httpserver {

// A connection that a handler took over: the raw byte stream beneath HTTP (TLS already removed),
// read and written with blocking calls. Bytes the client sent after the request come first. One
// Read and one Write may run at the same time on two threads; Close may run at any time and ends
// a Read or Write in progress.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Reads at least one byte, at most size; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // Writes all of data; limit (zero: none) bounds the whole write, and a write that misses it
  // closes the connection.
  virtual base::Result<void> Write(std::string_view data, std::chrono::milliseconds limit = {}) = 0;
  // Closes the connection.
  virtual void Close() = 0;
  // The handler answered its request in full on this connection (a well-framed response, no
  // byte of a next request read): once it returns, the server reads the next request on it.
  virtual void KeepAlive() = 0;
};

class Takeover {
 public:
  virtual ~Takeover() = default;
  // Hands the connection to the calling handler: nothing of its Response is written then. With
  // close_on_shutdown the server closes it as soon as it shuts down (a long-lived upgraded
  // connection); otherwise it gets the shutdown grace like any request in progress. Call at most
  // once, before the handler returns; the RawConn must not be used after the handler returned.
  virtual std::unique_ptr<RawConn> Take(bool close_on_shutdown) = 0;
};

// The connection of the request that the calling thread's handler is answering; null outside a
// handler (and in handlers of body-too-large answers).
Takeover* CurrentTakeover();

// The first value of key in a raw query ("a=1&b=x%20y"), percent-decoded with "+" as a blank;
// empty when the key is missing or its value is not well escaped.
std::string QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace quillmar::httpserver
