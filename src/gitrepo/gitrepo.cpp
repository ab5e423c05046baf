/*
 * Turns requests about an account's repositories into command lines that a runner executes under a
 * time limit. Paths, URLs and branch names are checked first, so a bad value ends the call before
 * a process starts. Clone, init, pull and checkout share one helper that adds fixed git settings
 * and picks the error text. Status instead runs one shell probe for all paths and parses its
 * records, and a deployment joins the task lines into one bash script. Nothing is kept between
 * calls.
 */
#include "gitrepo/gitrepo.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/paths.h"
#include "base/strings.h"
#include "userexec/userexec.h"

namespace quillmar::gitrepo {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Clone, pull and deploy get minutes because their length depends on a remote or on the tasks.
// kStatusLimit covers one whole Status call, however many paths it probes.
constexpr auto kCloneLimit = 20min;
constexpr auto kInitLimit = 60s;
constexpr auto kConfigLimit = 60s;
constexpr auto kStatusLimit = 60s;
constexpr auto kPullLimit = 15min;
constexpr auto kCheckoutLimit = 5min;
constexpr auto kDeployLimit = 15min;
constexpr std::size_t kGitErrorMax = 1500;
constexpr std::size_t kDeployOutputMax = 20000;
constexpr std::size_t kMaxTasks = 200;

// What every git run gets: only network transports, no prompt on a terminal, and an ssh that
// never asks, records the key of a host it has not met and gives up connecting after 20 s.
const std::vector<std::string>& gitEnv() {
  static const std::vector<std::string> env = {
      "GIT_ALLOW_PROTOCOL=https:http:ssh:git", "GIT_TERMINAL_PROMPT=0",
      "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o "
      "ConnectTimeout=20"};
  return env;
}

// Per path: a record separator and the path, then "missing", "not_repo", or "ok" and seven
// lines (branch, origin, last commit, number of changes, branches, .cpanel.yml).
constexpr const char* kProbe = R"SH(for p in "$@"; do
  printf '\036%s\n' "$p"
  if ! cd -- "$HOME/$p" 2>/dev/null; then echo missing; continue; fi
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" != "$HOME/$p" ]; then echo not_repo; continue; fi
  echo ok
  git symbolic-ref --short -q HEAD || echo '(detached)'
  git config --get remote.origin.url || echo
  git log -1 --format='%H%x09%an%x09%ae%x09%at%x09%s' 2>/dev/null || echo
  git status --porcelain 2>/dev/null | wc -l
  git for-each-ref --format='%(refname:short)' refs/heads 2>/dev/null | head -n 200 | tr '\n' ' '
  echo
  if [ -f .cpanel.yml ] && [ ! -L .cpanel.yml ]; then echo yes; else echo no; fi
done
)SH";

// Keeps the end rather than the start, since the reason for a failure usually comes last. The
// count is in bytes.
std::string lastBytes(std::string_view s, std::size_t n) {
  return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

// Text that does not parse gives 0. The trim is needed because some versions of wc pad their count
// with spaces.
std::int64_t number(std::string_view s) {
  auto n = base::parse_int(base::trim_space(s));
  return n ? *n : 0;
}

std::string trimRight(std::string_view s, std::string_view chars) {
  std::size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

}  // namespace

// Outer spaces and slashes are dropped first, so " /public_html/site/ " becomes
// "public_html/site". An empty path or "/" ends up empty and fails the pattern, so the home itself
// cannot be a repository.
Result<std::string> RelPath(std::string_view path) {
  std::string p = base::trim_space(path);
  std::size_t b = p.find_first_not_of('/');
  p = b == std::string::npos ? std::string() : p.substr(b);
  p = trimRight(p, "/");
  // The first character may not be a space or "-", and the whole path is at most 255 characters.
  static const RE2 re(R"(^[A-Za-z0-9._@+][A-Za-z0-9._@+ /-]{0,254}$)");
  bool ok = RE2::FullMatch(p, re);
  if (ok) {
    std::string clean = base::paths::clean(p);
    // A path must already be in its clean form; one that cleaning would change is refused, not
    // silently rewritten. The callers can therefore append the result to the home as it stands.
    ok = clean == p && p != "." && !p.starts_with("../");
    for (const auto& el : base::split(p, "/")) ok = ok && el != "..";
  }
  if (!ok) return Error(fmt::format("invalid repository path {}", base::quote(p)));
  // Only tmp itself is refused, so "tmp/x" passes, while .git and .ssh are refused at any depth.
  bool bad = p == "tmp";
  for (const auto& el : base::split(p, "/")) bad = bad || el == ".git" || el == ".ssh";
  if (bad) return Error(fmt::format("{} cannot be used for a repository", base::quote(p)));
  return p;
}

Result<void> ValidCloneURL(std::string_view url) {
  static const RE2 full(
      R"(^(https?|ssh|git)://[A-Za-z0-9._~%!$&'()*+,;=:@\[\]-]+(/[A-Za-z0-9._~%!$&'()*+,;=:@/-]*)?$)");
  static const RE2 scp(R"(^[A-Za-z0-9._-]+@[A-Za-z0-9.-]+:[A-Za-z0-9._~/-][A-Za-z0-9._~/-]*$)");
  // The SCP-like pattern would accept a user part that begins with "-", so the leading dash is
  // tested separately. Local paths and file URLs match neither pattern.
  if (url.size() <= 1000 && !url.starts_with('-') &&
      (RE2::FullMatch(url, full) || RE2::FullMatch(url, scp))) {
    return base::ok();
  }
  return Error(
      "enter a clone URL such as https://git.example.com/user/repo.git or "
      "git@git.example.com:user/repo.git");
}

Result<void> ValidBranch(std::string_view name) {
  static const RE2 re(R"(^[A-Za-z0-9._/+-]{1,200}$)");
  // Checkout places the name before its "--", where git would read a leading dash as an option.
  // The tests for "..", ".lock" and a final slash follow git's own rules for ref names.
  if (RE2::FullMatch(name, re) && !name.starts_with('-') &&
      name.find("..") == std::string_view::npos && !name.ends_with(".lock") &&
      !name.ends_with('/')) {
    return base::ok();
  }
  return Error(fmt::format("invalid branch name {}", base::quote(name)));
}

// Reads just the part of YAML it needs, line by line: a top-level "deployment:", an indented
// "tasks:" below it, then "- " items at one common indentation.
Result<std::vector<std::string>> Tasks(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of a CRLF pair only; a CR elsewhere stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::vector<std::string> tasks;
  bool in_deploy = false;
  bool in_tasks = false;
  // The indentation of the task list's items, once the first is read.
  constexpr std::size_t kNoItems = std::string::npos;
  std::size_t item_indent = kNoItems;
  for (const auto& raw : base::split(lf, "\n")) {
    const std::string line = trimRight(raw, " \t");
    const std::string trimmed = base::trim_space(line);
    // Must come before the indentation test: a comment or blank line at column 0 would otherwise
    // close the deployment section.
    if (trimmed.empty() || trimmed.starts_with('#') || trimmed == "---") continue;
    if (!line.starts_with(' ')) {
      in_deploy = trimmed == "deployment:";
      in_tasks = false;
      continue;
    }
    const std::size_t indent = line.find_first_not_of(' ');
    if (in_deploy && trimmed.starts_with("tasks:")) {
      in_tasks = true;
      // Each "tasks:" line starts afresh, so a later list may use another indentation than an
      // earlier one.
      item_indent = kNoItems;
      continue;
    }
    if (!in_tasks) continue;
    if (trimmed.starts_with("- ")) {
      if (item_indent == kNoItems) {
        item_indent = indent;
      } else if (indent != item_indent) {
        return Error(".cpanel.yml: unexpected indentation in deployment.tasks");
      }
      std::string task = base::trim_space(std::string_view(trimmed).substr(2));
      // Removes one matching outer pair of quotes and leaves escapes inside untouched. The size
      // test keeps a lone quote character from counting as both ends of a pair.
      if (task.size() >= 2 && (task.front() == '"' || task.front() == '\'') &&
          task.back() == task.front()) {
        task = task.substr(1, task.size() - 2);
      }
      tasks.push_back(std::move(task));
      continue;
    }
    // Non-item lines before the first item or deeper than the items are passed over. With items at
    // indentation 4, a key at 2 or 4 ends the list.
    if (item_indent == kNoItems || indent > item_indent) continue;
    in_tasks = false;
  }
  if (tasks.empty()) return Error(".cpanel.yml has no deployment.tasks");
  if (tasks.size() > kMaxTasks) return Error(".cpanel.yml has too many tasks");
  return tasks;
}

namespace internal {

std::vector<Info> parseStatus(std::string_view out) {
  // Bytes, not UTF-8: a user part that is no valid UTF-8 is still hidden with its password.
  static const RE2 userinfo(R"(^([a-z]+://)[^@/]+@)", RE2::Latin1);
  std::vector<Info> infos;
  std::vector<std::string> pieces = base::split(out, "\x1e");
  // Each record begins with the separator, so piece 0 is whatever came before the first one and is
  // skipped.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string piece = trimRight(pieces[i], "\n");
    std::vector<std::string> lines = base::split(piece, "\n");
    Info info;
    info.Path = lines[0];
    if (lines.size() > 1) info.State = lines[1];
    // Eight lines are the path, the state and six values. The probe echoes an empty line where a
    // value is absent, which keeps the later indexes in place; changing its output order means
    // changing these indexes too.
    if (info.State == "ok" && lines.size() >= 8) {
      info.Branch = lines[2];
      info.Remote = lines[3];
      RE2::Replace(&info.Remote, userinfo, "\\1***@");
      std::vector<std::string> parts;
      std::string_view rest = lines[4];
      // Stops after four tabs so that the subject, the fifth part, may contain tabs itself. A
      // repository without commits yields an empty line, hence one part, and the commit fields
      // stay unset.
      while (parts.size() < 4) {
        std::size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, tab));
        rest.remove_prefix(tab + 1);
      }
      parts.emplace_back(rest);
      if (parts.size() == 5) {
        info.Commit = parts[0];
        info.Author = parts[1];
        info.Email = parts[2];
        info.Date = number(parts[3]);
        info.Message = parts[4];
      }
      info.Changes = number(lines[5]);
      info.Branches = base::fields(lines[6]);
      info.Deployable = base::trim_space(lines[7]) == "yes";
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

// The output is trimmed first, so a final newline does not produce an empty last line. The
// runner's message is used only when there was no output.
std::string lastLine(std::string_view output, const Error& err) {
  std::string t = base::trim_space(output);
  std::size_t nl = t.rfind('\n');
  std::string last = base::trim_space(nl == std::string::npos ? t : t.substr(nl + 1));
  return last.empty() ? err.message() : last;
}

}  // namespace internal

base::Partial<std::string> Manager::git(const base::Context& ctx, std::chrono::nanoseconds limit,
                                        std::vector<std::string> args) const {
  // The -c settings must precede the subcommand. With hooksPath at /dev/null git finds no hook to
  // run, so hooks stored in a repository have no effect on these commands.
  std::vector<std::string> argv = {"/usr/bin/git", "-c", "protocol.file.allow=never", "-c",
                                   "core.hooksPath=/dev/null"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  execx::Cmd cmd = userexec::Cmd(acct_, gitEnv(), argv);
  cmd.Timeout = limit;
  auto [res, err] = run_->Run(ctx, cmd);
  if (!err) return {std::move(res.Stdout)};
  // Prefers what git wrote to stderr, then stdout, then the runner's own message. The stdout is
  // returned beside the error as well.
  std::string text = base::trim_space(res.Stderr);
  if (text.empty()) text = base::trim_space(res.Stdout);
  if (text.empty()) text = err->message();
  return {std::move(res.Stdout), Error(lastBytes(text, kGitErrorMax))};
}

Result<std::vector<Info>> Manager::Status(const base::Context& ctx,
                                          const std::vector<std::string>& paths) const {
  std::vector<std::string> argv = {"/bin/sh", "-c", kProbe, "sh"};
  // The "sh" before the paths becomes $0, so the loop over "$@" starts at the first path. One
  // invalid path fails the whole call.
  for (const auto& p : paths) argv.push_back(QM_TRY(RelPath(p)));
  if (paths.empty()) return std::vector<Info>{};
  execx::Cmd cmd = userexec::Cmd(acct_, gitEnv(), argv);
  cmd.Timeout = kStatusLimit;
  auto [res, err] = run_->Run(ctx, cmd);
  if (err) {
    return Error(fmt::format("git status: {} {}", err->message(), base::trim_space(res.Stderr)));
  }
  return internal::parseStatus(res.Stdout);
}

Result<void> Manager::Create(const base::Context& ctx, std::string_view path, std::string_view url,
                             std::string_view branch) const {
  const std::string rel = QM_TRY(RelPath(path));
  const std::string repo = dir(rel);
  if (!url.empty()) {
    QM_CHECK(ValidCloneURL(url));
    if (!branch.empty()) QM_CHECK(ValidBranch(branch));
    std::vector<std::string> args = {"clone", "--origin", "origin"};
    if (!branch.empty()) args.insert(args.end(), {"--branch", std::string(branch)});
    // After "--" git takes both the URL and the target as plain arguments, not options.
    args.insert(args.end(), {"--", std::string(url), repo});
    if (auto [out, err] = git(ctx, kCloneLimit, std::move(args)); err) {
      return Error("clone failed: " + err->message());
    }
  } else {
    if (auto [out, err] = git(ctx, kInitLimit, {"init", "--initial-branch=main", "--", repo});
        err) {
      return std::move(*err);
    }
  }
  // By default git refuses a push to the branch that is checked out; updateInstead accepts it and
  // updates the working tree, provided that tree is clean. Both cloned and new repositories get
  // this.
  if (auto [out, err] = git(ctx, kConfigLimit,
                            {"-C", repo, "config", "receive.denyCurrentBranch", "updateInstead"});
      err) {
    return std::move(*err);
  }
  return base::ok();
}

base::Partial<std::string> Manager::Pull(const base::Context& ctx, std::string_view path) const {
  auto rel = RelPath(path);
  if (!rel) return {std::string(), std::move(rel).error()};
  // If the local branch has diverged from its upstream, the pull fails instead of creating a merge
  // commit.
  return git(ctx, kPullLimit, {"-C", dir(*rel), "pull", "--ff-only"});
}

Result<void> Manager::Checkout(const base::Context& ctx, std::string_view path,
                               std::string_view branch) const {
  const std::string rel = QM_TRY(RelPath(path));
  QM_CHECK(ValidBranch(branch));
  // The trailing "--" makes git read the name as a branch even when a file has the same name.
  if (auto [out, err] =
          git(ctx, kCheckoutLimit, {"-C", dir(rel), "checkout", std::string(branch), "--"});
      err) {
    return std::move(*err);
  }
  return base::ok();
}

base::Partial<std::string> Manager::Deploy(const base::Context& ctx, std::string_view path,
                                           std::string_view cpanel_yml) const {
  auto rel = RelPath(path);
  if (!rel) return {std::string(), std::move(rel).error()};
  // The tasks are arbitrary shell commands, so this test stands before anything is read from the
  // text.
  if (!acct_.caged) {
    return {std::string(),
            Error("deployment runs commands and is available only for accounts in the cage")};
  }
  auto tasks = Tasks(cpanel_yml);
  if (!tasks) return {std::string(), std::move(tasks).error()};
  // All tasks share one bash, so a variable exported or a directory entered by one holds for the
  // next, and set -e stops at the first that fails. The path arrives as $1 and is not pasted into
  // the script.
  std::string script = "set -e\ncd -- \"$HOME/$1\"\n" + base::join(*tasks, "\n") + "\n";
  execx::Cmd cmd = userexec::Cmd(acct_, {}, {"/bin/bash", "-c", script, "deploy", *rel});
  cmd.Timeout = kDeployLimit;
  auto [res, err] = run_->Run(ctx, cmd);
  // Stderr is appended after stdout, not interleaved in time. If the tasks wrote to stderr, the
  // last line quoted in a failure therefore comes from there.
  std::string output = base::trim_space(res.Stdout + "\n" + res.Stderr);
  if (output.size() > kDeployOutputMax) {
    output = "\u2026" + lastBytes(output, kDeployOutputMax);
  }
  if (err) {
    // Has to be taken before output is moved into the result.
    std::string last = internal::lastLine(output, *err);
    return {std::move(output), Error("deployment failed: " + last)};
  }
  return {std::move(output)};
}

}  // namespace quillmar::gitrepo
