// A whole account record as the controller sends it (strict JSON), with the node's settings: what
// the accounts manager's validation accepts is rendered by the nginx, Apache (alone and behind
// nginx) and OpenLiteSpeed flavours. Input: {"account": {...}, "settings": {...}}.
//
// Properties: no control byte but line feed and tab in any rendered text; every line that names a
// document root or a site name carries exactly a validated value (the home and the site's
// cleaned document root, the fixed roots of the system's own pages; the domains and aliases with
// their www. forms); braces balance in nginx texts outside quotes and comments. The node's
// php_ini and disable_functions are taken as stored, unchecked: the render must keep control
// bytes out on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "accounts/test_support.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "execx/execx.h"
#include "model/model.h"
#include "php/ini.h"
#include "state/store.h"
#include "sys/sys.h"
#include "validate/validate.h"
#include "webserver/apache.h"
#include "webserver/litespeed.h"
#include "webserver/webserver.h"

namespace {

using namespace quillmar;

struct Input {
  model::Account account;
  model::NodeSettings settings;
};
BOOST_DESCRIBE_STRUCT(Input, (), (account, settings))

// No program runs: every command fails.
class NoRunner final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context&, const execx::Cmd&) override {
    return base::Error("no programs in the fuzz harness");
  }
};

struct Node {
  NoRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<accounts::TestManager> mgr;
  // The PHP manager's php.ini values with sockets and lsphp of the harness's own.
  struct Sources final : webserver::Sources {
    std::string Socket(const std::string& version, const model::Account& a) const override {
      return "/run/quillmar-fuzz/" + a.username + "-php" + version + ".sock";
    }
    std::string LSPHPPath(const std::string& version, const model::Account&) const override {
      return "/usr/local/lsws/lsphp" + version + "/bin/lsphp";
    }
    php::Ini EffectiveIni(const model::Account& a, const model::Site& site,
                          const model::NodeSettings& settings) const override {
      return php::EffectiveIni(php::SiteAccount(a, site), settings);
    }
    webserver::IniPairs SiteOverrides(const model::Account& a,
                                      const model::Site& site) const override {
      return php::SiteOverrides(a, site);
    }
    std::vector<webserver::Proxy> ProxiesFor(const std::string&,
                                             const model::Account&) const override {
      return {};
    }
  } sources;

  Node() {
    char tmpl[] = "/tmp/quillmar-fuzz-accounts-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    auto s = state::Store::Open(env, dir + "/state.json");
    if (!s.ok()) std::abort();
    store = std::move(*s);
    config::Config cfg;
    cfg.home_base = "/home";
    mgr = std::make_unique<accounts::TestManager>(env, cfg, *store);
  }
  // The store's directory goes with the replay.
  ~Node() {
    mgr.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void noControlBytes(std::string_view text) {
  for (unsigned char c : text) require(!((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f));
}

// The value of a directive: the text after it, without a final ";" and surrounding quotes.
std::string unquoted(std::string_view in) {
  const std::string trimmed = base::trim_space(in);
  std::string_view v = trimmed;
  if (v.ends_with(';')) v.remove_suffix(1);
  if (v.ends_with('>')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

struct Expected {
  std::set<std::string, std::less<>> roots;
  std::set<std::string, std::less<>> names;
};

bool fixedRoot(std::string_view root) {
  for (std::string_view base : {"/var/lib/quillmar/acme", "/usr/share/quillmar-shield/www",
                                "/var/log/quillmar/domlogs", "/var/www/quillmar-suspended"}) {
    if (root == base || (root.starts_with(base) && root[base.size()] == '/')) return true;
  }
  return false;
}

void checkRoot(const Expected& want, std::string_view value) {
  std::string root = unquoted(value);
  require(want.roots.contains(root) || fixedRoot(root));
}

void checkNames(const Expected& want, std::string_view list, bool port) {
  std::string spaced = unquoted(list);
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  for (auto name : base::fields(spaced)) {
    if (port) {
      if (auto colon = name.rfind(':'); colon != std::string::npos) name = name.substr(0, colon);
    }
    require(want.names.contains(name));
  }
}

// Every line naming a root or site names: its value is one of the validated ones.
void checkLines(const Expected& want, std::string_view text) {
  for (const auto& raw : base::split(text, "\n")) {
    const std::string trimmed = base::trim_space(raw);
    std::string_view line = trimmed;
    auto after = [&](std::string_view directive) -> std::optional<std::string_view> {
      if (line.starts_with(directive)) return line.substr(directive.size());
      return std::nullopt;
    };
    if (auto v = after("root ")) checkRoot(want, *v);
    if (auto v = after("DocumentRoot ")) checkRoot(want, *v);
    if (auto v = after("docRoot ")) checkRoot(want, *v);
    if (auto v = after("<Directory ")) checkRoot(want, *v);
    if (auto v = after("server_name ")) checkNames(want, *v, false);
    if (auto v = after("ServerName ")) checkNames(want, *v, true);
    if (auto v = after("ServerAlias ")) checkNames(want, *v, false);
    if (auto v = after("vhDomain ")) checkNames(want, *v, false);
    if (auto v = after("vhAliases ")) checkNames(want, *v, false);
  }
}

// nginx's own reading of its files: where a word may begin, "#" starts a comment to the end of the
// line, a quote a quoted word (a backslash escapes the byte after it), "{" and "}" a block; inside
// a word, quotes, "#" and "}" are bytes of it, and a blank, ";" or "{" (but "${" of a variable) end
// it.
void bracesBalance(std::string_view text) {
  int depth = 0;
  bool word = false;
  bool variable = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (word) {
      if (c == '{' && variable) continue;
      variable = c == '$';
      if (c == '\\') {
        ++i;
      } else if (blank || c == ';' || c == '{') {
        word = false;
        if (c == '{') ++depth;
      }
      continue;
    }
    if (blank || c == ';') continue;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
      require(i < text.size());
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      require(--depth >= 0);
    } else {
      word = true;
      variable = c == '$';
      if (c == '\\') ++i;
    }
  }
  require(depth == 0);
}

void checkText(const Expected& want, std::string_view text, bool nginx) {
  noControlBytes(text);
  checkLines(want, text);
  if (nginx) bracesBalance(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node node;
  Input in;
  if (!json::decode_strict(std::string_view(reinterpret_cast<const char*>(data), size), in).ok()) {
    return 0;
  }
  model::Account& acct = in.account;
  if (!node.mgr->validateAccount(acct).ok()) return 0;

  Expected want;
  for (const auto& s : acct.sites) {
    auto root = validate::SiteDocRoot(s.docroot.empty() ? "public_html" : s.docroot);
    require(root.ok());
    want.roots.insert(acct.home + "/" + *root);
    for (const auto& name : s.aliases) {
      want.names.insert(name);
      want.names.insert("www." + name);
    }
    want.names.insert(s.domain);
    want.names.insert("www." + s.domain);
  }

  auto views = webserver::BuildViews(node.env, acct, in.settings, node.sources);
  if (!views.ok()) return 0;
  for (bool http2 : {false, true}) {
    checkText(want, webserver::RenderNginx(*views, http2), true);
    checkText(want, webserver::RenderNginxProxy(*views, http2), true);
  }
  checkText(want, webserver::RenderApache(*views), false);
  checkText(want, webserver::RenderApacheBackend(*views), false);
  checkText(want, webserver::RenderOLSInclude(*views), false);
  for (const auto& v : *views) {
    checkText(want, webserver::RenderOLSVhconf(acct.limits, std::nullopt, v), false);
  }
  return 0;
}
