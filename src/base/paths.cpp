#include "base/paths.h"

#include <algorithm>

namespace quillmar::base::paths {
namespace {

std::string join_elems(auto&& elems) {
  std::string s;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) s += '/';
    s += e;
    any = true;
  }
  return any ? clean(s) : std::string();
}

}  // namespace

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Where out may be cut back to by a "..": after the root, or after the leading ".."s.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  return join_elems(elems);
}

std::string join(std::span<const std::string> elems) {
  return join_elems(elems);
}

Result<std::string> relative(std::string_view base_path, std::string_view target_path) {
  std::string base = clean(base_path);
  std::string targ = clean(target_path);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto refuse = [&] {
    return Error("Rel: can't make " + std::string(target_path) + " relative to " +
                 std::string(base_path));
  };
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = targ[0] == '/';
  if (base_rooted != targ_rooted) return refuse();

  // base[b0:bi] and targ[t0:ti] step along the elements to the first that differ.
  std::string_view b = base, t = targ;
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (b.substr(b0, bi - b0) == "..") return refuse();
  if (b0 == bl) return std::string(t.substr(t0));
  // Up once for each element of base that is left, then down into what is left of target.
  std::string out = "..";
  for (size_t i = static_cast<size_t>(std::count(b.begin() + b0, b.end(), '/')); i > 0; --i) {
    out += "/..";
  }
  if (t0 != tl) {
    out += '/';
    out += t.substr(t0);
  }
  return out;
}

bool is_beneath(std::string_view p, std::string_view base) {
  auto rel = relative(base, p);
  return rel.ok() && *rel != ".." && !rel->starts_with("../");
}

}  // namespace quillmar::base::paths
