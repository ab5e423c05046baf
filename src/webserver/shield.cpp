// The web-server side of the shield: the rules that send clients under check to the check page,
// the refusal of listed AI crawlers, the placeholder map files and the shield's list of sites.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <boost/describe/class.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "shield/relay_key.h"
#include "validate/validate.h"
#include "webserver/internal.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

using base::Result;

namespace {

// The shield's list of followed sites.
struct ShieldSite {
  std::string vhost{};
  std::vector<std::string> names{};
  std::string access_log{};
  std::string account{};
};
BOOST_DESCRIBE_STRUCT(ShieldSite, (), (vhost, names, access_log, account))
constexpr auto json_options(const ShieldSite*) {
  return std::array{json::Opt{"account", json::omitempty}};
}

struct SitesConfig {
  std::string web_server{};
  std::vector<ShieldSite> sites{};
};
BOOST_DESCRIBE_STRUCT(SitesConfig, (), (web_server, sites))

// Whether the regular file at path holds exactly content. Compares through a small buffer: the
// list of a large node runs to megabytes, and a fresh buffer of that size costs more in page
// faults than the compare itself.
bool sameContent(const std::string& path, std::string_view content) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != content.size()) {
    return false;
  }
  std::array<char, 64 * 1024> buf;
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == content.size();
    auto got = static_cast<size_t>(n);
    if (got > content.size() - at ||
        content.compare(at, got, std::string_view(buf.data(), got)) != 0) {
      return false;
    }
    at += got;
  }
}

constexpr std::array<std::string_view, 6> kMapFiles = {"ip.map", "wl.map",   "site.map",
                                                       "ip.geo", "wl.nginx", "site.nginx"};

std::string mapFile(std::string_view name) {
  return fmt::format("{}/{}", internal::kShieldMapsDir, name);
}

// The usable bot names, quoted for a regular expression and joined with "|"; empty when none.
std::string botAlternatives(const std::vector<std::string>& bots) {
  static const re2::RE2 bot_re("^[A-Za-z0-9][A-Za-z0-9._-]{1,47}$");
  std::string out;
  for (const auto& name : bots) {
    if (!re2::RE2::FullMatch(name, bot_re)) continue;
    if (!out.empty()) out += '|';
    out += internal::quoteMeta(name);
  }
  return out;
}

}  // namespace

namespace internal {

std::string shieldRewriteRules(std::string_view x, std::string_view key) {
  // The relay key and the address first: the first value of a name counts, and a Host cannot put
  // one before them.
  const std::string first = key.empty() ? "" : fmt::format("{}={}&", shield::kRelayKeyParam, key);
  // Under Apache the rules that carry the key are skipped in sub-requests: a .htaccess
  // look-ahead (%{LA-U:…}) runs one for a URI of its choosing and reads back the query it was
  // rewritten to.
  const bool apache = x == kShieldApacheProxy;
  const std::string_view proxied = apache ? "P,L,NS" : "P,L";
  // Under Apache a site is named by its virtual host (a Host spelled otherwise, or none, or one no
  // host has, reaches the same host), or where the host cannot say, as Apache reads the request's
  // host (lower case, no trailing dot, the host's own name when the request names none); the
  // whitelist by the request's host as Apache reads it. The condition's %1 is the name.
  const std::string site =
      apache ? fmt::format("RewriteCond \"%{{ENV:{}}}|%{{SERVER_NAME}}\" ^\\|?([^|:]+)\n",
                           kShieldSiteEnv)
             : std::string("RewriteCond %{HTTP_HOST} ^([^:]+)\n");
  const std::string_view host = apache ? "%{SERVER_NAME}" : "%{HTTP_HOST}";
  std::string action = x.empty() ? fmt::format("{}challenge [PT,L]", kShieldPath)
                                 : fmt::format("{}{}challenge?{}ip=%{{REMOTE_ADDR}} [{}]", x,
                                               kShieldPath, first, proxied);
  std::string b;
  auto out = std::back_inserter(b);
  if (apache) {
    fmt::format_to(out,
                   "{}RewriteRule ^/\\.well-known/quillmar-shield/(.*)$ "
                   "{}/.well-known/quillmar-shield/$1?{}ip=%{{REMOTE_ADDR}}&host=%1 [{}]\n",
                   site, x, first, proxied);
  } else if (!x.empty()) {
    fmt::format_to(out,
                   "RewriteRule ^/\\.well-known/quillmar-shield/(.*)$ "
                   "{}/.well-known/quillmar-shield/$1?{}ip=%{{REMOTE_ADDR}}&host=%{{HTTP_HOST}} "
                   "[{}]\n",
                   x, first, proxied);
  } else {
    b += "RewriteRule ^/\\.well-known/quillmar-shield/ - [L]\n";
  }
  fmt::format_to(out,
                 "RewriteCond {} ^([^:]+)\n"
                 "RewriteCond ${{quillmarwl:%1|0}} =1\n"
                 "RewriteRule ^ - [E=QUILLMARWL:1]\n",
                 host);
  std::string labels;
  for (int n = 1; n <= 4; ++n) {
    labels += "[^.:]+\\.";
    fmt::format_to(out,
                   "RewriteCond {} ^{}([^:]+)\n"
                   "RewriteCond ${{quillmarwl:*.%1|0}} =1\n"
                   "RewriteRule ^ - [E=QUILLMARWL:1]\n",
                   host, labels);
  }
  fmt::format_to(out,
                 "RewriteCond %{{ENV:QUILLMARWL}} !=1\n"
                 "RewriteCond ${{quillmarip:%{{REMOTE_ADDR}}|-}} =c\n"
                 "RewriteRule ^ {}\n",
                 action);
  fmt::format_to(out,
                 "RewriteCond %{{ENV:QUILLMARWL}} !=1\n"
                 "{}"
                 "RewriteCond ${{quillmarsite:%1|-}} =c\n"
                 "RewriteCond ${{quillmarip:%{{REMOTE_ADDR}}|-}} !=p\n"
                 "RewriteRule ^ {}\n",
                 site, action);
  return b;
}

std::string aiBotRules(const std::vector<std::string>& bots) {
  std::string alts = botAlternatives(bots);
  if (alts.empty()) return "";
  return fmt::format(
      "RewriteCond %{{REQUEST_URI}} !^/robots\\.txt$\n"
      "RewriteCond %{{HTTP_USER_AGENT}} ({}) [NC]\n"
      "RewriteRule ^ - [F,L]\n",
      alts);
}

std::string nginxAIMaps(const std::vector<std::string>& bots) {
  std::string alts = botAlternatives(bots);
  std::string b = "map $http_user_agent $quillmar_ai_ua { default 0;";
  if (!alts.empty()) b += fmt::format(" \"~*({})\" 1;", alts);
  b += " }\n";
  b += "map \"$quillmar_ai_ua:$uri\" $quillmar_ai { default 0; \"~^1:(?!/robots\\.txt$)\" 1; }\n";
  return b;
}

std::string indent(std::string_view text, std::string_view prefix) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  for (const auto& piece : base::split(text, "\n")) {
    out += prefix;
    out += piece;
    out += '\n';
  }
  return out;
}

// httpd compiles every rewrite condition and rule once per virtual host that names it: the
// shield's twenty or so, in every virtual host of a node, took about half of `apache2 -t`. Under
// Apache alone they are written once at server level (ApacheServer) and each virtual host of the
// agent's takes them in ahead of its own rules; a virtual host that does not ask for them is not
// touched. LiteSpeed keeps this copy per virtual host: it serves the challenge from a local page.
void apacheShield(std::string& b, const std::vector<std::string>& bots) {
  b += "    # quillmar-shield\n    RewriteEngine On\n";
  b += "    <IfModule !LiteSpeed>\n        RewriteOptions InheritBefore\n    </IfModule>\n";
  b += "    <IfModule LiteSpeed>\n";
  if (std::string ai = aiBotRules(bots); !ai.empty()) b += indent(ai, "        ");
  b += indent(apacheShieldMaps(), "        ");
  auto out = std::back_inserter(b);
  fmt::format_to(out, "        Alias /.well-known/quillmar-shield/ {}/\n", kShieldWWW);
  fmt::format_to(out, "        <Directory {}/>\n", kShieldWWW);
  b += "            AllowOverride All\n"
       "            Require all granted\n"
       "        </Directory>\n";
  b += indent(shieldRewriteRules("", ""), "        ");
  b += "    </IfModule>\n";
}

std::string apacheShieldMaps() {
  std::string b;
  auto out = std::back_inserter(b);
  fmt::format_to(out, "RewriteMap quillmarip \"txt:{}\"\n", mapFile("ip.map"));
  fmt::format_to(out, "RewriteMap quillmarwl \"txt:{}\"\n", mapFile("wl.map"));
  fmt::format_to(out, "RewriteMap quillmarsite \"txt:{}\"\n", mapFile("site.map"));
  return b;
}

namespace {

// The location that hands the shield's path to the daemon. The daemon answers from the path and
// the client's address and site in the query alone (a visitor passes a site's check by the site it
// asked for) and reads no request header but the relay key. The location sets no header: it takes
// the key's header from the node-wide file of root's alone (NginxShieldHTTP), as this file is
// readable by all, and a header list of its own would be compiled again for every server block
// (about 4 KiB each). The daemon's socket is written out: a proxy_pass holding a variable may name
// an HTTPS upstream when a request comes, so nginx builds a TLS client context for every such
// location (about 13 KiB a server block). The client's address replaces whatever query the request
// brought. It serves no file, and it takes what every such location takes so that its requests are
// logged (nginxNoFiles).
void nginxShieldLocation(std::string& b) {
  auto out = std::back_inserter(b);
  b += "    # quillmar-shield\n";
  fmt::format_to(out, "    location ^~ {} {{\n", kShieldPath);
  nginxNoFiles(b, "        ");
  b += "        set $args ip=$remote_addr&host=$server_name;\n";
  fmt::format_to(out, "        proxy_pass http://unix:{}:{};\n", kShieldSocket, kShieldPath);
  b += "        proxy_read_timeout 15s;\n"
       "    }\n";
}

}  // namespace

// A log path holding a variable is written only after nginx has found the root of the location
// that answered, and with links refused that search walks every part of the request's path
// below the root, so the line of a request whose last part is not in the root itself
// (/wp-admin/admin-ajax.php, the check page /.well-known/quillmar-shield/challenge) is dropped.
// A location that serves no file from the document root has no link to refuse: it follows links
// and looks for its root in the log directory, which the workers can always pass through, even
// where the document root is missing or closed to them.
void nginxNoFiles(std::string& b, std::string_view pad) {
  fmt::format_to(std::back_inserter(b), "{0}root {1};\n{0}disable_symlinks off;\n", pad, kLogDir);
}

void nginxShield(std::string& b) {
  nginxShieldLocation(b);
  b += "    if ($quillmar_ai) {\n"
       "        return 403;\n"
       "    }\n"
       "    if ($quillmar_challenge) {\n";
  fmt::format_to(std::back_inserter(b), "        rewrite ^ {}challenge last;\n", kShieldPath);
  b += "    }\n";
}

// Every `if` costs nginx a whole set of location configurations per server block, so both checks
// share one: $quillmar_shield_uri (NginxShieldHTTP) names the check page for a client under check
// and kShieldRefusedPath for a listed crawler, which the server's hidden-file location refuses.
void nginxShieldOneCheck(std::string& b) {
  nginxShieldLocation(b);
  b += "    if ($quillmar_shield_uri) {\n"
       "        rewrite ^ $quillmar_shield_uri last;\n"
       "    }\n";
}

void olsShieldMaps(std::string& b) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> maps = {
      {{"quillmarip", "ip.map"}, {"quillmarwl", "wl.map"}, {"quillmarsite", "site.map"}}};
  for (auto [name, file] : maps) {
    fmt::format_to(std::back_inserter(b), "  map {} {{\n    location txt:{}\n  }}\n", name,
                   mapFile(file));
  }
}

Result<std::string> relayKey(sys::Tx& tx, bool* made) {
  const std::string path(shield::kRelayKeyPath);
  std::string key = QM_TRY(shield::ReadRelayKey(path));
  if (made != nullptr) *made = key.empty();
  if (!key.empty()) return key;
  key = QM_TRY(shield::NewRelayKey());
  QM_CHECK(tx.WriteFile(path, key + "\n", 0600));
  return key;
}

Result<void> ensureShieldMaps(sys::Tx& tx, const sys::Env& env) {
  for (auto name : kMapFiles) {
    std::string path = mapFile(name);
    if (env.Exists(path)) continue;
    QM_CHECK(tx.WriteFile(path, "# Managed by quillmar-shield. Do not edit.\n", 0644));
  }
  return base::ok();
}

Result<void> syncNginxShield(sys::Tx& tx, const sys::Env& env,
                             const model::NodeSettings& settings) {
  if (!settings.shield) return base::ok();
  QM_CHECK(ensureShieldMaps(tx, env));
  const std::string key = QM_TRY(relayKey(tx));
  // nginx's master reads it as root; no account may read the key.
  return tx.WriteFile(std::string(kNginxShieldConf), NginxShieldHTTP(settings.shield_ai_bots, key),
                      0600);
}

}  // namespace internal

std::string ApacheServer(const model::NodeSettings& settings, std::string_view relay_key) {
  std::string b =
      "# Managed by Quillmar agent: node-wide rules, taken in by the agent's virtual hosts.\n";
  auto out = std::back_inserter(b);
  fmt::format_to(out, "<Directory {}/.well-known/acme-challenge/>\n", internal::kAcmeRoot);
  b += "    Require all granted\n</Directory>\n<IfModule !LiteSpeed>\n";
  if (settings.shield) {
    b += internal::indent(internal::apacheShieldMaps(), "    ");
    if (std::string ai = internal::aiBotRules(settings.shield_ai_bots); !ai.empty()) {
      b += internal::indent(ai, "    ");
    }
    b += internal::indent(internal::shieldRewriteRules(internal::kShieldApacheProxy, relay_key),
                          "    ");
  }
  fmt::format_to(out,
                 "    RewriteRule ^/\\.well-known/acme-challenge/(.*)$ "
                 "{}/.well-known/acme-challenge/$1 [L]\n",
                 internal::kAcmeRoot);
  b += "</IfModule>\n";
  return b;
}

std::string NginxShieldHTTP(const std::vector<std::string>& bots, std::string_view relay_key) {
  std::string b = "# Managed by Quillmar agent: quillmar-shield challenge maps.\n";
  b += internal::nginxAIMaps(bots);
  auto out = std::back_inserter(b);
  fmt::format_to(out, "geo $quillmar_ip {{ default -; include {}; }}\n", mapFile("ip.geo"));
  fmt::format_to(out, "map $host $quillmar_wl {{ hostnames; default 0; include {}; }}\n",
                 mapFile("wl.nginx"));
  // A site's check by the site's own server block (a name no block has reaches the first one
  // where no default server comes before it), the whitelist by the visitor's host.
  fmt::format_to(out, "map $server_name $quillmar_site {{ hostnames; default -; include {}; }}\n",
                 mapFile("site.nginx"));
  b += "map $uri $quillmar_own { default 0; \"~^/\\.well-known/quillmar-shield/\" 1; }\n";
  // The relay key goes to the daemon in a header (a query is written out whole in the error log's
  // line of a request that failed). Every location that proxies and sets no header of its own
  // takes this one: of the agent's, the shield's location alone (the applications' and Apache's
  // set their own); the key is sent for the shield's path only. The map reads $uri itself when
  // the request is proxied: $quillmar_own keeps what it was before the check's rewrite.
  fmt::format_to(out,
                 "map $uri $quillmar_shield_key {{ default \"\"; "
                 "\"~^/\\.well-known/quillmar-shield/\" \"{}\"; }}\n",
                 relay_key);
  fmt::format_to(out, "proxy_set_header {} $quillmar_shield_key;\n", shield::kRelayKeyHeader);
  b += "map \"$quillmar_own:$quillmar_wl:$quillmar_ip:$quillmar_site\" $quillmar_challenge { "
       "default 0; \"~^0:0:c:\" 1; \"~^0:0:-:c$\" 1; }\n";
  // Both checks in one value: a listed crawler is refused first, as by the two-check form.
  fmt::format_to(out,
                 "map \"$quillmar_ai:$quillmar_challenge\" $quillmar_shield_uri {{ default \"\"; "
                 "\"1:0\" {0}; \"1:1\" {0}; \"0:1\" {1}challenge; }}\n",
                 internal::kShieldRefusedPath, internal::kShieldPath);
  return b;
}

Result<void> RefreshShieldSites(const sys::Env& env, const Driver& driver,
                                const std::vector<model::Account>& accounts,
                                const model::NodeSettings&) {
  return internal::refreshShieldSites(env, driver, accounts, nullptr);
}

namespace internal {

// Runs on every apply over every account of the node: the list takes only the names and the log
// path of each site, with the checks BuildViews makes, and none of the rest of a view.
Result<void> refreshShieldSites(const sys::Env& env, const Driver& driver,
                                const std::vector<model::Account>& accounts,
                                const std::string* skip) {
  std::vector<const model::Account*> live;
  live.reserve(accounts.size());
  size_t sites = 0;
  for (const auto& account : accounts) {
    if (account.suspended || (skip != nullptr && account.username == *skip)) continue;
    live.push_back(&account);
    sites += account.sites.size();
  }
  std::stable_sort(live.begin(), live.end(), [](const model::Account* a, const model::Account* b) {
    return a->username < b->username;
  });

  // Checked in account order, so that the first invalid record is the one reported; then put
  // in vhost order by index, moving each site's record once.
  std::vector<ShieldSite> checked;
  checked.reserve(sites);
  for (const model::Account* account : live) {
    QM_CHECK(validate::Username(account->username));
    for (const auto& site : account->sites) {
      SiteCheck c = QM_TRY(checkSite(*account, site));
      QM_CHECK(checkRedirects(site));
      checked.push_back(ShieldSite{.vhost = site.domain,
                                   .names = std::move(c.names),
                                   .access_log = accessLog(site.domain),
                                   .account = account->username});
    }
  }
  std::vector<uint32_t> order(checked.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return checked[a].vhost < checked[b].vhost; });

  SitesConfig cfg;
  cfg.web_server = driver.Name();
  cfg.sites.reserve(checked.size());
  for (uint32_t i : order) cfg.sites.push_back(std::move(checked[i]));
  std::string text = json::encode(cfg, json::EncodeOptions{.indent = " "}) + "\n";

  // What WriteFile of the environment does, without reading the old list into memory first.
  const std::string path(kShieldSitesFile);
  if (sameContent(path, text)) return base::ok();
  return env.ReplaceFile(path, text, 0644);
}

}  // namespace internal

namespace {

// The text of a list of sites: what the whole record's encoding gives, built from each site's
// own encoding, which is the record's entry with two more levels of indentation.
std::string siteEntry(ShieldSite site) {
  const std::string alone = json::encode(site, json::EncodeOptions{.indent = " "});
  std::string out = "  ";
  out.reserve(alone.size() + alone.size() / 8);
  for (char c : alone) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// Who a file is: it is taken as unchanged while these stay the same.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static std::optional<Stamp> of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

}  // namespace

struct ShieldSiteList::State {
  // A site's place in the list: by vhost, then in the order of the accounts (by user name) and
  // of their sites, which is where RefreshShieldSites's stable sort puts it.
  using Key = std::tuple<std::string, std::string, uint32_t>;
  struct Entry {
    std::optional<base::Error> error;
    std::vector<Key> keys;
  };

  bool loaded = false;
  std::map<std::string, Entry, std::less<>> accounts;
  std::map<Key, std::string> sites;
  // The texts of the sites in their order; made again after the sites' places change.
  std::vector<const std::string*> order;
  // The list's text, kept for its memory: a fresh buffer of megabytes costs more in page faults
  // than filling it.
  std::string text;
  // The accounts whose record the list refuses.
  std::set<std::string, std::less<>> failing;
  // The list's text may differ from the file's.
  bool dirty = true;
  std::string web_server;
  // The file as last written or found equal to the list.
  std::optional<Stamp> written;

  void drop(std::string_view username) {
    auto it = accounts.find(username);
    if (it == accounts.end()) return;
    order.clear();
    for (const auto& key : it->second.keys) sites.erase(key);
    failing.erase(it->first);
    accounts.erase(it);
  }

  // The account's entries, checked as RefreshShieldSites checks them.
  static Entry entries(const model::Account& account,
                       std::vector<std::pair<Key, std::string>>& out) {
    Entry e;
    if (account.suspended) return e;
    auto checked = [&]() -> Result<void> {
      QM_CHECK(validate::Username(account.username));
      uint32_t index = 0;
      for (const auto& site : account.sites) {
        internal::SiteCheck c = QM_TRY(internal::checkSite(account, site));
        QM_CHECK(internal::checkRedirects(site));
        Key key{site.domain, account.username, index++};
        out.emplace_back(key, siteEntry(ShieldSite{.vhost = site.domain,
                                                   .names = std::move(c.names),
                                                   .access_log = internal::accessLog(site.domain),
                                                   .account = account.username}));
        e.keys.push_back(std::move(key));
      }
      return base::ok();
    }();
    if (!checked) {
      e.error = std::move(checked).error();
      e.keys.clear();
      out.clear();
    }
    return e;
  }

  void put(const model::Account& account) {
    std::vector<std::pair<Key, std::string>> fresh;
    Entry e = entries(account, fresh);
    auto it = accounts.find(account.username);
    if (it != accounts.end() && !it->second.error && !e.error && it->second.keys == e.keys) {
      // The same sites in the same places: only their texts may change.
      for (auto& [key, text] : fresh) {
        std::string& held = sites.find(key)->second;
        if (held != text) {
          held = std::move(text);
          dirty = true;
        }
      }
      return;
    }
    drop(account.username);
    dirty = true;
    order.clear();
    for (auto& [key, text] : fresh) sites.insert_or_assign(std::move(key), std::move(text));
    if (e.error) failing.insert(account.username);
    accounts.insert_or_assign(account.username, std::move(e));
  }

  Result<void> write(const sys::Env& env, const Driver& driver) {
    if (!failing.empty()) return *accounts.find(*failing.begin())->second.error;
    const std::string path(internal::kShieldSitesFile);
    if (driver.Name() != web_server) {
      web_server = driver.Name();
      dirty = true;
    }
    const auto now = Stamp::of(path);
    const bool ours = written && now && *written == *now;
    if (!dirty && ours) return base::ok();

    if (order.size() != sites.size()) {
      order.clear();
      order.reserve(sites.size());
      for (const auto& [key, entry] : sites) order.push_back(&entry);
    }
    const std::string empty =
        json::encode(SitesConfig{.web_server = web_server}, json::EncodeOptions{.indent = " "}) +
        "\n";
    text.clear();
    if (order.empty()) {
      text = empty;
    } else {
      // "[]" of the empty list becomes the entries, one a line, and the closing bracket.
      const size_t at = empty.rfind("[]");
      size_t size = empty.size() + 4;
      for (const std::string* entry : order) size += entry->size() + 2;
      text.reserve(size);
      text.append(empty, 0, at + 1);
      bool first = true;
      for (const std::string* entry : order) {
        text += first ? "\n" : ",\n";
        first = false;
        text += *entry;
      }
      text += "\n ";
      text.append(empty, at + 1);
    }
    // Unless the file is the one this list last wrote and the list changed since, it may already
    // hold the text.
    if ((!ours || !dirty) && sameContent(path, text)) {
      written = now;
      dirty = false;
      return base::ok();
    }
    written.reset();
    QM_CHECK(env.ReplaceFile(path, text, 0644));
    written = Stamp::of(path);
    dirty = false;
    return base::ok();
  }
};

ShieldSiteList::ShieldSiteList() : state_(std::make_unique<State>()) {}
ShieldSiteList::~ShieldSiteList() = default;

bool ShieldSiteList::Loaded() const {
  return state_->loaded;
}

Result<void> ShieldSiteList::Reset(const sys::Env& env, const Driver& driver,
                                   const std::vector<model::Account>& accounts) {
  State& st = *state_;
  st.accounts.clear();
  st.sites.clear();
  st.order.clear();
  st.failing.clear();
  st.dirty = true;
  st.loaded = true;
  for (const auto& account : accounts) st.put(account);
  return st.write(env, driver);
}

Result<void> ShieldSiteList::Put(const sys::Env& env, const Driver& driver,
                                 const model::Account& account) {
  state_->put(account);
  return state_->write(env, driver);
}

Result<void> ShieldSiteList::Drop(const sys::Env& env, const Driver& driver,
                                  std::string_view username) {
  if (state_->accounts.contains(username)) {
    state_->drop(username);
    state_->dirty = true;
  }
  return state_->write(env, driver);
}

}  // namespace quillmar::webserver
