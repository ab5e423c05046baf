// Redirect rules: the check of one rule, their order, and their Apache-style and nginx forms.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "webserver/internal.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

using base::Error;
using base::Result;

namespace {

Error invalid(std::string text) {
  return Error(base::errc::invalid, std::move(text));
}

}  // namespace

// The checks run in the order length, path, target, code, www mode, and the first failure gives
// the message.
Result<void> ValidRedirect(std::string_view path, std::string_view target, int64_t code,
                           std::string_view www, bool wildcard) {
  static const re2::RE2 path_re("^/[A-Za-z0-9._~@+,=:/-]*$");
  // Neither set admits a quote, a backslash, a space, $ or %. A checked target therefore holds no
  // back-reference of its own, and the only $1 in a substitution is the one redirectPattern adds.
  static const re2::RE2 target_re(R"(^https?://[A-Za-z0-9._~:/?#@!&()*+,=\[\]-]+$)");
  // Lengths count bytes, and the limits themselves are accepted: 500 for the path, 2000 for the
  // target.
  if (path.size() > 500 || target.size() > 2000) {
    return invalid("redirect path or target too long");
  }
  // Only a whole ".." segment is refused, so /a/..b passes. The ends_with test catches /a/..,
  // which has no slash after the dots.
  if (!re2::RE2::FullMatch(path, path_re) || path.find("//") != std::string_view::npos ||
      path.find("/../") != std::string_view::npos || path.ends_with("/..")) {
    return invalid(fmt::format("invalid redirect path {}", base::quote(path)));
  }
  bool target_ok = re2::RE2::FullMatch(target, target_re);
  if (target_ok) {
    auto u = base::parse_url(target);
    target_ok = u.ok() && !u->host.empty();
  }
  if (!target_ok) return invalid(fmt::format("invalid redirect target {}", base::quote(target)));
  if (code != 301 && code != 302) return invalid("redirect code must be 301 or 302");
  if (www != "" && www != "both" && www != "none" && www != "only") {
    return invalid(fmt::format("invalid www mode {}", base::quote(www)));
  }
  return base::ok();
}

namespace internal {

std::string quoteMeta(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Works on a copy, longest path first, so that a wildcard on /a cannot take requests meant for
// /a/b/c. Rules of equal length keep their given order.
std::vector<model::Redirect> sortedRedirects(const std::vector<model::Redirect>& rules) {
  std::vector<model::Redirect> out = rules;
  std::stable_sort(out.begin(), out.end(), [](const model::Redirect& a, const model::Redirect& b) {
    return a.path.size() > b.path.size();
  });
  return out;
}

// Returns the regex and the substitution, both still unquoted for either server. Trailing slashes
// are trimmed first, so "/" and "///" both leave an empty path, which needs its own patterns.
std::pair<std::string, std::string> redirectPattern(const model::Redirect& rule) {
  std::string_view p = rule.path;
  while (p.ends_with('/')) p.remove_suffix(1);
  std::string_view t = rule.target;
  while (t.ends_with('/')) t.remove_suffix(1);
  std::string q = quoteMeta(p);
  // An exact rule takes the path with or without one final slash and sends it to the target as
  // given, trailing slash included.
  if (!rule.wildcard) {
    if (p.empty()) return {"^/$", rule.target};
    return {"^" + q + "/?$", rule.target};
  }
  std::string sub = std::string(t) + "/$1";
  if (p.empty()) return {"^/(.*)$", sub};
  // The outer group does not capture, so $1 is the rest without its slash: for /shop, /shop/x/y
  // gives "x/y" and /shop gives nothing. /shopping does not match.
  return {"^" + q + "(?:/(.*))?$", sub};
}

// Escapes text for a double-quoted argument; the caller writes the quotes around it.
std::string cfgQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void apacheRedirects(std::string& b, std::string_view prefix,
                     const std::vector<model::Redirect>& rules) {
  for (const auto& r : sortedRedirects(rules)) {
    auto [pattern, sub] = redirectPattern(r);
    // A RewriteCond governs only the next RewriteRule, so the ACME exemption and the host
    // condition are written again for each redirect.
    fmt::format_to(std::back_inserter(b),
                   "{}RewriteCond %{{REQUEST_URI}} !^/\\.well-known/acme-challenge/\n", prefix);
    if (r.www == "none") {
      fmt::format_to(std::back_inserter(b), "{}RewriteCond %{{HTTP_HOST}} !^www\\. [NC]\n", prefix);
    } else if (r.www == "only") {
      fmt::format_to(std::back_inserter(b), "{}RewriteCond %{{HTTP_HOST}} ^www\\. [NC]\n", prefix);
    }
    // The pattern stands unquoted and keeps its single backslashes; only the quoted substitution
    // goes through cfgQuote.
    fmt::format_to(std::back_inserter(b), "{}RewriteRule {} \"{}\" [R={},L]\n", prefix, pattern,
                   cfgQuote(sub), r.code);
  }
}

void nginxRedirects(std::string& b, const std::vector<model::Redirect>& rules) {
  for (const auto& r : sortedRedirects(rules)) {
    auto [pattern, sub] = redirectPattern(r);
    // The ACME exemption becomes a lookahead inside the regex here. substr(1) drops the leading ^
    // that each pattern from redirectPattern has, so ^/a/?$ continues straight after the
    // lookahead.
    std::string guarded = "^(?!/\\.well-known/acme-challenge/)" + pattern.substr(1);
    std::string rule = fmt::format("rewrite \"{}\" \"{}\" {};", cfgQuote(guarded), cfgQuote(sub),
                                   r.code == 302 ? "redirect" : "permanent");
    // Both "" and "both" mean any host and need no condition; the other two modes wrap the rewrite
    // in a case-insensitive test of $host.
    if (r.www == "none" || r.www == "only") {
      fmt::format_to(std::back_inserter(b), "    if ($host {} \"{}\") {{\n        {}\n    }}\n",
                     r.www == "none" ? "!~*" : "~*", cfgQuote("^www\\."), rule);
    } else {
      fmt::format_to(std::back_inserter(b), "    {}\n", rule);
    }
  }
}

}  // namespace internal

}  // namespace quillmar::webserver
