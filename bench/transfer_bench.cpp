// Load driver: the home copy of a transfer (1 GB in 100,000 files) from the stand-in source
// server over its veth pair, against a plain `rsync -a` of the same tree over the same ssh.
//
//   bench_transfer [WORK_DIR]   (default /work/tmp/s11/transfer; the trees are removed after)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
#include "pkgacct/pkgacct.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/fake_source_server.h"

namespace fs = std::filesystem;
using namespace quillmar;

namespace {

constexpr const char* kBenchSource = "7c3e4a5b-6d7f-4a8b-9c0d-1e2f3a4b5c6d";
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;
constexpr std::size_t kFileBytes = 10486;  // 100,000 files: about 1 GiB

void makeTree(const std::string& root) {
  std::string data(kFileBytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = fmt::format("{}/public_html/d{:03}", root, d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      data[0] = static_cast<char>(f);
      data[1] = static_cast<char>(d);
      std::ofstream(fmt::format("{}/f{:04}", dir, f), std::ios::binary) << data;
    }
  }
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/work/tmp/s11/transfer";
  auto* source = testing::FakeSourceServer::Shared();
  if (source == nullptr) {
    std::fprintf(stderr, "%s\n", testing::FakeSourceServer::SkipReason().c_str());
    return 1;
  }
  const std::string tree = work + "/src";
  fs::remove_all(work);
  fs::create_directories(work);
  makeTree(tree);
  // The source's home of benchu is the tree; its package is the layout writer's.
  source->AddUser("benchu", "/home/benchu");
  fs::create_directory_symlink(tree, source->Local("/home/benchu"));
  {
    pkgacct::PackInput in;
    in.Account.username = "benchu";
    in.Account.uid = 4321;
    in.Account.home = "/home/benchu";
    in.Account.sites = {{.domain = "bench.example", .docroot = "public_html"}};
    in.Manifest.primary_domain = "bench.example";
    if (!pkgacct::Write(work + "/pkg/cpmove-benchu", "", in)) return 1;
    execx::OS tar;
    if (!tar.Run(base::Context::background(),
                 {.Name = "tar",
                  .Args = {"-C", work + "/pkg", "-czf", work + "/pkg.tgz", "cpmove-benchu"}})
             .ok()) {
      return 1;
    }
    std::ifstream in_file(work + "/pkg.tgz", std::ios::binary);
    source->SetPackage("benchu", std::string(std::istreambuf_iterator<char>(in_file), {}));
  }

  execx::OS os;
  sys::Env env{os};
  auto store = std::move(state::Store::Open(env, work + "/state.json").value());
  cpmove::Options opts;
  opts.tasks_dir = work + "/tasks";
  opts.staging = work + "/staging";
  opts.home = work;
  opts.transfer_dir = work + "/transfer";
  opts.env = &env;
  cpmove::Manager manager(*store, nullptr, opts);
  cpmove::Manager::Impl impl(*store, nullptr, opts);

  int rc = 0;
  source->InNode([&] {
    auto c = manager.Connect(base::Context::background(), kBenchSource, "10.77.0.2", 22,
                             source->RootPassword(), source->Ed25519Fingerprint());
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().message().c_str());
      rc = 1;
      return;
    }
    auto src = impl.loadSource(kBenchSource);
    const std::string rshell = cpmove::internal::RShell(*src);
    double best_copy = 1e9, best_rsync = 1e9, best_round = 1e9;
    for (int round = 0; round < 3; ++round) {
      const std::string a = fmt::format("{}/dst-copy{}", work, round);
      const std::string b = fmt::format("{}/dst-rsync{}", work, round);
      fs::create_directories(a);
      fs::create_directories(b);
      // The round: packaged on the source, downloaded, unpacked and read.
      const std::string task = fmt::format("8d4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6{:02}", round);
      auto tr = std::chrono::steady_clock::now();
      if (!manager.AnalyzeRemote(task, kBenchSource, "benchu")) {
        rc = 1;
        return;
      }
      for (;;) {
        auto s = manager.Status({task}, false, "");
        if (s[0].state == "analyzed") break;
        if (s[0].state == "failed") {
          std::fprintf(stderr, "round: %s\n", s[0].error.c_str());
          rc = 1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double round_s = seconds(std::chrono::steady_clock::now() - tr);
      auto t0 = std::chrono::steady_clock::now();
      auto r =
          impl.copyHomeRemote(base::Context::background(), "/home/benchu", a, "root", *src, false);
      auto t1 = std::chrono::steady_clock::now();
      if (!r) {
        std::fprintf(stderr, "copyHomeRemote: %s\n", r.error().message().c_str());
        rc = 1;
        return;
      }
      auto o = os.Run(base::Context::background(),
                      {.Name = "rsync",
                       .Args = {"-a", "-e", rshell, "root@10.77.0.2:/home/benchu/", b + "/"},
                       .Timeout = std::chrono::hours(1)});
      auto t2 = std::chrono::steady_clock::now();
      if (!o.ok()) {
        std::fprintf(stderr, "rsync -a: %s\n", o.error->message().c_str());
        rc = 1;
        return;
      }
      best_copy = std::min(best_copy, seconds(t1 - t0));
      best_rsync = std::min(best_rsync, seconds(t2 - t1));
      best_round = std::min(best_round, round_s + seconds(t1 - t0));
      std::printf("run %d: round %.2f s + home copy %.2f s; rsync -a %.2f s\n", round, round_s,
                  seconds(t1 - t0), seconds(t2 - t1));
      fs::remove_all(a);
      fs::remove_all(b);
    }
    std::printf(
        "best: round + home copy %.2f s (home copy %.2f s), rsync -a %.2f s; speed relative to "
        "rsync -a: %.2fx (home copy alone %.2fx)\n",
        best_round, best_copy, best_rsync, best_rsync / best_round, best_rsync / best_copy);
    (void)manager.Disconnect(base::Context::background(), kBenchSource);
  });
  fs::remove_all(work);
  return rc;
}
