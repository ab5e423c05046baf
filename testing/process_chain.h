// Processes of a test uid for the tests that end an account's processes: chains whose pid changes
// all the time, as a process does that tries to slip past a kill.
#pragma once

#include <chrono>

namespace quillmar::testing {

// Starts chains of processes as uid (with a group of the same number) in which each member forks
// the next and exits at once, thousands of times a second; each chain ends by itself after
// seconds. Every member holds the write end of a pipe whose read end only this object holds, so
// that the end of the last member is seen for certain, where a look at /proc misses members that
// live for a moment. Needs root and /usr/bin/perl; a failure to start is a test failure.
class ForkingChains {
 public:
  ForkingChains(int uid, int chains = 6, int seconds = 20);
  ~ForkingChains();
  ForkingChains(const ForkingChains&) = delete;
  ForkingChains& operator=(const ForkingChains&) = delete;

  // Every chain runs.
  bool started() const { return started_; }
  // Waits up to timeout for the last member of every chain to be gone; true when it is.
  bool gone(std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  int read_ = -1;
  bool started_ = false;
};

}  // namespace quillmar::testing
