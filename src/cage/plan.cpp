#include "cage/plan.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/paths.h"
#include "cageconf/paths.h"

namespace quillmar::cage {

namespace {

// Host files copied into the cage's /etc, in order.
constexpr std::array<std::string_view, 26> kCopyFiles = {
    "hosts",
    "resolv.conf",
    "host.conf",
    "ld.so.cache",
    "ld.so.conf",
    "services",
    "protocols",
    "mime.types",
    "profile",
    "bashrc",
    "inputrc",
    "DIR_COLORS",
    "DIR_COLORS.256color",
    "shells",
    "login.defs",
    "environment",
    "locale.conf",
    "vimrc",
    "virc",
    "magic",
    "networks",
    "gai.conf",
    "pki/tls/openssl.cnf",
    "pki/tls/ct_log_list.cnf",
    "ImageMagick-6/policy.xml",
    "ImageMagick-7/policy.xml",
};

// Host files kept as links when they are links, copied otherwise.
constexpr std::array<std::string_view, 5> kLinkOrCopyFiles = {
    "localtime", "os-release", "system-release", "redhat-release", "almalinux-release",
};

// Host directories below /etc bound read-only, in order.
constexpr std::array<std::string_view, 11> kBindDirs = {
    "pki/ca-trust",  "pki/tls/certs", "crypto-policies",     "alternatives",
    "profile.d",     "ld.so.conf.d",  "bash_completion.d",   "fonts",
    "ImageMagick-6", "ImageMagick-7", "environment-modules",
};

constexpr std::array<std::string_view, 7> kLiteSpeedMasks = {
    "/usr/local/lsws/conf",       "/usr/local/lsws/admin", "/usr/local/lsws/logs",
    "/usr/local/lsws/cachedata",  "/usr/local/lsws/tmp",   "/usr/local/lsws/backup",
    "/usr/local/lsws/autoupdate",
};

constexpr std::array<std::string_view, 6> kDevices = {"null",   "zero",    "full",
                                                      "random", "urandom", "tty"};

class Builder {
 public:
  void mkdir(std::string dst, unsigned mode = 0755) {
    ops_.push_back({OpKind::OpMkdir, "", std::move(dst), "", mode});
  }
  void symlink(std::string target, std::string dst) {
    ops_.push_back({OpKind::OpSymlink, std::move(target), std::move(dst), "", 0});
  }
  void write(std::string dst, std::string data) {
    ops_.push_back({OpKind::OpWriteFile, "", std::move(dst), std::move(data), 0644});
  }
  void copy(std::string path) { ops_.push_back({OpKind::OpCopyFile, path, path, "", 0644}); }
  void bind(OpKind kind, std::string src, std::string dst) {
    ops_.push_back({kind, std::move(src), std::move(dst), "", 0});
  }
  void bindSame(OpKind kind, const std::string& path) { bind(kind, path, path); }
  void mask(std::string dst) { ops_.push_back({OpKind::OpMask, "", std::move(dst), "", 0}); }
  void tmpfs(std::string dst, std::string data) {
    ops_.push_back({OpKind::OpTmpfs, "", std::move(dst), std::move(data), 0});
  }
  void proc(std::string dst) { ops_.push_back({OpKind::OpProc, "", std::move(dst), "", 0}); }

  std::vector<Op> take() { return std::move(ops_); }

 private:
  std::vector<Op> ops_;
};

}  // namespace

namespace {

class OSHostImpl final : public Host {
 public:
  bool Exists(const std::string& p) const override {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  base::Result<std::string> Readlink(const std::string& p) const override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Error::os("readlink", p, errno);
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  std::vector<std::string> Glob(const std::string& pattern) const override {
    std::vector<std::string> out;
    glob_t g{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The socket the cage's /var/lib/mysql/mysql.sock leads to: where the host's link of that name
// leads (the cage set-up points it at the server's socket), when that lies directly in
// /run/mysqld, which the cage binds in; /run/mysqld/mysql.sock otherwise.
std::string mysqlSocket(const Host& host) {
  constexpr std::string_view kDefault = "/run/mysqld/mysql.sock";
  auto target = host.Readlink("/var/lib/mysql/mysql.sock");
  if (!target.ok() || !target->starts_with('/')) return std::string(kDefault);
  std::string clean = base::paths::clean(*target);
  if (clean.starts_with("/var/run/")) clean = clean.substr(4);
  constexpr std::string_view kDir = "/run/mysqld/";
  if (!clean.starts_with(kDir) || clean.size() == kDir.size() ||
      clean.find('/', kDir.size()) != std::string::npos) {
    return std::string(kDefault);
  }
  return clean;
}

}  // namespace

const Host& OSHost() {
  static const OSHostImpl host;
  return host;
}

std::string resolveLink(const Host& host, const std::string& path) {
  std::string cur = path;
  for (int i = 0; i < 8; ++i) {
    auto target = host.Readlink(cur);
    if (!target.ok()) return cur;
    if (target->starts_with("/")) {
      cur = base::paths::clean(*target);
    } else {
      auto slash = cur.rfind('/');
      std::string dir = slash == std::string::npos ? "." : cur.substr(0, slash);
      cur = base::paths::join({dir.empty() ? "/" : dir, *target});
    }
  }
  return "";
}

base::Result<std::vector<Op>> Plan(const std::string& name, const User& user, bool fpm, bool apps,
                                   const Host& host) {
  QM_CHECK(user.Validate(name));
  const std::string& home = user.home;
  Builder b;

  for (const char* d : {"/usr", "/etc", "/home", "/var", "/var/lib", "/run", "/dev", "/proc",
                        "/opt", "/etc/opt", "/etc/pki", "/etc/pki/tls"}) {
    b.mkdir(d);
  }
  for (const char* d : {"/bin", "/sbin", "/lib", "/lib64"}) {
    if (auto target = host.Readlink(d); target.ok()) {
      b.symlink(*target, d);
    } else if (host.Exists(d)) {
      b.mkdir(d);
      b.bindSame(OpKind::OpBindRO, d);
    }
  }
  b.bindSame(OpKind::OpBindRO, "/usr");
  for (std::string_view d : kLiteSpeedMasks) {
    if (host.Exists(std::string(d))) b.mask(std::string(d));
  }
  if (host.Exists("/opt/remi")) {
    b.mkdir("/opt/remi");
    b.bindSame(OpKind::OpBindRO, "/opt/remi");
  }
  if (host.Exists("/etc/opt/remi")) {
    b.mkdir("/etc/opt/remi");
    for (const std::string& m : host.Glob("/etc/opt/remi/php*")) {
      b.mkdir(m);
      b.bindSame(OpKind::OpBindRO, m);
      if (host.Exists(m + "/php-fpm.d")) b.mask(m + "/php-fpm.d");
    }
  }
  if (host.Exists("/opt/quillmar/runtimes")) {
    b.mkdir("/opt/quillmar");
    b.mkdir("/opt/quillmar/runtimes");
    b.bindSame(OpKind::OpBindRO, "/opt/quillmar/runtimes");
  }
  for (std::string_view f : kCopyFiles) {
    std::string p = fmt::format("/etc/{}", f);
    if (host.Exists(p)) b.copy(p);
  }
  for (std::string_view f : kLinkOrCopyFiles) {
    std::string p = fmt::format("/etc/{}", f);
    if (auto target = host.Readlink(p); target.ok()) {
      b.symlink(*target, p);
    } else if (host.Exists(p)) {
      b.copy(p);
    }
  }
  for (std::string_view d : kBindDirs) {
    std::string p = fmt::format("/etc/{}", d);
    if (host.Exists(p)) {
      b.mkdir(p);
      b.bindSame(OpKind::OpBindRO, p);
    }
  }
  if (host.Exists("/etc/pki/tls/certs")) {
    b.mkdir("/etc/ssl");
    b.symlink("/etc/pki/tls/certs", "/etc/ssl/certs");
  }

  b.write("/etc/passwd", fmt::format("root:x:0:0:root:/root:/sbin/nologin\n"
                                     "nobody:x:65534:65534:Kernel Overflow User:/:/sbin/nologin\n"
                                     "{}:x:{}:{}::{}:/bin/bash\n",
                                     name, user.uid, user.gid, home));
  b.write("/etc/group", fmt::format("root:x:0:\nnobody:x:65534:\n{}:x:{}:\n", name, user.gid));
  b.write("/etc/nsswitch.conf",
          "passwd: files\nshadow: files\ngroup: files\nhosts: files dns myhostname\n"
          "services: files\nnetgroup: files\nprotocols: files\n");
  b.write("/etc/my.cnf", "[client]\nsocket=/var/lib/mysql/mysql.sock\n");
  b.write("/etc/hostname", "localhost\n");

  b.mkdir(home);
  b.bind(OpKind::OpBindOwned, home, home);
  b.mkdir("/tmp", 01777);
  b.mkdir("/var/tmp", 01777);
  b.bind(OpKind::OpBindOwned, home + "/tmp", "/tmp");
  b.bind(OpKind::OpBindOwned, home + "/tmp", "/var/tmp");

  b.mkdir("/var/lib/mysql");
  b.symlink(mysqlSocket(host), "/var/lib/mysql/mysql.sock");
  // Clients that know only the server's own path (PHP's default socket on Debian is
  // /var/run/mysqld/mysqld.sock) find it through /var/run as on the host.
  if (auto target = host.Readlink("/var/run");
      target.ok() && (*target == "/run" || *target == "../run")) {
    b.symlink(*target, "/var/run");
  }
  if (host.Exists("/run/mysqld")) {
    b.mkdir("/run/mysqld");
    b.bindSame(OpKind::OpBindRW, "/run/mysqld");
  }
  if (std::string ini = "/etc/quillmar/php-ini/" + name; host.Exists(ini)) {
    b.mkdir("/etc/quillmar-php.d");
    b.bind(OpKind::OpBindRO, ini, "/etc/quillmar-php.d");
  }
  if (host.Exists("/run/quillmar-sendmail") && host.Exists(std::string(cageconf::kLauncher))) {
    b.mkdir("/run/quillmar-sendmail");
    b.bindSame(OpKind::OpBindRW, "/run/quillmar-sendmail");
    std::string target = resolveLink(host, "/usr/sbin/sendmail");
    if (target.starts_with("/usr/") && host.Exists(target)) {
      b.bind(OpKind::OpBindRO, std::string(cageconf::kLauncher), target);
    }
  }

  for (std::string_view d : kDevices) {
    std::string p = fmt::format("/dev/{}", d);
    b.bindSame(OpKind::OpBindDev, p);
  }
  b.mkdir("/dev/pts");
  b.bindSame(OpKind::OpBindRW, "/dev/pts");
  b.symlink("pts/ptmx", "/dev/ptmx");
  b.symlink("/proc/self/fd", "/dev/fd");
  b.symlink("/proc/self/fd/0", "/dev/stdin");
  b.symlink("/proc/self/fd/1", "/dev/stdout");
  b.symlink("/proc/self/fd/2", "/dev/stderr");
  b.mkdir("/dev/shm", 01777);
  b.tmpfs("/dev/shm", "size=64m,mode=1777");
  b.proc("/proc");

  if (fpm) {
    b.mkdir("/etc/quillmar-fpm");
    b.bind(OpKind::OpBindRO, "/etc/quillmar/fpm/" + name, "/etc/quillmar-fpm");
    b.mkdir("/run/php-fpm");
    b.bind(OpKind::OpBindOwned, "/run/quillmar-fpm/" + name, "/run/php-fpm");
  }
  if (apps) {
    b.mkdir("/run/quillmar-apps");
    std::string dir = "/run/quillmar-apps/" + name;
    b.mkdir(dir, 0750);
    b.bind(OpKind::OpBindOwned, dir, dir);
  }
  return b.take();
}

}  // namespace quillmar::cage
