// Small helpers of the evaluation: the line check, expiry values, networks, wildcards, modules.
#include <re2/re2.h>

#include <array>
#include <bit>
#include <cstdint>

#include "base/netaddr.h"
#include "base/strings.h"
#include "htaccess/internal.h"

namespace quillmar::htaccess::internal {

bool safeLine(std::string_view text) {
  if (text.size() > 2000 || text.find("<<<") != std::string_view::npos) return false;
  for (unsigned char c : text) {
    if (c == '\t') continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

namespace {

// A decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<std::int64_t> atoi(std::string_view s) {
  auto n = base::parse_int(s);
  if (!n.ok()) return std::nullopt;
  return *n;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> expiresValue(std::string_view text) {
  std::string t = base::trim_space(text);
  if (t.size() >= 2 && (t[0] == 'A' || t[0] == 'M')) {
    if (auto n = atoi(std::string_view(t).substr(1)); n && *n >= 0)
      return std::string(1, t[0]) + std::to_string(*n);
  }
  auto words = base::fields(base::to_lower_ascii(t));
  if (words.size() < 4 || words.size() % 2 != 0 || words[1] != "plus") return std::nullopt;
  std::string letter;
  if (words[0] == "now" || words[0] == "access") {
    letter = "A";
  } else if (words[0] == "modification") {
    letter = "M";
  } else {
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> units{{
      {"year", 31536000},
      {"month", 2592000},
      {"week", 604800},
      {"day", 86400},
      {"hour", 3600},
      {"minute", 60},
      {"second", 1},
  }};
  std::int64_t sum = 0;
  for (size_t i = 2; i < words.size(); i += 2) {
    auto n = atoi(words[i]);
    if (!n) return std::nullopt;
    std::string_view unit = words[i + 1];
    if (unit.ends_with('s')) unit.remove_suffix(1);
    std::int64_t secs = 0;
    for (auto& [name, s] : units)
      if (name == unit) secs = s;
    if (secs == 0) return std::nullopt;
    std::int64_t part = 0;
    if (__builtin_mul_overflow(*n, secs, &part) || __builtin_add_overflow(sum, part, &sum))
      return std::nullopt;
  }
  return letter + std::to_string(sum);
}

std::optional<std::string> cidr(std::string_view text) {
  if (auto ip = base::parse_ip(text)) {
    if (auto v4 = ip->to4())
      return base::to_string(base::IPAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3])) + "/32";
    return base::to_string(*ip) + "/128";
  }
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    // The older partial form: "10.1" is 10.1.0.0/16.
    std::string_view t = text;
    if (t.ends_with('.')) t.remove_suffix(1);
    auto parts = base::split(t, ".");
    if (parts.empty() || parts.size() > 3) return std::nullopt;
    for (auto& p : parts) {
      if (!allDigits(p) || p.size() > 3 || std::stoi(p) > 255) return std::nullopt;
    }
    std::string out = base::join(parts, ".");
    for (size_t i = parts.size(); i < 4; ++i) out += ".0";
    return out + "/" + std::to_string(8 * parts.size());
  }
  std::string_view addr = text.substr(0, slash);
  std::string mask(text.substr(slash + 1));
  if (auto m = base::parse_ip(mask); m && m->is4) {
    auto b = *m->to4();
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                      (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    int ones = std::countl_one(v);
    if (ones < 32 && (v << ones) != 0) return std::nullopt;  // not contiguous
    mask = std::to_string(ones);
  }
  auto c = base::parse_cidr(std::string(addr) + "/" + mask);
  if (!c) return std::nullopt;
  return base::to_string(c->net);
}

std::string escapeRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string wildcard(std::string_view pattern) {
  // Multi-byte characters pass through escapeRegex unchanged, so bytes serve as characters here.
  std::string out;
  for (char c : pattern) {
    if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else {
      out += escapeRegex(std::string_view(&c, 1));
    }
  }
  return out;
}

bool moduleLoaded(std::string_view name) {
  std::string n = base::to_lower_ascii(base::trim_space(name));
  if (n.ends_with(".c")) n.resize(n.size() - 2);
  if (n.starts_with("mod_")) n.erase(0, 4);
  if (n.ends_with("_module")) n.resize(n.size() - 7);
  if (n.starts_with("php")) return true;
  static constexpr std::array<std::string_view, 20> present{
      "rewrite",    "headers",       "expires",    "deflate",    "mime",
      "dir",        "autoindex",     "alias",      "authz_core", "authz_host",
      "authz_user", "access_compat", "auth_basic", "authn_file", "authn_core",
      "setenvif",   "env",           "filter",     "litespeed",  "lsapi"};
  for (auto p : present)
    if (p == n) return true;
  return false;
}

bool compiles(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  return re.ok();
}

}  // namespace quillmar::htaccess::internal
