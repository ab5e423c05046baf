#include "backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backup/fulls.h"
#include "backup/internal.h"
#include "backup/locks.h"
#include "backup/relay.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/sys.h"

extern char** environ;

namespace quillmar::backup {

using base::Error;
using namespace std::chrono_literals;

namespace internal {

namespace {

const RE2& hostKeyPattern() {
  static const RE2 re("^(ssh-ed25519|ecdsa-sha2-nistp(256|384|521)|ssh-rsa) [A-Za-z0-9+/]+={0,3}$");
  return re;
}

bool hasNewline(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Characters a host or login name never holds: they would change what a command line means.
constexpr std::string_view kShellChars = " \t'\"\\;|&$`<>()";

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string tempDir() {
  if (!secretDir().empty()) return secretDir();
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::int64_t portOf(const Dest& d) {
  return d.port == 0 ? 22 : d.port;
}

// The folder an SFTP destination's path names, the same for restic and rclone: absolute when the
// path begins with "/" ("/" alone, and an empty path, are the server's root), else relative to
// the login's home, where the server starts; "~" and "~/x" are that home and x in it. Empty for
// the home itself; no "/" at either end but the leading one of an absolute folder.
std::string sftpFolder(std::string_view path) {
  if (path.starts_with('~')) return trimSlashes(path.substr(1));
  std::string folder = trimSlashes(path);
  if (path.empty() || path.starts_with('/')) folder.insert(0, "/");
  return folder;
}

// base joined with rel by one "/" (rel alone when base is empty, the login's home).
std::string below(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (base.ends_with('/')) return fmt::format("{}{}", base, rel);
  return fmt::format("{}/{}", base, rel);
}

bool onPath(std::string_view name, std::string& found) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : base::split(path, ":")) {
    std::string p = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) {
      found = std::move(p);
      return true;
    }
  }
  return false;
}

// The known-hosts name of the destination's host and port.
std::string knownHostsName(const Dest& d) {
  std::int64_t port = portOf(d);
  return port == 22 ? d.host : fmt::format("[{}]:{}", d.host, port);
}

// Makes the lasting known-hosts file (0600) when it is missing, so that ssh can record a key.
base::Result<void> ensureKnownHosts(std::string_view known_hosts) {
  const std::string path(known_hosts);
  QM_CHECK(sys::MkdirAll(sys::DirOf(path), 0700));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os("open", path, errno);
  ::close(fd);
  return base::ok();
}

}  // namespace

std::string& secretDir() {
  static std::string dir;
  return dir;
}

TempFiles& TempFiles::operator=(TempFiles&& other) noexcept {
  if (this != &other) {
    Remove();
    paths_ = std::move(other.paths_);
    other.paths_.clear();
  }
  return *this;
}

void TempFiles::Take(TempFiles&& other) {
  for (auto& p : other.paths_) paths_.push_back(std::move(p));
  other.paths_.clear();
}

void TempFiles::Remove() {
  for (const auto& p : paths_) ::unlink(p.c_str());
  paths_.clear();
}

base::Result<void> check(const Dest& d) {
  for (const std::string* f :
       {&d.repo_pass, &d.bucket, &d.prefix, &d.endpoint, &d.region, &d.access_key, &d.secret_key,
        &d.host, &d.user, &d.path, &d.password}) {
    if (hasNewline(*f)) return Error("invalid destination: field contains a newline");
  }
  // A leading "-" would make the name an option of ssh or sftp.
  if (d.host.find_first_of(kShellChars) != std::string::npos || d.host.starts_with('-')) {
    return Error(fmt::format("invalid destination host {}", base::quote(d.host)));
  }
  if (d.user.find_first_of(kShellChars) != std::string::npos ||
      d.user.find_first_of("@/") != std::string::npos || d.user.starts_with('-')) {
    return Error(fmt::format("invalid destination user {}", base::quote(d.user)));
  }
  if (!d.host_key.empty() && !RE2::FullMatch(d.host_key, hostKeyPattern())) {
    return Error("invalid destination host key");
  }
  if (d.port < 0 || d.port > 65535) {
    return Error(fmt::format("invalid destination port {}", d.port));
  }
  // "~" is the login's home; "~name" would be another user's, which neither tool can resolve.
  if (d.path.starts_with('~') && d.path != "~" && !d.path.starts_with("~/")) {
    return Error(
        fmt::format("invalid destination path {}: only ~ and ~/ (the login's home) are understood",
                    base::quote(d.path)));
  }
  if (d.type == "local") return checkLocalPath(d.path);
  return base::ok();
}

base::Result<void> checkLocalPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || base::paths::clean(path) != path ||
      path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Error("local destination path must be a clean absolute path");
  }
  for (std::string_view root : kLocalRoots) {
    if (path == root ||
        (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')) {
      return base::ok();
    }
  }
  std::vector<std::string> roots(kLocalRoots.begin(), kLocalRoots.end());
  return Error(
      fmt::format("local destination path must be under one of {}", base::join(roots, ", ")));
}

base::Result<void> ensureLocalRepo(const std::string& path) {
  QM_CHECK(checkLocalPath(path));
  std::string cur;
  for (const auto& part : base::split(std::string_view(path).substr(1), "/")) {
    cur += "/" + part;
    if (auto made = sys::Mkdir(cur, 0700); !made && !base::is(made.error(), base::errc::exists)) {
      return std::move(made).error();
    }
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return Error::os("lstat", cur, errno);
    if (!S_ISDIR(st.st_mode)) {
      return Error(fmt::format("local destination component {} is not a plain directory", cur));
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Error(fmt::format("local destination component {} is owned by another user", cur));
    }
  }
  // Every component was just seen to be a plain directory; no link is followed here.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::os("open", path, errno);
  int rc = ::fchmod(fd, 0700);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::os("chmod", path, err);
  return base::ok();
}

// A private key as OpenSSH reads it: one pasted without its last line feed is refused there
// ("error in libcrypto") while rclone's own reader takes it.
std::string keyFileText(std::string_view key) {
  std::string text(key);
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

base::Result<std::string> writeSecret(std::string_view pattern, std::string_view content) {
  auto star = pattern.find('*');
  for (int attempt = 0;; ++attempt) {
    auto rnd = QM_TRY(base::random_bytes(8));
    std::string name(pattern);
    std::string part = base::hex_encode(rnd);
    if (star != std::string_view::npos) {
      name.replace(star, 1, part);
    } else {
      name += part;
    }
    std::string path = tempDir() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 10) continue;
      return Error::os("open", path, errno);
    }
    auto fail = [&](std::string_view op) -> Error {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Error::os(op, path, err);
    };
    if (::fchmod(fd, 0600) != 0) return fail("chmod");
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write");
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return Error::os("close", path, err);
    }
    return path;
  }
}

base::Result<std::string> knownHostsFile(const Dest& d) {
  return writeSecret("quillmar-bk-kh-*", knownHostsName(d) + " " + d.host_key + "\n");
}

base::Result<SftpCommand> sftpCommand(const Dest& d, std::string_view known_hosts) {
  SftpCommand out;
  std::string host_opts;
  if (!d.host_key.empty()) {
    // Only the given key is accepted: no global file, no learning.
    std::string kh = QM_TRY(knownHostsFile(d));
    out.files.Add(kh);
    host_opts = fmt::format(
        "-o StrictHostKeyChecking=yes -o UserKnownHostsFile={} -o GlobalKnownHostsFile=/dev/null",
        kh);
  } else {
    QM_CHECK(ensureKnownHosts(known_hosts));
    host_opts =
        fmt::format("-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile={}", known_hosts);
    out.trust_on_first_use = true;
  }
  // A server that does not answer is given up as rclone gives it up on its SFTP road: a
  // connection not made within 15 s (--contimeout), and a session that hears nothing for 2
  // minutes (--timeout; the server's SSH layer answers a keep-alive at once however busy its
  // disks are, so eight unanswered in a row mean a server or path that is gone).
  host_opts += " -o ConnectTimeout=15 -o ServerAliveInterval=15 -o ServerAliveCountMax=8";
  std::int64_t port = portOf(d);
  // ssh runs behind the agent's relay, which gives up on a server that takes the session and
  // never answers: its SSH layer answers the keep-alives, and restic would wait for ever. The
  // program is the running agent's own (its /proc link holds even when the file was replaced).
  const std::string relay = fmt::format("/proc/{}/exe {} --silence {} --server {} -- ", ::getpid(),
                                        kSftpRelayCommand, SftpSilenceSeconds(), sftpServer(d));
  if (!d.ssh_key.empty()) {
    std::string key = QM_TRY(writeSecret("quillmar-bk-key-*", keyFileText(d.ssh_key)));
    out.files.Add(key);
    out.command =
        fmt::format("{}ssh -p {} -i {} {} -o IdentitiesOnly=yes", relay, port, key, host_opts);
  } else if (!d.password.empty()) {
    // sshpass reads the password from a file of mode 0600, not from the environment restic
    // hands down.
    std::string pass = QM_TRY(writeSecret("quillmar-bk-pass-*", d.password + "\n"));
    out.files.Add(pass);
    out.command = fmt::format("{}sshpass -f {} ssh -p {} {}", relay, pass, port, host_opts);
  } else {
    return Error("sftp destination needs an SSH key or password");
  }
  // The destination stands after "--": it can never be read as an option.
  out.command += fmt::format(" -s -- {}@{} sftp", d.user, d.host);
  return out;
}

std::vector<std::string> engineEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (name.starts_with("RESTIC_") || name.starts_with("RCLONE_")) out.emplace_back(name);
  }
  return out;
}

execx::Cmd ResticBase::Cmd(std::vector<std::string> sub, std::chrono::nanoseconds timeout) const {
  execx::Cmd c{.Name = "restic",
               .Args = args,
               .Stdin = password + "\n",
               .Timeout = timeout,
               .Env = engineEnv()};
  if (repo.starts_with("s3:")) c.Silence = std::chrono::seconds(S3SilenceSeconds());
  // restic whose SFTP command ended (the relay killed) tries its lost session for a quarter of an
  // hour: the watch ends it once no command of its runs and it did nothing for the relay's limit.
  if (repo.starts_with("sftp:")) c.Silence = std::chrono::seconds(SftpSilenceSeconds());
  c.Env.insert(c.Env.end(), env.begin(), env.end());
  c.Args.insert(c.Args.end(), std::make_move_iterator(sub.begin()),
                std::make_move_iterator(sub.end()));
  return c;
}

base::Result<ResticBase> resticBase(const Dest& d, std::string_view known_hosts) {
  QM_CHECK(check(d));
  ResticBase b;
  b.password = d.repo_pass;
  // The password comes on standard input; whatever the agent's own environment says about it
  // is cleared.
  b.env = {"RESTIC_PASSWORD=", "RESTIC_PASSWORD_FILE=", "RESTIC_PASSWORD_COMMAND=", "HOME=/root"};
  if (d.type == "s3") {
    std::string endpoint = d.endpoint;
    if (endpoint.empty()) {
      endpoint = fmt::format("https://s3.{}.amazonaws.com",
                             d.region.empty() ? std::string("us-east-1") : d.region);
    }
    while (endpoint.ends_with('/')) endpoint.pop_back();
    b.repo = "s3:" + endpoint + "/" + d.bucket;
    if (!d.prefix.empty()) b.repo += "/" + trimSlashes(d.prefix);
    // The keys go in a shared-credentials file of mode 0600; the variables that would take
    // precedence over it are cleared.
    std::string creds =
        QM_TRY(writeSecret("quillmar-bk-s3-*", fmt::format("[default]\naws_access_key_id = {}\n"
                                                           "aws_secret_access_key = {}\n",
                                                           d.access_key, d.secret_key)));
    b.files.Add(creds);
    b.env.insert(b.env.end(), {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "AWS_SESSION_TOKEN=",
                               "AWS_PROFILE=default", "AWS_SHARED_CREDENTIALS_FILE=" + creds});
    if (!d.region.empty()) b.env.push_back("AWS_DEFAULT_REGION=" + d.region);
  } else if (d.type == "sftp" || d.type == "ssh") {
    if (d.host.empty() || d.user.empty()) return Error("sftp destination needs host and user");
    // restic takes a relative folder from the login's home, as the server does, but refuses one
    // that begins with "~": the home itself is ".".
    const std::string folder = sftpFolder(d.path);
    b.repo = fmt::format("sftp:{}@{}:{}/", d.user, d.host,
                         folder.empty() ? "." : (folder == "/" ? "" : folder));
    auto cmd = QM_TRY(sftpCommand(d, known_hosts));
    b.files.Take(std::move(cmd.files));
    b.trust_on_first_use = cmd.trust_on_first_use;
    b.args = {"-o", "sftp.command=" + cmd.command};
  } else if (d.type == "local") {
    QM_CHECK(ensureLocalRepo(d.path));
    b.repo = base::paths::join({d.path, "restic"});
  } else {
    return Error(fmt::format("unknown destination type {}", base::quote(d.type)));
  }
  b.env.push_back("RESTIC_REPOSITORY=" + b.repo);
  return b;
}

base::Result<std::string> obscure(const base::Context& ctx, const Manager& m,
                                  std::string_view password) {
  execx::Cmd c{.Name = "rclone",
               .Args = {"obscure", "-"},
               .Stdin = std::string(password),
               .Timeout = 1min,
               .Env = rcloneEnv()};
  auto r = m.Env().Run.Run(ctx, c);
  if (!r.ok()) return base::wrap("rclone obscure", std::move(*r.error));
  return base::trim_space(r.value.Stdout);
}

namespace {

// Records the server's key for the lasting known-hosts file when it holds none for the host and
// port yet, so that rclone, which never learns keys itself, finds it there.
base::Result<void> learnHostKey(const base::Context& ctx, const Manager& m, const Dest& d,
                                std::string_view known_hosts) {
  QM_CHECK(ensureKnownHosts(known_hosts));
  const std::string name = knownHostsName(d);
  auto& run = m.Env().Run;
  execx::Cmd find{
      .Name = "ssh-keygen", .Args = {"-F", name, "-f", std::string(known_hosts)}, .Timeout = 30s};
  if (auto r = run.Run(ctx, find); r.ok() && !r.value.Stdout.empty()) return base::ok();
  execx::Cmd scan{.Name = "ssh-keyscan",
                  .Args = {"-p", std::to_string(portOf(d)), "-T", "10", "--", d.host},
                  .Timeout = 1min};
  auto r = run.Run(ctx, scan);
  if (!r.ok() || base::trim_space(r.value.Stdout).empty()) {
    return Error(fmt::format("no host key could be read from {}", name));
  }
  std::string lines;
  for (const auto& line : base::split(r.value.Stdout, "\n")) {
    std::string t = base::trim_space(line);
    if (t.empty() || t.starts_with('#')) continue;
    lines += t + "\n";
  }
  int fd = ::open(std::string(known_hosts).c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os("open", known_hosts, errno);
  ssize_t n = ::write(fd, lines.data(), lines.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(lines.size())) return Error::os("write", known_hosts, err);
  return base::ok();
}

}  // namespace

base::Result<RcloneConfig> rcloneConfig(const base::Context& ctx, const Manager& m, const Dest& d,
                                        std::string_view account, std::string_view known_hosts) {
  QM_CHECK(check(d));
  RcloneConfig out;
  std::string text = "[quillmar]\n";
  std::string base_path;
  if (d.type == "s3") {
    text += "type = s3\n";
    text += d.endpoint.empty() ? "provider = AWS\n"
                               : "provider = Other\nendpoint = " + d.endpoint + "\n";
    text += "access_key_id = " + d.access_key + "\nsecret_access_key = " + d.secret_key + "\n";
    if (!d.region.empty()) text += "region = " + d.region + "\n";
    base_path = trimSlashes(d.bucket + "/" + trimSlashes(d.prefix));
  } else if (d.type == "sftp" || d.type == "ssh") {
    text += fmt::format(
        "type = sftp\nhost = {}\nuser = {}\nport = {}\nshell_type = unix\n"
        "md5sum_command = none\nsha1sum_command = none\n",
        d.host, d.user, portOf(d));
    if (!d.ssh_key.empty()) {
      std::string key = QM_TRY(writeSecret("quillmar-rk-*", keyFileText(d.ssh_key)));
      out.files.Add(key);
      text += "key_file = " + key + "\n";
    } else if (!d.password.empty()) {
      text += "pass = " + QM_TRY(obscure(ctx, m, d.password)) + "\n";
    } else {
      return Error("sftp destination needs an SSH key or password");
    }
    if (!d.host_key.empty()) {
      std::string kh = QM_TRY(knownHostsFile(d));
      out.files.Add(kh);
      text += "known_hosts_file = " + kh + "\n";
    } else {
      QM_CHECK(learnHostKey(ctx, m, d, known_hosts));
      text += "known_hosts_file = " + std::string(known_hosts) + "\n";
    }
    // The folder restic's repository is in.
    base_path = sftpFolder(d.path);
  } else if (d.type == "local") {
    QM_CHECK(ensureLocalRepo(d.path));
    text += "type = local\n";
    base_path = d.path;
  } else {
    return Error(fmt::format("unknown destination type {}", base::quote(d.type)));
  }
  out.path = QM_TRY(writeSecret("quillmar-rclone-*.conf", text));
  out.files.Add(out.path);
  out.remote = "quillmar:" + below(base_path, "fulls/" + std::string(account));
  return out;
}

execx::Cmd lowered(const Manager& m, execx::Cmd cmd) {
  // A killed agent's restic or rclone would go on alone, holding the repository's lock and the
  // job's files, for a job nobody waits for.
  cmd.EndWithAgent = true;
  if (!m.Low()) return cmd;
  std::vector<std::string> args = {"-n", "19"};
  std::string ionice;
  if (onPath("ionice", ionice)) args.insert(args.end(), {ionice, "-c", "3"});
  args.push_back(std::move(cmd.Name));
  args.insert(args.end(), std::make_move_iterator(cmd.Args.begin()),
              std::make_move_iterator(cmd.Args.end()));
  cmd.Name = "nice";
  cmd.Args = std::move(args);
  return cmd;
}

namespace {

// rclone logging to standard output says at every start that it cannot seek there: never the
// reason it failed.
std::string withoutLogNotice(std::string_view text) {
  if (text.find("Failed to seek log file to end") == std::string_view::npos) {
    return base::trim_space(text);
  }
  std::string out;
  for (std::string_view line : base::split(text, "\n")) {
    if (line.find("Failed to seek log file to end") != std::string_view::npos) continue;
    out.append(line).push_back('\n');
  }
  return base::trim_space(out);
}

}  // namespace

std::string engineMessage(const execx::RunResult& r) {
  std::string msg = withoutLogNotice(r.Stderr);
  if (msg.empty()) msg = withoutLogNotice(r.Stdout);
  // restic's retries fill its output before it says why it gave up: a "Fatal:" line (restic
  // may write it straight after another message, on the same line) that would be cut goes first.
  if (msg.size() > 500) {
    const std::size_t at = msg.rfind("Fatal: ");
    const std::size_t eol = at == std::string::npos ? 0 : std::min(msg.find('\n', at), msg.size());
    if (at != std::string::npos && eol > 500) {
      msg = msg.substr(at, eol - at) + "\n" + base::trim_space(msg.substr(0, at) + msg.substr(eol));
    }
  }
  return base::cut_bytes(msg, 500);
}

namespace {

// rclone's SFTP session that ended before the server's SFTP server said a word (its idle timeout,
// or the server closing the session at once).
constexpr std::string_view kRcloneSftpEof = "couldn't initialise SFTP: EOF";

}  // namespace

std::optional<std::string> sftpSilence(std::string_view out) {
  const auto at = out.find(kSftpSilence);
  if (at == std::string_view::npos) return std::nullopt;
  const auto eol = out.find('\n', at);
  return base::trim_space(out.substr(at, eol == std::string_view::npos ? eol : eol - at));
}

std::string sftpServer(const Dest& d) {
  return fmt::format("{}@{}:{}", d.user, d.host, portOf(d));
}

Error serverNamed(const Dest& d, Error err) {
  if (d.type != "sftp" && d.type != "ssh") return err;
  std::string_view msg = err.message();
  constexpr std::string_view kUnnamed = "the SFTP server did not answer: ";
  if (msg.starts_with(kUnnamed)) msg.remove_prefix(kUnnamed.size());
  if (msg.find(kRcloneSftpEof) == std::string_view::npos) return err;
  return Error(fmt::format("{}{} did not answer: {}", kSftpSilence, sftpServer(d), msg));
}

int S3SilenceSeconds() {
  if (const char* v = std::getenv("QUILLMAR_S3_SILENCE"); v != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 3600) return static_cast<int>(n);
  }
  return kS3SilenceDefault;
}

std::optional<std::string> s3Silence(const execx::Cmd& cmd, const execx::Outcome& r) {
  if (!r.error || !base::is(*r.error, execx::ErrSilent)) return std::nullopt;
  constexpr std::string_view kRepo = "RESTIC_REPOSITORY=s3:";
  std::string_view repo;
  for (const auto& e : cmd.Env) {
    if (std::string_view(e).starts_with(kRepo)) repo = std::string_view(e).substr(kRepo.size());
  }
  if (repo.empty()) return std::nullopt;
  // "https://HOST:PORT/bucket/prefix", as restic reads it: the first folder is the bucket. The
  // keys are in a file of their own, never here.
  const std::size_t scheme = repo.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t slash = std::min(repo.find('/', host), repo.size());
  const std::string_view server = repo.substr(0, slash);
  const std::string_view where = slash < repo.size() ? repo.substr(slash + 1) : std::string_view();
  std::string text =
      fmt::format("{}{} ({}) did not answer for {} s", kS3Silence, server, where,
                  std::chrono::duration_cast<std::chrono::seconds>(cmd.Silence).count());
  // restic's last word (a retry's reason, such as a refused connection) after the named cause,
  // the whole no longer than restic's own messages are kept.
  const std::string said = base::trim_space(r.value.Stderr);
  const std::size_t eol = said.rfind('\n');
  const std::string last = base::trim_space(eol == std::string::npos ? said : said.substr(eol + 1));
  if (!last.empty() && text.size() + 2 < 500) {
    text += ": " + base::cut_bytes(last, 500 - text.size() - 2);
  }
  return text;
}

bool serverSilent(std::string_view msg) {
  return sftpSilence(msg).has_value() || msg.find(kS3Silence) != std::string_view::npos;
}

namespace {

constexpr std::string_view kSftpLost = "the session to the SFTP server ";

// restic ended by the watch on the SFTP road: its command (the relay and ssh) had ended without a
// word on the server (killed), and restic did nothing but try the lost session again.
std::optional<std::string> sftpLost(const execx::Cmd& cmd, const execx::Outcome& r) {
  if (!r.error || !base::is(*r.error, execx::ErrSilent)) return std::nullopt;
  constexpr std::string_view kCommand = "sftp.command=";
  constexpr std::string_view kServer = " --server ";
  for (std::string_view arg : cmd.Args) {
    if (!arg.starts_with(kCommand)) continue;
    const std::size_t at = arg.find(kServer);
    if (at == std::string_view::npos) break;
    std::string_view server = arg.substr(at + kServer.size());
    server = server.substr(0, server.find(' '));
    std::string text = fmt::format("{}{} was lost (its SSH command ended)", kSftpLost, server);
    const std::string said = base::trim_space(r.value.Stderr);
    const std::size_t eol = said.rfind('\n');
    const std::string last =
        base::trim_space(eol == std::string::npos ? said : said.substr(eol + 1));
    if (!last.empty()) text += ": " + base::cut_bytes(last, 400);
    return text;
  }
  return std::nullopt;
}

// The server a restic command talks to, as the silence messages name it ("the S3 server
// https://HOST:PORT (bucket/prefix)", "the SFTP server USER@HOST:PORT"); "" when it names none.
std::string serverOf(const execx::Cmd& cmd) {
  constexpr std::string_view kRepo = "RESTIC_REPOSITORY=s3:";
  for (std::string_view e : cmd.Env) {
    if (!e.starts_with(kRepo)) continue;
    const std::string_view repo = e.substr(kRepo.size());
    const std::size_t scheme = repo.find("://");
    const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t slash = std::min(repo.find('/', host), repo.size());
    const std::string_view where =
        slash < repo.size() ? repo.substr(slash + 1) : std::string_view();
    return fmt::format("{}{} ({})", kS3Silence, repo.substr(0, slash), where);
  }
  constexpr std::string_view kCommand = "sftp.command=";
  constexpr std::string_view kServer = " --server ";
  for (std::string_view arg : cmd.Args) {
    if (!arg.starts_with(kCommand)) continue;
    const std::size_t at = arg.find(kServer);
    if (at == std::string_view::npos) break;
    std::string_view server = arg.substr(at + kServer.size());
    return fmt::format("{}{}", kSftpSilence, server.substr(0, server.find(' ')));
  }
  return "";
}

}  // namespace

std::string engineFailure(const base::Context& ctx, const execx::Cmd& cmd, const execx::Outcome& r,
                          std::chrono::nanoseconds limit, std::chrono::nanoseconds took) {
  if (auto silent = s3Silence(cmd, r)) return std::move(*silent);
  // The relay's word on the server outweighs what restic makes of the lost session.
  if (auto silent = sftpSilence(r.value.Stderr)) return std::move(*silent);
  if (auto lost = sftpLost(cmd, r)) return std::move(*lost);
  std::string msg = engineMessage(r.value);
  if (msg.find(kRcloneSftpEof) != std::string::npos) {
    return fmt::format("the SFTP server did not answer: {}", msg);
  }
  if (r.value.ExitCode == -1 && !ctx.err()) {
    const Error* why = r.error && r.error->cause() != nullptr ? r.error->cause() : nullptr;
    if (took >= limit) {
      if (!msg.empty()) return msg;
      std::string text = fmt::format(
          "no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      if (const std::string server = serverOf(cmd); !server.empty()) text += " from " + server;
      return text;
    }
    // Not the limit: a signal from elsewhere (an operator, the OOM killer). What the tool printed
    // before is its progress, not why it ended: it comes after.
    if (why == nullptr || why->message().starts_with("signal: ")) {
      std::string text = fmt::format("ended by {} before its time limit",
                                     why != nullptr ? why->message() : std::string("a signal"));
      if (!msg.empty()) text += ": " + base::cut_bytes(msg, 500);
      return text;
    }
  }
  if (!msg.empty()) return msg;
  return r.error ? r.error->message() : std::string("failed");
}

namespace {

// r, the outcome of cmd; where it is a restic step refused for a lock that an ended restic left,
// the outcome of again() once the stale locks are gone (locks.h).
template <class Again>
execx::Outcome afterStaleLocks(const base::Context& ctx, const Manager& m, const execx::Cmd& cmd,
                               execx::Outcome r, Again again) {
  if (!LockedOut(cmd, r)) return r;
  auto unlock = UnlockFor(cmd);
  if (!unlock || !m.Env().Run.Run(ctx, lowered(m, *unlock)).ok()) return r;
  return again();
}

}  // namespace

base::Partial<std::string> run(const base::Context& ctx, const Manager& m, execx::Cmd cmd) {
  if (cmd.Timeout.count() == 0) cmd.Timeout = 30min;
  const auto limit = cmd.Timeout;
  const auto started = std::chrono::steady_clock::now();
  auto once = [&] { return m.Env().Run.Run(ctx, lowered(m, cmd)); };
  auto r = afterStaleLocks(ctx, m, cmd, once(), once);
  if (r.ok()) return {std::move(r.value.Stdout)};
  std::string msg = engineFailure(ctx, cmd, r, limit, std::chrono::steady_clock::now() - started);
  return {std::move(r.value.Stdout), Error(std::move(msg))};
}

base::Result<void> stream(const base::Context& ctx, const Manager& m, execx::Cmd cmd,
                          execx::OutputSink& out) {
  if (cmd.Timeout.count() == 0) cmd.Timeout = 30min;
  const auto limit = cmd.Timeout;
  const auto started = std::chrono::steady_clock::now();
  // A step refused for a lock has written nothing yet.
  auto once = [&] { return m.Env().Run.Stream(ctx, lowered(m, cmd), out); };
  auto r = afterStaleLocks(ctx, m, cmd, once(), once);
  if (r.ok()) return base::ok();
  return Error(engineFailure(ctx, cmd, r, limit, std::chrono::steady_clock::now() - started));
}

std::string destName(const Dest& d) {
  if (d.type == "local") return fmt::format("local {}", d.path);
  if (d.type == "s3") {
    return fmt::format("s3 {}{}{}", d.endpoint.empty() ? "" : d.endpoint + " ", d.bucket,
                       d.prefix.empty() ? "" : "/" + d.prefix);
  }
  return fmt::format("{} {}@{}{} {}", d.type, d.user, d.host,
                     d.port != 0 ? fmt::format(":{}", d.port) : "", d.path);
}

namespace {

// What restic keeps at the top of a repository besides its config.
constexpr std::string_view kRepoFolders[] = {"keys", "data", "index", "snapshots", "locks"};

// What the repository's location holds of restic's own: whether its config is there, and whether
// any of restic's folders are. A location that is not there holds nothing.
struct RepoContent {
  bool config = false;
  bool folders = false;
};

base::Result<RepoContent> localRepoContent(const std::string& repo) {
  RepoContent out;
  base::unique_fd dir(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return out;
    return Error::os("open", repo, errno);
  }
  auto there = [&](std::string_view name) {
    struct stat st {};
    return ::fstatat(dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  out.config = there("config");
  for (std::string_view f : kRepoFolders) out.folders = out.folders || there(f);
  return out;
}

// rclone's listing of the repository's folder (the folder the full archives' "fulls/" is in).
base::Result<RepoContent> remoteRepoContent(const base::Context& ctx, const Manager& m,
                                            const Dest& d) {
  auto rc = QM_TRY(rcloneConfig(ctx, m, d, ""));
  std::string root = rc.remote;
  if (root.ends_with("fulls/")) root.resize(root.size() - std::string_view("fulls/").size());
  while (root.ends_with('/')) root.pop_back();
  if (root.ends_with(':')) root += "/";
  auto listed = run(ctx, m, rcloneCmd(rc.path, {"lsf", "--max-depth", "1", root}, 2min));
  RepoContent out;
  if (!listed.ok()) {
    if (listed.error->message().find("directory not found") != std::string::npos) return out;
    return serverNamed(d, std::move(*listed.error));
  }
  const std::vector<std::string> lines = base::split(base::trim_space(listed.value), "\n");
  for (const auto& line : lines) {
    const std::string trimmed = base::trim_space(line);
    std::string_view name = trimmed;
    const bool folder = name.ends_with('/');
    if (folder) name.remove_suffix(1);
    if (!folder && name == "config") out.config = true;
    if (folder && std::find(std::begin(kRepoFolders), std::end(kRepoFolders), name) !=
                      std::end(kRepoFolders)) {
      out.folders = true;
    }
  }
  // rclone lists a file at the location as itself: a repository never lies there, and the
  // location is not an empty one.
  const std::size_t cut = root.find_last_of(":/");
  const std::string last = cut == std::string::npos ? root : root.substr(cut + 1);
  if (lines.size() == 1 && !last.empty() && base::trim_space(lines[0]) == last) {
    auto stat = run(ctx, m, rcloneCmd(rc.path, {"lsjson", "--stat", root}, 2min));
    if (stat.ok() && RE2::PartialMatch(stat.value, R"re("IsDir"\s*:\s*false)re")) {
      return Error(fmt::format("the location of {} is a file, not a folder", destName(d)));
    }
  }
  return out;
}

std::string configless(const Dest& d) {
  return fmt::format("the repository at {} has no config (damaged or being moved)", destName(d));
}

base::Result<RepoContent> repoContent(const base::Context& ctx, const Manager& m, const Dest& d,
                                      const ResticBase& b) {
  return d.type == "local" ? localRepoContent(b.repo) : remoteRepoContent(ctx, m, d);
}

}  // namespace

std::optional<Error> noRepositoryAfterAll(const base::Context& ctx, const Manager& m, const Dest& d,
                                          const ResticBase& b, const Error& restic) {
  const auto content = repoContent(ctx, m, d, b);
  if (!content) return Error(content.error().message());
  if (content->config) return restic;
  if (content->folders) return Error(configless(d));
  return std::nullopt;
}

base::Result<bool> ensureRepo(const base::Context& ctx, const Manager& m, const Dest& d,
                              const ResticBase& b) {
  auto config = run(ctx, m, b.Cmd({"cat", "config"}, 2min));
  if (config.ok()) return false;
  // A server that did not answer, or a session lost, tells nothing of the repository: no init on
  // top of it.
  if (serverSilent(config.error->message()) ||
      config.error->message().starts_with("no answer within") ||
      config.error->message().starts_with(kSftpLost)) {
    return base::wrap("open repo", std::move(*config.error));
  }
  // restic's init looks for the config alone: over a repository whose config is away for a
  // moment (moved, half restored) it would write a new config and key, and the packs, index and
  // snapshots under the first key could no longer be opened.
  const auto content = repoContent(ctx, m, d, b);
  if (!content) return base::wrap("open repo", Error(content.error().message()));
  if (content->config) return base::wrap("open repo", std::move(*config.error));
  if (content->folders) return Error(configless(d) + " and is not made anew");
  auto init = run(ctx, m, b.Cmd({"init"}, 2min));
  if (!init.ok()) return base::wrap("init repo", std::move(*init.error));
  return true;
}

}  // namespace internal

base::Result<void> UseSecretDir() {
  const std::string dir(kSecretDir);
  // Anything but a folder under the name (a link, a file) goes, unfollowed: the folder is made
  // anew, never given up for the shared temporary directory.
  struct stat named {};
  if (::lstat(dir.c_str(), &named) == 0 && !S_ISDIR(named.st_mode) && ::unlink(dir.c_str()) != 0 &&
      errno != ENOENT) {
    return Error::os("unlink", dir, errno);
  }
  QM_CHECK(sys::MkdirAll(dir, 0700));
  base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error::os("open", dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("stat", dir, errno);
  if (st.st_uid != ::geteuid()) return Error(fmt::format("{} is owned by another user", dir));
  if (::fchmod(fd.get(), 0700) != 0) return Error::os("chmod", dir, errno);
  // What an earlier agent left: it ended in the middle of a job.
  const int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::os("dup", dir, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return Error::os("opendir", dir, err);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    if (::unlinkat(fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return Error::os("unlink", dir + "/" + name, errno);
    QM_CHECK(internal::removeTree(dir + "/" + name));
  }
  internal::secretDir() = dir;
  return base::ok();
}

base::Result<CheckResult> Manager::Check(const base::Context& ctx, const Dest& dest) const {
  auto b = QM_TRY(internal::resticBase(dest));
  auto created = internal::ensureRepo(ctx, *this, dest, b);
  if (!created) {
    const Error& err = created.error();
    const Error* cause = err.cause();
    return Error(fmt::format("repository unreachable: {}",
                             cause != nullptr ? cause->message() : err.message()));
  }
  CheckResult res{.initialized = *created, .reachable = true};
  if (b.trust_on_first_use) {
    res.warnings.push_back(fmt::format(
        "no host key was given: the key the server showed on first contact is trusted and "
        "kept in {}; give host_key to pin the server's key",
        kKnownHostsFile));
  }
  return res;
}

}  // namespace quillmar::backup
