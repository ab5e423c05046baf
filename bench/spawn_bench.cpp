// Starting a program from a process of the agent's size: fork, vfork-style clone and posix_spawn
// side by side, then the launcher and the command runner built on it. The argument is the size
// of the parent's touched heap in MiB (small pages, as a heap of many allocations has).
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <benchmark/benchmark.h>

#include "execx/execx.h"
#include "execx/spawn.h"

extern char** environ;

namespace {

using quillmar::execx::Process;

char kTrue[] = "/bin/true";
char* const kArgv[] = {kTrue, nullptr};

// A heap of `mib` MiB with every page touched, for as long as the benchmark runs.
class Heap {
 public:
  explicit Heap(std::size_t mib) : size_(mib << 20) {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, size_, MADV_NOHUGEPAGE);
    std::memset(p, 1, size_);
    mem_ = p;
  }
  ~Heap() {
    if (mem_ != nullptr) ::munmap(mem_, size_);
  }
  bool ok() const { return size_ == 0 || mem_ != nullptr; }

 private:
  std::size_t size_;
  void* mem_ = nullptr;
};

void wait_for(pid_t pid, benchmark::State& state) {
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    state.SkipWithError("spawn failed");
  }
}

void BM_Fork(benchmark::State& state) {
  Heap heap(static_cast<std::size_t>(state.range(0)));
  if (!heap.ok()) return state.SkipWithError("heap");
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(kTrue, kArgv, environ);
      ::_exit(127);
    }
    wait_for(pid, state);
  }
}

int clone_child(void*) {
  ::execve(kTrue, kArgv, environ);
  ::_exit(127);
}

void BM_CloneVfork(benchmark::State& state) {
  Heap heap(static_cast<std::size_t>(state.range(0)));
  if (!heap.ok()) return state.SkipWithError("heap");
  constexpr std::size_t kStack = 64 * 1024;
  for (auto _ : state) {
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    pid_t pid = ::clone(clone_child, static_cast<char*>(stack) + kStack,
                        CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    ::munmap(stack, kStack);
    wait_for(pid, state);
  }
}

void BM_PosixSpawn(benchmark::State& state) {
  Heap heap(static_cast<std::size_t>(state.range(0)));
  if (!heap.ok()) return state.SkipWithError("heap");
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, kTrue, nullptr, nullptr, kArgv, environ) != 0) pid = -1;
    wait_for(pid, state);
  }
}

// The launcher: identity unchanged, null device on 0-2, every step of the real thing.
void BM_Launcher(benchmark::State& state) {
  Heap heap(static_cast<std::size_t>(state.range(0)));
  if (!heap.ok()) return state.SkipWithError("heap");
  const quillmar::execx::Spawn spec{.Path = kTrue, .Argv = {kTrue}};
  for (auto _ : state) {
    auto p = Process::Start(spec);
    if (!p) return state.SkipWithError(p.error().message().c_str());
    auto st = p->Wait();
    if (!st || !st->ok()) return state.SkipWithError("wait");
  }
}

// The command runner: PATH search, environment, pipes, poll loop.
void BM_CommandRunner(benchmark::State& state) {
  Heap heap(static_cast<std::size_t>(state.range(0)));
  if (!heap.ok()) return state.SkipWithError("heap");
  quillmar::execx::OS os;
  const quillmar::execx::Cmd cmd{.Name = "true"};
  const auto ctx = quillmar::base::Context::background();
  for (auto _ : state) {
    auto o = os.Run(ctx, cmd);
    if (!o.ok()) return state.SkipWithError(o.error->message().c_str());
  }
}

// The work happens in the child: wall time per start is the figure.
#define SPAWN_BENCH(fn) \
  BENCHMARK(fn)->Arg(0)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond)
SPAWN_BENCH(BM_Fork);
SPAWN_BENCH(BM_CloneVfork);
SPAWN_BENCH(BM_PosixSpawn);
SPAWN_BENCH(BM_Launcher);
SPAWN_BENCH(BM_CommandRunner);

#undef SPAWN_BENCH

}  // namespace
