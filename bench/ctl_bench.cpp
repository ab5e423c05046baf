// One run of `quillmarctl exec node.ping` against a running standalone agent, next to /bin/true
// and `quillmarctl help` (the tool's start-up alone): all are started the same way (fork, exec,
// wait4) with standard output on /dev/null, so the differences are the tool's own start-up and its
// round trip. Counters per run: child_cpu_us (user + system time of the child) and minflt (its
// minor page faults). SideBySide runs the three in turn in every iteration, so that a busy machine
// weighs on all of them alike, and reports the median wall time of each and the ratios of the
// medians to /bin/true's.
//
// The agent is started once, as root, in standalone mode on a temporary directory (as
// scripts/run-standalone.sh does), and stopped by its pid at the end. QUILLMARCTL, when set,
// names another build of the tool to run instead of this tree's.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

class StandaloneAgent {
 public:
  StandaloneAgent() {
    char tmpl[] = "/tmp/quillmar-bench-ctl-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    sock_ = dir_ + "/run/agent.sock";
    std::string config = dir_ + "/agent.json";
    {
      std::ofstream f(config);
      f << "{\"controllers\":[\"https://controller.invalid\"],\"node_token\":\"standalone\","
        << "\"local_socket\":\"" << sock_ << "\",\"state_path\":\"" << dir_ << "/state.json\"}\n";
    }
    ::chmod(config.c_str(), 0600);
    std::string log = dir_ + "/agent.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      // The agent hardens /home at start and serves its mail bridges under /run: give it a
      // /home and a /run of its own, never the machine's.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        ::_exit(126);
      }
      ::execl(QUILLMAR_AGENT_BIN, "quillmar-agent", "run", "-config", config.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      struct stat st;
      if (::stat(sock_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ready_ = true;
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StandaloneAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool ready() const { return ready_; }
  const std::string& sock() const { return sock_; }

 private:
  std::string dir_, sock_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

StandaloneAgent& agent() {
  static StandaloneAgent a;
  return a;
}

// Runs argv with env to its end; false unless it exits with status 0. Adds the child's usage.
bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env, rusage& total) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::dup2(fd, 1);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int st = 0;
  rusage ru{};
  if (::wait4(pid, &st, 0, &ru) != pid) return false;
  total.ru_utime.tv_sec += ru.ru_utime.tv_sec;
  total.ru_utime.tv_usec += ru.ru_utime.tv_usec;
  total.ru_stime.tv_sec += ru.ru_stime.tv_sec;
  total.ru_stime.tv_usec += ru.ru_stime.tv_usec;
  total.ru_minflt += ru.ru_minflt;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void bench_program(benchmark::State& state, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
  rusage total{};
  for (auto _ : state) {
    if (!run(argv, env, total)) return state.SkipWithError((argv[0] + " failed").c_str());
  }
  double n = static_cast<double>(state.iterations());
  double cpu_us = (total.ru_utime.tv_sec + total.ru_stime.tv_sec) * 1e6 +
                  static_cast<double>(total.ru_utime.tv_usec + total.ru_stime.tv_usec);
  state.counters["child_cpu_us"] = cpu_us / n;
  state.counters["minflt"] = static_cast<double>(total.ru_minflt) / n;
}

std::string ctlBin() {
  const char* ctl = std::getenv("QUILLMARCTL");
  return ctl != nullptr && *ctl != '\0' ? ctl : QUILLMAR_CTL_BIN;
}

void BM_True(benchmark::State& state) {
  bench_program(state, {"/bin/true"}, {});
}

void BM_CtlHelp(benchmark::State& state) {
  bench_program(state, {ctlBin(), "help"}, {});
}

void BM_CtlPing(benchmark::State& state) {
  if (!agent().ready()) return state.SkipWithError("the standalone agent did not start (root?)");
  bench_program(state, {ctlBin(), "exec", "node.ping"}, {"QUILLMAR_SOCKET=" + agent().sock()});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_SideBySide(benchmark::State& state) {
  if (!agent().ready()) return state.SkipWithError("the standalone agent did not start (root?)");
  const std::vector<std::string> env = {"QUILLMAR_SOCKET=" + agent().sock()};
  const std::array<std::vector<std::string>, 3> programs = {
      std::vector<std::string>{"/bin/true"}, {ctlBin(), "help"}, {ctlBin(), "exec", "node.ping"}};
  std::array<std::vector<double>, 3> wall_us;
  rusage total{};
  for (auto _ : state) {
    for (size_t i = 0; i < programs.size(); ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!run(programs[i], env, total)) {
        return state.SkipWithError((programs[i][0] + " failed").c_str());
      }
      wall_us[i].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  const double t = median(wall_us[0]), help = median(wall_us[1]), ping = median(wall_us[2]);
  state.counters["true_us"] = t;
  state.counters["help_us"] = help;
  state.counters["ping_us"] = ping;
  state.counters["help_x"] = t > 0 ? help / t : 0;
  state.counters["ping_x"] = t > 0 ? ping / t : 0;
}

}  // namespace

BENCHMARK(BM_True)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CtlHelp)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CtlPing)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SideBySide)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
