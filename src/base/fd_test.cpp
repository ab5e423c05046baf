#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir.h"

namespace quillmar::base {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

std::pair<unique_fd, unique_fd> make_pipe() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  return {unique_fd(p[0]), unique_fd(p[1])};
}

TEST(UniqueFd, OwnsAndClosesOnce) {
  auto [r, w] = make_pipe();
  int raw = r.get();
  {
    unique_fd moved(std::move(r));
    EXPECT_FALSE(r);
    EXPECT_TRUE(moved);
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));

  int wraw = w.get();
  int released = w.release();
  EXPECT_EQ(released, wraw);
  EXPECT_FALSE(w);
  EXPECT_TRUE(is_open(wraw));
  w.reset(released);
  w.reset(released);  // taking the same descriptor again does not close it
  EXPECT_TRUE(is_open(wraw));
  errno = EAGAIN;
  w.reset();
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(is_open(wraw));
}

TEST(ScopeGuard, RunsUnlessDismissed) {
  int runs = 0;
  {
    auto g = defer([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    auto g = defer([&] { ++runs; });
    g.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

TEST(ReadWriteAll, MovesLargeDataThroughAPipe) {
  auto [r, w] = make_pipe();
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  std::jthread writer([&, fd = std::move(w)] { ASSERT_TRUE(write_all(fd.get(), data).ok()); });
  Result<std::string> got = read_all(r.get());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == data);
}

TEST(ReadWriteAll, ErrorsReadLikeGo) {
  Result<std::string> bad = read_all(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read: bad file descriptor");

  testing::TempDir dir;
  unique_fd d(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Result<std::string> isdir = read_all(d.get(), dir.str());
  ASSERT_FALSE(isdir.ok());
  EXPECT_EQ(isdir.error().message(), "read " + dir.str() + ": is a directory");

  ::signal(SIGPIPE, SIG_IGN);
  auto [r, w] = make_pipe();
  r.reset();
  Result<void> broken = write_all(w.get(), "x", "|1");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "write |1: broken pipe");
  EXPECT_TRUE(is_errno(broken.error(), EPIPE));
}

// Descriptors passed by the service manager are this process's only when LISTEN_PID names it;
// the variables go either way, so that no program started later takes them for its own.
TEST(ListenFds, OnlyForTheProcessNamedAndNeverPassedOn) {
  struct Case {
    std::string pid, count;
    size_t want;
  };
  const std::string self = std::to_string(::getpid());
  // Something at descriptor 3, as the service manager leaves its socket there.
  auto [r, w] = make_pipe();
  unique_fd placed;
  if (!is_open(3)) placed.reset(::dup2(r.get(), 3));
  ASSERT_TRUE(is_open(3));
  for (const auto& [pid, count, want] : std::vector<Case>{{self, "1", 1},
                                                          {self, "0", 0},
                                                          {self, "x", 0},
                                                          {self, "99999", 0},
                                                          {"1", "1", 0},
                                                          {"", "1", 0}}) {
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDS", count.c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "web", 1);
    const auto fds = take_listen_fds();
    EXPECT_EQ(fds.size(), want) << pid << " " << count;
    if (!fds.empty()) {
      EXPECT_EQ(fds.front(), 3);
      EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
      EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace quillmar::base
