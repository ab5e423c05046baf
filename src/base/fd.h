// File descriptors: an owning handle, a scope guard, and whole reads and writes.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmar::base {

// Owns one file descriptor and closes it when destroyed or reset. Move-only; -1 means none.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (unless it is fd itself) and takes fd. Close errors are dropped;
  // errno is left as it was.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Runs a callable when it goes out of scope, unless dismissed.
template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void dismiss() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

// auto closer = defer([&] { ... });
template <class F>
[[nodiscard]] ScopeGuard<std::decay_t<F>> defer(F&& f) {
  return ScopeGuard<std::decay_t<F>>(std::forward<F>(f));
}

// Reads fd until end of file. Interrupted reads are retried; fd is expected to be blocking. name
// (a path, say) goes into the error text as in "read /x: is a directory".
Result<std::string> read_all(int fd, std::string_view name = {});

// Writes all of data to fd, continuing after partial and interrupted writes.
Result<void> write_all(int fd, std::string_view data, std::string_view name = {});

// The listening sockets that the service manager passed to this process (socket activation):
// descriptors 3, 4, ... when LISTEN_PID names this process and LISTEN_FDS counts them; none
// otherwise. The three variables are removed either way, so that no program this process starts
// takes the descriptors for its own; the descriptors are made close-on-exec.
std::vector<int> take_listen_fds();

}  // namespace quillmar::base
