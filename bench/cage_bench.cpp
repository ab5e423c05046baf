// Entering a cage: fork, the launcher's `run` (namespace, plan, mounts, pivot_root, privilege
// drop), exec /bin/true, wait. The argument is the number of extra mounts in the namespace the
// launcher starts from (a node with many sites and bind mounts has hundreds). Everything runs in
// a private mount namespace of the benchmark, over temporary /etc (an overlay of the real one),
// /home and /var/lib; nothing of the machine changes. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

constexpr int kUID = 1001;

std::string launcherPath() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

// The private namespace and the caged account "benchuser"; an error text, or "" when ready.
std::string setUp() {
  static std::string error = []() -> std::string {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private /";
    for (const char* d : {"/home", "/var/lib"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return std::string("tmpfs ") + d;
    }
    // Scratch space inside the private /var/lib: nothing is left on the machine afterwards.
    const std::string scratch = "/var/lib/quillmar-bench";
    fs::create_directories(scratch + "/upper");
    fs::create_directories(scratch + "/work");
    fs::create_directories(scratch + "/mounts");
    std::string opts = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return "overlay /etc";
    fs::create_directories("/home/benchuser/tmp");
    if (::chown("/home/benchuser", kUID, kUID) != 0 ||
        ::chown("/home/benchuser/tmp", kUID, kUID) != 0) {
      return "chown";
    }
    fs::create_directories("/etc/quillmar");
    std::ofstream("/etc/quillmar/cage.json")
        << R"({"users": {"benchuser": {"uid": 1001, "gid": 1001, "home": "/home/benchuser"}}})";
    ::chmod("/etc/quillmar/cage.json", 0600);
    return "";
  }();
  return error;
}

// n extra tmpfs mounts below one parent, all gone with the parent's lazy unmount.
class ExtraMounts {
 public:
  explicit ExtraMounts(int n) {
    if (n == 0) return;
    parent_ = "/var/lib/quillmar-bench/mounts/set";
    fs::create_directories(parent_);
    ::mount("tmpfs", parent_.c_str(), "tmpfs", 0, "mode=0755");
    for (int i = 0; i < n; ++i) {
      std::string p = parent_ + "/" + std::to_string(i);
      ::mkdir(p.c_str(), 0755);
      ::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=4k");
    }
  }
  ~ExtraMounts() {
    if (!parent_.empty()) ::umount2(parent_.c_str(), MNT_DETACH);
  }

 private:
  std::string parent_;
};

int mountCount() {
  std::ifstream in("/proc/self/mountinfo");
  return static_cast<int>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void BM_CageEntry(benchmark::State& state) {
  if (std::string err = setUp(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  ExtraMounts extra(static_cast<int>(state.range(0)));
  const std::string launcher = launcherPath();
  const char* argv[] = {"quillmar-cage", "run", "benchuser", "--", "/bin/true", nullptr};
  const char* envp[] = {nullptr};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(devnull, 1);
      ::execve(launcher.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double d =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the launcher failed (run the cage tests for its message)");
      break;
    }
  }
  ::close(devnull);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["mounts"] = mountCount();
}
BENCHMARK(BM_CageEntry)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(400);

// The same without the launcher: fork, exec /bin/true, wait.
void BM_PlainExec(benchmark::State& state) {
  const char* argv[] = {"/bin/true", nullptr};
  const char* envp[] = {nullptr};
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PlainExec)->Unit(benchmark::kMillisecond);

}  // namespace
