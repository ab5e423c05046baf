// The panel front's cookies: any bytes as the listener's address (which with its role names its
// cookie tag),
// the browser's Cookie headers, and the Set-Cookie of phpMyAdmin and of Roundcube.
//
// Properties: never a crash; phpMyAdmin gets a session cookie only from this listener's tagged
// one (untagged, value unchanged), and otherwise only its preference cookies as sent; Roundcube
// gets only its own cookies as sent; a rewritten Set-Cookie holds one Path, no Domain, and Secure;
// its Path is phpMyAdmin's own put under /pma (kept when it already is there; /pma/ when it names
// no absolute path), or Roundcube's own when it lies under /webmail/ (else /webmail/); nothing
// rewritten gains a line break the input lacked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "panelproxy/config.h"
#include "panelproxy/proxy.h"
#include "pma/routes.h"
#include "property.h"

using namespace quillmar;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The name=value pieces of Cookie headers as a browser sends them.
Pairs pairsOf(const std::vector<std::string>& values) {
  Pairs out;
  for (const auto& v : values) {
    for (const auto& piece : base::split(v, ";")) {
      std::string p = base::trim_space(piece);
      auto eq = p.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      out.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
  }
  return out;
}

bool has(const Pairs& ps, std::string_view name, std::string_view value) {
  for (const auto& [n, v] : ps) {
    if (n == name && v == value) return true;
  }
  return false;
}

std::string_view bare(std::string_view name) {
  for (std::string_view p : {"__Secure-", "__Host-"}) {
    if (name.starts_with(p)) return name.substr(p.size());
  }
  return name;
}

bool session(std::string_view name) {
  return bare(name).starts_with("phpMyAdmin") || bare(name) == "QuillmarSSO";
}

bool breaks(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// The attributes of a Set-Cookie value after its first piece, lower-cased names and values.
std::vector<std::pair<std::string, std::string>> attributes(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  auto pieces = base::split(v, "; ");
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto eq = pieces[i].find('=');
    std::string name = base::to_lower_ascii(base::trim_space(pieces[i].substr(0, eq)));
    out.emplace_back(name, eq == std::string::npos ? "" : pieces[i].substr(eq + 1));
  }
  return out;
}

// The Path a browser takes from a Set-Cookie value: the last one, its value trimmed.
std::optional<std::string> pathOf(std::string_view v) {
  std::optional<std::string> path;
  auto pieces = base::split(v, ";");
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string p = base::trim_space(pieces[i]);
    const auto eq = p.find('=');
    if (base::to_lower_ascii(base::trim_space(p.substr(0, eq))) != "path") continue;
    path = eq == std::string::npos ? "" : base::trim_space(p.substr(eq + 1));
  }
  return path;
}

// The Path the rewriting must give: the original one when it is already in the folder; for
// phpMyAdmin (under "/pma") the prefix and the original path; else the folder.
std::string wantedPath(std::string_view in, std::string_view under) {
  const std::optional<std::string> p = pathOf(in);
  const bool graft = !under.ends_with("/");
  const std::string folder = std::string(under) + (graft ? "/" : "");
  if (!p || !p->starts_with("/") || *p == "/") return folder;
  if (p->starts_with(folder) || (graft && *p == under)) return *p;
  return graft ? std::string(under) + *p : folder;
}

void rewritten(std::string_view out, std::string_view in, std::string_view under) {
  int paths = 0, secure = 0;
  const std::string want = wantedPath(in, under);
  for (const auto& [name, value] : attributes(out)) {
    QM_FUZZ_CHECK(name != "domain");
    if (name == "path") {
      ++paths;
      QM_FUZZ_CHECK(value.starts_with(under) || value + "/" == under);
      QM_FUZZ_CHECK(value == want);
    }
    if (name == "secure") ++secure;
  }
  QM_FUZZ_CHECK(paths == 1 && secure >= 1);
  if (!breaks(in)) QM_FUZZ_CHECK(!breaks(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines =
      base::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n");
  if (lines.size() < 2) return 0;
  panelproxy::Config cfg;
  cfg.Listen = lines[0];
  // The role is the operator's, one of a few words: its first byte picks one.
  static const char* const kRoles[] = {"", "customer", "admin", "webmail", "both"};
  cfg.Role = lines.size() > 2 && !lines[1].empty()
                 ? kRoles[static_cast<unsigned char>(lines[1][0]) % std::size(kRoles)]
                 : "";
  const std::string tag = panelproxy::CookieTag(cfg);
  QM_FUZZ_CHECK(tag.starts_with("_"));
  const std::string set_cookie = lines.back();
  const std::vector<std::string> cookies(lines.begin() + 1, lines.end() - 1);
  const Pairs sent = pairsOf(cookies);
  bool sent_breaks = false;
  for (const auto& c : cookies) sent_breaks = sent_breaks || breaks(c);

  const std::string pma = pma::ForwardCookies(cookies, tag);
  if (!sent_breaks) QM_FUZZ_CHECK(!breaks(pma));
  for (const auto& [name, value] : pairsOf({pma})) {
    if (session(name)) {
      QM_FUZZ_CHECK(has(sent, name + tag, value));
    } else {
      QM_FUZZ_CHECK(bare(name).starts_with("pma") && has(sent, name, value));
    }
  }

  const std::string mail = pma::WebmailCookies(cookies);
  if (!sent_breaks) QM_FUZZ_CHECK(!breaks(mail));
  for (const auto& [name, value] : pairsOf({mail})) {
    QM_FUZZ_CHECK(name.starts_with("roundcube_") && has(sent, name, value));
  }

  rewritten(pma::RewriteSetCookie(set_cookie, tag), set_cookie, "/pma");
  rewritten(pma::WebmailSetCookie(set_cookie), set_cookie, "/webmail/");
  return 0;
}
