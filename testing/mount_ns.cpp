#include "testing/mount_ns.h"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// Copies the kept paths to a staging directory before the mounts hide them.
std::string stage(const std::vector<std::string>& keep, std::string& error) {
  if (keep.empty()) return "";
  char tmpl[] = "/tmp/quillmar-mountns-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return "";
  }
  std::error_code ec;
  for (const auto& p : keep) {
    fs::path to = fs::path(tmpl) / fs::path(p).relative_path();
    fs::create_directories(to.parent_path(), ec);
    fs::copy(p, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      error = "copy " + p + ": " + ec.message();
      return tmpl;
    }
  }
  return tmpl;
}

// Puts the staged copies back at their real paths, keeping owners and modes.
bool restore(const std::string& staged, const std::vector<std::string>& keep, std::string& error) {
  std::error_code ec;
  for (const auto& p : keep) {
    fs::path from = fs::path(staged) / fs::path(p).relative_path();
    fs::create_directories(fs::path(p).parent_path(), ec);
    fs::copy(from, p, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      error = "restore " + p + ": " + ec.message();
      return false;
    }
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      fs::path dst = fs::path(p) / fs::relative(it->path(), from);
      (void)::lchown(dst.c_str(), st.st_uid, st.st_gid);
    }
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0) {
      (void)::lchown(p.c_str(), st.st_uid, st.st_gid);
      if (!S_ISLNK(st.st_mode)) (void)::chmod(p.c_str(), st.st_mode & 07777);
    }
  }
  return true;
}

std::string setup(const PrivateMounts& m, const std::string& staged) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make / private: ") + std::strerror(errno);
  }
  for (const auto& p : m.tmpfs) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (::mount("tmpfs", p.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return "mount tmpfs on " + p + ": " + std::strerror(errno);
    }
  }
  std::string error;
  if (!staged.empty()) restore(staged, m.keep, error);
  return error;
}

}  // namespace

bool InMountNamespace(const PrivateMounts& mounts, const std::function<void()>& body) {
  std::string error;
  std::string staged = stage(mounts.keep, error);
  bool ran = false;
  if (error.empty()) {
    // A thread of its own: unshare gives it a private copy of the file-system attributes and of
    // the mount table, both gone when it ends.
    std::jthread th([&] {
      error = setup(mounts, staged);
      if (!error.empty()) return;
      ran = true;
      body();
    });
  }
  if (!staged.empty()) {
    std::error_code ec;
    fs::remove_all(staged, ec);
  }
  if (!error.empty()) ADD_FAILURE() << "private mount namespace: " << error;
  return ran && error.empty();
}

}  // namespace quillmar::testing
