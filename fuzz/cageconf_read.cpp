// The cage configuration as the set-user-ID launcher reads it: any bytes as the file.
//
// Properties: never a crash; every entry that passes its own check has an absolute home without
// ".." or control bytes whose last element is the user name, and ids the kernel takes as they are
// (1000 and up, below the "unchanged" id (uid_t)-1). What is read (in UTF-8) marshals and
// reads back the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "cageconf/cageconf.h"

namespace {

using namespace quillmar;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file's directory, removed when the replay ends.
  static const struct Work {
    std::string dir = [] {
      char tmpl[] = "/tmp/quillmar-fuzz-cage-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      return std::string(tmpl);
    }();
    ~Work() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } work;
  const std::string path = work.dir + "/cage.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);

  auto users = cageconf::LoadConfig(path);
  if (!users.ok()) return 0;
  for (const auto& [name, user] : *users) {
    if (!user.Validate(name).ok()) continue;
    const std::string& home = user.home;
    require(home.starts_with('/'));
    require(home.find("..") == std::string::npos);
    require(home.find("//") == std::string::npos);
    for (unsigned char c : home) require(c >= 0x20 && c != 0x7f);
    require(home.ends_with("/" + name));
    require(user.uid >= 1000 && user.gid >= 1000);
    require(user.uid < 4294967295LL && user.gid < 4294967295LL);
  }
  auto again = cageconf::LoadConfig(path);
  require(again.ok() && again->size() == users->size());
  // Names that are not UTF-8 are written with U+FFFD and may meet: round trips of the others.
  for (const auto& [name, user] : *users) {
    if (!base::valid_utf8(name) || !base::valid_utf8(user.home)) return 0;
  }
  std::string text = cageconf::Marshal({*users});
  cageconf::Config back;
  require(json::decode(text, back).ok());
  require(cageconf::Marshal(back) == text);
  return 0;
}
