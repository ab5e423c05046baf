// The application record's checks.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "apps/apps.h"
#include "apps/lang.h"
#include "base/strings.h"
#include "runtimes/runtimes.h"
#include "validate/validate.h"

namespace quillmar::apps {
namespace {

constexpr std::int64_t kMaxID = 1073741824;  // 2^30
constexpr std::size_t kMaxPath = 200;
constexpr std::int64_t kMaxWorkers = 16;
constexpr std::size_t kMaxEnv = 64;
constexpr std::size_t kMaxEnvValue = 4096;

// The launch environment sets these itself.
const std::set<std::string, std::less<>>& reservedEnv() {
  static const std::set<std::string, std::less<>> names = {
      "PORT",        "PATH",     "HOME",     "USER",     "LOGNAME",  "SHELL",
      "VIRTUAL_ENV", "GEM_HOME", "GEM_PATH", "NODE_ENV", "RACK_ENV", "TMPDIR"};
  return names;
}

// Directories of the home that the system uses itself.
bool reservedRootSegment(std::string_view first) {
  for (std::string_view r : {"logs", "tmp", "virtualenv", "rubyvenv", "mail", "etc"}) {
    if (first == r) return true;
  }
  return false;
}

const RE2& relPathRE() {
  static const RE2 re("^[A-Za-z0-9_][A-Za-z0-9._-]*(/[A-Za-z0-9_][A-Za-z0-9._-]*)*$");
  return re;
}
const RE2& uriRE() {
  static const RE2 re("^/([A-Za-z0-9_~-][A-Za-z0-9._~-]*(/[A-Za-z0-9_~-][A-Za-z0-9._~-]*)*)?$");
  return re;
}
const RE2& identRE() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}
const RE2& envNameRE() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
  return re;
}

bool relPath(std::string_view p) {
  return p.size() <= kMaxPath && RE2::FullMatch(p, relPathRE());
}

}  // namespace

base::Result<void> ValidApp(const model::App& app) {
  if (app.id < 1 || app.id > kMaxID) return base::Error("invalid id");
  QM_CHECK(runtimes::ValidSeries(app.lang, app.version));
  const std::string_view first = std::string_view(app.root).substr(0, app.root.find('/'));
  if (!relPath(app.root) || reservedRootSegment(first)) {
    return base::Error("invalid application root " + base::quote(app.root));
  }
  if (app.uri.size() > kMaxPath || !RE2::FullMatch(app.uri, uriRE())) {
    return base::Error("invalid application URL path " + base::quote(app.uri));
  }
  QM_CHECK(validate::Domain(app.domain));
  if (!relPath(app.startup)) return base::Error("invalid startup file " + base::quote(app.startup));
  const internal::Language& l = *internal::FindLanguage(app.lang);
  if (!std::any_of(l.suffixes.begin(), l.suffixes.end(),
                   [&](std::string_view s) { return app.startup.ends_with(s); })) {
    return base::Error(
        fmt::format("the startup file must end in {}", fmt::join(l.suffixes, " or ")));
  }
  if (app.lang == "python") {
    if (!RE2::FullMatch(app.entry, identRE())) {
      return base::Error("invalid entry point " + base::quote(app.entry));
    }
    std::string_view module = app.startup;
    if (module.ends_with(".py")) module.remove_suffix(3);
    for (const std::string& part : base::split(module, "/")) {
      if (!RE2::FullMatch(part, identRE())) {
        return base::Error(fmt::format("the startup file {} is not an importable module name",
                                       base::quote(app.startup)));
      }
    }
    if (app.server != "gunicorn" && app.server != "uvicorn") {
      return base::Error("server must be gunicorn or uvicorn");
    }
  }
  if (app.mode != "production" && app.mode != "development") {
    return base::Error("mode must be production or development");
  }
  if (app.workers < 0 || app.workers > kMaxWorkers) return base::Error("workers must be 1-16");
  if (app.env.size() > kMaxEnv) {
    return base::Error(fmt::format("at most {} environment variables", kMaxEnv));
  }
  for (const auto& [name, value] : app.env) {
    if (!RE2::FullMatch(name, envNameRE()) || reservedEnv().contains(name)) {
      return base::Error("invalid or reserved environment variable " + base::quote(name));
    }
    if (value.size() > kMaxEnvValue ||
        value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return base::Error("invalid value for " + name);
    }
  }
  return base::ok();
}

base::Result<void> Validate(const model::Account& acct) {
  if (acct.apps.size() > static_cast<std::size_t>(kMaxApps)) {
    return base::Error(fmt::format("at most {} applications per account", kMaxApps));
  }
  std::set<std::string, std::less<>> domains;
  for (const model::Site& s : acct.sites) domains.insert(s.domain);
  std::set<std::int64_t> ids;
  std::set<std::string, std::less<>> routes;
  for (const model::App& app : acct.apps) {
    if (auto r = ValidApp(app); !r) return base::wrap(fmt::format("app {}", app.id), r.error());
    if (!ids.insert(app.id).second) return base::Error(fmt::format("duplicate app id {}", app.id));
    if (!domains.contains(app.domain)) {
      return base::Error(
          fmt::format("app {}: {} is not a domain of this account", app.id, app.domain));
    }
    std::string route = app.domain + app.uri;
    if (!routes.insert(route).second) return base::Error("two applications use " + route);
  }
  return base::ok();
}

}  // namespace quillmar::apps
