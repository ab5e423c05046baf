// The command entry, exercised through the built quillmar-agent binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "execx/execx.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::agent {
namespace {

constexpr int kNobody = 65534;

struct Outcome {
  std::string out, err;
  int status;
};

Outcome agent(std::vector<std::string> args, int uid = 0) {
  const char* build = std::getenv("QUILLMAR_BUILD_DIR");
  execx::Cmd cmd;
  cmd.Name = std::string(build ? build : ".") + "/cmd/quillmar-agent/quillmar-agent";
  cmd.Args = std::move(args);
  cmd.UID = uid;
  cmd.Timeout = std::chrono::seconds(20);
  execx::OS os;
  auto o = os.Run(base::Context::background(), cmd);
  return {o.value.Stdout, o.value.Stderr, o.value.ExitCode};
}

// The one log record of a failed start, without its time member.
std::string record_tail(const std::string& line) {
  auto pos = line.find("\"level\"");
  return pos == std::string::npos ? line : line.substr(pos);
}

TEST(Command, VersionUnknownAndFileop) {
  // An unknown command is answered with its one line, nothing more: the usage is -h's.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"version"}, "1.0.6\n", "", 0},
      {{"version", "extra", "-x"}, "1.0.6\n", "", 0},
      {{"Foo"}, "", "unknown command \"Foo\"\n", 2},
      {{"RUN"}, "", "unknown command \"RUN\"\n", 2},
      {{"bad\nname"}, "", "unknown command \"bad\\nname\"\n", 2},
      {{"help"}, "", "unknown command \"help\"\n", 2},
      {{"fileop"}, "", "", 2},
      {{"fileop", "/home/a", "/home/b"}, "", "", 2},
  };
  for (const auto& c : cases) {
    Outcome r = agent(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
}

TEST(Command, RunRefusesNonRootAfterFlags) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root to switch users";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"run"}, {"-config", "/nonexistent.json"}, {"run", "-config=/x"}}) {
    Outcome r = agent(args, kNobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(record_tail(r.err),
              "\"level\":\"ERROR\",\"msg\":\"quillmar-agent must run as root\"}\n");
    EXPECT_EQ(r.err.rfind("{\"time\":\"", 0), 0u) << r.err;
  }
  // A flag error comes first, under any user.
  for (int uid : {0, kNobody}) {
    Outcome r = agent({"run", "-bogus"}, uid);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of run:\n", 0), 0u)
        << r.err;
    r = agent({"-config"}, uid);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("flag needs an argument: -config\n", 0), 0u) << r.err;
  }
  Outcome help = agent({"run", "-h"}, kNobody);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err,
            "Usage of run:\n  -config string\n    \tconfig file (default "
            "\"/etc/quillmar/agent.json\")\n");
}

TEST(Command, RunLogsStartupFailure) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::TempDir dir;
  std::string missing = dir.sub("missing.json");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-config", missing}, {"run", "-config", missing}, {"-config=" + missing, "extra"}}) {
    Outcome r = agent(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(record_tail(r.err), "\"level\":\"ERROR\",\"msg\":\"startup\",\"err\":\"open " +
                                      missing + ": no such file or directory\"}\n");
  }
  std::string bad =
      dir.write("agent.json", R"({"controllers":["http://10.0.0.1"],"node_token":"t"})");
  Outcome r = agent({"-config", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("HTTP is allowed only for an exact loopback destination"),
            std::string::npos);
}

TEST(Command, PanelProxyFlagsAndAllowList) {
  // No privilege check: the same answers as root and as another user.
  for (int uid : {0, kNobody}) {
    if (uid != 0 && !quillmar::testing::is_root()) continue;
    Outcome r = agent({"panel-proxy", "-admin-allow", "10.0.0.1,,bogus"}, uid);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(record_tail(r.err),
              "\"level\":\"ERROR\",\"msg\":\"panel-proxy\",\"err\":\"invalid admin-allow entry "
              "\\\"bogus/128\\\"\"}\n");
    r = agent({"panel-proxy", "-nope"}, uid);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage of panel-proxy:\n"), std::string::npos);
  }
}

// The panel front serves many connections at once: started with systemd's low soft limit of open
// files, it raises it to the hard limit before it listens, as run does.
TEST(Command, PanelProxyRaisesItsOpenFileLimit) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (a private /etc/quillmar)";
  quillmar::testing::TempDir dir;
  const auto pki = quillmar::testing::make_pki(dir);
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc/quillmar"}}, [&] {
    std::filesystem::create_directories("/etc/quillmar/ssl/127.0.0.1");
    std::filesystem::copy_file(pki.server_cert, "/etc/quillmar/ssl/127.0.0.1/fullchain.pem");
    std::filesystem::copy_file(pki.server_key, "/etc/quillmar/ssl/127.0.0.1/privkey.pem");
    const char* build = std::getenv("QUILLMAR_BUILD_DIR");
    const std::string bin = std::string(build ? build : ".") + "/cmd/quillmar-agent/quillmar-agent";
    const std::string log = dir.sub("proxy.log");
    std::vector<std::string> args = {
        bin, "panel-proxy",    "-listen", "127.0.0.1:0", "-ip", "127.0.0.1", "-pma-state",
        "",  "-webmail-state", "",        "-terminal",   ""};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // systemd's default: a soft limit of 1,024 below a higher hard limit.
      const rlimit low{1024, 4096};
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(120);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
      listening =
          quillmar::testing::read_file(log).find("panel proxy listening") != std::string::npos;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string limit;
    for (const auto& line : base::split(
             quillmar::testing::read_file("/proc/" + std::to_string(pid) + "/limits"), "\n")) {
      if (line.starts_with("Max open files")) limit = line;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(listening) << quillmar::testing::read_file(log);
    // The kernel's columns: the soft limit, then the hard one.
    EXPECT_EQ(limit,
              fmt::format("{:<25} {:<20} {:<20} {:<10}", "Max open files", 4096, 4096, "files"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << quillmar::testing::read_file(log);
  });
}

}  // namespace
}  // namespace quillmar::agent
