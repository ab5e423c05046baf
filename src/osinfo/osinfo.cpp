#include "osinfo/osinfo.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "sys/files.h"

namespace quillmar::osinfo {
namespace {

std::string inRoot(std::string_view root, std::string_view path) {
  return std::string(root) + std::string(path);
}

// Release 10 and later, by the text of Major: two or more characters, or one after "9".
bool above9(std::string_view root) {
  std::string m = Major(root);
  return m.size() >= 2 || (m.size() == 1 && static_cast<unsigned char>(m[0]) > '9');
}

}  // namespace

std::optional<std::vector<std::string>> Values(std::string_view key, std::string_view path) {
  auto text = sys::ReadFile(std::string(path), sys::kTextFileCap);
  if (!text.ok()) return std::nullopt;
  std::vector<std::string> out;
  const std::string prefix = std::string(key) + "=";
  for (const auto& line : base::split(*text, "\n")) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::string_view Unquote(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

std::string Major(std::string_view root) {
  auto values = Values("VERSION_ID", inRoot(root, kOSRelease));
  if (!values || values->empty()) return "";
  std::string v = base::trim_space(values->front());
  std::string_view sv = Unquote(v);
  return std::string(sv.substr(0, sv.find('.')));
}

std::string RedisUnit(std::string_view root) {
  for (const char* name : {"redis", "valkey"}) {
    for (const char* dir : {"/usr/lib/systemd/system", "/etc/systemd/system"}) {
      struct stat st {};
      std::string p = inRoot(root, dir) + "/" + name + ".service";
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
