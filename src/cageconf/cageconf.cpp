#include "cageconf/cageconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quillmar::cageconf {

namespace {

// (uid_t)-1 and (gid_t)-1.
constexpr long long kNoID = 4294967295LL;

// ^[a-z][a-z0-9]{1,31}$
bool validCageName(std::string_view name) {
  if (name.size() < 2 || name.size() > 32) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string lastElement(std::string_view p) {
  auto pos = p.rfind('/');
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

}  // namespace

base::Result<void> User::Validate(std::string_view name) const {
  if (!validCageName(name)) return base::Error(fmt::format("invalid user {}", base::quote(name)));
  if (uid < 1000 || gid < 1000) {
    return base::Error(fmt::format("refusing to cage system uid/gid {}/{}", uid, gid));
  }
  // The kernel's ids are 32 bits, and (uid_t)-1 means "unchanged": a wider id would be cut to
  // another one (4294967296 to root's) when privileges are dropped.
  if (uid >= kNoID || gid >= kNoID) {
    return base::Error(fmt::format("invalid uid/gid {}/{}", uid, gid));
  }
  // The prefix test is on "/home" as text: /home2/alice is a valid home for alice.
  const bool control = std::any_of(home.begin(), home.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
  if (control || home != base::paths::clean(home) || !home.starts_with("/home") ||
      lastElement(home) != name) {
    return base::Error(fmt::format("invalid home {}", base::quote(home)));
  }
  return base::ok();
}

base::Result<Users> LoadConfig(const std::string& path) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return Users{};
    return base::Error::os("open", path, errno);
  }
  // The set-user-id launcher trusts what the file says: it is read only when root (or the
  // reading user itself, for a program not running as root) owns it and nobody else may write it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", path, errno);
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
    return base::Error(
        fmt::format("cage config: {} must be owned by root and not writable by others", path));
  }
  auto text = base::read_all(fd.get(), path);
  if (!text.ok()) return std::move(text).error();
  Config cfg;
  if (auto r = json::decode(*text, cfg); !r.ok()) {
    return base::wrap("cage config", std::move(r).error());
  }
  return std::move(cfg.users);
}

std::string Marshal(const Config& cfg) {
  return json::encode(cfg, {.indent = "  "}) + "\n";
}

}  // namespace quillmar::cageconf
