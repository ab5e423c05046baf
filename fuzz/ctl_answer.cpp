// The agent's HTTP answers as quillmarctl reads them off the local API socket: status line,
// header fields, Content-Length, chunked or to-the-end bodies, interim answers, then the JSON
// answer. The bytes are written to one end of a socket pair and the reader gets the other.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/context.h"
#include "base/fd.h"
#include "ctl/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar;
  // The whole answer must fit in the socket's buffer: the writer does not wait for the reader.
  if (size > 128 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int buf = 512 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  base::unique_fd reader(fds[0]), writer(fds[1]);
  for (size_t at = 0; at < size;) {
    ssize_t n = ::send(writer.get(), data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    at += size_t(n);
  }
  writer.reset();

  auto ctx = base::Context::background();
  auto res = ctl::internal::ReadExecAnswer(ctx, std::move(reader));
  // Success and failure are told apart one way only.
  if (res.ok && res.error) std::abort();
  if (!res.ok && !res.error) std::abort();
  return 0;
}
