#include "osinfo/osinfo.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace quillmar::osinfo {
namespace {

std::string in_root(std::string_view root, std::string_view path) {
  return std::string(root) + std::string(path);
}

// Release 10 and later, by the text of Major: two or more characters, or one after "9".
bool above9(std::string_view root) {
  std::string m = Major(root);
  return m.size() >= 2 || (m.size() == 1 && static_cast<unsigned char>(m[0]) > '9');
}

}  // namespace

std::string Major(std::string_view root) {
  std::ifstream in(in_root(root, "/etc/os-release"), std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& line : base::split(ss.str(), "\n")) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = base::trim_space(std::string_view(line).substr(11));
    std::string_view sv = v;
    while (!sv.empty() && sv.front() == '"') sv.remove_prefix(1);
    while (!sv.empty() && sv.back() == '"') sv.remove_suffix(1);
    return std::string(sv.substr(0, sv.find('.')));
  }
  return "";
}

std::string RedisUnit(std::string_view root) {
  for (const char* name : {"redis", "valkey"}) {
    for (const char* dir : {"/usr/lib/systemd/system", "/etc/systemd/system"}) {
      struct stat st {};
      std::string p = in_root(root, dir) + "/" + name + ".service";
      if (::stat(p.c_str(), &st) == 0) return name;
    }
  }
  return above9(root) ? "valkey" : "redis";
}

std::pair<std::string, std::string> PostfixMap(std::string_view root) {
  if (above9(root)) return {"lmdb", ".lmdb"};
  return {"hash", ".db"};
}

}  // namespace quillmar::osinfo
