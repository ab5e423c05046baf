// The operations that change a site: install, update, items, scheme, hardening, the automatic
// update policy, sign-on, and clone and push.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/strings.h"
#include "sys/sys.h"
#include "wp/internal.h"

namespace quillmar::wp {

using base::Error;
using base::Partial;
using base::Result;
using namespace internal;

namespace {

void addStep(std::string& log, std::string_view out) {
  log += base::trim_space(out);
  log += '\n';
}

std::vector<std::string> slugs(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    if (matches(slugRE(), s)) out.push_back(s);
  }
  return out;
}

bool coreInstalled(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/wp-includes/version.php").c_str(), &st) == 0;
}

// wp-cli refuses to delete a constant that is not there; for a measure being switched off that
// is the wanted state already.
bool notDefined(const Error& e) {
  return e.message().find("is not defined") != std::string::npos;
}

// What wp-cli printed where a value was expected, shortened: a site whose PHP prints a page
// (a maintenance or error page) answers wp-cli's calls with HTML.
Error unexpected(std::string_view what, std::string_view out) {
  std::string text(base::trim_space(out));
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return Error(fmt::format("wp-cli's output was not what was expected for {}: {}", what,
                           base::quote(base::cut_bytes(text, 60))));
}

Result<std::int64_t> userID(std::string_view text) {
  auto id = base::parse_int(text);
  if (!id || *id <= 0) return unexpected("a user id", text);
  return *id;
}

// An address as WordPress keeps siteurl: a scheme, a host and no white space.
bool isSiteAddress(std::string_view site) {
  if (!site.starts_with("http://") && !site.starts_with("https://")) return false;
  return std::none_of(site.begin(), site.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>';
  });
}

}  // namespace

// ---- Install, update, items, scheme ----------------------------------------------------------

Partial<std::string> Manager::Install(const base::Context& ctx, const Account& acct,
                                      const InstallOpts& o) const {
  std::string log;
  auto dir = inHome(acct, o.Path);
  if (!dir) return {log, std::move(dir).error()};
  if (!matches(siteURLRE(), o.URL)) return {log, Error("invalid site URL")};
  std::string prefix = o.DBPrefix.empty() ? "wp_" : o.DBPrefix;
  if (!matches(prefixRE(), prefix)) return {log, Error("invalid table prefix")};
  for (const std::string& d : {*dir, acct.Home + "/tmp", acct.Home + "/.wp-cli/cache"}) {
    if (auto r = ensureAccountDir(acct, d); !r) {
      return {log, Error(fmt::format("prepare {}: {}", d, r.error().message()), r.error())};
    }
  }
  std::vector<std::string> dl = {"core", "download",
                                 "--locale=" + (o.Locale.empty() ? "en_US" : o.Locale), "--force"};
  if (matches(versionRE(), o.Version)) dl.push_back("--version=" + o.Version);
  auto got = run(env_, ctx, *dir, 1200s, dl, acct);
  addStep(log, got.value);
  if (!got.ok()) return {log, base::wrap("download WordPress", std::move(*got.error))};
  if (!coreInstalled(*dir)) {
    return {log, Error(fmt::format("WordPress core was not written to {} (check the account's disk "
                                   "quota and that {} is owned by the account)",
                                   *dir, *dir))};
  }
  auto conf =
      run(env_, ctx, *dir, 60s,
          {"config", "create", "--dbname=" + o.DBName, "--dbuser=" + o.DBUser, "--dbhost=localhost",
           "--dbprefix=" + prefix, "--skip-check", "--force", "--prompt=dbpass"},
          acct, o.DBPass);
  addStep(log, conf.value);
  if (!conf.ok()) return {log, base::wrap("write wp-config", std::move(*conf.error))};
  auto inst =
      run(env_, ctx, *dir, 600s,
          {"core", "install", "--url=" + o.URL, "--title=" + o.Title, "--admin_user=" + o.AdminUser,
           "--admin_email=" + o.AdminEmail, "--skip-email", "--prompt=admin_password"},
          acct, o.AdminPass);
  addStep(log, inst.value);
  if (!inst.ok()) {
    return {log, base::wrap(fmt::format("run installer (database {} as {})", o.DBName, o.DBUser),
                            std::move(*inst.error))};
  }
  return log;
}

Partial<std::string> Manager::Update(const base::Context& ctx, const std::string& path,
                                     const std::string& what, const Account& acct,
                                     const std::vector<std::string>& items) const {
  std::string log;
  auto dir = inHome(acct, path);
  if (!dir) return {log, std::move(dir).error()};
  auto step = [&](std::vector<std::string> args) {
    auto r = run(env_, ctx, *dir, 600s, std::move(args), acct);
    addStep(log, r.value);
    return r.error;
  };
  auto named = [](std::string_view name, Error e) {
    return Error(fmt::format("{}: {}", name, e.message()), e);
  };
  if (what == "all") {
    // Every step runs whatever the earlier ones did; each failure is reported.
    std::vector<Error> failed;
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> steps = {
        {"core update", {"core", "update"}},
        {"core update-db", {"core", "update-db"}},
        {"plugin update", {"plugin", "update", "--all"}},
        {"theme update", {"theme", "update", "--all"}},
    };
    for (const auto& [name, args] : steps) {
      if (auto e = step(args)) failed.push_back(named(name, std::move(*e)));
    }
    return {log, joinErrors(std::move(failed))};
  }
  if (what == "core") {
    if (auto e = step({"core", "update"})) return {log, std::move(*e)};
    if (auto e = step({"core", "update-db"})) return {log, named("core update-db", std::move(*e))};
    return log;
  }
  if (what == "plugin" || what == "theme") {
    std::vector<std::string> args = {what, "update"};
    std::vector<std::string> wanted = slugs(items);
    // Names were asked for and none is valid: updating everything was not asked for.
    if (wanted.empty() && !items.empty()) {
      return {log, Error(fmt::format("invalid slug {}", base::quote(items.front())))};
    }
    if (wanted.empty()) wanted = {"--all"};
    args.insert(args.end(), wanted.begin(), wanted.end());
    if (auto e = step(args)) return {log, std::move(*e)};
    return log;
  }
  return {log, Error(fmt::format("unknown update target {}", base::quote(what)))};
}

Partial<std::string> Manager::Item(const base::Context& ctx, const std::string& path,
                                   const std::string& kind, const std::string& action,
                                   const Account& acct, const std::string& slug) const {
  auto dir = inHome(acct, path);
  if (!dir) return {"", std::move(dir).error()};
  if (kind != "plugin" && kind != "theme") return {"", Error("kind must be plugin or theme")};
  if (!matches(slugRE(), slug)) {
    return {"", Error(fmt::format("invalid slug {}", base::quote(slug)))};
  }
  if (action == "install")
    return run(env_, ctx, *dir, 1200s, {kind, "install", slug, "--activate"}, acct);
  if (action == "activate" || action == "deactivate" || action == "update" || action == "delete") {
    return run(env_, ctx, *dir, 600s, {kind, action, slug}, acct);
  }
  return {"", Error(fmt::format("unknown action {}", base::quote(action)))};
}

Partial<std::string> Manager::SetScheme(const base::Context& ctx, const std::string& path,
                                        bool https, const Account& acct) const {
  auto dir = inHome(acct, path);
  if (!dir) return {"", std::move(dir).error()};
  // An option that cannot be read fails the switch: the site's scheme is then unknown.
  auto read = [&](const std::string& name) -> Result<std::string> {
    auto r = run(env_, ctx, *dir, 60s, {"option", "get", name}, acct);
    if (!r.ok()) return base::wrap("read option " + name, std::move(*r.error));
    std::string v = base::trim_space(r.value);
    if (v.empty()) return Error(fmt::format("option {} is empty", name));
    return v;
  };
  auto first = read("siteurl");
  if (!first) return {"", std::move(first).error()};
  std::string result = *first;
  for (const std::string name : {"home", "siteurl"}) {
    auto v = read(name);
    if (!v) return {result, std::move(v).error()};
    std::string next;
    if (https && v->starts_with("http://")) next = "https://" + v->substr(7);
    if (!https && v->starts_with("https://")) next = "http://" + v->substr(8);
    if (next.empty()) continue;
    auto up = run(env_, ctx, *dir, 60s, {"option", "update", name, next}, acct);
    if (!up.ok()) return {result, std::move(*up.error)};
    if (name == "siteurl") result = next;
  }
  return result;
}

// ---- Hardening and the automatic update policy -----------------------------------------------

std::string HardeningPlugin(const HardenOpts& o) {
  std::string s =
      "<?php\n"
      "/* Quillmar security hardening. Managed file \u2014 do not edit. */\n"
      "if (!defined('ABSPATH')) { exit; }\n";
  if (o.DisableXMLRPC) {
    s += "add_filter('xmlrpc_enabled', '__return_false');\n";
    s += "add_filter('wp_headers', function ($headers) { unset($headers['X-Pingback']); return "
         "$headers; });\n";
  }
  if (o.DisablePingback) {
    s += "add_filter('xmlrpc_methods', function ($methods) { unset($methods['pingback.ping'], "
         "$methods['pingback.extensions.getPingbacks']); return $methods; });\n";
  }
  if (o.HideVersion) {
    s += "remove_action('wp_head', 'wp_generator');\n";
    s += "add_filter('the_generator', '__return_empty_string');\n";
  }
  if (o.BlockUserEnum) {
    s += "add_action('init', function () { if (!is_admin() && isset($_GET['author'])) { "
         "wp_safe_redirect(home_url(), 301); exit; } });\n";
    s += "add_filter('rest_endpoints', function ($endpoints) { unset($endpoints['/wp/v2/users'], "
         "$endpoints['/wp/v2/users/(?P<id>[\\\\d]+)']); return $endpoints; });\n";
  }
  return s;
}

Partial<std::vector<std::string>> Manager::Harden(const base::Context& ctx, const std::string& path,
                                                  const Account& acct, const HardenOpts& o) const {
  std::vector<std::string> applied;
  auto dir = inHome(acct, path);
  if (!dir) return {applied, std::move(dir).error()};
  std::vector<Error> failed;
  auto constant = [&](const std::string& name, bool on, const char* text) {
    auto r = on ? run(env_, ctx, *dir, 60s,
                      {"config", "set", name, "true", "--raw", "--type=constant"}, acct)
                : run(env_, ctx, *dir, 60s, {"config", "delete", name, "--type=constant"}, acct);
    if (r.ok()) {
      if (on) applied.emplace_back(text);
    } else if (on || !notDefined(*r.error)) {
      failed.push_back(
          base::wrap(fmt::format("{} {}", on ? "set" : "delete", name), std::move(*r.error)));
    }
  };
  constant("DISALLOW_FILE_EDIT", o.DisableFileEdit, "Disabled theme/plugin file editor");
  constant("DISALLOW_FILE_MODS", o.DisableFileMods, "Blocked plugin/theme installs from admin");

  const std::string mu = *dir + "/wp-content/mu-plugins/";
  (void)removeFile(acct, mu + "orvo-hardening.php");
  if (o.DisableXMLRPC || o.HideVersion || o.BlockUserEnum || o.DisablePingback) {
    if (auto w = writeAccountFile(acct, mu + "quillmar-hardening.php", HardeningPlugin(o)); !w) {
      failed.push_back(std::move(w).error());
    } else {
      if (o.DisableXMLRPC) applied.emplace_back("Disabled XML-RPC");
      if (o.HideVersion) applied.emplace_back("Hid WordPress version");
      if (o.BlockUserEnum) applied.emplace_back("Blocked user enumeration");
      if (o.DisablePingback) applied.emplace_back("Disabled pingbacks");
    }
  } else if (auto r = removeFile(acct, mu + "quillmar-hardening.php"); !r) {
    failed.push_back(std::move(r).error());
  }
  return {applied, joinErrors(std::move(failed))};
}

Result<void> Manager::AutoUpdate(const base::Context& ctx, const std::string& path,
                                 const AutoPolicy& p, const Account& acct) const {
  std::string dir = QM_TRY(inHome(acct, path));
  std::vector<Error> failed;
  auto step = [&](std::string_view name, std::vector<std::string> args, Limit limit) {
    auto r = run(env_, ctx, dir, limit, std::move(args), acct);
    if (!r.ok()) failed.push_back(base::wrap(name, std::move(*r.error)));
  };
  std::vector<std::string> core = {"config", "set", "WP_AUTO_UPDATE_CORE"};
  if (p.Core.empty() || p.Core == "minor") {
    core.insert(core.end(), {"minor", "--type=constant"});
  } else if (p.Core == "none") {
    core.insert(core.end(), {"false", "--raw", "--type=constant"});
  } else if (p.Core == "major") {
    core.insert(core.end(), {"true", "--raw", "--type=constant"});
  } else {
    core.clear();
  }
  if (!core.empty()) step("core automatic updates", core, 60s);
  step("plugin automatic updates",
       {"plugin", "auto-updates", p.Plugins ? "enable" : "disable", "--all"}, 90s);
  step("theme automatic updates",
       {"theme", "auto-updates", p.Themes ? "enable" : "disable", "--all"}, 90s);
  if (auto e = joinErrors(std::move(failed))) return std::move(*e);
  return base::ok();
}

// ---- Sign-on ---------------------------------------------------------------------------------

std::string SSOPlugin() {
  // A token signs in once: its signature is recorded (an insert that a second request cannot
  // repeat) until it expires, and the records of expired tokens are dropped on the way.
  return "<?php\n"
         "/* Quillmar single sign-on. Managed file \u2014 do not edit. */\n"
         "if (!defined('ABSPATH')) { exit; }\n"
         "add_action('init', function () {\n"
         "    if (empty($_GET['quillmar_sso']) || !defined('QUILLMAR_SSO_SECRET') || "
         "QUILLMAR_SSO_SECRET === '') { return; }\n"
         "    $t = strtr((string) $_GET['quillmar_sso'], '-_', '+/');\n"
         "    $t .= str_repeat('=', (4 - strlen($t) % 4) % 4);\n"
         "    $raw = base64_decode($t, true);\n"
         "    if ($raw === false) { return; }\n"
         "    $p = explode('.', $raw);\n"
         "    if (count($p) !== 3 || !preg_match('/\\A[0-9]+\\z/', $p[0]) || "
         "!preg_match('/\\A[0-9]+\\z/', $p[1])) { return; }\n"
         "    if (time() > (int) $p[1]) { return; }\n"
         "    $mac = hash_hmac('sha256', $p[0] . '.' . $p[1], (string) QUILLMAR_SSO_SECRET);\n"
         "    if (!hash_equals($mac, (string) $p[2])) { return; }\n"
         "    $user = get_user_by('id', (int) $p[0]);\n"
         "    if (!$user) { return; }\n"
         "    global $wpdb;\n"
         "    $wpdb->query($wpdb->prepare(\"DELETE FROM {$wpdb->options} WHERE option_name LIKE %s "
         "AND CAST(option_value AS UNSIGNED) < %d\", $wpdb->esc_like('quillmar_sso_used_') . '%', "
         "time()));\n"
         "    $fresh = $wpdb->query($wpdb->prepare(\"INSERT IGNORE INTO {$wpdb->options} "
         "(option_name, option_value, autoload) VALUES (%s, %s, 'no')\", 'quillmar_sso_used_' . "
         "$mac, $p[1]));\n"
         "    if ($fresh !== 1) { return; }\n"
         "    wp_set_auth_cookie($user->ID, false);\n"
         "    wp_set_current_user($user->ID);\n"
         "    wp_safe_redirect(admin_url());\n"
         "    exit;\n"
         "});\n";
}

std::string SSOToken(std::string_view secret, std::int64_t user_id, std::int64_t expiry) {
  std::string payload = fmt::format("{}.{}", user_id, expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  std::string text = payload + "." + base::hex_encode(std::span<const unsigned char>(mac, len));
  return base::base64url_encode(text);
}

Result<std::string> Manager::Login(const base::Context& ctx, const std::string& path,
                                   const std::string& admin_user, const Account& acct) const {
  std::string dir = QM_TRY(inHome(acct, path));
  // A node without wp-cli is told so, as every other wp-cli step does.
  auto read = run(env_, ctx, dir, 60s, {"option", "get", "siteurl"}, acct);
  if (!read.ok() && base::is(*read.error, ErrNoWPCLI)) return std::move(*read.error);
  std::string site = read.ok() ? base::trim_space(read.value) : "";
  if (site.empty()) return Error("could not read the site URL");
  if (!isSiteAddress(site)) return unexpected("the site URL", site);

  std::int64_t id = 0;
  if (!admin_user.empty()) {
    if (!matches(slugRE(), admin_user)) return Error("invalid admin user");
    auto r = run(env_, ctx, dir, 60s, {"user", "get", admin_user, "--field=ID"}, acct);
    if (!r.ok()) return std::move(*r.error);
    id = QM_TRY(userID(base::trim_space(r.value)));
  } else {
    auto r =
        run(env_, ctx, dir, 60s, {"user", "list", "--role=administrator", "--format=ids"}, acct);
    if (!r.ok()) return std::move(*r.error);
    std::vector<std::string> ids = base::fields(r.value);
    if (ids.empty()) return Error("no administrator account found");
    id = QM_TRY(userID(ids.front()));
  }

  std::string secret;
  auto got =
      run(env_, ctx, dir, 60s, {"config", "get", "QUILLMAR_SSO_SECRET", "--type=constant"}, acct);
  secret = base::trim_space(got.value);
  if (secret.size() < 32) {
    std::string bytes = QM_TRY(base::random_bytes(32));
    secret = base::hex_encode(bytes);
    auto set = run(env_, ctx, dir, 60s,
                   {"config", "set", "QUILLMAR_SSO_SECRET", "--type=constant", "--prompt=value"},
                   acct, secret);
    if (!set.ok()) return std::move(*set.error);
    if (NewSecretSettle.count() > 0 && !ctx.sleep_for(NewSecretSettle)) return *ctx.err();
  }

  const std::string mu = dir + "/wp-content/mu-plugins/";
  QM_CHECK(writeAccountFile(acct, mu + "quillmar-sso.php", SSOPlugin()));
  (void)removeFile(acct, mu + "orvo-sso.php");

  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + "/wp-login.php?quillmar_sso=" + SSOToken(secret, id, now + 90);
}

// ---- Clone and push --------------------------------------------------------------------------

std::vector<std::string> PrefixedTables(std::string_view listing, std::string_view prefix) {
  static const RE2 name_re("^[A-Za-z0-9_$-]{1,64}$");
  std::vector<std::string> out;
  for (std::string_view line : base::split(listing, "\n")) {
    for (std::string_view cell : base::split(line, ",")) {
      std::string name = base::trim_space(cell);
      if (name.size() <= prefix.size() || !name.starts_with(prefix) || !matches(name_re, name)) {
        continue;
      }
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
  }
  return out;
}

std::string RenamePrefixSQL(const std::vector<std::string>& tables, std::string_view from,
                            std::string_view to) {
  auto ident = [](std::string_view name) {
    std::string q = "`";
    for (char c : name) {
      q += c;
      if (c == '`') q += '`';
    }
    return q + "`";
  };
  // Prefixes are letters, digits and underscores only (checked by the callers), so they stand in
  // string literals as they are.
  auto renamed = [&](const std::string& t) { return std::string(to) + t.substr(from.size()); };
  std::string drops, renames;
  for (const std::string& t : tables) {
    if (!drops.empty()) drops += ", ";
    drops += ident(renamed(t));
    if (!renames.empty()) renames += ", ";
    renames += ident(t) + " TO " + ident(renamed(t));
  }
  const std::string options = ident(std::string(to) + "options");
  const std::string usermeta = ident(std::string(to) + "usermeta");
  std::string sql = "DROP TABLE IF EXISTS " + drops + ";\n";
  sql += "RENAME TABLE " + renames + ";\n";
  auto has = [&](std::string_view suffix) {
    return std::find(tables.begin(), tables.end(), std::string(from) + std::string(suffix)) !=
           tables.end();
  };
  if (has("options")) {
    sql += fmt::format(
        "UPDATE {} SET option_name = '{}user_roles' WHERE option_name = BINARY "
        "'{}user_roles';\n",
        options, to, from);
  }
  if (has("usermeta")) {
    sql += fmt::format(
        "UPDATE {} SET meta_key = CONCAT('{}', SUBSTRING(meta_key, {})) WHERE LEFT(meta_key, {}) "
        "= BINARY '{}';\n",
        usermeta, to, from.size() + 1, from.size(), from);
  }
  return sql;
}

Partial<std::string> Manager::Clone(const base::Context& ctx, const Account& acct,
                                    const CloneOpts& o) const {
  std::string log;
  auto src = inHome(acct, o.Src);
  if (!src) return {log, std::move(src).error()};
  auto dest = inHome(acct, o.Dest);
  if (!dest) return {log, std::move(dest).error()};
  if (*src == *dest) return {log, Error("source and destination are the same")};
  // The mirror copy deletes what the source lacks: one tree inside the other would lose files.
  if (base::paths::is_beneath(*src, *dest) || base::paths::is_beneath(*dest, *src)) {
    return {log, Error("source and destination must not lie inside each other")};
  }
  if (!matches(siteURLRE(), o.SrcURL) || !matches(siteURLRE(), o.DestURL)) {
    return {log, Error("invalid source or destination URL")};
  }
  // A copied wp-config.php names the source's database: without a database of its own the
  // import and the address rewrite would land in the source's data.
  if (!o.KeepConfig && o.DBName.empty()) {
    return {log, Error("db_name is required unless keep_dest_config is set")};
  }
  // A new table prefix needs the copied tables renamed: the source's prefix and tables are read
  // before anything changes, and a prefix that cannot be read refuses the change.
  std::string from_prefix;
  std::vector<std::string> tables;
  const bool new_prefix = !o.DBPrefix.empty() && matches(prefixRE(), o.DBPrefix);
  if (new_prefix) {
    auto got =
        run(env_, ctx, *src, 60s, {"config", "get", "table_prefix", "--type=variable"}, acct);
    if (!got.ok()) {
      return {log, base::wrap("read the source's table prefix", std::move(*got.error))};
    }
    from_prefix = base::trim_space(got.value);
    if (!matches(prefixRE(), from_prefix)) {
      return {log, unexpected("the source's table prefix", got.value)};
    }
    if (from_prefix != o.DBPrefix) {
      auto listed = run(env_, ctx, *src, 60s,
                        {"db", "tables", "--all-tables-with-prefix", "--format=csv"}, acct);
      if (!listed.ok()) {
        return {log, base::wrap("list the source's tables", std::move(*listed.error))};
      }
      tables = PrefixedTables(listed.value, from_prefix);
      if (tables.empty()) return {log, unexpected("the source's tables", listed.value)};
    }
  }

  auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::string dump =
      fmt::format("{}/tmp/quillmar-clone-{}.sql", acct.Home,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());

  if (o.BackupDest) {
    const std::string rel =
        fmt::format("tmp/quillmar-prepush-{}.sql",
                    std::chrono::duration_cast<std::chrono::seconds>(since).count());
    auto b = run(env_, ctx, *dest, 1200s,
                 {"db", "export", acct.Home + "/" + rel, "--add-drop-table"}, acct);
    // Without its backup the destination is not touched.
    if (!b.ok()) return {log, base::wrap("back up destination db", std::move(*b.error))};
    log += "Backed up destination database to " + rel + "\n";
  }

  auto ex = run(env_, ctx, *src, 1200s, {"db", "export", dump, "--add-drop-table"}, acct);
  if (!ex.ok()) return {log, base::wrap("export source db", std::move(*ex.error))};
  auto cleanup = base::defer([&] {
    (void)runAs(env_, base::Context::background(), 60s, "/usr/bin/rm", {"-f", dump}, acct);
  });

  std::vector<std::string> rs = {"-a", "--delete", "--exclude=.git/"};
  if (o.KeepConfig) rs.emplace_back("--exclude=wp-config.php");
  rs.push_back(*src + "/");
  rs.push_back(*dest + "/");
  if (auto r = runAs(env_, ctx, 1200s, "/usr/bin/rsync", rs, acct); !r.ok()) {
    if (o.KeepConfig) {
      return {log, base::wrap("copy files (rsync required for push-to-live)", std::move(*r.error))};
    }
    if (auto cp = runAs(env_, ctx, 1200s, "/usr/bin/cp", {"-a", *src + "/.", *dest + "/"}, acct);
        !cp.ok()) {
      return {log, base::wrap("copy files", std::move(*r.error))};
    }
  }
  log += "Copied files\n";

  const std::pair<const char*, const std::string*> settings[] = {
      {"DB_NAME", &o.DBName}, {"DB_USER", &o.DBUser}, {"DB_PASSWORD", &o.DBPass}};
  for (const auto& [name, value] : settings) {
    if (value->empty()) continue;
    bool secret = std::string_view(name) == "DB_PASSWORD";
    auto r =
        secret ? run(env_, ctx, *dest, 60s, {"config", "set", name, "--prompt=value"}, acct, *value)
               : run(env_, ctx, *dest, 60s, {"config", "set", name, *value}, acct);
    if (!r.ok()) return {log, std::move(*r.error)};
  }
  if (new_prefix) {
    (void)run(env_, ctx, *dest, 60s,
              {"config", "set", "table_prefix", o.DBPrefix, "--type=variable"}, acct);
  }

  auto im = run(env_, ctx, *dest, 1200s, {"db", "import", dump}, acct);
  if (!im.ok()) return {log, base::wrap("import db", std::move(*im.error))};
  log += "Imported database\n";

  if (!tables.empty()) {
    // The statements go to the database client on standard input, never as an argument.
    execx::Cmd q = cmd(acct, *dest, 600s, {"db", "query"});
    q.Stdin = RenamePrefixSQL(tables, from_prefix, o.DBPrefix);
    execx::Outcome done = env_.Run.Run(ctx, q);
    if (!done.ok()) {
      return {log, base::wrap(fmt::format("rename tables to prefix {}", o.DBPrefix),
                              cleanErr(done.value.Stdout, done.value.Stderr, done.value.ExitCode,
                                       *done.error))};
    }
  }

  if (o.SrcURL != o.DestURL) {
    auto sr = run(env_, ctx, *dest, 1200s,
                  {"search-replace", o.SrcURL, o.DestURL, "--all-tables", "--skip-columns=guid",
                   "--report-changed-only"},
                  acct);
    if (!sr.ok()) return {log, base::wrap("search-replace", std::move(*sr.error))};
    log += "Rewrote URLs " + o.SrcURL + " \u2192 " + o.DestURL + "\n";
  }
  (void)run(env_, ctx, *dest, 60s, {"cache", "flush"}, acct);
  (void)run(env_, ctx, *dest, 60s, {"rewrite", "flush"}, acct);
  return log;
}

}  // namespace quillmar::wp
