/*
 * Runs a second machine out of Linux namespaces: a forked child gets its own network, mounts and
 * host name, and sshd runs in it on top of folders of one temporary directory. Those folders are
 * bind-mounted, so a file written here shows in the source at once, and the methods that set up
 * accounts, tools and packages are plain file writes. Starting goes from folders, keys and
 * passwords to the child and then the veth pair. Resetting puts the files back while sshd keeps
 * running; stopping ends the processes before their directory goes.
 */
#include "testing/fake_source_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/random.h"
#include "base/strings.h"
#include "execx/execx.h"

#include <gtest/gtest.h>

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// Written while Shared() makes its one attempt to start, and read by SkipReason(); it stays empty
// when the server came up.
std::string& sourceSkipReason() {
  static std::string reason;
  return reason;
}

// The program's standard output, or an error text starting with "!".
std::string sourceRun(const std::vector<std::string>& argv, std::string input = {}) {
  // argv must hold at least the program's name. Callers test for the leading "!" and cut it off
  // with substr(1) to report the error.
  execx::OS os;
  execx::Cmd cmd{.Name = argv[0],
                 .Args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                 .Stdin = std::move(input),
                 .Timeout = std::chrono::seconds(60)};
  auto o = os.Run(base::Context::background(), cmd);
  if (!o.ok()) return "!" + o.error->message();
  return o.value.Stdout;
}

// Truncating keeps the inode, which a bind mount is tied to; a new file renamed over the path
// would leave the source reading the old one. The mode is set again by fchmod because open()
// applies the umask and ignores the mode of a file that exists.
void sourceWrite(const std::string& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // In place: /etc/passwd and /etc/shadow of the source are bind mounts of these very files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  // A short write counts as a failure too; the throw waits until the descriptor is closed.
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::fchmod(fd, mode);
  ::close(fd);
  if (!ok) throw std::runtime_error("write " + path);
}

// ssh-keygen -l prints the key size, the fingerprint and the comment, as in "256 SHA256:...
// root@host (ED25519)", so the second word is the one wanted.
std::string sourceFingerprint(const std::string& pub) {
  const auto words = base::fields(sourceRun({"ssh-keygen", "-l", "-f", pub}));
  return words.size() >= 2 ? words[1] : "";
}

// Only the TCP connection is tried, nothing is read. The source's address is reachable from the
// node's network namespace alone, so the calling thread has to be in it.
bool sourceAnswers(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kCpanelTool = "#!/bin/sh\necho '110.0 (build 15)'\n";
// The function is the second argument and the account the third: "suspendacct user=bob" adds the
// line "suspendacct bob". Every other function gets the listaccts answer.
constexpr const char* kWhmapiTool = R"(#!/bin/sh
state=/usr/local/cpanel/state
case "$2" in
suspendacct|unsuspendacct)
  echo "$2 ${3#user=}" >> $state/suspensions
  echo '{"metadata":{"result":1,"reason":"OK"}}' ;;
*) cat $state/listaccts.json ;;
esac
)";
// The pattern has a blank after the function's name, so the call matches only with a further
// argument behind it; all else fails with status 0 and exit code 1.
constexpr const char* kUapiTool = R"(#!/bin/sh
case "$*" in
*"Email set_always_accept "*) echo '{"result":{"data":{"local":0,"remote":1},"status":1}}' ;;
*) echo '{"result":{"status":0,"errors":["unknown function"]}}'; exit 1 ;;
esac
)";
constexpr const char* kRebuildHttpdTool = "#!/bin/sh\nexit 0\n";
// Apache is restarted whole, so that the includes are read before the tool returns.
constexpr const char* kRestartHttpdTool = R"(#!/bin/bash
d=/usr/local/cpanel/state/httpd
[ -f $d/httpd.conf ] || exit 0
if [ -s $d/httpd.pid ]; then
  pid=$(cat $d/httpd.pid)
  kill "$pid" 2>/dev/null
  for i in $(seq 500); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
fi
rm -f $d/httpd.pid
/usr/sbin/apache2 -f $d/httpd.conf -k start || exit 1
for i in $(seq 500); do
  [ -s $d/httpd.pid ] && (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null && exit 0
  sleep 0.01
done
echo "apache2 did not start; see $d/error.log" >&2
exit 1
)";
// The path as the source sees it, and the same folder as d in the restart script; code on this
// side goes through Local(). RestoreTools() spares it by its last name, "httpd".
constexpr const char* kHttpdDir = "/usr/local/cpanel/state/httpd";
// A user without a package gets the message on standard output and exit code 1; wrong usage gives
// 2.
constexpr const char* kPkgacctTool = R"(#!/bin/sh
[ "$1" = --skiphomedir ] || { echo "usage: pkgacct --skiphomedir USER DIR" >&2; exit 2; }
src=/usr/local/cpanel/state/packages/$2.tar.gz
echo "pkgacct started for $2"
[ -f "$src" ] || { echo "Unable to find the user $2"; exit 1; }
cp "$src" "$3/cpmove-$2.tar.gz" || exit 1
echo "pkgacct completed"
)";

}  // namespace

// The static is initialised once, even with several threads asking, and a null result is kept as
// well: a failed start is not tried again. The static owns the server, so its destructor stops it
// when the program exits.
FakeSourceServer* FakeSourceServer::Shared() {
  static std::unique_ptr<FakeSourceServer> server = [] {
    std::unique_ptr<FakeSourceServer> s(new FakeSourceServer());
    if (::geteuid() != 0) {
      sourceSkipReason() = "the stand-in source server needs root";
      return std::unique_ptr<FakeSourceServer>();
    }
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      sourceSkipReason() = "the stand-in source server needs /usr/sbin/sshd (openssh-server)";
      return std::unique_ptr<FakeSourceServer>();
    }
    std::string error;
    // start() returns most failures as text, but sourceWrite and std::filesystem throw; both end
    // up as the skip reason.
    try {
      error = s->start();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      sourceSkipReason() = "stand-in source server: " + error;
      // A start that failed halfway may already have left a directory, a child and a namespace.
      s->stop();
      return std::unique_ptr<FakeSourceServer>();
    }
    return s;
  }();
  return server.get();
}

std::string FakeSourceServer::SkipReason() {
  return sourceSkipReason();
}

std::string FakeSourceServer::Local(std::string_view source_path) const {
  // "/etc/apache2/x" becomes <dir>/etc-up/apache2/x, as substr(4) keeps the slash; "/root/x"
  // becomes <dir>/fs/root/x. The source's passwd and shadow are bind mounts of <dir>/etc instead,
  // which this mapping does not lead to.
  if (source_path.starts_with("/etc/"))
    return dir_ + "/etc-up" + std::string(source_path.substr(4));
  return dir_ + "/fs" + std::string(source_path);
}

std::string FakeSourceServer::start() {
  char tmpl[] = "/tmp/quillmar-source.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
  // Set as soon as the directory exists, so that stop() removes it whatever fails later.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  std::string hex;
  // Each byte gives two hex digits, high half first: 0xAF becomes "af", and eight bytes become
  // sixteen digits.
  for (unsigned char c : base::random_bytes(8).value_or("12345678")) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  password_ = "pw '" + hex + "\" $x";

  // All must exist before the child mounts them. An overlay needs its upper and work folders on
  // one file system, hence both are here.
  for (const char* d :
       {"/fs/root", "/fs/home", "/fs/usr/local/cpanel", "/etc", "/etc-up", "/etc-work", "/keys"}) {
    fs::create_directories(dir_ + d);
  }
  ::chmod((dir_ + "/fs/root").c_str(), 0700);
  ::chmod((dir_ + "/keys").c_str(), 0700);
  for (const char* type : {"ed25519", "ecdsa"}) {
    const std::string key = dir_ + "/keys/ssh_host_" + type + "_key";
    std::string out = sourceRun({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key});
    if (out.starts_with("!")) return out.substr(1);
  }
  ed25519_fp_ = sourceFingerprint(dir_ + "/keys/ssh_host_ed25519_key.pub");
  ecdsa_fp_ = sourceFingerprint(dir_ + "/keys/ssh_host_ecdsa_key.pub");

  // The password goes in by standard input, which keeps it off the command line; the newline ends
  // it and is not hashed.
  std::string hash =
      base::trim_space(sourceRun({"openssl", "passwd", "-6", "-stdin"}, password_ + "\n"));
  if (hash.empty() || hash.starts_with("!")) return "openssl passwd: " + hash;
  // The bind mount hides the machine's own passwd file, so the users that the daemons need are
  // listed here: sshd for its privilege separation, nobody for Apache. writeDefaults() returns to
  // this text to drop the accounts.
  passwd_base_ =
      "root:x:0:0:root:/root:/bin/bash\nsshd:x:104:65534::/run/sshd:/usr/sbin/nologin\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  sourceWrite(dir_ + "/etc/passwd", passwd_base_);
  sourceWrite(dir_ + "/etc/shadow", "root:" + hash + ":19000:0:99999:7:::\n", 0600);
  // A ListenAddress without a port applies to every Port line, which gives both ports on IPv4 and
  // IPv6. The paths under /tmp still resolve in the source, because its script mounts nothing over
  // /tmp.
  sourceWrite(
      dir_ + "/etc/sshd_config",
      "Port 22\nPort 2222\nListenAddress 0.0.0.0\nListenAddress ::\n"
      "HostKey " +
          dir_ +
          "/keys/ssh_host_ed25519_key\n"
          "HostKey " +
          dir_ +
          "/keys/ssh_host_ecdsa_key\n"
          "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
          "PubkeyAuthentication yes\nUsePAM no\nStrictModes no\nUseDNS no\nPidFile none\n"
          "MaxStartups 200\nMaxSessions 200\nPrintMotd no\nLogLevel VERBOSE\n");
  writeDefaults();

  // The source's own view: its files over the machine's, its host name, then sshd.
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\nmkdir -p /run/sshd\n"
      "mount -t tmpfs tmpfs /usr/local\nmkdir -p /usr/local/cpanel\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
      dir_ + "/etc-up,workdir=" + dir_ +
      "/etc-work /etc\n"
      "mount --bind " +
      dir_ +
      "/fs/usr/local/cpanel /usr/local/cpanel\n"
      "mount --bind " +
      dir_ +
      "/fs/root /root\n"
      "mount --bind " +
      dir_ +
      "/fs/home /home\n"
      "mount --bind " +
      dir_ +
      "/etc/passwd /etc/passwd\n"
      "mount --bind " +
      dir_ +
      "/etc/shadow /etc/shadow\n"
      "hostname source.example\n"
      "exec /usr/sbin/sshd -D -E " +
      dir_ + "/sshd.log -f " + dir_ + "/etc/sshd_config\n";
  // The order of the script's mounts matters: the tmpfs on /usr/local comes before the cpanel
  // folder inside it, the overlay on /etc before the two files. Private propagation keeps them all
  // out of the machine's view. unshare, the shell and, through exec and -D, sshd run one after
  // another in the same process, so the forked pid ends up being sshd's.
  std::vector<std::string> args = {
      "/usr/bin/unshare", "--net",   "--mount", "--uts", "--propagation",
      "private",          "/bin/sh", "-c",      script};
  // Built before the fork, so that the child has only system calls left to make; the pointers lead
  // into args, which must outlive them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir_ + "/start.log";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child leads a process group of its own, which stop() signals as a whole. _exit keeps it
  // from running the test program's exit handlers and destructors if execv fails.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  // The source's network namespace exists once the child's differs from ours.
  const std::string own = fs::read_symlink("/proc/self/ns/net");
  const std::string theirs = "/proc/" + std::to_string(pid_) + "/ns/net";
  // Gives up after 201 waits of 10 ms, about two seconds. A link that cannot be read counts as not
  // yet there.
  for (int i = 0;; ++i) {
    std::error_code ec;
    auto ns = fs::read_symlink(theirs, ec);
    if (!ec && ns.string() != own) break;
    if (i > 200) return "the source's namespace did not appear";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The node's namespace, kept by a descriptor; the veth pair between the two.
  std::string error;
  // unshare moves only the calling thread, so a thread made for this leaves the rest of the test
  // program in the machine's network. Joining it comes before error and node_ns_ are used.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = "unshare";
      return;
    }
    // The open descriptor keeps the namespace alive after this thread ends. /proc/self would name
    // the main thread's namespace instead.
    node_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string p = std::to_string(pid_);
    const std::string nsenter = "--net=/proc/" + p + "/ns/net";
    // The veth pair is made in the node's namespace with its peer put straight into the source's
    // by pid; addresses can follow only then. nodad skips duplicate address detection, so the IPv6
    // addresses can be used at once.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "qmnode0", "type", "veth", "peer", "name", "qmsrc0", "netns", p},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "qmnode0"},
        {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "qmnode0", "nodad"},
        {"ip", "link", "set", "qmnode0", "up"},
        {"nsenter", nsenter, "ip", "link", "set", "lo", "up"},
        {"nsenter", nsenter, "ip", "addr", "add", "10.77.0.2/24", "dev", "qmsrc0"},
        {"nsenter", nsenter, "ip", "-6", "addr", "add", "fd77::2/64", "dev", "qmsrc0", "nodad"},
        {"nsenter", nsenter, "ip", "link", "set", "qmsrc0", "up"},
    };
    for (const auto& argv : setup) {
      std::string out = sourceRun(argv);
      if (out.starts_with("!")) {
        error = out.substr(1);
        return;
      }
    }
    // Waits up to 300 times 20 ms, about six seconds besides the connection attempts; the probe
    // after the loop decides.
    for (int i = 0; i < 300 && !sourceAnswers(kIPv4, 22); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!sourceAnswers(kIPv4, 22)) error = "sshd does not answer; see " + dir_ + "/start.log";
  }).join();
  return error;
}

void FakeSourceServer::writeDefaults() {
  // Comes first: Apache's pid file and the sites' files are needed to stop it, and its sites are
  // forgotten next.
  stopApache();
  sites_.clear();
  sourceWrite(dir_ + "/etc/passwd", passwd_base_);
  std::error_code ec;
  for (const char* d : {"/fs/root", "/fs/home"}) {
    // /root and /home of the source are mounts of these two folders, so the folders stay and only
    // their entries go.
    for (const auto& e : fs::directory_iterator(dir_ + d, ec)) fs::remove_all(e.path(), ec);
  }
  RestoreTools();
}

void FakeSourceServer::RestoreTools() {
  // The directory itself is the source's mount point: only its content goes (the sites' Apache
  // keeps its own folder).
  std::error_code ec;
  // Two passes, since the folder to keep lies one level down: first everything but state, then
  // everything in state but httpd. A missing folder gives an empty loop.
  for (const auto& e : fs::directory_iterator(dir_ + "/fs/usr/local/cpanel", ec)) {
    if (e.path().filename() != "state") fs::remove_all(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(dir_ + "/fs/usr/local/cpanel/state", ec)) {
    if (e.path().filename() != "httpd") fs::remove_all(e.path(), ec);
  }
  WriteTool("cpanel", kCpanelTool);
  WriteTool("bin/whmapi1", kWhmapiTool);
  WriteTool("scripts/pkgacct", kPkgacctTool);
  WriteTool("bin/uapi", kUapiTool);
  WriteTool("scripts/rebuildhttpdconf", kRebuildHttpdTool);
  WriteTool("scripts/restartsrv_httpd", kRestartHttpdTool);
  // The answer file was removed above with the rest of state, and whmapi1 prints whatever is in
  // it.
  SetListaccts(R"({"data":{"acct":[]},"metadata":{"result":1,"reason":"OK"}})");
}

void FakeSourceServer::Reset() {
  writeDefaults();
}

void FakeSourceServer::AddUser(const std::string& user, const std::string& home) {
  // Counts on for the whole program, also across Reset(), so no two accounts share an id. The
  // first user, say bob, gets "bob:x:5001:5001::/home/bob:/bin/bash".
  static int next_uid = 5001;
  const std::string dir = home.empty() ? "/home/" + user : home;
  // Appending keeps the inode, so the bind-mounted /etc/passwd shows the new line at once.
  std::ofstream(dir_ + "/etc/passwd", std::ios::app)
      << user << ":x:" << next_uid << ":" << next_uid << "::" << dir << ":/bin/bash\n";
  ++next_uid;
  // A home that the caller names is only written into the passwd line; making the folder is left
  // to the caller.
  if (home.empty()) fs::create_directories(Local(dir));
}

void FakeSourceServer::SetListaccts(std::string_view json) {
  sourceWrite(Local("/usr/local/cpanel/state/listaccts.json"), json);
}

void FakeSourceServer::SetPackage(const std::string& user, std::string_view tgz) {
  sourceWrite(Local("/usr/local/cpanel/state/packages/" + user + ".tar.gz"), tgz);
}

void FakeSourceServer::WriteTool(const std::string& rel, std::string_view script) {
  const std::string path = Local("/usr/local/cpanel/" + rel);
  if (script.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  sourceWrite(path, script, 0755);
}

void FakeSourceServer::ServeSite(const std::string& user, const std::string& host,
                                 const std::vector<std::string>& aliases) {
  const std::string httpd = kHttpdDir;
  // No sites yet means the first one since a reset: it makes the certificate that all later sites
  // share. openssl runs on this side and gets Local() paths, while the configuration below names
  // the source's.
  if (sites_.empty()) {
    fs::create_directories(Local(httpd));
    const std::string out = sourceRun(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", Local(httpd + "/site.key"), "-out", Local(httpd + "/site.pem"),
         "-days", "30", "-subj", "/CN=source.example"});
    if (out.starts_with("!")) ADD_FAILURE() << "the source's certificate: " << out.substr(1);
  }
  const std::string docroot = "/home/" + user + "/public_html";
  for (const auto& [kind, port] : {std::pair{"std", 80}, std::pair{"ssl", 443}}) {
    sites_ += "<VirtualHost *:" + std::to_string(port) + ">\nServerName " + host + "\n" +
              (aliases.empty() ? "" : "ServerAlias " + base::join(aliases, " ") + "\n") +
              "DocumentRoot " + docroot + "\n<Directory " + docroot +
              ">\nRequire all granted\n</Directory>\n";
    if (port == 443) {
      sites_ += "SSLEngine on\nSSLCertificateFile " + httpd + "/site.pem\nSSLCertificateKeyFile " +
                httpd + "/site.key\n";
    }
    sites_ += "IncludeOptional /etc/apache2/conf.d/userdata/" + std::string(kind) + "/2_4/" + user +
              "/" + host + "/*.conf\n</VirtualHost>\n";
  }
  std::string conf = "ServerRoot " + httpd + "\nServerName source.example\nUser nobody\n" +
                     "Group nogroup\nDefaultRuntimeDir " + httpd + "\nPidFile " + httpd +
                     "/httpd.pid\nErrorLog " + httpd + "/error.log\nListen 80\nListen 443\n";
  for (const char* mod :
       {"mpm_event", "authz_core", "dir", "proxy", "proxy_http", "ssl", "socache_shmcb"}) {
    conf +=
        std::string("LoadModule ") + mod + "_module /usr/lib/apache2/modules/mod_" + mod + ".so\n";
  }
  // The file is written whole from all sites so far, so earlier sites stay; a running Apache keeps
  // its old configuration until the restart tool runs.
  sourceWrite(Local(httpd + "/httpd.conf"), conf + sites_);
}

void FakeSourceServer::stopApache() {
  if (dir_.empty()) return;
  const std::string pid_file = Local(std::string(kHttpdDir) + "/httpd.pid");
  // The source shares the machine's process ids, so the number holds here too. Zero and negative
  // numbers are refused because kill() would take them for process groups.
  std::ifstream in(pid_file);
  int pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Apache puts itself in the background and is no child of this process, so waitpid cannot be
  // used; signal 0 asks for up to three seconds whether it still exists.
  for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  std::error_code ec;
  // A stale file would make a later stop or restart signal a process that had since been given the
  // number.
  fs::remove(pid_file, ec);
}

// Only the calling thread moves, and it stays there; InNode() spares the caller that by using a
// thread of its own.
bool FakeSourceServer::EnterNode() const {
  return ::setns(node_ns_, CLONE_NEWNET) == 0;
}

void FakeSourceServer::InNode(const std::function<void()>& body) const {
  // Joined before returning, so body may refer to the caller's locals. An exception that leaves
  // body would end the program.
  std::thread([&] {
    if (::setns(node_ns_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns into the node's network namespace failed";
      return;
    }
    body();
  }).join();
}

void FakeSourceServer::stop() {
  // Has to run while dir_ is set and the pid file exists. Every part of stop() clears its field,
  // so the destructor can call it again after a failed start.
  stopApache();
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // The group and the pid are both signalled, as the child may not have formed its group yet.
    // waitpid also reaps it; after about two seconds SIGKILL follows.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (node_ns_ >= 0) {
    ::close(node_ns_);
    node_ns_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The mounts exist only in the source's own mount namespace, so from here these are ordinary
    // folders.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

FakeSourceServer::~FakeSourceServer() {
  stop();
}

}  // namespace quillmar::testing
