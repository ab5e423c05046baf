/*
 * Turns an update request into a scheduled installer run, or into an answer that there is nothing
 * to do. Apply checks the payload's text first, because component and version later become file
 * names, script text and a unit name. A version newer than the installed one then leads on to the
 * download, the unpacking and a trial run of the new program. The installer is not run here: Apply
 * writes a wrapper script and asks systemd to start it. Programs go through run and the caller's
 * Env, which lets a test script or record them.
 */
#include "release/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "execx/execx.h"
#include "sys/files.h"

namespace quillmar::release {
namespace {

using namespace std::chrono_literals;

struct Started {
  bool started = true;
  std::string from, to, unit, log;
};
BOOST_DESCRIBE_STRUCT(Started, (), (started, from, to, unit, log))

struct NothingToDo {
  bool started = false;
  std::string current, message;
};
BOOST_DESCRIBE_STRUCT(NothingToDo, (), (started, current, message))

const std::array<std::pair<std::string_view, Component>, 2>& components() {
  static const std::array<std::pair<std::string_view, Component>, 2> table{{
      {"agent", {"quillmar-agent", "update.sh", "/usr/local/sbin/quillmar-agent"}},
      {"lve", {"quillmar-lve", "install.sh", "/usr/local/sbin/quillmar-lve"}},
  }};
  return table;
}

bool allDigits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Three dot-separated numbers of at most 4, 4 and 6 digits.
bool validVersion(std::string_view v) {
  // "1.0.10" passes, while "1.0" has two parts, "v1.0.10" starts with a letter and "12345.0.1" has
  // five digits in front. Digits and dots are all that gets through, so a version cannot bring a
  // slash, blank or quote into a path or the script.
  auto parts = base::split(v, ".");
  return parts.size() == 3 && allDigits(parts[0], 1, 4) && allDigits(parts[1], 1, 4) &&
         allDigits(parts[2], 1, 6);
}

bool validSha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

execx::Outcome run(const base::Context& ctx, const sys::Env& env, std::string name,
                   std::vector<std::string> args, std::chrono::nanoseconds timeout) {
  execx::Cmd cmd;
  cmd.Name = std::move(name);
  cmd.Args = std::move(args);
  cmd.Timeout = timeout;
  return env.Run.Run(ctx, cmd);
}

}  // namespace

// The pointer leads into a function-local static table, so it stays valid after the call and the
// caller must not free it.
const Component* FindComponent(std::string_view name) {
  for (const auto& [key, c] : components()) {
    if (key == name) return &c;
  }
  return nullptr;
}

std::string ApplyResult::json() const {
  if (started) return json::encode(Started{true, from, to, unit, log});
  return json::encode(NothingToDo{false, current, message});
}

base::Result<ApplyResult> Apply(const base::Context& ctx, const ApplyDeps& deps,
                                const ApplyPayload& p) {
  const Component* comp = FindComponent(p.component);
  if (comp == nullptr)
    return base::Error(fmt::format("unknown component {}", base::quote(p.component)));
  if (!validVersion(p.version)) {
    return base::Error(fmt::format("invalid version {}", base::quote(p.version)));
  }
  // Download skips its digest comparison when the expected value is empty; requiring 64 hex digits
  // here makes the comparison certain to run.
  if (!validSha256(p.sha256)) return base::Error("a SHA-256 from the signed manifest is required");

  std::string installed;
  if (p.component == "agent") {
    installed = deps.agent_version;
  } else {
    auto out = run(ctx, deps.env, comp->current, {"version"}, 10s);
    if (!out.ok()) return base::Error(fmt::format("{} is not installed on this node", comp->pkg));
    installed = base::trim_space(out.value.Stdout);
  }
  // An equal or older target is a success with started false, returned before the work directory
  // is created.
  if (!Newer(p.version, installed)) {
    ApplyResult r;
    r.current = installed;
    r.message = "already at " + installed;
    return r;
  }

  QM_CHECK(sys::MkdirAll(deps.work_dir, 0700, 0700));
  const std::string archive_name = fmt::format("{}-{}-linux-amd64.tar.gz", comp->pkg, p.version);
  // The archive is the last element of the URL's path: no query or fragment may name it instead.
  auto url = base::parse_url(p.url);
  // Both the parsed path and the raw text must end in the name: "/rel/x?y=/NAME" ends in it as
  // text, but its path is just "/rel/x".
  if (!url || !url->path.ends_with("/" + archive_name) || !url->raw_query.empty() ||
      !url->fragment.empty() || !std::string_view(p.url).ends_with("/" + archive_name)) {
    return base::Error(fmt::format("the download URL does not name {}", archive_name));
  }
  const std::string archive = deps.work_dir + "/" + archive_name;
  const std::string dir_name = comp->pkg + "-" + p.version;
  const std::string unpacked = deps.work_dir + "/" + dir_name;

  if (auto d = Download(ctx, p.url, p.sha256, archive, deps.release_base, deps.options); !d) {
    ::unlink(archive.c_str());
    return std::move(d).error();
  }

  std::error_code ec;
  // tar extracts over an existing directory, so files of an earlier unpack would mix with the new
  // ones.
  std::filesystem::remove_all(unpacked, ec);

  // Naming dir_name limits extraction to that directory, and --no-same-owner gives the files to
  // the user running tar.
  auto tar = run(ctx, deps.env, "tar",
                 {"-xzf", archive, "-C", deps.work_dir, "--no-same-owner", dir_name}, 120s);
  if (!tar.ok()) return base::wrap("unpack", std::move(*tar.error));

  const std::string program = std::filesystem::path(comp->current).filename().string();
  auto check = run(ctx, deps.env, unpacked + "/" + program, {"version"}, 10s);
  if (!check.ok() || base::trim_space(check.value.Stdout) != p.version) {
    return base::Error(fmt::format("the package does not contain {} {}", comp->pkg, p.version));
  }

  const std::string wrapper = deps.work_dir + "/run-" + p.component + ".sh";
  const std::string log = deps.log_dir + "/quillmar-update-" + p.component + ".log";
  // The installer's status is saved in rc because rm would overwrite $?. The archive is removed
  // whether the installer succeeds or fails, but not when cd fails.
  const std::string script =
      fmt::format("#!/bin/bash\ncd {} || exit 1\n./{} > {} 2>&1\nrc=$?\nrm -f {}\nexit $rc\n",
                  base::quote(unpacked), comp->script, base::quote(log), base::quote(archive));
  QM_TRY(deps.env.WriteFile(wrapper, script, 0700));

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(deps.clock->wall().time_since_epoch())
          .count();
  const std::string unit = fmt::format("quillmar-update-{}-{}", p.component, now);
  // The service manager runs the unit, not this process, so the call returns once the timer is
  // set, three seconds ahead of the installer.
  auto started = run(
      ctx, deps.env, "systemd-run",
      {"--unit", unit, "--collect", "--description",
       "Quillmar: update " + comp->pkg + " to " + p.version, "--on-active=3", "/bin/bash", wrapper},
      20s);
  if (!started.ok()) return std::move(*started.error);

  ApplyResult r;
  r.started = true;
  r.from = installed;
  r.to = p.version;
  r.unit = unit;
  r.log = log;
  return r;
}

}  // namespace quillmar::release
