// The idle agent's resident memory: this tree's quillmar-agent started as a child, once in
// standalone mode and once connected to the test fake controller over TLS (its poll is a long
// poll answered with no jobs after a delay; the heartbeat is answered with {}). Once start-up has
// settled (connected: after the first heartbeat), VmRSS is sampled once a second; the figures
// printed are the samples, the proportional set size (Pss) at the end, and the resident kB of each
// mapped file (the agent, each library) and of anonymous memory at the last sample.
//
// Runs as root (the agent does), the agent in a private mount namespace (see kPrivate). The first
// argument, when given, is the number of samples; a second argument "full" runs the agent on the
// state of a full node instead (10,000 accounts) and reports its start to serving. AGENT_BIN, when
// set, names another build of the agent; a second connected run sets GNUTLS_NO_EXPLICIT_INIT=1 in
// the agent's environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "node_state.h"
#include "state/store.h"
#include "testing/fake_controller.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace {

using namespace std::chrono_literals;
using quillmar::testing::Answer;
using quillmar::testing::FakeController;
using quillmar::testing::TempDir;

// The agent looks after fixed paths of the machine (the mode of /home, unit drop-ins): it runs in
// a private mount namespace with empty file systems over them.
const quillmar::testing::PrivateMounts kPrivate{
    .tmpfs = {"/home", "/etc/systemd/system", "/etc/quillmar", "/var/lib/quillmar", "/run/quillmar",
              "/run/quillmar-sendmail"}};

// Runs run in the private mount namespace; its result, false when the namespace failed.
bool isolated(const std::function<bool()>& run) {
  bool ok = false;
  if (!quillmar::testing::InMountNamespace(kPrivate, [&] { ok = run(); })) return false;
  return ok;
}

// The kB figure of the line starting with key in a /proc file.
long proc_kb(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Resident kB per mapped file ("[anon]" for the rest), from /proc/PID/smaps.
std::map<std::string, long> rss_by_file(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string current = "[anon]";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      out[current] += std::strtol(line.c_str() + 4, nullptr, 10);
      continue;
    }
    // A mapping's first line: "start-end perms offset dev inode [path]".
    std::istringstream f(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(f >> range >> perms >> offset >> dev >> inode) || range.find('-') == std::string::npos ||
        dev.find(':') == std::string::npos) {
      continue;
    }
    f >> path;
    current = path.empty() || path[0] != '/' ? "[anon]" : path.substr(path.rfind('/') + 1);
  }
  return out;
}

class Agent {
 public:
  Agent(const std::string& config, const std::string& log, const std::vector<std::string>& env) {
    const char* bin = std::getenv("AGENT_BIN");
    std::string program = bin != nullptr && *bin != '\0' ? bin : QUILLMAR_AGENT_BIN;
    // Built before the fork: the child only execs.
    std::vector<std::string> vars = env;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const char* argv[] = {"quillmar-agent", "run", "-config", config.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return false;
}

void report(const char* mode, const Agent& agent, int samples) {
  std::printf("%s: VmRSS kB", mode);
  for (int i = 0; i < samples; ++i) {
    std::printf(" %ld", proc_kb(agent.pid(), "status", "VmRSS:"));
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
  }
  // Shared pages divided among the processes that map them.
  std::printf("; Pss kB %ld\n", proc_kb(agent.pid(), "smaps_rollup", "Pss:"));
  auto files = rss_by_file(agent.pid());
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, kb] : files) sorted.emplace_back(kb, name);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [kb, name] : sorted) {
    if (kb > 0) std::printf("  %6ld kB  %s\n", kb, name.c_str());
  }
}

bool standalone(int samples) {
  TempDir dir;
  const std::string sock = dir.sub("run/agent.sock");
  const std::string config =
      dir.write("agent.json", R"({"controllers":["https://controller.invalid"],)"
                              R"("node_token":"standalone","local_socket":")" +
                                  sock + R"(","state_path":")" + dir.sub("state.json") + "\"}");
  ::chmod(config.c_str(), 0600);
  Agent agent(config, dir.sub("agent.log"), {});
  struct stat st;
  if (!wait_for([&] { return ::stat(sock.c_str(), &st) == 0 || !agent.alive(); }, 10s) ||
      !agent.alive()) {
    std::fprintf(stderr, "standalone: the agent did not start\n");
    return false;
  }
  std::this_thread::sleep_for(2s);
  report("standalone", agent, samples);
  return true;
}

// A standalone agent started on the state of a full node (10,000 accounts with 3 sites and 10
// mailboxes each): the time until it answers node.ping through quillmarctl, then its memory next to
// the state file's size.
bool full_node(int samples) {
  TempDir dir;
  const std::string sock = dir.sub("run/agent.sock");
  const std::string state_path = dir.sub("state.json");
  {
    quillmar::state::Data d;
    d.settings.web_server = "nginx";
    for (int i = 0; i < 10000; ++i) {
      auto a = quillmar::bench::NodeAccount(i);
      d.accounts.emplace(a.username, std::move(a));
    }
    dir.write("state.json", quillmar::json::encode(d));
    ::chmod(state_path.c_str(), 0600);
  }
  struct stat st;
  ::stat(state_path.c_str(), &st);
  const std::string config =
      dir.write("agent.json", R"({"controllers":["https://controller.invalid"],)"
                              R"("node_token":"standalone","local_socket":")" +
                                  sock + R"(","state_path":")" + state_path + "\"}");
  ::chmod(config.c_str(), 0600);
  const auto start = std::chrono::steady_clock::now();
  Agent agent(config, dir.sub("agent.log"), {});
  const std::string ping =
      "QUILLMAR_SOCKET=" + sock + " " + QUILLMAR_CTL_BIN + " exec node.ping '{}' >/dev/null 2>&1";
  if (!wait_for([&] { return !agent.alive() || std::system(ping.c_str()) == 0; }, 30s) ||
      !agent.alive()) {
    std::fprintf(stderr, "full node: the agent did not answer\n");
    return false;
  }
  const auto served = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  std::printf("full node: state %.1f MB; node.ping answered %.2f s after start\n",
              static_cast<double>(st.st_size) / 1e6, served.count());
  std::this_thread::sleep_for(1s);
  report("full node", agent, samples);
  return true;
}

bool connected(const char* mode, const std::vector<std::string>& env, int samples) {
  FakeController fc({.tls = true});
  fc.always("GET", "/api/agent/v1/jobs", Answer{200, R"({"jobs":[]})", {}, 2s});
  fc.always("POST", "/api/agent/v1/heartbeat", Answer::json(200, "{}"));
  TempDir dir;
  const std::string config = dir.write(
      "agent.json", R"({"controllers":[")" + fc.url() + R"("],"node_token":"tok","ca_file":")" +
                        fc.pki().ca + R"(","local_socket":")" + dir.sub("run/agent.sock") +
                        R"(","state_path":")" + dir.sub("state.json") + "\"}");
  ::chmod(config.c_str(), 0600);
  Agent agent(config, dir.sub("agent.log"), env);
  if (!wait_for([&] { return fc.count("POST", "/api/agent/v1/heartbeat") >= 1 || !agent.alive(); },
                20s) ||
      !agent.alive()) {
    std::fprintf(stderr, "%s: no heartbeat from the agent\n", mode);
    return false;
  }
  std::this_thread::sleep_for(3s);
  report(mode, agent, samples);
  std::printf("  (%zu polls, %zu heartbeats)\n", fc.count("GET", "/api/agent/v1/jobs"),
              fc.count("POST", "/api/agent/v1/heartbeat"));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "agentmem: the agent runs as root; run this as root\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The samples of each run; more than 30 span a heartbeat.
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2 && std::string_view(argv[2]) == "full") {
    return isolated([&] { return full_node(samples); }) ? 0 : 1;
  }
  bool ok = isolated([&] { return standalone(samples); });
  ok = isolated([&] { return connected("connected", {}, samples); }) && ok;
  ok = isolated([&] {
         return connected("connected, GNUTLS_NO_EXPLICIT_INIT=1", {"GNUTLS_NO_EXPLICIT_INIT=1"},
                          samples);
       }) &&
       ok;
  return ok ? 0 : 1;
}
