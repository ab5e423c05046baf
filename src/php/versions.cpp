// The node's PHP versions and extensions: the Remi and lsphp packages through dnf and rpm, and the
// offered versions in the node settings.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/strings.h"
#include "php/php.h"
#include "state/store.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::php {

namespace {

using namespace std::chrono_literals;

// Extension name -> package suffix in the Remi collection and in LiteSpeed's lsphp builds.
struct ExtensionPackages {
  // The suffix follows a family prefix that carries the short version: for short version 82 the gd
  // row gives php82-php-gd and lsphp82-gd.
  std::string_view name, remi, lsphp;
};
// Keep the rows in name order, because Extensions copies that order into its report.
// ChangeExtension accepts just the names listed here, so a new extension needs a row before it can
// be installed.
constexpr ExtensionPackages kExtensionPackages[] = {
    {"apcu", "php-pecl-apcu", "pecl-apcu"},
    {"bcmath", "php-bcmath", "bcmath"},
    {"gd", "php-gd", "gd"},
    {"gmp", "php-gmp", "gmp"},
    {"igbinary", "php-pecl-igbinary", "pecl-igbinary"},
    {"imagick", "php-pecl-imagick-im7", "pecl-imagick"},
    {"imap", "php-imap", "imap"},
    {"intl", "php-intl", "intl"},
    {"ioncube", "php-ioncube-loader", "ioncube"},
    {"ldap", "php-ldap", "ldap"},
    {"mbstring", "php-mbstring", "mbstring"},
    {"memcached", "php-pecl-memcached", "pecl-memcached"},
    {"mongodb", "php-pecl-mongodb", "pecl-mongodb"},
    {"mysqlnd", "php-mysqlnd", "mysqlnd"},
    {"opcache", "php-opcache", "opcache"},
    {"pgsql", "php-pgsql", "pgsql"},
    {"redis", "php-pecl-redis6", "pecl-redis"},
    {"soap", "php-soap", "soap"},
    {"sodium", "php-sodium", "sodium"},
    {"tidy", "php-tidy", "tidy"},
    {"xml", "php-xml", "xml"},
    {"zip", "php-pecl-zip", "zip"},
};

// The Remi modules InstallVersion always installs, in this order.
constexpr std::string_view kPHPBaseModules[] = {"cli",  "mysqlnd", "gd",      "mbstring",
                                                "xml",  "intl",    "opcache", "bcmath",
                                                "soap", "process", "sodium"};
// The lsphp packages a LiteSpeed node gets with a version, after lsphpXY itself.
constexpr std::string_view kLSPHPModules[] = {"common", "mysqlnd", "gd",     "mbstring",
                                              "xml",    "intl",    "opcache"};

// Runs an outside program as root with its time limit.
execx::Outcome runCommand(const base::Context& ctx, const sys::Env& env, std::string name,
                          std::vector<std::string> args, std::chrono::nanoseconds limit) {
  return env.Run.Run(ctx, {.Name = std::move(name), .Args = std::move(args), .Timeout = limit});
}

// Both LiteSpeed editions take lsphp packages; for other web servers the Remi packages are the
// ones that count.
bool runsLiteSpeed(const model::NodeSettings& s) {
  return s.web_server == "litespeed" || s.web_server == "openlitespeed";
}

// Follows symbolic links, so a dangling link counts as missing, as does a path that stat cannot
// reach for some other reason.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Counts an account once, however many of its sites run the version. When the count is 0, first is
// left untouched.
int accountsUsing(const std::vector<model::Account>& accounts, std::string_view version,
                  std::string* first = nullptr) {
  int n = 0;
  for (const auto& a : accounts) {
    auto in_use = a.PHPVersionsInUse();
    if (std::find(in_use.begin(), in_use.end(), version) == in_use.end()) continue;
    // The old value of n is 0 just for the first match, so first receives the earliest account in
    // store order.
    if (n++ == 0 && first != nullptr) *first = a.username;
  }
  return n;
}

}  // namespace

// Joins what the settings offer with what is found on disk, so a version can be listed as offered
// and still show installed as false.
VersionsReport Manager::Versions(const state::Store& store) const {
  const model::NodeSettings s = store.Settings();
  const std::vector<model::Account> accounts = store.Accounts();
  VersionsReport res{{}, s.default_php, s.disable_functions, s.php_ini};
  for (const auto& v : s.php_versions) {
    const std::string xy = validate::PHPShort(v);
    // Either interpreter is enough: the Remi PHP binary or the lsphp one.
    res.versions.push_back(
        {v, v == s.default_php, accountsUsing(accounts, v),
         exists("/opt/remi/php" + xy + "/root/usr/bin/php") || exists(LSPHPBinary(v))});
  }
  return res;
}

// The version is validated before it becomes part of package names and paths, and it is offered in
// the settings last, so a failed dnf run returns early and leaves the offered list as it was.
base::Result<void> Manager::InstallVersion(const base::Context& ctx, state::Store& store,
                                           std::string_view version) const {
  QM_CHECK(validate::PHPVersion(version));
  const std::string xy = validate::PHPShort(version);
  std::vector<std::string> args = {"-y", "install"};
  for (auto m : kPHPBaseModules) args.push_back("php" + xy + "-php-" + std::string(m));
  args.push_back("php" + xy + "-php-fpm");
  args.push_back("php" + xy + "-php-pecl-zip");
  // The lsphp packages join the same dnf command and come on top of the Remi ones, which a
  // LiteSpeed node gets as well.
  if (runsLiteSpeed(store.Settings())) {
    args.push_back("lsphp" + xy);
    for (auto m : kLSPHPModules) args.push_back("lsphp" + xy + "-" + std::string(m));
  }
  auto o = runCommand(ctx, Env, "dnf", std::move(args), 20min);
  if (!o.ok()) return std::move(*o.error);
  (void)DisableRemiWants(ctx);
  // The package's sample pool would run as a pool of its own.
  const std::string sample = FPMPoolDir(version) + "/www.conf";
  // The new ending keeps the file but takes it out of the *.conf names that PHP-FPM includes from
  // its pool directory. The result is dropped, so a failed rename does not fail the install.
  if (exists(sample)) (void)sys::Rename(sample, sample + ".disabled");
  auto offered = [&](const model::NodeSettings& s) {
    return std::find(s.php_versions.begin(), s.php_versions.end(), version) != s.php_versions.end();
  };
  // Looking first avoids a settings write when the version is already offered, as on a repeated
  // install.
  if (!offered(store.Settings())) {
    QM_CHECK(store.UpdateSettings([&](model::NodeSettings& s) {
      // Checked again inside the update, since the settings may have changed after the look above;
      // without it the version could be listed twice.
      if (offered(s)) return;
      s.php_versions.push_back(std::string(version));
      std::sort(s.php_versions.begin(), s.php_versions.end());
    }));
  }
  return base::ok();
}

// The bool tells whether the packages were removed. It is false for each refusal and for a failed
// dnf run, and true together with an error when just the settings update after it fails.
base::Partial<bool> Manager::UninstallVersion(const base::Context& ctx, state::Store& store,
                                              std::string_view version) const {
  if (auto r = validate::PHPVersion(version); !r) return {false, std::move(r).error()};
  // Removing the default would leave default_php naming a version that is gone.
  if (version == store.Settings().default_php) {
    return {false, base::Error(fmt::format(
                       "PHP {} is the node default; choose another default first", version))};
  }
  std::string first;
  if (int n = accountsUsing(store.Accounts(), version, &first); n > 0) {
    return {false, base::Error(
                       fmt::format("PHP {} is used by {} account(s), e.g. {}", version, n, first))};
  }
  // The service is disabled and stopped before its packages go. That outcome is dropped, so a unit
  // systemctl does not know cannot block the removal.
  const std::string xy = validate::PHPShort(version);
  (void)runCommand(ctx, Env, "systemctl", {"disable", "--now", FPMService(version)}, 60s);
  // No shell expands the star; dnf matches the pattern itself. The runtime package is named
  // separately because php82-runtime does not match php82-php-*.
  auto o = runCommand(ctx, Env, "dnf",
                      {"-y", "remove", "php" + xy + "-php-*", "php" + xy + "-runtime"}, 20min);
  if (!o.ok()) return {false, std::move(*o.error)};
  // Erasing a version that is not in the list changes nothing, so an installed but never offered
  // version can be removed too.
  return {true, store.UpdateSettings(
                    [&](model::NodeSettings& s) { std::erase(s.php_versions, version); })};
}

// Asks rpm once for both package families and answers each table row from that list, instead of
// running one query per extension.
base::Result<ExtensionsReport> Manager::Extensions(const base::Context& ctx,
                                                   std::string_view version) const {
  QM_CHECK(validate::PHPVersion(version));
  const std::string xy = validate::PHPShort(version);
  auto o =
      runCommand(ctx, Env, "rpm",
                 {"-qa", "--qf", "%{NAME}\n", "php" + xy + "-php-*", "lsphp" + xy + "-*"}, 60s);
  // A failed query is an error just when it printed nothing; with some output the report is built
  // from that. A successful but empty answer gives a report with each extension marked as not
  // installed.
  if (!o.ok() && o.value.Stdout.empty()) return std::move(*o.error);
  const std::vector<std::string> names = base::fields(o.value.Stdout);
  // The query prints bare names without version or architecture, so plain equality is enough and
  // php82-php-gd cannot match a longer name.
  auto installed = [&](const std::string& pkg) {
    return std::find(names.begin(), names.end(), pkg) != names.end();
  };
  ExtensionsReport res{std::string(version), {}};
  for (const auto& e : kExtensionPackages) {  // sorted by name
    res.extensions.push_back({std::string(e.name), installed(fmt::format("php{}-{}", xy, e.remi)),
                              installed(fmt::format("lsphp{}-{}", xy, e.lsphp))});
  }
  return res;
}

// Name and action are checked before dnf runs, and the package name comes from the table, not from
// the caller's text.
base::Result<ExtensionChange> Manager::ChangeExtension(const base::Context& ctx,
                                                       const state::Store& store,
                                                       std::string_view version,
                                                       std::string_view name,
                                                       std::string_view action) const {
  QM_CHECK(validate::PHPVersion(version));
  const ExtensionPackages* ext = nullptr;
  for (const auto& e : kExtensionPackages) {
    if (e.name == name) ext = &e;
  }
  if (ext == nullptr) return base::Error("unknown extension " + base::quote(name));
  if (action != "install" && action != "remove") {
    return base::Error("action must be install or remove");
  }
  const std::string xy = validate::PHPShort(version);
  const bool litespeed = runsLiteSpeed(store.Settings());
  // Just one family is changed, the one the node's web server uses, although Extensions reports
  // both.
  const std::string package = litespeed ? fmt::format("lsphp{}-{}", xy, ext->lsphp)
                                        : fmt::format("php{}-{}", xy, ext->remi);
  auto o = runCommand(ctx, Env, "dnf", {"-y", std::string(action), package}, 15min);
  if (!o.ok()) return std::move(*o.error);
  // Needed on the PHP-FPM path alone. If it fails, the caller gets an error although dnf has
  // already changed the package.
  if (!litespeed) QM_CHECK(apply(ctx, {std::string(version)}, true));
  return ExtensionChange{package, std::string(action)};
}

}  // namespace quillmar::php
