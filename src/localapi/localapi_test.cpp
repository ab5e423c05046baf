#include "localapi/localapi.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/account_work.h"
#include "testing/tempdir.h"

namespace quillmar::localapi {
namespace {

using namespace std::chrono_literals;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;

  // The value of the header with this name.
  std::string header(std::string_view name) const {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
        return line.substr(name.size() + 2);
      }
    }
    return "";
  }
};

size_t append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

Reply call(const std::string& sock, const std::string& method, const std::string& path,
           std::optional<std::string> body = std::nullopt) {
  Reply r;
  CURL* h = curl_easy_init();
  std::string url = "http://localhost" + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  }
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.head);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  return r;
}

// A raw connection to the socket (blocking), or -1.
int connect_unix(const std::string& path, bool nonblocking = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the peer closes (true) or limit passes (false); out gets what came.
bool read_until_close(int fd, std::string& out, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out.append(buf, size_t(n));
  }
}

constexpr std::string_view kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

// Two calls inside a handler at once.
class Pair {
 public:
  bool meet() {
    std::unique_lock lk(mu_);
    ++n_;
    cv_.notify_all();
    return cv_.wait_for(lk, 10s, [&] { return n_ >= 2; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The local API serving a small registry on a socket in a temp directory.
class LocalAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("b.echo", [this](const base::Context&, std::string_view p) {
      std::lock_guard lk(mu_);
      payloads_.emplace_back(p);
      return json::Raw{std::string(p)};
    });
    reg_.Register("a.fail", [](const base::Context&, std::string_view) {
      return jobs::Output(json::Raw{R"({"done": 1})"}, base::Error("step 2: exit status 1"));
    });
    reg_.Register("c.throw", [](const base::Context&, std::string_view) -> jobs::Output {
      throw std::runtime_error("nil map");
    });
    reg_.Register("d.pair", [this](const base::Context&, std::string_view) {
      return json::Raw{pair_.meet() ? "true" : "false"};
    });
  }

  void start() {
    thread_ = std::jthread([this] { result_ = Serve(ctx_, sock_, reg_, log_, limits_); });
    for (int i = 0; i < 1000; ++i) {
      struct stat st;
      if (::stat(sock_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "no socket at " << sock_;
  }

  std::string stop() {
    ctx_.cancel();
    thread_.join();
    return result_.ok() ? "" : result_.error().message();
  }

  void TearDown() override {
    if (thread_.joinable()) stop();
  }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  testing::TempDir dir_;
  std::string sock_ = dir_.sub("run/quillmar/agent.sock");
  jobs::Registry reg_;
  std::mutex mu_;
  std::vector<std::string> payloads_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lk(mu_);
    auto at = line.find("\"level\"");
    lines_.emplace_back(line.substr(at, line.size() - at - 1));
  }};
  Pair pair_;
  Limits limits_;
  base::Context ctx_ = base::Context::background().with_cancel();
  base::Result<void> result_;
  std::jthread thread_;
};

TEST_F(LocalAPI, SocketModesAndStaleSocketReplaced) {
  start();
  struct stat st;
  // The socket is there from its bind; its mode follows right after.
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
    if ((st.st_mode & 07777) == 0600u) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (auto d : {"run", "run/quillmar"}) {
    ASSERT_EQ(::stat(dir_.sub(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_EQ(stop(), "");

  // What a killed agent left at the path is replaced at the next start.
  std::filesystem::remove(sock_);
  dir_.write("run/quillmar/agent.sock", "stale");
  ctx_ = base::Context::background().with_cancel();
  start();
  EXPECT_EQ(call(sock_, "GET", "/v1/health").status, 200);
  EXPECT_EQ(stop(), "");
}

TEST_F(LocalAPI, Routes) {
  start();
  struct Case {
    std::string method, path;
    long status;
    std::string content_type, allow, body;
  };
  const std::string text = "text/plain; charset=utf-8";
  for (const Case& c : {
           Case{"GET", "/v1/health", 200, "application/json", "",
                "{\"ok\":true,\"output\":{\"types\":[\"a.fail\",\"b.echo\",\"c.throw\",\"d.pair\"]}"
                "}\n"},
           Case{"HEAD", "/v1/health", 200, "application/json", "", ""},
           Case{"POST", "/v1/health", 405, text, "GET, HEAD", "Method Not Allowed\n"},
           Case{"GET", "/v1/exec", 405, text, "POST", "Method Not Allowed\n"},
           Case{"GET", "/v2/health", 404, text, "", "404 page not found\n"},
           Case{"POST", "/v1/exec/", 404, text, "", "404 page not found\n"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = call(sock_, c.method, c.path,
                   c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(LocalAPI, Exec) {
  start();
  struct Case {
    std::string name, body;
    long status;
    std::string answer;
  };
  const std::string big =
      std::string(R"({"type":"b.echo","payload":")") + std::string(20 << 20, 'a') + "\"}";
  for (
      const Case& c : {
          Case{"payload byte for byte", R"({"type":"b.echo","payload":{"a": [1, 2], "b":"<"}})",
               200, R"({"ok":true,"output":{"a":[1,2],"b":"\u003c"}})"},
          Case{"no payload", R"({"type":"b.echo"})", 200, R"({"ok":true})"},
          Case{"unknown keys and what follows the value",
               R"( {"type":"b.echo","who":"me","payload":7} {"type":"a.fail"})", 200,
               R"({"ok":true,"output":7})"},
          Case{"unknown type", R"({"type":"db.nope"})", 422,
               R"({"ok":false,"error":"unknown job type \"db.nope\""})"},
          Case{"handler failure keeps output", R"({"type":"a.fail"})", 422,
               R"({"ok":false,"output":{"done":1},"error":"step 2: exit status 1"})"},
          Case{"empty body", "", 400, R"({"ok":false,"error":"EOF"})"},
          Case{"cut body", R"({"type":"b.echo")", 400, R"({"ok":false,"error":"unexpected EOF"})"},
          Case{"not JSON", "x=1", 400,
               R"({"ok":false,"error":"invalid character 'x' looking for beginning of value"})"},
          Case{
              "wrong type", R"({"type":5})", 400,
              R"({"ok":false,"error":"json: cannot unmarshal number into field \"type\" of type string"})"},
          Case{"20 MiB body cut at 16 MiB", big, 400, R"({"ok":false,"error":"unexpected EOF"})"},
      }) {
    SCOPED_TRACE(c.name);
    Reply r = call(sock_, "POST", "/v1/exec", c.body);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  std::lock_guard lk(mu_);
  ASSERT_EQ(payloads_.size(), 3u);
  EXPECT_EQ(payloads_[0], R"({"a": [1, 2], "b":"<"})");
  EXPECT_EQ(payloads_[1], "");
  EXPECT_EQ(payloads_[2], "7");
}

// A job of an account that runs here is that account's work: a removal of the account that
// arrives meanwhile (here too) stops it and answers only once it has ended; a job of the account
// that arrives during the removal is refused.
TEST_F(LocalAPI, AnAccountsRemovalStopsItsJobsAndWaitsForThem) {
  jobs::AccountWork work;
  reg_.Track(work);
  std::atomic<bool> restoring = false, restored = false;
  reg_.Register("backup.restore", [&](const base::Context& ctx, std::string_view) -> jobs::Output {
    restoring = true;
    while (!ctx.done()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    restored = true;
    return base::Error("restore: context canceled");
  });
  std::optional<Reply> during;
  reg_.Register(
      "account.delete",
      [&](const base::Context& ctx, std::string_view) -> jobs::Output {
        auto ending = work.End(ctx, "alice", "deleted", 10s);
        if (!ending) return std::move(ending).error();
        during = call(sock_, "POST", "/v1/exec",
                      R"({"type":"backup.restore","payload":{"owner":"alice"}})");
        return json::Raw{restored ? "true" : "false"};
      },
      jobs::Policy{.lifecycle = true});
  start();
  Reply restore;
  std::thread first([&] {
    restore =
        call(sock_, "POST", "/v1/exec", R"({"type":"backup.restore","payload":{"owner":"alice"}})");
  });
  while (!restoring) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);
  Reply removed = call(sock_, "POST", "/v1/exec",
                       R"({"type":"account.delete","payload":{"username":"alice"}})");
  first.join();
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"ok\":true,\"output\":true}\n");
  EXPECT_EQ(restore.status, 422);
  EXPECT_EQ(restore.body,
            R"({"ok":false,"error":"account alice is being deleted: restore: context canceled"})"
            "\n");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->body, R"({"ok":false,"error":"account alice is being deleted"})"
                          "\n");
  stop();
}

TEST_F(LocalAPI, LogsEachExec) {
  start();
  call(sock_, "POST", "/v1/exec", R"({"type":"db.nope"})");
  call(sock_, "POST", "/v1/exec", "{");
  EXPECT_EQ(lines(),
            std::vector<std::string>{R"("level":"INFO","msg":"local exec","type":"db.nope"})"});
}

TEST_F(LocalAPI, HandlerExceptionClosesOnlyItsConnection) {
  start();
  Reply r = call(sock_, "POST", "/v1/exec", R"({"type":"c.throw"})");
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << curl_easy_strerror(r.code);
  EXPECT_EQ(call(sock_, "GET", "/v1/health").status, 200);
  EXPECT_EQ(stop(), "");
  auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1],
            R"("level":"ERROR","msg":"http: handler failed on POST /v1/exec","err":"nil map"})");
}

TEST_F(LocalAPI, RequestsRunAtOnce) {
  start();
  Reply a, b;
  {
    std::jthread t1([&] {
      a = call(sock_, "POST", "/v1/exec", R"({"type":"d.pair","payload":{"owner":"bob"}})");
    });
    std::jthread t2([&] {
      b = call(sock_, "POST", "/v1/exec", R"({"type":"d.pair","payload":{"owner":"bob"}})");
    });
  }
  EXPECT_EQ(a.body, "{\"ok\":true,\"output\":true}\n");
  EXPECT_EQ(b.body, "{\"ok\":true,\"output\":true}\n");
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of parallel requests runs on a bounded number of threads, every request is answered,
// and the threads go again once idle.
TEST_F(LocalAPI, BurstRunsOnBoundedThreadsThatGoWhenIdle) {
  limits_.handlers = 4;
  limits_.handler_idle = 200ms;
  std::atomic<int> running{0}, most{0};
  reg_.Register("e.slow", [&](const base::Context&, std::string_view) {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --running;
    return json::Raw{"1"};
  });
  start();
  const size_t floor = threadCount();
  constexpr int kBurst = 64;
  std::vector<Reply> replies(kBurst);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kBurst; ++i) {
      clients.emplace_back(
          [&, i] { replies[i] = call(sock_, "POST", "/v1/exec", R"({"type":"e.slow"})"); });
    }
  }
  for (const auto& r : replies) EXPECT_EQ(r.body, "{\"ok\":true,\"output\":1}\n");
  EXPECT_EQ(most.load(), 4);
  size_t after = threadCount();
  for (int i = 0; i < 300 && after > floor; ++i) {
    std::this_thread::sleep_for(10ms);
    after = threadCount();
  }
  EXPECT_EQ(after, floor);
}

TEST_F(LocalAPI, SocketFileRemovedAtStopUnlessReplaced) {
  start();
  EXPECT_EQ(stop(), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock_)));

  // Somebody else's file at the path is left alone.
  ctx_ = base::Context::background().with_cancel();
  start();
  std::filesystem::remove(sock_);
  dir_.write("run/quillmar/agent.sock", "other");
  EXPECT_EQ(stop(), "");
  EXPECT_EQ(testing::read_file(sock_), "other");
}

// Limits at work: a kept-alive connection that stays silent, and a body that trickles in, are
// both closed; the trickle gets no answer.
TEST_F(LocalAPI, IdleAndSlowBodyConnectionsAreClosed) {
  limits_.idle = 300ms;
  limits_.body = 300ms;
  start();

  int idle = connect_unix(sock_);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(send_all(idle, kHealth));
  std::string got;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(read_until_close(idle, got, 5s)) << "still open after 5 s";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  ::close(idle);

  int slow = connect_unix(sock_);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_all(slow, "POST /v1/exec HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{"));
  got.clear();
  bool closed = false;
  t0 = std::chrono::steady_clock::now();
  // A byte every 50 ms: well within the idle limit, but the whole body never comes in time.
  for (int i = 0; i < 100 && !closed; ++i) {
    if (!send_all(slow, " ")) break;
    closed = read_until_close(slow, got, 50ms);
  }
  if (!closed) closed = read_until_close(slow, got, 1s);
  EXPECT_TRUE(closed);
  // Closed by the body limit, well before the trickle (5 s and more) would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(got, "");
  ::close(slow);
  EXPECT_EQ(call(sock_, "GET", "/v1/health").status, 200);
}

// Hundreds of connections that say nothing, held by another process, while the agent has few
// descriptors to spare: a new request is still served at once.
TEST_F(LocalAPI, IdleConnectionsDoNotStarveNewRequests) {
  limits_.connections = 32;
  start();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  // About 150 descriptors left for the server.
  rlimit low = old;
  low.rlim_cur = rlim_t(probe) + 150;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{old};

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setrlimit(RLIMIT_NOFILE, &old);
    int opened = 0;
    for (int i = 0; i < 600; ++i) {
      int fd = connect_unix(sock_, true);
      if (fd < 0) continue;
      ++opened;
      // Every third one asks once and then stays, kept alive.
      if (i % 3 == 0) (void)::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL);
    }
    char c = opened > 300 ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y') << "the child could not open its connections";
  auto t0 = std::chrono::steady_clock::now();
  Reply r = call(sock_, "GET", "/v1/health");
  auto took = std::chrono::steady_clock::now() - t0;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  // Starved, it would wait for the silent connections' 10 s header limit; a loaded machine under
  // the sanitizers needs a few seconds for the rest.
  EXPECT_LT(took, 8s);
  EXPECT_EQ(stop(), "");
}

// Only root gets in, even when the socket's mode would let others connect.
TEST_F(LocalAPI, NonRootPeerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  start();
  for (const std::string rel : {"", "run", "run/quillmar"}) {
    std::filesystem::permissions(dir_.sub(rel), std::filesystem::perms(0755));
  }
  std::filesystem::permissions(sock_, std::filesystem::perms(0777));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_unix(sock_);
    if (fd < 0) ::_exit(2);
    (void)::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL);
    // No allocation after fork: the parent has threads.
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    bool closed = ::poll(&p, 1, 5000) == 1 && ::read(fd, buf, sizeof buf) <= 0;
    ::_exit(closed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not setuid";
  EXPECT_EQ(call(sock_, "GET", "/v1/health").status, 200);
  EXPECT_EQ(stop(), "");
  auto logged = lines();
  ASSERT_FALSE(logged.empty());
  const std::string refused =
      R"("level":"ERROR","msg":"http: peer refused","err":"uid 65534 gid 65534 pid )";
  EXPECT_EQ(logged[0].rfind(refused, 0), 0u) << logged[0];
}

TEST(Serve, UnusablePathFails) {
  testing::TempDir dir;
  dir.write("file", "x");
  base::Logger log([](std::string_view) {});
  jobs::Registry reg;
  auto r = Serve(base::Context::background(), dir.sub("file/agent.sock"), reg, log);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace quillmar::localapi
