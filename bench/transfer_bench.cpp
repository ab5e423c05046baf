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
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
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
  // The source's home of benchu is the tree.
  source->AddUser("benchu", "/home/benchu");
  fs::create_directory_symlink(tree, source->Local("/home/benchu"));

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
    double best_copy = 1e9, best_rsync = 1e9;
    for (int round = 0; round < 3; ++round) {
      const std::string a = fmt::format("{}/dst-copy{}", work, round);
      const std::string b = fmt::format("{}/dst-rsync{}", work, round);
      fs::create_directories(a);
      fs::create_directories(b);
      auto t0 = std::chrono::steady_clock::now();
      auto r = impl.copyHomeRemote(base::Context::background(), "/home/benchu", a, "root", *src,
                                   false);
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
      std::printf("round %d: copyHomeRemote %.2f s, rsync -a %.2f s\n", round, seconds(t1 - t0),
                  seconds(t2 - t1));
      fs::remove_all(a);
      fs::remove_all(b);
    }
    std::printf("best: copyHomeRemote %.2f s, rsync -a %.2f s, ratio (rsync/copy) %.2f\n",
                best_copy, best_rsync, best_rsync / best_copy);
    (void)manager.Disconnect(base::Context::background(), kBenchSource);
  });
  fs::remove_all(work);
  return rc;
}
