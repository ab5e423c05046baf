// Names and paths of an application, its launch specs, its unit and its web routes.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "apps/apps.h"
#include "apps/lang.h"
#include "base/strings.h"

namespace quillmar::apps {

namespace internal {

const Language* FindLanguage(std::string_view lang) {
  static const std::vector<Language> table = {
      {"nodejs", "Node.js", {".js", ".mjs", ".cjs"}, "bin/node"},
      {"python", "Python", {".py"}, "bin/python3"},
      {"ruby", "Ruby", {".ru"}, "bin/ruby"},
  };
  for (const Language& l : table) {
    if (l.lang == lang) return &l;
  }
  return nullptr;
}

std::vector<std::string> baseEnv(const model::Account& acct, const model::App& app) {
  const std::string runtime = RuntimeDir(app);
  const std::string appdir = AppDir(acct, app);
  const std::string pkg = PackageEnv(acct, app);
  std::vector<std::string> env = {
      "HOME=" + acct.home, "USER=" + acct.username, "LOGNAME=" + acct.username,
      "SHELL=/bin/bash",   "TMPDIR=/tmp",           "LANG=C.UTF-8",
  };
  const std::string first = app.lang == "nodejs" ? appdir + "/node_modules/.bin" : pkg + "/bin";
  env.push_back(fmt::format("PATH={}:{}/bin:/usr/local/bin:/usr/bin:/bin", first, runtime));
  if (app.lang == "nodejs") {
    env.push_back("NODE_ENV=" + app.mode);
    env.push_back("npm_config_cache=" + acct.home + "/.npm");
  } else if (app.lang == "python") {
    env.push_back("VIRTUAL_ENV=" + pkg);
    env.push_back("PYTHONUNBUFFERED=1");
  } else if (app.lang == "ruby") {
    env.push_back("GEM_HOME=" + pkg);
    env.push_back("GEM_PATH=" + pkg);
    env.push_back("RACK_ENV=" + app.mode);
    env.push_back("RAILS_ENV=" + app.mode);
    env.push_back("BUNDLE_GEMFILE=" + appdir + "/Gemfile");
  }
  return env;
}

std::vector<std::string> userEnv(const model::App& app) {
  std::vector<std::string> env;
  env.reserve(app.env.size());
  // std::map keeps its keys in byte order.
  for (const auto& [name, value] : app.env) env.push_back(name + "=" + value);
  return env;
}

std::int64_t unitID(std::string_view user, std::string_view name) {
  const std::string prefix = fmt::format("quillmar-app-{}-", user);
  constexpr std::string_view suffix = ".service";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
  std::string_view digits = name.substr(prefix.size());
  if (digits.size() < suffix.size()) return 0;
  digits.remove_suffix(suffix.size());
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || id < 1) {
    return 0;
  }
  return id;
}

}  // namespace internal

std::string_view DisplayName(std::string_view lang) {
  const internal::Language* l = internal::FindLanguage(lang);
  return l == nullptr ? std::string_view() : l->display;
}

std::string RuntimeDir(const model::App& app) {
  return fmt::format("{}/{}/{}", kRuntimesDir, app.lang, app.version);
}

std::string Interpreter(const model::App& app) {
  const internal::Language* l = internal::FindLanguage(app.lang);
  return fmt::format("{}/{}", RuntimeDir(app), l == nullptr ? "" : l->interpreter);
}

std::string AppDir(const model::Account& acct, const model::App& app) {
  return acct.home + "/" + app.root;
}

std::string PackageEnv(const model::Account& acct, const model::App& app) {
  if (app.lang == "python")
    return fmt::format("{}/virtualenv/{}/{}", acct.home, app.root, app.version);
  if (app.lang == "ruby") return fmt::format("{}/rubyvenv/{}/{}", acct.home, app.root, app.version);
  return "";
}

std::string SocketPath(std::string_view user, std::int64_t id) {
  return fmt::format("{}/{}/app-{}.sock", kSocketsDir, user, id);
}

std::string WebSocketPath(std::string_view user, std::int64_t id) {
  return fmt::format("{}/{}/app-{}.sock", kWebSocketsDir, user, id);
}

std::string SpecPath(std::string_view user, std::int64_t id) {
  return fmt::format("{}/{}/app-{}.json", kSpecsDir, user, id);
}

std::string UnitName(std::string_view user, std::int64_t id) {
  return fmt::format("quillmar-app-{}-{}.service", user, id);
}

std::string LogPath(std::int64_t id) {
  return fmt::format("logs/app-{}.log", id);
}

std::string Spec::Marshal() const {
  return json::encode(*this, {.indent = "  "}) + "\n";
}

Spec ServerSpec(const model::Account& acct, const model::App& app) {
  const std::string runtime = RuntimeDir(app);
  const std::string appdir = AppDir(acct, app);
  const std::string pkg = PackageEnv(acct, app);
  const std::string socket = SocketPath(acct.username, app.id);
  const std::string startup = appdir + "/" + app.startup;
  const std::string workers = std::to_string(app.workers == 0 ? 1 : app.workers);

  Spec s{.user = acct.username,
         .uid = acct.uid,
         .home = acct.home,
         .env = internal::baseEnv(acct, app),
         .cwd = appdir,
         .log = LogPath(app.id),
         .apps = true,
         .umask = 07,
         .cage = acct.caged ? "on" : "off"};
  if (app.lang == "nodejs") {
    s.argv = {runtime + "/bin/node", startup};
    s.need = {runtime + "/bin/node", startup};
  } else if (app.lang == "ruby") {
    s.argv = {runtime + "/bin/ruby",
              pkg + "/bin/puma",
              "--bind",
              "unix://" + socket + "?umask=0000",
              "--environment",
              app.mode,
              "--threads",
              "1:5",
              "--dir",
              appdir};
    if (app.workers > 1) {
      s.argv.push_back("--workers");
      s.argv.push_back(workers);
    }
    s.argv.push_back(startup);
    s.need = {runtime + "/bin/ruby", pkg + "/bin/puma", startup};
  } else if (app.lang == "python") {
    std::string module = app.startup;
    if (module.ends_with(".py")) module.resize(module.size() - 3);
    std::replace(module.begin(), module.end(), '/', '.');
    const std::string target = module + ":" + app.entry;
    if (app.server == "uvicorn") {
      s.argv = {pkg + "/bin/uvicorn",
                "--uds",
                socket,
                "--app-dir",
                appdir,
                "--workers",
                workers,
                "--proxy-headers",
                "--forwarded-allow-ips",
                "*"};
    } else {
      s.argv = {pkg + "/bin/gunicorn",
                "--bind",
                "unix:" + socket,
                "--workers",
                workers,
                "--chdir",
                appdir,
                "--umask",
                "0",
                "--timeout",
                "120",
                "--forwarded-allow-ips",
                "*",
                "--access-logfile",
                "-",
                "--error-logfile",
                "-"};
    }
    if (app.mode == "development") s.argv.push_back("--reload");
    s.argv.push_back(target);
    s.need = {s.argv[0], startup};
  }
  if (app.lang == "nodejs" || app.lang == "ruby") s.env.push_back("PORT=" + socket);
  for (std::string& e : internal::userEnv(app)) s.env.push_back(std::move(e));
  return s;
}

Spec ExecSpec(std::vector<std::string> argv, const model::Account& acct, const model::App& app) {
  Spec s{.user = acct.username,
         .uid = acct.uid,
         .home = acct.home,
         .argv = std::move(argv),
         .env = internal::baseEnv(acct, app),
         .cwd = AppDir(acct, app),
         .umask = 022,
         .cage = acct.caged ? "on" : "off"};
  for (std::string& e : internal::userEnv(app)) s.env.push_back(std::move(e));
  return s;
}

std::string RenderUnit(std::string_view web_group, const model::Account& acct,
                       const model::App& app) {
  return fmt::format(
      "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n"
      "[Unit]\n"
      "Description={0} {1} app {2} of {3} ({4}{5})\n"
      "After=network.target mariadb.service\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Slice=user-{6}.slice\n"
      "ExecStartPre=/usr/bin/install -d -o {3} -g {7} -m 2750 {8}/{3}\n"
      "ExecStartPre=/usr/bin/install -d -o root -g {7} -m 0750 {12}/{3}\n"
      "ExecStartPre=/bin/rm -f {9} {13}\n"
      "ExecStart={10} app {3} app-{2}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "RestartPreventExitStatus={11}\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=20\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      DisplayName(app.lang), app.version, app.id, acct.username, app.domain, app.uri, acct.uid,
      web_group, kSocketsDir, SocketPath(acct.username, app.id), kLauncher, kNotReadyStatus,
      kWebSocketsDir, WebSocketPath(acct.username, app.id));
}

std::vector<Proxy> ProxiesFor(std::string_view domain, const model::Account& acct) {
  std::vector<Proxy> routes;
  if (acct.suspended) return routes;
  for (const model::App& app : acct.apps) {
    if (app.domain != domain || app.stopped || !ValidApp(app)) continue;
    routes.push_back(Proxy{.URI = app.uri, .Socket = WebSocketPath(acct.username, app.id)});
  }
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Proxy& a, const Proxy& b) { return a.URI.size() > b.URI.size(); });
  return routes;
}

}  // namespace quillmar::apps
