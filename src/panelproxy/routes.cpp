#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "panelproxy/proxy.h"

namespace quillmar::panelproxy {

namespace {

// One trailing "/" removed (unless the path is "/"), lower-cased.
std::string reduce(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return base::to_lower_ascii(path);
}

bool under(std::string_view p, std::string_view prefix) {
  return p == prefix ||
         (p.starts_with(prefix) && p.size() > prefix.size() && p[prefix.size()] == '/');
}

// Whether CanonicalPath gives path back as it is: "/" or segments that are neither empty, "."
// nor "..", with at most a trailing "/".
bool canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  std::string_view rest = path.substr(1);
  if (rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Whether a path segment names a PHP script as a server may take it: it ends in ".php" in any
// case, trailing dots and blanks set aside ("index.php." is index.php where they are dropped).
bool scriptSegment(std::string_view seg) {
  while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  return seg.size() >= 4 && base::to_lower_ascii(seg.substr(seg.size() - 4)) == ".php";
}

}  // namespace

std::string CookieTag(const Config& cfg) {
  std::string_view listen = cfg.Listen;
  size_t colon = listen.rfind(':');
  std::string_view port = colon == std::string_view::npos ? listen : listen.substr(colon + 1);
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) return "_p" + std::string(port);
  if (!cfg.Role.empty()) return "_" + cfg.Role;
  return "_panel";
}

std::string CanonicalPath(std::string_view path) {
  if (canonical(path)) return std::string(path);
  const bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skipped
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

Route RouteFor(std::string_view role, std::string_view path) {
  const std::string p = reduce(path);
  for (std::string_view shared : {"/build", "/assets", "/storage", "/api"}) {
    if (under(p, shared)) return {true, ""};
  }
  if (p == "/up" || p == "/favicon.ico" || p == "/robots.txt") return {true, ""};
  if (role == "admin") {
    if (under(p, "/admin") || p == "/login" || p == "/logout") return {true, ""};
    return {false, "/admin"};
  }
  if (role == "customer") {
    if (under(p, "/panel")) return {true, ""};
    return {false, "/panel"};
  }
  return {true, ""};
}

std::optional<std::vector<std::string>> GuardPaths(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  path = path.substr(0, path.find_first_of("?#"));
  // The path as written, and with each segment's trailing dots and blanks dropped as a server may
  // drop them (/admin. and /admin%20. are /admin there); "." and ".." stay what they are.
  std::string out, trimmed;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    elem = elem.substr(0, elem.find(';'));
    while (!elem.empty() && elem.front() == ' ') elem.remove_prefix(1);
    while (!elem.empty() && elem.back() == ' ') elem.remove_suffix(1);
    std::string_view bare = elem;
    if (bare != "." && bare != "..") {
      while (!bare.empty() && (bare.back() == '.' || bare.back() == ' ')) bare.remove_suffix(1);
    }
    if (i > 0) {
      out += '/';
      trimmed += '/';
    }
    out += elem;
    trimmed += bare;
    i = j + 1;
  }
  std::vector<std::string> readings;
  const auto add = [&](std::string p) {
    if (std::find(readings.begin(), readings.end(), p) == readings.end()) {
      readings.push_back(std::move(p));
    }
  };
  // The panel's project root may be served with a rewrite into its public/ folder, where the front
  // controller takes /public as its base and routes /public/admin as /admin.
  const auto add_with_base = [&](const std::string& p) {
    add(p);
    const std::string head = base::to_lower_ascii(std::string_view(p).substr(0, 8));
    if (head == "/public") add("/");
    if (head == "/public/") add(p.substr(7));
  };
  // PHP hands what follows a script to it as PATH_INFO, and the panel's front controller finds its
  // own name anywhere in the path and routes on what follows it: /index.php/admin and
  // /public/index.php/admin are /admin to it. Every such cut is a reading of its own.
  for (const std::string& clean : {CanonicalPath(out), CanonicalPath(trimmed)}) {
    add_with_base(clean);
    for (size_t at = 1; at < clean.size();) {
      size_t end = clean.find('/', at);
      if (end == std::string::npos) end = clean.size();
      if (scriptSegment(std::string_view(clean).substr(at, end - at))) {
        add_with_base(end == clean.size() ? "/" : clean.substr(end));
      }
      at = end + 1;
    }
  }
  return readings;
}

bool StaffPath(std::string_view path) {
  const std::string p = reduce(path);
  return p == "/" || p == "/login" || p == "/logout" || p == "/admin" || p.starts_with("/admin/");
}

}  // namespace quillmar::panelproxy
