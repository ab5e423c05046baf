// Translation of evaluated .htaccess files into OpenLiteSpeed virtual-host pieces.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/netaddr.h"
#include "base/strings.h"
#include "htaccess/htaccess.h"
#include "htaccess/internal.h"

namespace quillmar::htaccess {

namespace internal {

bool usablePath(std::string_view path) {
  if (path.empty()) return true;
  for (auto& seg : base::split(path, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("._~@+-").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
  }
  return true;
}

std::optional<std::string> ipRegex(const std::vector<std::string>& nets) {
  if (nets.empty()) return std::nullopt;
  std::vector<std::string> alts;
  for (auto& n : nets) {
    auto c = base::parse_cidr(n);
    if (!c) return std::nullopt;
    const base::IPNet& net = c->net;
    if (!net.ip.is4) {
      if (net.bits != 128) return std::nullopt;
      alts.push_back(escapeRegex(base::to_string(net.ip)) + "$");
      continue;
    }
    auto b = *net.ip.to4();
    int whole = net.bits / 8;
    std::string alt;
    for (int i = 0; i < whole; ++i) {
      if (i > 0) alt += "\\.";
      alt += std::to_string(b[i]);
    }
    if (whole >= 1 && whole <= 3) alt += "\\.";
    if (net.bits % 8 != 0) {
      int v = b[whole];
      int count = 1 << (8 - net.bits % 8);
      std::vector<std::string> vals;
      for (int x = v; x < v + count; ++x) vals.push_back(std::to_string(x));
      alt += "(?:" + base::join(vals, "|") + ")" + (whole == 3 ? "$" : "\\.");
    }
    if (net.bits == 32) alt += "$";
    alts.push_back(std::move(alt));
  }
  return "^(?:" + base::join(alts, "|") + ")";
}

}  // namespace internal

namespace {

using internal::escapeRegex;

std::string olsDisplayName(std::string_view path) {
  return path.empty() ? "/.htaccess" : "/" + std::string(path) + "/.htaccess";
}

std::string prefixOf(std::string_view path) {
  return path.empty() ? "^/" : "^/" + escapeRegex(path) + "(/|$)";
}

// The prefix of a path that usablePath refuses: every byte other than a letter, digit or one of
// "/._~@+-" is written as \xHH, so the line stays plain text whatever the name holds.
std::string rawPrefix(std::string_view path) {
  std::string out = "^/";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("/_~@-").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "(/|$)";
}

int depthOf(std::string_view path) {
  if (path.empty()) return 0;
  return static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1;
}

bool acUnder(const std::set<std::string>& limited, std::string_view path) {
  std::string p(path);
  while (true) {
    if (limited.contains(p)) return true;
    if (p.empty()) return false;
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash);
  }
}

void fileConds(std::vector<std::string>& out, const std::string& re) {
  out.push_back("RewriteCond %{REQUEST_FILENAME} ([^/]*)$");
  out.push_back("RewriteCond %1 " + re);
}

std::optional<std::vector<std::string>> accessRules(const std::string& prefix,
                                                    const std::string& re, const Decision& d) {
  std::vector<std::string> out;
  for (auto& r : d.Rules) {
    auto expr = internal::ipRegex(r.IPs);
    if (!expr) return std::nullopt;
    out.push_back("RewriteCond %{REMOTE_ADDR} " + *expr);
    if (!re.empty()) fileConds(out, re);
    out.push_back("RewriteRule " + prefix + " - " + (r.Grant ? "[L]" : "[F]"));
  }
  if (!re.empty()) fileConds(out, re);
  out.push_back("RewriteRule " + prefix + " - " + (d.Default ? "[L]" : "[F]"));
  return out;
}

// Whether a directory asks for any limit that leaving it out would lose.
bool protects(const Dir& d) {
  if (d.Auth) return true;
  if (d.Access && (!d.Access->Default || !d.Access->Rules.empty())) return true;
  for (auto& f : d.Files)
    if (f.Access && (!f.Access->Default || !f.Access->Rules.empty())) return true;
  return false;
}

}  // namespace

OLS TranslateOLS(const std::vector<Dir>& input, std::string_view realm_base) {
  OLS out;
  std::vector<const Dir*> sorted;
  for (auto& d : input) sorted.push_back(&d);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Dir* a, const Dir* b) { return a->Path < b->Path; });
  std::vector<const Dir*> kept;
  std::vector<std::string> closed_unusable;
  for (const Dir* d : sorted) {
    out.Warnings.insert(out.Warnings.end(), d->Warnings.begin(), d->Warnings.end());
    if (internal::usablePath(d->Path)) {
      kept.push_back(d);
      continue;
    }
    out.Warnings.push_back(fmt::format(
        "/{}/.htaccess: directory name has characters OpenLiteSpeed config cannot use; ignored",
        d->Path));
    // Its protection cannot be written: deny the whole directory instead of serving it open.
    if (protects(*d)) closed_unusable.push_back("RewriteRule " + rawPrefix(d->Path) + " - [F]");
  }
  for (const Dir* d : kept)
    out.Rules.insert(out.Rules.end(), d->Redirects.begin(), d->Redirects.end());

  std::vector<const Dir*> by_depth = kept;
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const Dir* a, const Dir* b) { return depthOf(a->Path) > depthOf(b->Path); });
  std::set<std::string> limited;
  for (const Dir* d : kept)
    if (d->Access && !d->Access->Rules.empty()) limited.insert(d->Path);

  out.Rules.insert(out.Rules.end(), closed_unusable.begin(), closed_unusable.end());
  for (const Dir* d : by_depth) {
    std::string shown = olsDisplayName(d->Path).substr(1);
    std::string prefix = prefixOf(d->Path);
    for (auto it = d->Files.rbegin(); it != d->Files.rend(); ++it) {
      if (!it->Access) continue;
      if (it->Access->Default && acUnder(limited, d->Path))
        out.Warnings.push_back(fmt::format(
            "/{}: allowing files inside a directory limited to some IP addresses is not supported",
            shown));
      if (auto lines = accessRules(prefix, it->Regex, *it->Access)) {
        out.Rules.insert(out.Rules.end(), lines->begin(), lines->end());
      } else {
        out.Warnings.push_back(fmt::format(
            "/{}: <Files> IP rule not supported (only IPv4 networks and single IPv6 addresses)",
            shown));
        // The section stays closed to everyone rather than open.
        fileConds(out.Rules, it->Regex);
        out.Rules.push_back("RewriteRule " + prefix + " - [F]");
      }
    }
  }
  for (const Dir* d : by_depth) {
    if (d->Access && d->Access->Rules.empty())
      out.Rules.push_back("RewriteRule " + prefixOf(d->Path) + " - " +
                          (d->Access->Default ? "[L]" : "[F]"));
  }

  int realms = 0;
  for (const Dir* d : kept) {
    std::string shown = olsDisplayName(d->Path).substr(1);
    if (d->Path.empty()) {
      for (auto& [code, page] : d->ErrorDocs)
        out.ErrorPages.push_back(fmt::format("errorPage {} {{\n  url {}\n}}\n", code, page));
    } else if (!d->ErrorDocs.empty()) {
      out.Warnings.push_back(fmt::format(
          "/{}/.htaccess: ErrorDocument only works in the top .htaccess of the site", d->Path));
    }
    std::string body;
    if (d->Auth) {
      std::string realm = fmt::format("{}_{}", realm_base, ++realms);
      out.Realms.push_back(
          fmt::format("realm {} {{\n  userDB {{\n    location {}\n    cacheTimeout 30\n  }}\n}}\n",
                      realm, d->Auth->UserFile));
      body += fmt::format("  realm {}\n", realm);
      if (!d->Auth->Name.empty()) body += fmt::format("  authName {}\n", d->Auth->Name);
      if (!d->Auth->Users.empty())
        body += fmt::format("  required user {}\n", base::join(d->Auth->Users, " "));
    }
    if (d->Access) {
      bool parent_limited = false;
      if (!d->Path.empty()) {
        size_t slash = d->Path.rfind('/');
        parent_limited =
            acUnder(limited, slash == std::string::npos ? "" : d->Path.substr(0, slash));
      }
      if (!d->Access->Rules.empty() || parent_limited) {
        std::vector<std::string> allow, deny;
        for (auto& r : d->Access->Rules)
          (r.Grant ? allow : deny)
              .insert((r.Grant ? allow : deny).end(), r.IPs.begin(), r.IPs.end());
        (d->Access->Default ? allow : deny).push_back("ALL");
        auto list = [](const std::vector<std::string>& v) {
          return v.empty() ? std::string() : " " + base::join(v, ", ");
        };
        body +=
            "  accessControl {\n    allow" + list(allow) + "\n    deny" + list(deny) + "\n  }\n";
        out.ContextAC = true;
      }
    }
    if (!d->Index.empty()) body += fmt::format("  indexFiles {}\n", base::join(d->Index, ", "));
    if (d->AutoIndex) body += fmt::format("  autoIndex {}\n", *d->AutoIndex ? 1 : 0);
    if (d->Expires) {
      if (d->Expires->Active)
        body += fmt::format("  enableExpires {}\n", *d->Expires->Active ? 1 : 0);
      if (!d->Expires->Default.empty())
        body += fmt::format("  expiresDefault {}\n", d->Expires->Default);
      if (!d->Expires->ByType.empty())
        body += fmt::format("  expiresByType {}\n", base::join(d->Expires->ByType, ", "));
    }
    if (!d->MIME.empty()) body += fmt::format("  addMIMEType {}\n", base::join(d->MIME, ", "));
    if (!d->Headers.empty())
      body += fmt::format("  extraHeaders <<<END_extraHeaders\n{}\nEND_extraHeaders\n",
                          base::join(d->Headers, "\n"));
    if (!d->PHP.empty())
      body += fmt::format("  phpIniOverride  {{\n{}\n  }}\n", base::join(d->PHP, "\n"));
    if (d->Rewrite && (d->Rewrite->Engine || !d->Rewrite->Lines.empty())) {
      body += "  rewrite {\n";
      if (d->Rewrite->Engine) body += fmt::format("    enable {}\n", *d->Rewrite->Engine ? 1 : 0);
      if (d->Rewrite->Inherit) body += "    inherit 1\n";
      if (!d->Rewrite->Lines.empty())
        body += fmt::format("    rules <<<END_rules\n{}\nEND_rules\n",
                            base::join(d->Rewrite->Lines, "\n"));
      body += "  }\n";
    }
    if (!body.empty()) {
      std::string location = d->Path.empty() ? "/" : "/" + d->Path + "/";
      out.Contexts.push_back(
          fmt::format("context {} {{\n  location $DOC_ROOT{}\n  allowBrowse 1\n{}}}\n", location,
                      location, body));
    }
    for (auto& f : d->Files) {
      if (!f.Headers.empty()) {
        out.Warnings.push_back(fmt::format("/{}: Header inside <Files> is not supported", shown));
        break;
      }
    }
  }
  return out;
}

}  // namespace quillmar::htaccess
