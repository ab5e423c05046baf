// The wp-cli runner, programs and files as the account, detection and inventory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "files/files.h"
#include "sys/beneath.h"
#include "sys/sys.h"
#include "wp/internal.h"

namespace quillmar::wp {

using base::Error;
using base::Partial;
using base::Result;

namespace internal {

namespace {

// Longest error text in bytes that cleanErr passes on before it cuts the rest off.
constexpr std::size_t kErrBytes = 400;

// A major version from 5 to 9 and a single-digit minor: "7.4" matches, "8.10" does not.
const RE2& phpRE() {
  static const RE2 re("^[5-9]\\.\\d$");
  return re;
}

// Masks each occurrence of secret in text with eight asterisks, whatever its length. An empty
// secret returns early, since find would match it at every position.
std::string blank(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes after the eight asterisks just written, so a secret that itself consists of
  // asterisks cannot match its own mask and loop forever.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 8)) {
    text.replace(at, secret.size(), "********");
  }
  return text;
}

// wp-cli reads a prompted value as one line and trims it: a value it would change cannot be
// handed over that way.
Result<void> checkSecret(std::string_view secret) {
  if (secret.find_first_of("\r\n") != std::string_view::npos ||
      base::trim_space(secret).size() != secret.size()) {
    return Error(
        "a password or secret must not hold a line break or begin or end with white space");
  }
  return base::ok();
}

files::Request fileReq(std::string op, std::string path) {
  files::Request req;
  req.Op = std::move(op);
  req.Path = std::move(path);
  return req;
}

// The path's part below the home, or the refusal.
Result<std::string> belowHome(const Account& acct, const std::string& path) {
  // Trailing slashes are dropped so that the prefix test below adds exactly one. With home
  // /home/alice, "/home/alice/tmp" gives "tmp".
  std::string home = acct.Home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string clean = base::paths::clean(path);
  // The home itself is refused too: callers name something to create, write or delete inside it,
  // and an empty rest names nothing.
  if (!clean.starts_with(home + "/") || clean.size() == home.size() + 1) {
    return Error(fmt::format("{} is outside the account home", path));
  }
  return clean.substr(home.size() + 1);
}

// Carries out one file operation through files::Run with the account's uid, gid and groups. The
// path in req is relative to the home, as belowHome returns it; what the operation yields besides
// an error is dropped.
Result<void> fileop(const Account& acct, const files::Request& req) {
  auto r = files::Run(base::Context::background(),
                      {.UID = acct.UID, .GID = acct.GID, .Groups = acct.Groups}, acct.Home, req);
  if (!r.ok()) return std::move(*r.error);
  return base::ok();
}

}  // namespace

// The first character must be a letter or digit, so a slug can never be read as an option such as
// "-rf". With up to 62 more characters the longest slug has 63.
const RE2& slugRE() {
  static const RE2 re("^[a-z0-9][a-z0-9._-]{0,62}$");
  return re;
}
const RE2& siteURLRE() {
  static const RE2 re("^https?://[a-z0-9.-]+(/[A-Za-z0-9._~/-]*)?$");
  return re;
}
const RE2& versionRE() {
  static const RE2 re("^\\d+\\.\\d+(\\.\\d+)?$");
  return re;
}
const RE2& prefixRE() {
  static const RE2 re("^[A-Za-z0-9_]{1,32}$");
  return re;
}
// FullMatch needs the whole of s to match, and the explicit length means s need not end in a null
// byte.
bool matches(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// The pattern check keeps free text out of a program path: "7.4" becomes php74, while "8.10", an
// empty version or "8.3; rm" falls back to 8.3 and becomes php83.
std::string phpBin(std::string_view version) {
  std::string v = matches(phpRE(), version) ? std::string(version) : "8.3";
  std::erase(v, '.');
  return "/opt/remi/php" + v + "/root/usr/bin/php";
}

// Resolves a site directory to its clean absolute path, with public_html standing in for an empty
// one. Unlike belowHome it accepts the home itself, because a site may sit directly there.
Result<std::string> inHome(const Account& acct, const std::string& path) {
  std::string given = path.empty() ? acct.Home + "/public_html" : path;
  // Cleaning comes before the comparison, so "/home/alice/../bob" is judged as "/home/bob" and
  // refused. The slash added to the home in the test below keeps "/home/alice2" from passing as
  // part of "/home/alice".
  std::string clean = base::paths::clean(given);
  // A home that is not an absolute directory below / holds no site.
  bool home_ok =
      acct.Home.starts_with('/') && acct.Home != "/" && base::paths::clean(acct.Home) == acct.Home;
  if (!home_ok || (clean != acct.Home && !clean.starts_with(acct.Home + "/"))) {
    std::string text = fmt::format("path {} is outside the account home", base::quote(given));
    // Paths are the site directory's full path: a relative one is no place in the home.
    if (home_ok && !given.starts_with('/')) {
      text += ": give the site directory's absolute path";
      // The suggestion is made only when the joined path stays in the home: "public_html" yields
      // "/home/alice/public_html", but "../bob" would lead to "/home/bob" and gets no example.
      const std::string full = base::paths::join({acct.Home, given});
      if (full.starts_with(acct.Home + "/")) text += ", such as " + base::quote(full);
    }
    return Error(std::move(text));
  }
  return clean;
}

// Builds the wp-cli call without starting it. PHP is the program and wp-cli its script, so the
// account's PHP version and the -d settings apply; the caller's arguments follow the fixed
// options.
execx::Cmd cmd(const Account& acct, const std::string& dir, Limit limit,
               std::vector<std::string> args) {
  std::vector<std::string> php = {phpBin(acct.PHP),       "-d",
                                  "memory_limit=512M",    "-d",
                                  "max_execution_time=0", std::string(kWPCLI),
                                  "--path=" + dir,        "--no-color"};
  php.insert(php.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  execx::Cmd c;
  c.Timeout = limit;
  // The launcher gets the whole PHP command after "--". No uid, groups or environment are set
  // here, because the launcher starts as root and changes to the account itself.
  if (acct.Caged) {
    c.Name = std::string(kCageLauncher);
    c.Args = {"run", acct.User, "--"};
    c.Args.insert(c.Args.end(), php.begin(), php.end());
    return c;
  }
  // Started as the account straight away, with its own small environment: the agent's is never
  // passed on to a program that runs the account's PHP code.
  c.Name = php.front();
  c.Args.assign(php.begin() + 1, php.end());
  c.Env = {"HOME=" + acct.Home, "USER=" + acct.User, "TMPDIR=" + acct.Home + "/tmp",
           "WP_CLI_CACHE_DIR=" + acct.Home + "/.wp-cli/cache", std::string(kSearchPath)};
  c.UID = acct.UID;
  c.GID = acct.GID;
  c.Groups = acct.Groups;
  return c;
}

// The counterpart of cmd for programs other than wp-cli, with the same split between caged and
// plain accounts. The environment leaves out USER and the wp-cli cache directory.
execx::Cmd asAccount(const Account& acct, Limit limit, const std::string& program,
                     std::vector<std::string> args) {
  execx::Cmd c;
  c.Timeout = limit;
  if (acct.Caged) {
    c.Name = std::string(kCageLauncher);
    c.Args = {"run", acct.User, "--", program};
    c.Args.insert(c.Args.end(), args.begin(), args.end());
    return c;
  }
  c.Name = program;
  c.Args = std::move(args);
  c.Env = {"HOME=" + acct.Home, "TMPDIR=" + acct.Home + "/tmp", std::string(kSearchPath)};
  c.UID = acct.UID;
  c.GID = acct.GID;
  c.Groups = acct.Groups;
  return c;
}

// Picks the message to show for a failed command: the text after the first "Error:" in its error
// output, or all of that output when the marker is absent. "PHP Warning: x in y", then "Error:
// Plugin not found." gives "Plugin not found."
Error cleanErr(std::string_view, std::string_view err, int, const Error& runner_err) {
  std::string msg = base::trim_space(err);
  if (auto at = msg.find("Error:"); at != std::string::npos) {
    msg = base::trim_space(std::string_view(msg).substr(at + 6));
  }
  // With nothing usable on the error output, the runner's own error, such as the exit status, is
  // all there is to report.
  if (msg.empty()) return runner_err;
  if (msg.size() > kErrBytes) msg = msg.substr(0, kErrBytes) + "…";
  return Error(msg);
}

// Runs wp-cli and returns its output, beside an error on failure. A secret travels on standard
// input, so it shows up in neither the argument list nor the environment, and it is masked in
// everything handed back.
Partial<std::string> run(const sys::Env& env, const base::Context& ctx, const std::string& dir,
                         Limit limit, std::vector<std::string> args, const Account& acct,
                         std::string_view secret) {
  execx::Cmd c = cmd(acct, dir, limit, std::move(args));
  if (!secret.empty()) {
    // Checked before the start, so a value wp-cli would alter leaves the site untouched.
    if (auto ok = checkSecret(secret); !ok) return {std::string(), std::move(ok).error()};
    // The line break ends the line that the --prompt option of wp-cli waits for.
    c.Stdin = std::string(secret) + "\n";
  }
  execx::Outcome o = env.Run.Run(ctx, c);
  // Masked before the success test, since output is returned on both paths and wp-cli may echo
  // what it was given.
  std::string out = blank(std::move(o.value.Stdout), secret);
  if (o.ok()) return out;
  // PHP's own words when the program is missing; no Debian package installs wp-cli.
  const std::string missing = "Could not open input file: " + std::string(kWPCLI);
  // Both streams are searched because PHP can print this message on standard output, where
  // cleanErr does not look. The separate ErrNoWPCLI lets callers tell a missing program from a
  // failing site.
  if (out.find(missing) != std::string::npos || o.value.Stderr.find(missing) != std::string::npos) {
    return {std::move(out),
            Error(ErrNoWPCLI,
                  fmt::format("wp-cli is not installed on this node: put the wp-cli.phar release "
                              "at {} (mode 0755)",
                              kWPCLI))};
  }
  // Masking precedes cleanErr, which cuts long texts: a secret lying across the 400-byte cut would
  // otherwise survive in part and no longer match.
  std::string err = blank(std::move(o.value.Stderr), secret);
  Error e = cleanErr(out, err, o.value.ExitCode, *o.error);
  // cleanErr may have returned the runner's error instead of the masked text, so the final message
  // is masked as well.
  if (!secret.empty()) e = Error(blank(e.message(), secret));
  return {std::move(out), std::move(e)};
}

// Like run, but for programs started through asAccount; it takes no secret and masks nothing, so
// secrets must not be passed in args.
Partial<std::string> runAs(const sys::Env& env, const base::Context& ctx, Limit limit,
                           const std::string& program, std::vector<std::string> args,
                           const Account& acct) {
  execx::Outcome o = env.Run.Run(ctx, asAccount(acct, limit, program, std::move(args)));
  if (o.ok()) return std::move(o.value.Stdout);
  // Built before Stdout is moved out below, because cleanErr is handed views of both streams.
  Error e = cleanErr(o.value.Stdout, o.value.Stderr, o.value.ExitCode, *o.error);
  return {std::move(o.value.Stdout), std::move(e)};
}

// Reads one WordPress option. A failed call and an empty option both give "", so a caller that
// must tell them apart has to use run directly.
std::string option(const sys::Env& env, const base::Context& ctx, const std::string& dir,
                   const std::string& name, const Account& acct) {
  auto r = run(env, ctx, dir, 60s, {"option", "get", name}, acct);
  if (!r.ok()) return "";
  return base::trim_space(r.value);
}

// Fails for the home itself as well as for paths outside it, since belowHome demands something
// below.
Result<void> ensureAccountDir(const Account& acct, const std::string& path) {
  std::string rest = QM_TRY(belowHome(acct, path));
  return fileop(acct, fileReq("mkdir", rest));
}

// Writes a file as the account after asking for its parent directory: "a/b/c.php" requests "a/b"
// first. A file directly in the home has no slash in rest and skips that step.
Result<void> writeAccountFile(const Account& acct, const std::string& path,
                              std::string_view content) {
  std::string rest = QM_TRY(belowHome(acct, path));
  if (auto slash = rest.rfind('/'); slash != std::string::npos) {
    QM_CHECK(fileop(acct, fileReq("mkdir", rest.substr(0, slash))));
  }
  files::Request req = fileReq("write", rest);
  req.Content = std::string(content);
  return fileop(acct, req);
}

Result<void> removeFile(const Account& acct, const std::string& path) {
  std::string rest = QM_TRY(belowHome(acct, path));
  return fileop(acct, fileReq("delete", rest));
}

// A single error is moved out whole and keeps its kind, such as ErrNoWPCLI. Several are reduced to
// their texts: "core update: core broke; theme update: theme broke".
std::optional<Error> joinErrors(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return std::move(errs.front());
  std::vector<std::string> texts;
  for (const Error& e : errs) texts.push_back(e.message());
  return Error(base::join(texts, "; "));
}

}  // namespace internal

using namespace internal;

// ---- Detection -------------------------------------------------------------------------------

namespace {

// Detect stops the walk here: a home with 250 sites yields the first 200 in walk order.
constexpr std::size_t kMaxInstalls = 200;
// WordPress's version.php and wp-config.php are a few kilobytes; a larger file is not read.
constexpr std::size_t kReadCap = std::size_t{1} << 20;
// Longest path below the home that Detect enters. It also bounds the recursion: each further level
// adds a slash and at least one character, so 4095 bytes allow at most 2048 levels.
constexpr std::size_t kMaxRel = 4095;

// Directory names Detect does not enter. WordPress's own three are among them, so a found site's
// code and content are not walked, while a second site in "public_html/blog" is still reached.
const std::vector<std::string_view>& skipSet() {
  static const std::vector<std::string_view> names = {
      "node_modules", "vendor",     ".git", ".wp-cli", "tmp",     ".cache",  "wp-admin",
      "wp-includes",  "wp-content", ".svn", "cache",   "uploads", "upgrade", "languages"};
  return names;
}

// A regular file beneath the home, opened without following any link and without waiting on a
// FIFO, read whole when it is no larger than the cap.
std::optional<std::string> readBeneath(const sys::Beneath& home, const std::string& rel) {
  // A missing file, a link and a file of another type all end as "nothing read", which callers
  // treat as absent.
  auto fd = home.Open(rel, O_RDONLY, sys::FileType::Regular);
  if (!fd) return std::nullopt;
  struct stat st {};
  // Refused on its stated size, before memory is reserved; a file of exactly the cap still passes.
  if (::fstat(fd->get(), &st) != 0 || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kReadCap) {
    return std::nullopt;
  }
  // Sized by the file's length (plus one byte to see it grow), never more than the cap.
  std::string text;
  // The spare byte lets an unchanged file finish without growing the buffer: for 5 bytes, one read
  // fills 5 of 6 and the next returns 0.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // The buffer ends at one byte over the cap. Filling it proves that the file grew too large
      // while being read, and the check after the loop then refuses it.
      if (text.size() > kReadCap) break;
      text.resize(std::min(text.size() * 2, kReadCap + 1));
    }
    ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
    // A signal interrupted the read before it delivered data; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kReadCap) return std::nullopt;
  text.resize(got);
  return text;
}

// An empty rel stands for the home itself, so the result stays relative and gets no leading slash.
std::string join(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

// The names of the directories in rel, in byte order; links are not directories here.
std::vector<std::string> subdirs(const sys::Beneath& home, const std::string& rel) {
  std::vector<std::string> out;
  auto fd = home.Open(rel.empty() ? "." : rel, O_RDONLY | O_DIRECTORY, sys::FileType::Directory);
  if (!fd) return out;
  // Ownership passes to the directory stream, whose closedir closes the descriptor. If fdopendir
  // fails nobody else owns it, hence the explicit close.
  int dfd = fd->release();
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return out;
  }
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type in the entry, so the inode is asked. Without
    // following links, a link to a directory still does not count as one.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the walk, and so which sites fit under the limit,
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Fills in the database name and table prefix from the first candidate that can be read. Its text
// settles the matter: if it lacks either line, the parent's file is not consulted.
void readConfig(const sys::Beneath& home, const std::string& rel, wp::Install& in) {
  std::vector<std::string> candidates = {join(rel, "wp-config.php")};
  // WordPress's alternative place is the parent directory; above the home nothing is read.
  if (!rel.empty()) {
    auto slash = rel.rfind('/');
    // For "public_html/blog" the second candidate is "public_html/wp-config.php"; for "sub" it is
    // "wp-config.php" in the home.
    candidates.push_back(slash == std::string::npos ? "wp-config.php"
                                                    : rel.substr(0, slash) + "/wp-config.php");
  }
  for (const std::string& c : candidates) {
    if (auto text = readBeneath(home, c)) {
      ParseConfig(*text, in);
      return;
    }
  }
}

}  // namespace

// Takes the first single-quoted, non-empty value. A $wp_db_version line does not match, as the
// pattern needs the exact variable name.
std::string ParseVersion(std::string_view versionphp) {
  static const RE2 re("\\$wp_version\\s*=\\s*'([^']+)'");
  std::string v;
  RE2::PartialMatch(re2::StringPiece(versionphp.data(), versionphp.size()), re, &v);
  return v;
}

void ParseConfig(std::string_view wpconfig, wp::Install& into) {
  // Either quote character ends the value, so 'a"b' yields "a". Spaces around the parentheses and
  // comma are allowed.
  static const RE2 db("define\\(\\s*['\"]DB_NAME['\"]\\s*,\\s*['\"]([^'\"]*)['\"]");
  static const RE2 prefix("\\$table_prefix\\s*=\\s*['\"]([^'\"]*)['\"]");
  re2::StringPiece text(wpconfig.data(), wpconfig.size());
  std::string v;
  // Fields are assigned only on a match, so an earlier value survives a text without the line.
  if (RE2::PartialMatch(text, db, &v)) into.db_name = v;
  if (RE2::PartialMatch(text, prefix, &v)) into.prefix = v;
}

// Walks the home depth first and takes every directory with a readable wp-includes/version.php as
// a site. A home that cannot be opened gives an empty list, not an error.
Result<std::vector<wp::Install>> Manager::Detect(const Account& acct) const {
  std::vector<wp::Install> found;
  auto home = sys::Beneath::Open(acct.Home, sys::Links::Refuse);
  if (!home) return found;
  std::string home_base = base::paths::clean(acct.Home);
  // The last part of the home's path: "cache" for /home/cache.
  home_base = home_base.substr(home_base.rfind('/') + 1);
  bool stop = false;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const std::string&)> visit = [&](const std::string& rel) {
    if (found.size() >= kMaxInstalls) {
      stop = true;
      return;
    }
    if (auto text = readBeneath(*home, join(rel, "wp-includes/version.php"))) {
      wp::Install in;
      in.path =
          rel.empty() ? base::paths::clean(acct.Home) : base::paths::clean(acct.Home + "/" + rel);
      in.rel = rel;
      in.version = ParseVersion(*text);
      readConfig(*home, rel, in);
      found.push_back(std::move(in));
    }
    for (const std::string& name : subdirs(*home, rel)) {
      // Set by a deeper call; testing it here unwinds all levels instead of going on with the
      // remaining siblings.
      if (stop) return;
      if (found.size() >= kMaxInstalls) {
        stop = true;
        return;
      }
      bool skip = std::find(skipSet().begin(), skipSet().end(), name) != skipSet().end() ||
                  name.starts_with('.');
      // A directory named like the home is entered even if its name is on the skip list, so the
      // site in /home/cache/cache is found.
      if (name != home_base && skip) continue;
      std::string child = join(rel, name);
      if (child.size() > kMaxRel) continue;
      visit(child);
    }
  };
  visit("");
  return found;
}

// ---- Inventory -------------------------------------------------------------------------------

namespace {

// Turns a JSON value of varying type into text: the number 5.2 gives "5.2", null gives "", and an
// array keeps its JSON form. Booleans become "available" and "none", the words Inventory counts
// updates by.
std::string flex(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::null:
      return "";
    case boost::json::kind::bool_:
      return v.get_bool() ? "available" : "none";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      std::string out;
      if (!json::append_float(out, v.get_double())) return boost::json::serialize(v);
      return out;
    }
    default:
      return boost::json::serialize(v);
  }
}

}  // namespace

std::vector<wp::Item> ParseItems(std::string_view output) {
  std::string text = base::trim_space(output);
  // Everything before the first "[" and after the last "]" is cut, which removes PHP notices
  // printed around the list.
  if (auto at = text.find('['); at != std::string::npos && at > 0) text.erase(0, at);
  if (auto at = text.rfind(']'); at != std::string::npos && at + 1 != text.size()) {
    text.erase(at + 1);
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_array()) return {};
  std::vector<wp::Item> items;
  for (const boost::json::value& v : doc.get_array()) {
    if (!v.is_object()) return {};
    const boost::json::object& o = v.get_object();
    wp::Item it;
    // Reads a field that has to be a string. Missing or null leaves it empty and is accepted;
    // another type returns false, and the whole list is then given up.
    auto plain = [&](std::string_view key, std::string& into) {
      const boost::json::value* f = o.if_contains(key);
      if (f == nullptr || f->is_null()) return true;
      if (!f->is_string()) return false;
      into = std::string(f->get_string());
      return true;
    };
    if (!plain("name", it.name) || !plain("status", it.status)) return {};
    auto fl = [&](std::string_view key, std::string& into) {
      if (const boost::json::value* f = o.if_contains(key)) into = flex(*f);
    };
    fl("title", it.title);
    fl("version", it.version);
    fl("update", it.update);
    fl("update_version", it.update_version);
    fl("auto_update", it.auto_update);
    // Dropped only after the record was read, so a malformed must-use entry still empties the
    // list.
    if (it.status == "must-use" || it.status == "dropin") continue;
    items.push_back(std::move(it));
  }
  return items;
}

// Gathers a site's state through a series of wp-cli calls. Only a bad path or a failed version
// query is an error; later calls that fail leave their part empty, so an empty plugin list can
// also mean that the listing failed.
Result<wp::Inventory> Manager::Inventory(const base::Context& ctx, const std::string& path,
                                         const Account& acct) const {
  std::string dir = QM_TRY(inHome(acct, path));
  wp::Inventory inv;
  auto ver = run(env_, ctx, dir, 60s, {"core", "version"}, acct);
  if (!ver.ok()) return std::move(*ver.error);
  inv.core.version = base::trim_space(ver.value);

  auto check =
      run(env_, ctx, dir, 90s, {"core", "check-update", "--format=json", "--fields=version"}, acct);
  if (check.ok()) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(base::trim_space(check.value), ec);
    if (!ec && doc.is_array() && !doc.get_array().empty()) {
      // Every offered record must carry a text version, or the core update is not reported at all.
      bool all = true;
      for (const auto& rec : doc.get_array()) {
        if (!rec.is_object() || !rec.get_object().contains("version") ||
            !rec.get_object().at("version").is_string()) {
          all = false;
        }
      }
      if (all) {
        inv.core.update_available = true;
        // The first record is taken as it comes, without comparing versions: 6.5.2 listed before
        // 6.4 gives 6.5.2. However many are offered, core adds one to the count.
        inv.core.update_version = std::string(doc.get_array()[0].at("version").get_string());
        ++inv.updates;
      }
    }
  }
  auto items = [&](const std::string& kind) {
    auto r = run(env_, ctx, dir, 90s,
                 {kind, "list", "--format=json",
                  "--fields=name,title,status,version,update,update_version,auto_update"},
                 acct);
    return r.ok() ? ParseItems(r.value) : std::vector<wp::Item>{};
  };
  inv.plugins = items("plugin");
  inv.themes = items("theme");
  // With one core update and one plugin marked "available", updates ends at 2.
  for (const auto* list : {&inv.plugins, &inv.themes}) {
    for (const wp::Item& it : *list) {
      if (it.update == "available") ++inv.updates;
    }
  }
  inv.url = option(env_, ctx, dir, "siteurl", acct);
  inv.title = option(env_, ctx, dir, "blogname", acct);
  return inv;
}

}  // namespace quillmar::wp
