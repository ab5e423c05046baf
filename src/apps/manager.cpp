// The applications manager: synchronisation, removal, set-up, one-off commands, status, restart
// and logs.
#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "apps/apps.h"
#include "apps/lang.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "files/files.h"
#include "validate/validate.h"

namespace quillmar::apps {

using namespace std::chrono_literals;

namespace {

// One command of set-up or a package action.
constexpr auto kCommandLimit = 15min;
// Limit in bytes on the text commandOutput returns; longer output loses its beginning.
constexpr std::size_t kOutputLimit = 65536;
// Bytes of log returned when the requested size is outside 1 to kLogMax.
constexpr std::int64_t kLogDefault = 65536;
constexpr std::int64_t kLogMax = 262144;

// systemd's "unset" for a 64-bit figure such as MemoryCurrent.
constexpr std::string_view kUnset64 = "18446744073709551615";

// Application user name → its warnings; an account without warnings has no entry.
struct WarningTable {
  // Guards by_user; setWarnings and WarningsOf hold it for the whole of each access.
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string first.
  std::map<std::string, Warnings, std::less<>> by_user;
};
// The table is built on first use, which C++ makes thread-safe. The reference is to shared state,
// so lock its mu before touching by_user.
WarningTable& warningTable() {
  static WarningTable t;
  return t;
}

// One application of a Sync run.
struct Plan {
  // Points into the account's apps vector, so a Plan must not outlive the account or a change to
  // that vector.
  const model::App* app;
  std::string unit;
  // Set when the spec or the unit file was changed by this run; a running application has to be
  // restarted to pick that up.
  bool restart = false;
};

// Runs one systemctl command and hands back the outcome unjudged: callers either check it or drop
// it with a void cast. It sets no Timeout of its own.
execx::Outcome systemctl(const sys::Env& env, const base::Context& ctx,
                         std::vector<std::string> args) {
  return env.Run.Run(ctx, execx::Cmd{.Name = "systemctl", .Args = std::move(args)});
}

std::string errorText(const execx::Outcome& o) {
  return o.error ? o.error->message() : "";
}

// Atoi: 0 for anything that is not a whole decimal number.
std::int64_t atoiOrZero(std::string_view s) {
  return base::parse_int(s).value_or(0);
}

// A signed 64-bit figure: 0 when missing, not a number or systemd's unset value; a number beyond
// the range counts as the nearest end of it.
std::int64_t memoryFigure(std::string_view s) {
  // Must come before the parse: the unset value is beyond the signed range and would otherwise be
  // reported as the largest possible figure.
  if (s == kUnset64) return 0;
  std::string_view digits = s;
  // Drops one sign only, for the digit check: "-12" passes, while "+-12" still has a "-" left and
  // gives 0.
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::int64_t v = 0;
  // from_chars accepts a leading minus but not a plus, so only the plus is taken off here.
  std::string_view num = s.starts_with('+') ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // The digits were checked above, so the sign alone decides the end: "-99999999999999999999"
    // gives the minimum, the same number without the minus gives the maximum.
    return s.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return v;
}

// The sample step: creates the application directory and, unless it exists already, the startup
// file with the sample text. An entry of that name, even a link leading nowhere, is left alone,
// and noclobber keeps one that appears meanwhile.
constexpr const char* kSampleScript =
    "umask 022\n"
    "mkdir -p -- \"$1\" && cd -- \"$1\" || exit 1\n"
    "mkdir -p -- \"$(dirname -- \"$2\")\" || exit 1\n"
    "if [ ! -e \"$2\" ] && [ ! -L \"$2\" ]; then\n"
    "  set -C\n"
    "  printf '%s' \"$3\" > \"$2\" || [ -e \"$2\" ] || [ -L \"$2\" ] || exit 1\n"
    "fi\n";

}  // namespace

namespace internal {

// Trims before splitting, so a trailing newline doesn't count as a line: with n = 3,
// "a\nb\nc\nd\n" gives "b\nc\nd". Text of n lines or fewer keeps all of them.
std::string lastLines(std::string_view text, std::size_t n) {
  std::vector<std::string> lines = base::split(base::trim_space(text), "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return base::join(lines, "\n");
}

// Six random bytes written as hex, two digits each, so 12 characters. exec uses it to keep the
// spec files of simultaneous commands apart.
std::string randHex() {
  auto b = base::random_bytes(6);
  if (!b.ok()) std::abort();  // no secure random source: nothing is safe
  return base::hex_encode(*b);
}

// Replaces the user's whole set instead of merging into it, so warnings from an earlier run don't
// linger. An empty set removes the entry.
void setWarnings(std::string_view user, Warnings w) {
  WarningTable& t = warningTable();
  std::lock_guard lock(t.mu);
  if (w.empty()) {
    // Goes through find because std::map can't erase by a string_view key before C++23.
    if (auto it = t.by_user.find(user); it != t.by_user.end()) t.by_user.erase(it);
    return;
  }
  t.by_user.insert_or_assign(std::string(user), std::move(w));
}

// Reads the Name=value lines of "systemctl show" into a map first, so the order in which systemd
// prints them doesn't matter. The id and warning already in st are left alone.
void parseShow(std::string_view out, AppStatus& st) {
  std::map<std::string, std::string, std::less<>> props;
  for (const std::string& raw : base::split(out, "\n")) {
    std::string line = base::trim_space(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=" only, so a value may itself contain one. If a name is repeated, the
    // last line wins.
    props.insert_or_assign(line.substr(0, eq), line.substr(eq + 1));
  }
  auto get = [&](std::string_view k) -> std::string {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  // Overwrites the state only when systemd gave one, so the default set by StatusOf survives
  // output without it. The other fields become empty or 0 when missing.
  if (std::string active = get("ActiveState"); !active.empty()) st.state = active;
  st.sub = get("SubState");
  st.since = get("ActiveEnterTimestamp");
  st.pid = atoiOrZero(get("MainPID"));
  st.restarts = atoiOrZero(get("NRestarts"));
  st.exit_code = atoiOrZero(get("ExecMainStatus"));
  st.memory = memoryFigure(get("MemoryCurrent"));
  // Depends on exit_code, so it has to follow that assignment.
  st.not_ready = st.exit_code == kNotReadyStatus;
}

// Puts standard output before standard error, with a newline between them so that the last line of
// one and the first of the other don't run together. Trimming then removes that newline if either
// is empty.
std::string commandOutput(std::string_view out, std::string_view err) {
  std::string all;
  all.reserve(out.size() + 1 + err.size());
  all.append(out).append("\n").append(err);
  std::string text = base::trim_space(all);
  if (text.size() <= kOutputLimit) return text;
  // Keeps the end, where a failing command usually says why. The ellipsis marks the cut and comes
  // on top of the limit, so the result can be slightly longer than kOutputLimit.
  return "\u2026" + text.substr(text.size() - kOutputLimit);
}

// Picks the sample text by language and, for Python, by server. The texts that go through
// fmt::format need their literal braces doubled; anything that is neither nodejs nor python gets
// the Ruby text.
std::string sample(const model::App& app) {
  if (app.lang == "nodejs") {
    // Node.js treats a .mjs file as an ES module, where require is not defined, so that suffix
    // gets the import form and other names get require.
    const bool esm = app.startup.ends_with(".mjs");
    return fmt::format(
        "// A sample application written by Quillmar: replace it with your own.\n"
        "{}\n"
        "\n"
        "const server = http.createServer((req, res) => {{\n"
        "  res.writeHead(200, {{ 'Content-Type': 'text/plain' }});\n"
        "  res.end('It works!\\nNode.js ' + process.versions.node + '\\n');\n"
        "}});\n"
        "\n"
        "// PORT holds the path of a unix socket, not a port number.\n"
        "server.listen(process.env.PORT);\n",
        esm ? "import http from 'node:http';" : "const http = require('http');");
  }
  // uvicorn calls an ASGI application: an async function taking scope, receive and send. This test
  // must stay ahead of the general Python one, which would also match.
  if (app.lang == "python" && app.server == "uvicorn") {
    return fmt::format(
        "# A sample application written by Quillmar: replace it with your own.\n"
        "import sys\n"
        "\n"
        "\n"
        "async def {}(scope, receive, send):\n"
        "    if scope[\"type\"] != \"http\":\n"
        "        return\n"
        "    body = (\"It works!\\nPython %s\\n\" % sys.version.split()[0]).encode()\n"
        "    await send({{\n"
        "        \"type\": \"http.response.start\",\n"
        "        \"status\": 200,\n"
        "        \"headers\": [(b\"content-type\", b\"text/plain\")],\n"
        "    }})\n"
        "    await send({{\"type\": \"http.response.body\", \"body\": body}})\n",
        app.entry);
  }
  // Other Python servers get a WSGI function. Its name is app.entry, as in the uvicorn text, so
  // the sample defines the callable the application is configured with.
  if (app.lang == "python") {
    return fmt::format(
        "# A sample application written by Quillmar: replace it with your own.\n"
        "import sys\n"
        "\n"
        "\n"
        "def {}(environ, start_response):\n"
        "    body = (\"It works!\\nPython %s\\n\" % sys.version.split()[0]).encode()\n"
        "    start_response(\"200 OK\", [\n"
        "        (\"Content-Type\", \"text/plain\"),\n"
        "        (\"Content-Length\", str(len(body))),\n"
        "    ])\n"
        "    return [body]\n",
        app.entry);
  }
  // A plain literal that doesn't pass through fmt::format, so its braces are single and Ruby's own
  // #{...} stays intact.
  return "# A sample application written by Quillmar: replace it with your own.\n"
         "app = proc do |env|\n"
         "  [200, { \"content-type\" => \"text/plain\" }, [\"It works!\\nRuby "
         "#{RUBY_VERSION}\\n\"]]\n"
         "end\n"
         "\n"
         "run app\n";
}

// Turns an action into an argument vector, chosen by "language:action", such as "python:package".
// No shell line is built, and arg must match its pattern in full before it is placed in the
// vector. nodejs:install and ruby:install ignore arg.
base::Result<std::vector<std::string>> actionCommand(std::string_view action, std::string_view arg,
                                                     const model::Account& acct,
                                                     const model::App& app) {
  // The first character must be a letter or digit, so npm can't take the name for an option. The
  // static patterns here are compiled once, on first use.
  static const RE2 script_re("^[A-Za-z0-9][A-Za-z0-9:._-]{0,63}$");
  // Each path segment must start with a letter, digit or underscore, which keeps out absolute
  // paths, ".." and leading dashes: "deploy/prod.txt" passes, "../prod.txt" and "/prod.txt" don't.
  static const RE2 requirements_re(
      "^[A-Za-z0-9_][A-Za-z0-9._-]*(/[A-Za-z0-9_][A-Za-z0-9._-]*)*\\.txt$");
  // A name, optional extras in brackets and up to four version conditions:
  // "uvicorn[standard]>=0.20,<1" passes. Spaces, slashes and colons don't match, so paths and URLs
  // are refused.
  static const RE2 package_re(
      "^[A-Za-z0-9][A-Za-z0-9._-]{0,99}(\\[[A-Za-z0-9,._-]{1,60}\\])?"
      "([<>=!~]=?[A-Za-z0-9.*+!_-]{1,40}(,[<>=!~]=?[A-Za-z0-9.*+!_-]{1,40}){0,3})?$");
  // A bare gem name without a version. The command below has no "--" before it, so the ban on a
  // leading dash matters here.
  static const RE2 gem_re("^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$");

  const std::string runtime = RuntimeDir(app);
  const std::string pkg = PackageEnv(acct, app);
  const std::string npm = runtime + "/lib/node_modules/npm/bin/npm-cli.js";
  const std::string key = fmt::format("{}:{}", app.lang, action);
  const std::string a(arg);
  if (key == "nodejs:install")
    return {{runtime + "/bin/node", npm, "install", "--no-audit", "--no-fund"}};
  if (key == "nodejs:script") {
    if (!RE2::FullMatch(a, script_re)) return base::Error("invalid script name");
    return {{runtime + "/bin/node", npm, "run", a}};
  }
  if (key == "python:install") {
    // An empty argument means the customary requirements.txt; the default goes through the same
    // check as a given name.
    const std::string file = a.empty() ? "requirements.txt" : a;
    if (!RE2::FullMatch(file, requirements_re)) return base::Error("invalid requirements file");
    return {{pkg + "/bin/python", "-m", "pip", "install", "--disable-pip-version-check",
             "--no-input", "-r", file}};
  }
  if (key == "python:package") {
    if (!RE2::FullMatch(a, package_re)) return base::Error("invalid package name");
    // The "--" ends pip's options, so what follows is read as a package and nothing else.
    return {{pkg + "/bin/python", "-m", "pip", "install", "--disable-pip-version-check",
             "--no-input", "--", a}};
  }
  if (key == "ruby:install") return {{runtime + "/bin/ruby", runtime + "/bin/bundle", "install"}};
  if (key == "ruby:package") {
    if (!RE2::FullMatch(a, gem_re)) return base::Error("invalid gem name");
    // Installs into the application's package directory, programs under its bin, instead of the
    // runtime's own gem directory. Setup uses the same places for puma.
    return {{runtime + "/bin/ruby", runtime + "/bin/gem", "install", "--no-document",
             "--install-dir", pkg, "--bindir", pkg + "/bin", a}};
  }
  return base::Error("unsupported action " + base::quote(action));
}

}  // namespace internal

// Returns a copy made under the lock, so the caller can read it while another Sync replaces the
// stored set. A user without an entry gets an empty set.
Warnings WarningsOf(std::string_view user) {
  WarningTable& t = warningTable();
  std::lock_guard lock(t.mu);
  auto it = t.by_user.find(user);
  return it == t.by_user.end() ? Warnings{} : it->second;
}

// Works in two phases: write the files of all applications and reload systemd at most once, then
// set up and start each one. Errors in the first phase end the run and leave the stored warnings
// as they were; in the second, a missing runtime, failed set-up or failed start becomes that
// application's warning and the loop goes on.
base::Result<Warnings> Manager::Sync(const base::Context& ctx, std::string_view web_group,
                                     const model::Account& acct) const {
  QM_CHECK(Validate(acct));

  std::vector<Plan> plans;
  plans.reserve(acct.apps.size());
  bool unit_changed = false;
  for (const model::App& app : acct.apps) {
    Plan p{.app = &app, .unit = UnitName(acct.username, app.id)};
    // The spec is written in its own statement, as is the unit below. Joining the two calls with
    // || would skip the unit whenever the spec had changed.
    bool spec_changed = QM_TRY(
        Env.WriteFile(SpecPath(acct.username, app.id), ServerSpec(acct, app).Marshal(), 0600));
    bool unit_written = QM_TRY(Env.WriteFile(std::string(kUnitDir) + "/" + p.unit,
                                             RenderUnit(web_group, acct, app), 0644));
    p.restart = spec_changed || unit_written;
    unit_changed = unit_changed || unit_written;
    plans.push_back(std::move(p));
  }
  // The reload must come before any start or restart, or systemd would act on the old unit. A
  // change to specs alone needs no reload, just the restart noted in the plan.
  if (unit_changed) {
    if (auto o = systemctl(Env, ctx, {"daemon-reload"}); !o.ok()) return std::move(*o.error);
  }

  Warnings warnings;
  // The warnings of this run replace the account's, however the start phase ends.
  struct Store {
    std::string_view user;
    Warnings& w;
    // Runs on leaving the function, after the return value is built. warnings is declared before
    // store and so is still alive here.
    ~Store() { internal::setWarnings(user, w); }
  } store{acct.username, warnings};

  for (const Plan& p : plans) {
    const model::App& app = *p.app;
    // "disable --now" both stops the unit and keeps it from starting at boot. This is the wanted
    // state, so no warning is recorded.
    if (acct.suspended || app.stopped) {
      (void)systemctl(Env, ctx, {"disable", "--now", p.unit});
      continue;
    }
    // Checked before Setup, whose Ruby and Python steps run programs from that runtime.
    if (!Env.Exists(Interpreter(app))) {
      warnings[app.id] =
          fmt::format("{} {} is not installed on this server", DisplayName(app.lang), app.version);
      (void)systemctl(Env, ctx, {"disable", "--now", p.unit});
      continue;
    }
    auto [ran, setup] = Setup(ctx, acct, app);
    // A failed set-up doesn't end the attempt: the unit is still enabled and started, since the
    // application may work regardless.
    if (setup) warnings[app.id] = setup->message();
    (void)systemctl(Env, ctx, {"enable", p.unit});
    // Set-up steps that ran also call for a restart, as they may have added files or packages.
    // Otherwise "start" is used, which does nothing to a unit already running, so an unchanged
    // application isn't interrupted.
    auto started = systemctl(Env, ctx, {p.restart || ran ? "restart" : "start", p.unit});
    // A set-up warning is kept in preference to the start error, because it is the earlier and
    // likelier cause.
    if (!started.ok() && !warnings.contains(app.id)) {
      warnings[app.id] = "could not start: " + internal::lastLines(errorText(started), 3);
    }
  }
  return Warnings(warnings);  // a copy: the stored set is the guard's
}

// Finds the user's application ids from the unit file names, so it also sees applications the
// account no longer lists. A directory that can't be opened gives an empty list.
std::vector<std::int64_t> Manager::unitsOnDisk(std::string_view user) const {
  std::vector<std::int64_t> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(std::string(kUnitDir).c_str()), ::closedir);
  if (!d) return ids;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::int64_t id = internal::unitID(user, e->d_name); id > 0) ids.push_back(id);
  }
  // readdir gives no particular order; sorting makes removal go by ascending id.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Stops each unit before deleting its files, then reloads systemd once for all of them. Only
// deleting the unit file and the reload can fail the call; the other results are dropped, since a
// unit may already be stopped or a socket already gone.
base::Result<void> Manager::remove(const base::Context& ctx, std::string_view user,
                                   const std::vector<std::int64_t>& ids) const {
  // Spares a needless daemon-reload, the usual case when Prune finds nothing to do.
  if (ids.empty()) return base::ok();
  for (std::int64_t id : ids) {
    const std::string unit = UnitName(user, id);
    (void)systemctl(Env, ctx, {"disable", "--now", unit});
    (void)systemctl(Env, ctx, {"reset-failed", unit});
    // This result counts because the unit file is what unitsOnDisk looks for: one left behind will
    // be found again by a later Prune or RemoveAll.
    QM_CHECK(Env.Remove(std::string(kUnitDir) + "/" + unit));
    (void)Env.Remove(SpecPath(user, id));
    (void)Env.Remove(SocketPath(user, id));
    (void)Env.Remove(WebSocketPath(user, id));
  }
  if (auto o = systemctl(Env, ctx, {"daemon-reload"}); !o.ok()) return std::move(*o.error);
  return base::ok();
}

// Removes the ids found on disk that the account doesn't list: with 3, 5 and 8 on disk and 3 and 8
// in the account, 5 goes. An account without applications loses all its units.
base::Result<void> Manager::Prune(const base::Context& ctx, const model::Account& acct) const {
  std::set<std::int64_t> keep;
  for (const model::App& app : acct.apps) keep.insert(app.id);
  std::vector<std::int64_t> gone;
  for (std::int64_t id : unitsOnDisk(acct.username)) {
    if (!keep.contains(id)) gone.push_back(id);
  }
  return remove(ctx, acct.username, gone);
}

base::Result<void> Manager::RemoveAll(const base::Context& ctx, std::string_view user) const {
  // Must come first: the name becomes part of the paths deleted recursively below, and an empty
  // one would make them the shared parent directories.
  QM_CHECK(validate::Username(user));
  // Units go before the directories, so no running application loses its spec or socket directory
  // beneath it.
  QM_CHECK(remove(ctx, user, unitsOnDisk(user)));
  (void)Env.Run.Run(ctx, execx::Cmd{.Name = "rm",
                                    .Args = {"-rf", "--", fmt::format("{}/{}", kSpecsDir, user),
                                             fmt::format("{}/{}", kSocketsDir, user)}});
  // Root's folder of the names the web server connects to holds the launcher's links alone.
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; ec is then ignored, so
  // this last clean-up doesn't fail the removal.
  std::filesystem::remove_all(fmt::format("{}/{}", kWebSocketsDir, user), ec);
  return base::ok();
}

// Runs one command through the launcher: the spec is saved under a random id, and the launcher
// gets just the user and that id. Output is returned beside the error, so callers can show what a
// failing command printed.
base::Partial<std::string> Manager::exec(const base::Context& ctx, std::chrono::nanoseconds limit,
                                         const Spec& spec) const {
  const std::string id = "exec-" + internal::randHex();
  const std::string path = fmt::format("{}/{}/{}.json", kSpecsDir, spec.user, id);
  if (auto w = Env.WriteFile(path, spec.Marshal(), 0600); !w) return {"", std::move(w).error()};
  struct Remover {
    const sys::Env& env;
    const std::string& path;
    // Deletes the one-off spec on leaving exec. The guard is created after the write and lives
    // until the launcher has returned, so the file is there for the whole run.
    ~Remover() { (void)env.Remove(path); }
  } remover{Env, path};
  execx::Outcome o = Env.Run.Run(
      ctx,
      execx::Cmd{.Name = std::string(kLauncher), .Args = {"app", spec.user, id}, .Timeout = limit});
  std::string output = internal::commandOutput(o.value.Stdout, o.value.Stderr);
  if (o.error) return {std::move(output), std::move(*o.error)};
  return {std::move(output), base::ok()};
}

// Works out the missing pieces first, then runs a step for each. The bool tells whether steps were
// run, even if one failed; Sync uses it to choose a restart. With everything in place it costs
// only the existence checks.
base::Partial<bool> Manager::Setup(const base::Context& ctx, const model::Account& acct,
                                   const model::App& app) const {
  const std::string runtime = RuntimeDir(app);
  const std::string appdir = AppDir(acct, app);
  const std::string pkg = PackageEnv(acct, app);
  std::vector<Spec> steps;
  if (!Env.Exists(appdir + "/" + app.startup)) {
    // After "sh", which becomes $0, the script sees the directory as $1, the startup file as $2
    // and the sample as $3. Passed as arguments, they aren't parsed as shell code, whatever quotes
    // they contain.
    Spec s =
        ExecSpec({"/bin/sh", "-c", kSampleScript, "sh", appdir, app.startup, internal::sample(app)},
                 acct, app);
    s.cwd = acct.home;  // the application directory may not exist yet
    steps.push_back(std::move(s));
  }
  if (app.lang == "ruby" && !Env.Exists(pkg + "/bin/puma")) {
    steps.push_back(
        ExecSpec({runtime + "/bin/ruby", runtime + "/bin/gem", "install", "--no-document",
                  "--install-dir", pkg, "--bindir", pkg + "/bin", "puma", "rack"},
                 acct, app));
  }
  if (app.lang == "python") {
    // The environment step must precede the server step, which runs the python it creates. Both
    // checks are made before any step runs, so a new application gets both steps.
    if (!Env.Exists(pkg + "/bin/python")) {
      steps.push_back(ExecSpec({runtime + "/bin/python3", "-m", "venv", pkg}, acct, app));
    }
    // The server's name doubles as the name of its program in the environment; changing app.server
    // therefore brings in the new server on the next run.
    if (!Env.Exists(pkg + "/bin/" + app.server)) {
      steps.push_back(
          ExecSpec({pkg + "/bin/python", "-m", "pip", "install", "--disable-pip-version-check",
                    "--no-input", "-q", app.server == "uvicorn" ? "uvicorn[standard]" : "gunicorn"},
                   acct, app));
    }
  }
  if (steps.empty()) return {false, base::ok()};
  // Stops at the first failure, because later steps may need what earlier ones make. The error
  // carries the last six lines of that step's output.
  for (const Spec& step : steps) {
    auto [output, r] = exec(ctx, kCommandLimit, step);
    if (r) {
      return {true, base::Error(fmt::format("setup failed: {}\n{}", internal::lastLines(output, 6),
                                            r->message()),
                                *r)};
    }
  }
  return {true, base::ok()};
}

// Checks the application and its runtime, completes any missing set-up, then builds and runs the
// command. Set-up comes first because Python actions use the interpreter inside the package
// environment.
base::Partial<std::string> Manager::Exec(const base::Context& ctx, std::string_view action,
                                         std::string_view arg, const model::Account& acct,
                                         const model::App& app) const {
  if (auto r = ValidApp(app); !r) return {"", std::move(r)};
  if (!Env.Exists(Interpreter(app))) {
    return {"", base::Error(fmt::format("{} {} is not installed on this server",
                                        DisplayName(app.lang), app.version))};
  }
  if (auto [ran, r] = Setup(ctx, acct, app); r) return {"", std::move(*r)};
  auto argv = internal::actionCommand(action, arg, acct, app);
  if (!argv) return {"", std::move(argv).error()};
  return exec(ctx, kCommandLimit, ExecSpec(std::move(*argv), acct, app));
}

// Folds Exec's pair into a single result: on failure the output is appended to the error message,
// since a Result has no other place for it.
base::Result<std::string> Manager::ExecAction(const base::Context& ctx, std::string_view action,
                                              std::string_view arg, const model::Account& acct,
                                              const model::App& app) const {
  // Only suspension is tested here, not app.stopped.
  if (acct.suspended) return base::Error("account is suspended");
  auto [output, r] = Exec(ctx, action, arg, acct, app);
  if (r) {
    if (output.empty()) return std::move(*r);
    return base::Error(r->message() + "\n" + output, *r);
  }
  return output;
}

// Makes one systemctl query per application and keeps the account's order. A failed query still
// yields an entry, with state "inactive" and any stored warning.
std::vector<AppStatus> Manager::StatusOf(const base::Context& ctx,
                                         const model::Account& acct) const {
  // One copy serves the whole loop, so all entries reflect the same set of warnings.
  const Warnings warnings = WarningsOf(acct.username);
  std::vector<AppStatus> out;
  out.reserve(acct.apps.size());
  for (const model::App& app : acct.apps) {
    AppStatus st{.id = app.id, .state = "inactive"};
    if (auto it = warnings.find(app.id); it != warnings.end()) st.warning = it->second;
    auto o = systemctl(Env, ctx,
                       {"show", UnitName(acct.username, app.id), "-p",
                        "ActiveState,SubState,MainPID,ActiveEnterTimestamp,MemoryCurrent,"
                        "NRestarts,ExecMainStatus"});
    if (o.ok()) internal::parseShow(o.value.Stdout, st);
    out.push_back(std::move(st));
  }
  return out;
}

// Looks the id up in the account first, so an id belonging to another account is reported as not
// found.
base::Result<void> Manager::Restart(const base::Context& ctx, std::int64_t id,
                                    const model::Account& acct) const {
  auto it = std::find_if(acct.apps.begin(), acct.apps.end(),
                         [&](const model::App& a) { return a.id == id; });
  if (it == acct.apps.end()) return base::Error(fmt::format("application {} not found", id));
  // "systemctl restart" also starts a unit that isn't running, so without this test it would bring
  // back an application that Sync had stopped.
  if (acct.suspended || it->stopped) return base::Error("the application is stopped");
  if (auto o = systemctl(Env, ctx, {"restart", UnitName(acct.username, id)}); !o.ok()) {
    return std::move(*o.error);
  }
  return base::ok();
}

base::Result<std::string> Manager::Log(const base::Context& ctx, std::int64_t id,
                                       std::int64_t bytes, const model::Account& acct) const {
  // A size out of range falls back to the default instead of the nearest limit: 0 and 300000 both
  // give 65536, while 262144 is accepted.
  if (bytes < 1 || bytes > kLogMax) bytes = kLogDefault;
  const std::string path = LogPath(id);
  return logs_->Tail(ctx, acct, path, bytes);
}

const LogReader& FileManagerLogs() {
  struct FileManager final : LogReader {
    base::Result<std::string> Tail(const base::Context& ctx, const model::Account& acct,
                                   const std::string& path, std::int64_t bytes) const override {
      auto [resp, err] = files::Run(ctx, QM_TRY(files::LoginOf(acct.username, acct.uid)), acct.home,
                                    files::Request{.Op = "tail", .Path = path, .Bytes = bytes});
      if (err) {
        // A log that doesn't exist yet counts as empty rather than as an error. The case is
        // recognised by the message text, so this depends on that wording in the files package.
        if (err->message().find("no such file") != std::string::npos) return std::string();
        return std::move(*err);
      }
      return std::move(resp.Content);
    }
  };
  // The reader has no fields, so one shared instance serves all callers, and the returned
  // reference stays valid until the program ends.
  static const FileManager reader;
  return reader;
}

}  // namespace quillmar::apps
