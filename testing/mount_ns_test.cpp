#include "testing/mount_ns.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "testing/tempdir.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

bool onTmpfs(const std::string& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == 0x01021994;  // TMPFS_MAGIC
}

// Two namespaces over a folder the machine lacks: the folder exists in them alone, the machine's
// folders beside it stay visible there, and the namespace that ends first takes nothing of the
// other's with it.
TEST(MountNamespace, AFolderTheMachineLacksExistsInTheNamespacesAlone) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  const std::string dir = "/var/lib/quillmar-mountns-" + std::to_string(::getpid());
  const std::string beside = "/var/lib/dpkg/status";
  ASSERT_FALSE(fs::exists(dir));
  ASSERT_TRUE(fs::exists(beside));

  std::promise<void> first_in, second_in;
  std::thread first([&] {
    InMountNamespace({.tmpfs = {dir}}, [&] {
      EXPECT_TRUE(onTmpfs(dir));
      EXPECT_GT(fs::file_size(beside), 0u) << "the machine's folder beside it";
      std::ofstream(dir + "/first") << "x";
      first_in.set_value();
      second_in.get_future().wait();
    });
  });
  first_in.get_future().wait();
  EXPECT_FALSE(fs::exists(dir)) << "made on the machine";
  InMountNamespace({.tmpfs = {dir}}, [&] {
    EXPECT_FALSE(fs::exists(dir + "/first"));
    std::ofstream(dir + "/file") << "kept";
    second_in.set_value();
    first.join();
    std::string text;
    std::ifstream(dir + "/file") >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(onTmpfs(dir));
  });
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace quillmar::testing
