#include "testing/squatter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quillmar::testing {

namespace {

sockaddr_un squatterUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

bool readExactly(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void writeInts(int fd, const std::vector<int>& v) {
  (void)!::write(fd, v.data(), v.size() * sizeof(int));
}

[[noreturn]] void squat(int uid, const std::vector<int>& ports,
                        const std::vector<std::string>& paths, const std::string& answer, int ctl,
                        int out) {
  if (::setresgid(uid, uid, uid) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    ::_exit(1);
  std::vector<int> listeners, errs;
  for (int port : ports) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && ::listen(s, 64) == 0) {
      listeners.push_back(s);
      errs.push_back(0);
    } else {
      errs.push_back(errno);
      ::close(s);
    }
  }
  for (const auto& path : paths) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = squatterUnix(path);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 64) == 0) {
      listeners.push_back(s);
      errs.push_back(0);
    } else {
      errs.push_back(errno);
      ::close(s);
    }
  }
  writeInts(out, errs);

  int connections = 0;
  std::string bytes;
  for (;;) {
    std::vector<pollfd> p = {{ctl, POLLIN, 0}};
    for (int l : listeners) p.push_back({l, POLLIN, 0});
    if (::poll(p.data(), p.size(), 200) < 0 || p[0].revents) break;
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int c = ::accept(p[i].fd, nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      pollfd r{c, POLLIN, 0};
      char buf[16384];
      if (::poll(&r, 1, 2000) == 1) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0 && bytes.size() < 65536) bytes.append(buf, static_cast<std::size_t>(n));
      }
      if (!answer.empty()) (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  std::vector<int> rest;
  for (const auto& path : paths) {
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = squatterUnix(path);
    rest.push_back(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno);
    ::close(c);
  }
  rest.push_back(connections);
  rest.push_back(static_cast<int>(bytes.size()));
  writeInts(out, rest);
  (void)!::write(out, bytes.data(), bytes.size());
  ::_exit(0);
}

}  // namespace

Squatter::Squatter(int uid, std::vector<int> ports, std::vector<std::string> unix_paths,
                   std::string answer)
    : paths_(unix_paths.size()) {
  int ctl[2], out[2];
  EXPECT_EQ(::pipe2(ctl, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ctl[1]);
    ::close(out[0]);
    squat(uid, ports, unix_paths, answer, ctl[0], out[1]);
  }
  ::close(ctl[0]);
  ::close(out[1]);
  ctl_.reset(ctl[1]);
  out_.reset(out[0]);
  std::vector<int> errs(ports.size() + unix_paths.size(), -1);
  EXPECT_TRUE(readExactly(out_.get(), errs.data(), errs.size() * sizeof(int)))
      << "the account's process did not start";
  report_.tcp_bind.assign(errs.begin(), errs.begin() + static_cast<long>(ports.size()));
  report_.unix_bind.assign(errs.begin() + static_cast<long>(ports.size()), errs.end());
}

Squatter::~Squatter() {
  if (pid_ > 0) (void)Finish();
}

Squatter::Report Squatter::Finish() {
  if (pid_ <= 0) return report_;
  ctl_.reset();
  std::vector<int> rest(paths_ + 2, -1);
  if (readExactly(out_.get(), rest.data(), rest.size() * sizeof(int))) {
    report_.unix_connect.assign(rest.begin(), rest.begin() + static_cast<long>(paths_));
    report_.connections = rest[paths_];
    report_.bytes.resize(static_cast<std::size_t>(std::max(rest[paths_ + 1], 0)));
    if (!readExactly(out_.get(), report_.bytes.data(), report_.bytes.size())) report_.bytes.clear();
  } else {
    ADD_FAILURE() << "the account's process ended early";
  }
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return report_;
}

}  // namespace quillmar::testing
