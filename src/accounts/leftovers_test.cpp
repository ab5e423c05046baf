// What an account leaves outside its home goes with it: here its kernel keyrings, which the kernel
// keeps by the uid after every process of the uid ended, and its files in a world-writable folder
// that no fixed list names (a chroot tree's tmp).
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "accounts/internal.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"

namespace quillmar::accounts::internal {
namespace {

// Runs fn in a child process of uid (bare system calls only: the test has threads); fn's result
// as the child's exit status, or -1.
int asUID(uid_t uid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

long keyctl(int op, long a, long b = 0, long c = 0, long d = 0) {
  return ::syscall(SYS_keyctl, op, a, b, c, d);
}

long persistentKeyring() {
  return keyctl(KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING);
}

// Which of the account's keys the uid finds, one bit each: its user keyring's, its user session
// keyring's, its persistent keyring's.
int keysFound(uid_t uid) {
  return asUID(uid, [] {
    const auto has = [](long ring, const char* name) {
      return ring != -1 && keyctl(KEYCTL_SEARCH, ring, reinterpret_cast<long>("user"),
                                  reinterpret_cast<long>(name), 0) >= 0;
    };
    return (has(KEY_SPEC_USER_KEYRING, "qm-user") ? 1 : 0) |
           (has(KEY_SPEC_USER_SESSION_KEYRING, "qm-session") ? 2 : 0) |
           (has(persistentKeyring(), "qm-persistent") ? 4 : 0);
  });
}

TEST(Leftovers, AnAccountsKeyringsGoWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the account is a test uid)";
  const uid_t uid = static_cast<uid_t>(testing::free_id());
  // Which key could not be added, or 0.
  const int added = asUID(uid, [] {
    const auto add = [](const char* name, long ring) {
      return ring != -1 && ::syscall(SYS_add_key, "user", name, "secret", 6L, ring) >= 0;
    };
    if (!add("qm-user", KEY_SPEC_USER_KEYRING)) return 1;
    if (!add("qm-session", KEY_SPEC_USER_SESSION_KEYRING)) return 2;
    return add("qm-persistent", persistentKeyring()) ? 0 : 3;
  });
  ASSERT_EQ(added, 0);
  // Every process of the uid has ended; the next account of the uid would find them.
  ASSERT_EQ(keysFound(uid), 7);

  removeIPC(uid);
  EXPECT_EQ(keysFound(uid), 0);
}

TEST(Leftovers, AnAccountsFilesInAChrootsTmpGoWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the account is a test uid)";
  const auto uid = static_cast<uid_t>(testing::free_id());
  testing::InMountNamespace({.tmpfs = {"/srv"}}, [&] {
    namespace fs = std::filesystem;
    // /srv/jail/tmp, as a chroot tree has it: root's, world-writable, sticky.
    fs::create_directories("/srv/jail/tmp/deep");
    ASSERT_EQ(::chmod("/srv/jail/tmp", 01777), 0);
    const std::string file = "/srv/jail/tmp/deep/left";
    std::ofstream(file) << "the old tenant's";
    ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);

    const std::vector<std::string> folders = sharedFolders({});
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/srv/jail/tmp"), folders.end());
    // The uid is not handed out while the file is there.
    std::set<std::int64_t> held;
    sharedOwners(held, folders);
    EXPECT_TRUE(held.contains(uid));

    removeShared(uid, folders);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists("/srv/jail/tmp/deep"));
  });
}

}  // namespace
}  // namespace quillmar::accounts::internal
