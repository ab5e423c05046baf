// The shutdown context of a long-running sub-command: the first SIGINT or SIGTERM cancels it;
// later ones are absorbed until the binding is released.
#pragma once

#include <thread>

#include "base/context.h"
#include "base/fd.h"

namespace quillmar::base {

class ShutdownSignals {
 public:
  explicit ShutdownSignals(const Context& parent);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  const Context& context() const { return ctx_; }
  // Restores the default handling of both signals. Called by the destructor too.
  void release();

 private:
  Context ctx_;
  unique_fd read_end_;
  std::jthread watcher_;
  bool released_ = false;
};

// Ignores SIGPIPE for the whole process: write errors are handled where they happen.
void ignore_sigpipe();

}  // namespace quillmar::base
