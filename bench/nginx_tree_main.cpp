// `nginx -t` of the agent's tree against hand-written TLS vhosts, side by side in one run:
//   bench_nginx_tree [--runs K] [--fds-at M] [--modules] [--dump] [N...]  (default N: 1000 10000)
// For each N: the reference of N vhosts (one site each), the same sites as the agent's
// hand-written, and the agent's tree of N accounts (three sites each, two with TLS, shield on),
// each tested by the real nginx under /usr/bin/time -v; wall time, CPU time and maximum resident
// set size of each and the agent's ratios to both references, each figure the best of K runs
// (default 1: the machine may be busy); the trees take turns within a round. With
// --fds-at M also the smallest open-file soft limit under which the agent's tree of M accounts
// passes. --modules: every main file first loads the dynamic modules the distribution's nginx.conf
// loads (/etc/nginx/modules-enabled), as a node's nginx does; without it none is loaded.
// --dump prints the trees' files instead of testing them (use a small N).
// Needs root: private mount and network namespaces, nothing of the machine is touched.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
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
  double cpu_s = 0;  // user + system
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
  f.output = run.ok() ? run.value.Stderr : run.error->message();
  std::ifstream in(kTimes);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 2);
    if (line.find("Elapsed (wall clock)") != std::string::npos) f.wall_s = wallSeconds(value);
    if (line.find("User time (seconds)") != std::string::npos ||
        line.find("System time (seconds)") != std::string::npos) {
      f.cpu_s += std::stod(value);
    }
    if (line.find("Maximum resident set size") != std::string::npos)
      f.max_rss_kib = std::stol(value);
  }
  return f;
}

// The best of several runs of each tree (the machine may be busy): least wall time, least
// memory. The trees take turns, so a burst of load falls on all of them alike.
std::vector<Figures> bestOf(const std::vector<std::string>& confs, int runs) {
  std::vector<Figures> best;
  for (const auto& conf : confs) best.push_back(nginxTest(conf));
  for (int i = 1; i < runs; ++i) {
    for (std::size_t t = 0; t < confs.size(); ++t) {
      if (!best[t].ok) continue;
      Figures f = nginxTest(confs[t]);
      if (!f.ok) {
        best[t] = f;
        continue;
      }
      best[t].wall_s = std::min(best[t].wall_s, f.wall_s);
      best[t].cpu_s = std::min(best[t].cpu_s, f.cpu_s);
      best[t].max_rss_kib = std::min(best[t].max_rss_kib, f.max_rss_kib);
    }
  }
  return best;
}

// Machine load over the last minute, for the figures' margin.
double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void setSoftLimit(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min(n, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// The smallest soft limit under which the agent's tree (already on disk) passes: doubled from
// 16 until it passes, then halved in between. 0 when it fails even at the hard limit.
rlim_t fdsNeeded() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t hard = rl.rlim_max;
  auto passes = [](rlim_t n) {
    setSoftLimit(n);
    return nginxTest(bench::kAgentConf).ok;
  };
  rlim_t lo = 8, hi = 16;
  while (!passes(hi)) {
    if (hi >= hard) {
      setSoftLimit(hard);
      return 0;
    }
    lo = hi;
    hi = std::min(hi * 2, hard);
  }
  while (lo + 1 < hi) {
    rlim_t mid = lo + (hi - lo) / 2;
    (passes(mid) ? hi : lo) = mid;
  }
  setSoftLimit(hard);
  return hi;
}

// Every .conf file under dir with its name, for reading what a tree costs per site.
void dumpTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".conf") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::printf("==> %s\n%s\n", f.c_str(),
                std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  }
}

void print(const char* what, int n, const Figures& f) {
  if (!f.ok) {
    std::printf("%-12s N=%-6d FAILED: %s\n", what, n, base::trim_space(f.output).c_str());
    return;
  }
  std::printf("%-12s N=%-6d wall %7.2f s   cpu %7.2f s   max RSS %8.1f MiB\n", what, n, f.wall_s,
              f.cpu_s, static_cast<double>(f.max_rss_kib) / 1024.0);
}

void printRatio(const char* what, int n, const Figures& agent, const Figures& ref) {
  if (!agent.ok || !ref.ok) return;
  std::printf("%-12s N=%-6d wall %7.2f     cpu %7.2f     max RSS %8.2f\n", what, n,
              agent.wall_s / ref.wall_s, agent.cpu_s / ref.cpu_s,
              static_cast<double>(agent.max_rss_kib) / static_cast<double>(ref.max_rss_kib));
}

}  // namespace

int main(int argc, char** argv) {
  int fds_at = 0;
  int runs = 1;
  bool dump = false;
  bool modules = false;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fds-at" && i + 1 < argc) {
      fds_at = std::stoi(argv[++i]);
    } else if (a == "--dump") {
      dump = true;
    } else if (a == "--modules") {
      modules = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else {
      sizes.push_back(std::stoi(a));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000};
  if (auto err = bench::EnterNode(modules); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  std::printf("open-file limit for nginx -t: %llu; dynamic modules %s\n",
              static_cast<unsigned long long>(rl.rlim_cur),
              modules ? "of /etc/nginx/modules-enabled" : "none");
  for (int n : sizes) {
    if (auto err = bench::ReferenceTree(n); !err.empty()) {
      std::fprintf(stderr, "reference: %s\n", err.c_str());
      return 1;
    }
    if (auto err = bench::SameSitesTree(n); !err.empty()) {
      std::fprintf(stderr, "same sites: %s\n", err.c_str());
      return 1;
    }
    if (auto err = bench::AgentTree(n); !err.empty()) {
      std::fprintf(stderr, "agent: %s\n", err.c_str());
      return 1;
    }
    if (dump) {
      dumpTree(bench::kReferenceDir);
      dumpTree(bench::kSameSitesDir);
      dumpTree("/etc/nginx");
      continue;
    }
    double load_before = loadAverage();
    auto figures = bestOf({std::string(bench::kReferenceDir) + "/nginx.conf",
                           std::string(bench::kSameSitesDir) + "/nginx.conf", bench::kAgentConf},
                          runs);
    std::printf("load average %.1f before, %.1f after\n", load_before, loadAverage());
    print("one-site ref", n, figures[0]);
    print("same sites", n, figures[1]);
    print("agent", n, figures[2]);
    printRatio("ratio 1-site", n, figures[2], figures[0]);
    printRatio("ratio same", n, figures[2], figures[1]);
    std::fflush(stdout);
  }
  if (fds_at > 0) {
    if (auto err = bench::AgentTree(fds_at); !err.empty()) {
      std::fprintf(stderr, "agent: %s\n", err.c_str());
      return 1;
    }
    std::printf("agent      N=%-6d passes with an open-file soft limit of %llu or more\n", fds_at,
                static_cast<unsigned long long>(fdsNeeded()));
  }
  return 0;
}
