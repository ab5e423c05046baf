// `nginx -t` of the agent's tree against hand-written TLS vhosts, side by side in one run:
//   bench_nginx_tree [--fds] [N...]      (default N: 1000 10000)
// For each N: the reference of N vhosts (one site each) and the agent's tree of N accounts
// (three sites each, two with TLS, shield on), each tested by the real nginx under
// /usr/bin/time -v; wall time and maximum resident set size of both and their ratio. With --fds
// also the smallest open-file soft limit under which the agent's tree passes, for every N.
// Needs root: private mount and network namespaces, nothing of the machine is touched.
#include <sys/resource.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "nginx_trees.h"

namespace {

using namespace quillmar;

struct Figures {
  bool ok = false;
  double wall_s = 0;
  long max_rss_kib = 0;
  std::string output;
};

double wallSeconds(std::string_view v) {
  // "h:mm:ss" or "m:ss.cc"
  double total = 0;
  for (const auto& part : base::split(v, ":")) total = total * 60 + std::stod(std::string(part));
  return total;
}

Figures nginxTest(const std::string& conf) {
  constexpr const char* kTimes = "/var/log/nginx/time.txt";
  execx::OS os;
  auto run =
      os.Run(base::Context::background(), {.Name = "/usr/bin/time",
                                           .Args = {"-v", "-o", kTimes, "nginx", "-t", "-c", conf},
                                           .Timeout = std::chrono::minutes(10)});
  Figures f;
  f.ok = run.ok();
  f.output = run.value.Stderr;
  std::ifstream in(kTimes);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 2);
    if (line.find("Elapsed (wall clock)") != std::string::npos) f.wall_s = wallSeconds(value);
    if (line.find("Maximum resident set size") != std::string::npos)
      f.max_rss_kib = std::stol(value);
  }
  return f;
}

void setSoftLimit(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min(n, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// The smallest soft limit under which the agent's tree (already on disk) passes.
rlim_t fdsNeeded() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t hard = rl.rlim_max;
  rlim_t lo = 4, hi = hard;
  setSoftLimit(hi);
  if (!nginxTest(bench::kAgentConf).ok) return 0;
  while (lo + 1 < hi) {
    rlim_t mid = lo + (hi - lo) / 2;
    setSoftLimit(mid);
    (nginxTest(bench::kAgentConf).ok ? hi : lo) = mid;
  }
  setSoftLimit(hard);
  return hi;
}

void print(const char* what, int n, const Figures& f) {
  if (!f.ok) {
    std::printf("%-10s N=%-6d FAILED: %s\n", what, n, base::trim_space(f.output).c_str());
    return;
  }
  std::printf("%-10s N=%-6d wall %7.2f s   max RSS %8.1f MiB\n", what, n, f.wall_s,
              static_cast<double>(f.max_rss_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  bool fds = false;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fds") {
      fds = true;
    } else {
      sizes.push_back(std::stoi(a));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000};
  if (auto err = bench::EnterNode(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  std::printf("open-file limit for nginx -t: %llu\n", static_cast<unsigned long long>(rl.rlim_cur));
  for (int n : sizes) {
    if (auto err = bench::ReferenceTree(n); !err.empty()) {
      std::fprintf(stderr, "reference: %s\n", err.c_str());
      return 1;
    }
    if (auto err = bench::AgentTree(n); !err.empty()) {
      std::fprintf(stderr, "agent: %s\n", err.c_str());
      return 1;
    }
    Figures ref = nginxTest(std::string(bench::kReferenceDir) + "/nginx.conf");
    Figures agent = nginxTest(bench::kAgentConf);
    print("reference", n, ref);
    print("agent", n, agent);
    if (ref.ok && agent.ok) {
      std::printf("ratio      N=%-6d wall %7.2f     max RSS %8.2f\n", n, agent.wall_s / ref.wall_s,
                  static_cast<double>(agent.max_rss_kib) / static_cast<double>(ref.max_rss_kib));
    }
    if (fds) {
      std::printf("agent      N=%-6d passes with an open-file soft limit of %llu or more\n", n,
                  static_cast<unsigned long long>(fdsNeeded()));
    }
    std::fflush(stdout);
  }
  return 0;
}
