// SSH keys: the key-line and private-key readers on their own, then the manager for real with
// ssh-keygen, the file manager's child (this binary) and sshd, on test accounts in a private mount
// namespace, caged and not.
#include "sshkeys/sshkeys.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "execx/spawn.h"
#include "sshkeys/internal.h"
#include "testing/ids.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "userexec/test_node.h"

namespace quillmar::sshkeys {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::must_run;
using quillmar::testing::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using userexec::testing::AccountOf;
using userexec::testing::TestAccount;
using userexec::testing::WithNode;

const int kAlice = quillmar::testing::free_id();  // caged
const int kBob = quillmar::testing::free_id();    // not caged
const TestAccount kAliceAcct{"alice", kAlice, true};
const TestAccount kBobAcct{"bob", kBob, false};
const auto kCtx = base::Context::background();

std::string wire(std::string_view field) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + std::string(field);
}

// Runs a program as root and returns its standard output; a failure fails the test.
std::string output(std::vector<std::string> argv, std::string_view input = {}) {
  execx::Spawn s;
  s.Path = argv[0];
  s.Argv = std::move(argv);
  s.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  execx::Collected c;
  auto r = execx::RunPiped(kCtx, s, {.Input = input}, c);
  EXPECT_TRUE(r.ok() && c.Status.ok()) << s.Argv[0] << ": " << c.Stderr;
  return c.Stdout;
}

TEST(Keys, ValidName) {
  for (std::string bad : std::vector<std::string>{"id_rsa.pub", "config", "-key", "", ".x", "a/b",
                                                  "authorized_keys", std::string(65, 'a')}) {
    auto r = ValidName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid key name \"{}\" (letters, digits, dot, dash, underscore)", bad));
  }
  for (std::string good :
       std::vector<std::string>{"id_rsa", "deploy.key", "a", std::string(64, 'a')}) {
    EXPECT_TRUE(ValidName(good).ok()) << good;
  }
}

TEST(Keys, ParsePublicAndItsFacts) {
  const std::string ed = wire("ssh-ed25519") + wire(std::string(32, '\x07'));
  const std::string ed64 = base::base64_encode(ed);
  // authorized_keys options in front, odd white space, a comment of several words.
  auto k =
      ParsePublic("  from=\"10.0.0.1\",no-pty \t ssh-ed25519\t" + ed64 + "   me@x   laptop \n");
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_EQ(k->Line(), "ssh-ed25519 " + ed64 + " me@x laptop");
  EXPECT_EQ(k->Bits(), 256);
  EXPECT_THAT(k->Fingerprint(), ::testing::MatchesRegex("SHA256:[A-Za-z0-9+/]{43}"));

  // RSA: the modulus's leading zero byte does not count.
  std::string modulus(1, '\0');
  modulus += '\x80';
  modulus += std::string(511, '\x01');
  auto rsa = ParsePublic(
      "ssh-rsa " + base::base64_encode(wire("ssh-rsa") + wire("\x01\x00\x01") + wire(modulus)));
  ASSERT_TRUE(rsa.ok());
  EXPECT_EQ(rsa->Bits(), 4096);
  EXPECT_EQ(rsa->Comment, "");
  auto cut = ParsePublic("ssh-rsa " + base::base64_encode(wire("ssh-rsa") + wire("\x01")));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->Bits(), 0);
  auto dss = ParsePublic("ssh-dss " + base::base64_encode(wire("ssh-dss")));
  ASSERT_TRUE(dss.ok());
  EXPECT_EQ(dss->Bits(), 1024);

  const std::string not_ssh =
      "not an OpenSSH public key (expected e.g. \"ssh-ed25519 AAAA\u2026 comment\")";
  struct Bad {
    std::string text, err;
  };
  for (const auto& [text, err] : std::vector<Bad>{
           {"", not_ssh},
           {"ssh-ed25519", not_ssh},
           {"ssh-foo " + ed64, not_ssh},
           {"ssh-ed25519 !!!!", "the public key is not valid base64"},
           {"ssh-rsa " + ed64, "the public key data does not match its type"},
           {"ssh-ed25519 AAA=", "the public key data does not match its type"},
           {"ssh-ed25519 " + base::base64_encode(wire("ssh-ed25519").substr(0, 6)),
            "the public key data does not match its type"},
           {std::string(1 << 20, 'A'), not_ssh},
           {"ssh-ed25519 " + std::string(1 << 20, 'A'),
            "the public key data does not match its type"},
       }) {
    auto r = ParsePublic(text);
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    EXPECT_EQ(r.error().message(), err) << text.substr(0, 40);
  }
}

TEST(Keys, PrivateKeyTexts) {
  quillmar::testing::TempDir dir;
  const std::string plain = dir.sub("plain"), locked = dir.sub("locked");
  output({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", plain});
  output({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "secret1", "-f", locked});
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAA==\n"
      "-----END RSA PRIVATE KEY-----\n";
  struct Case {
    std::string text;
    bool priv, encrypted;
  };
  for (const auto& [text, priv, encrypted] : std::vector<Case>{
           {read_file(plain), true, false},
           {read_file(locked), true, true},
           {pem, true, true},
           {"-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n", true, false},
           {"PuTTY-User-Key-File-3: ssh-ed25519\n", false, false},
           {"-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n", true,
            false},
           {"-----BEGIN OPENSSH PRIVATE KEY-----\n" + base::base64_encode("openssh-key-v1") +
                "\n-----END OPENSSH PRIVATE KEY-----\n",
            true, false},
       }) {
    EXPECT_EQ(internal::isPrivateKey(text), priv) << text;
    EXPECT_EQ(internal::isEncrypted(text), encrypted) << text;
  }
}

// No passphrase directory is ever left in a home.
std::vector<std::string> askpassLeft(const std::string& home) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.path().filename().string().starts_with(".askpass-")) left.push_back(e.path());
  }
  return left;
}

struct Stat {
  uid_t uid;
  mode_t mode;
};
Stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_mode & 07777};
}

TEST(Manager, GenerateImportAuthorizeDeleteAsTheAccount) {
  WithNode({kAliceAcct, kBobAcct}, [] {
    execx::OS os;
    // In the cage: the key is made there, with its passphrase through the account's own file.
    const Manager caged(AccountOf(kAliceAcct), os);
    ASSERT_TRUE(caged.Generate(kCtx, "id", "ed25519", 0, "secret1", "in cage").ok());
    auto in_cage = caged.List(kCtx);
    ASSERT_TRUE(in_cage.ok());
    ASSERT_EQ(in_cage->size(), 1u);
    EXPECT_TRUE((*in_cage)[0].Encrypted);
    EXPECT_EQ((*in_cage)[0].Comment, "in cage");
    EXPECT_EQ(statOf("/home/alice/.ssh/id").uid, static_cast<uid_t>(kAlice));
    EXPECT_THAT(askpassLeft("/home/alice"), IsEmpty());

    {
      const TestAccount& who = kBobAcct;
      const Manager m(AccountOf(who), os);
      const std::string ssh = "/home/" + who.name + "/.ssh";
      auto empty = m.List(kCtx);
      ASSERT_TRUE(empty.ok()) << empty.error().message();
      EXPECT_THAT(*empty, IsEmpty());
      EXPECT_FALSE(m.View(kCtx, "id", false).ok());

      ASSERT_TRUE(m.Generate(kCtx, "id", "ed25519", 0, "secret1", "me@host").ok());
      ASSERT_TRUE(m.Generate(kCtx, "ec", "ecdsa", 1024, "", "").ok());
      EXPECT_EQ(m.Generate(kCtx, "id", "ed25519", 0, "", "").error().message(),
                "a key named id already exists");
      EXPECT_EQ(m.Generate(kCtx, "r", "rsa", 1024, "", "").error().message(),
                "RSA keys must be 2048, 3072 or 4096 bits");
      EXPECT_EQ(m.Generate(kCtx, "r", "dsa", 0, "", "").error().message(),
                "unsupported key type \"dsa\"");
      EXPECT_EQ(m.Generate(kCtx, "r", "rsa", 2048, "abcd", "").error().message(),
                "the passphrase must have at least 5 characters (or leave it empty)");
      EXPECT_EQ(m.Generate(kCtx, "r", "rsa", 2048, "", "caf\xc3\xa9").error().message(),
                "the comment and passphrase may contain printable ASCII only");
      EXPECT_EQ(statOf(ssh).uid, static_cast<uid_t>(who.uid));
      EXPECT_EQ(statOf(ssh).mode, 0700u);
      EXPECT_EQ(statOf(ssh + "/id").uid, static_cast<uid_t>(who.uid));

      auto keys = m.List(kCtx);
      ASSERT_TRUE(keys.ok());
      ASSERT_EQ(keys->size(), 2u);
      const Key& ec = (*keys)[0];
      const Key& id = (*keys)[1];
      EXPECT_EQ(ec.Name, "ec");
      EXPECT_EQ(ec.Bits, 256);
      EXPECT_FALSE(ec.Encrypted);
      EXPECT_EQ(id.Name, "id");
      EXPECT_EQ(id.Type, "ssh-ed25519");
      EXPECT_EQ(id.Comment, "me@host");
      EXPECT_TRUE(id.Public && id.Private && id.Encrypted);
      EXPECT_FALSE(id.Authorized);
      // The fingerprint is ssh-keygen's own.
      EXPECT_THAT(output({"/usr/bin/ssh-keygen", "-l", "-f", ssh + "/id.pub"}),
                  HasSubstr(" " + id.Fingerprint + " "));

      // Import: an encrypted private key alone, with a wrong and then the right passphrase.
      const std::string locked = read_file(ssh + "/id");
      EXPECT_EQ(m.Import(kCtx, "copy", locked, "wrong", "").error().message(),
                "the passphrase is not correct for this private key");
      EXPECT_FALSE(fs::exists(ssh + "/copy"));
      ASSERT_TRUE(m.Import(kCtx, "copy", locked, "secret1", "").ok());
      auto pub = ParsePublic(read_file(ssh + "/id.pub"));
      ASSERT_TRUE(pub.ok());
      pub->Comment = "copy";
      EXPECT_EQ(read_file(ssh + "/copy.pub"), pub->Line() + "\n");
      EXPECT_EQ(statOf(ssh + "/copy").mode, 0600u);
      EXPECT_EQ(statOf(ssh + "/copy.pub").mode, 0644u);
      // A pair that does not belong together leaves nothing; a public key alone is normalised.
      EXPECT_EQ(m.Import(kCtx, "mixed", read_file(ssh + "/ec"), "", read_file(ssh + "/id.pub"))
                    .error()
                    .message(),
                "the public key does not belong to this private key");
      EXPECT_FALSE(fs::exists(ssh + "/mixed"));
      // Options before the key are left out, and the answer says so; a text of two keys is
      // refused rather than cut to its first.
      auto only = m.Import(kCtx, "only", "", "",
                           "no-pty,command=\"uptime\"  " + read_file(ssh + "/ec.pub"));
      ASSERT_TRUE(only.ok()) << only.error().message();
      EXPECT_EQ(*only, "the options before the key type were left out: no-pty,command=\"uptime\"");
      EXPECT_EQ(read_file(ssh + "/only.pub"),
                ParsePublic(read_file(ssh + "/ec.pub"))->Line() + "\n");
      EXPECT_EQ(
          m.Import(kCtx, "two", "", "", read_file(ssh + "/ec.pub") + read_file(ssh + "/id.pub"))
              .error()
              .message(),
          "the public key text holds 2 keys; import one key at a time");
      EXPECT_FALSE(fs::exists(ssh + "/two.pub"));
      EXPECT_EQ(m.Import(kCtx, "plain", "", "", read_file(ssh + "/ec.pub")).value(), "");
      EXPECT_EQ(m.Import(kCtx, "putty", "PuTTY-User-Key-File-3: x", "", "").error().message(),
                "the private key must be in OpenSSH or PEM format (-----BEGIN \u2026 PRIVATE "
                "KEY-----); convert PuTTY .ppk keys first");

      // authorized_keys: foreign lines and options kept, blank lines dropped, mode 0600.
      const std::string ak = ssh + "/authorized_keys";
      std::ofstream(ak) << "# mine\n\n   \ncommand=\"x\" " << read_file(ssh + "/ec.pub")
                        << "garbage line\n";
      ASSERT_EQ(::chown(ak.c_str(), who.uid, who.uid), 0);
      ASSERT_TRUE(m.Authorize(kCtx, "id", true).ok());
      const std::string id_line = base::trim_space(read_file(ssh + "/id.pub"));
      const std::string with_id =
          "# mine\ncommand=\"x\" " + read_file(ssh + "/ec.pub") + "garbage line\n" + id_line + "\n";
      EXPECT_EQ(read_file(ak), with_id);
      EXPECT_EQ(statOf(ak).mode, 0600u);
      ASSERT_TRUE(m.Authorize(kCtx, "copy", true).ok());  // the same key data: nothing written
      EXPECT_EQ(read_file(ak), with_id);
      keys = m.List(kCtx);
      ASSERT_TRUE(keys.ok());
      for (const Key& k : *keys) EXPECT_EQ(k.Authorized, k.Public) << k.Name;
      ASSERT_TRUE(m.Authorize(kCtx, "ec", false).ok());
      EXPECT_EQ(read_file(ak), "# mine\ngarbage line\n" + id_line + "\n");
      EXPECT_EQ(m.Authorize(kCtx, "nokey", true).error().message(), "public key nokey not found");

      // Delete: the public half takes its authorisation with it; a missing key is no failure.
      ASSERT_TRUE(m.Delete(kCtx, "id", true, false).ok());
      EXPECT_EQ(read_file(ak), "# mine\ngarbage line\n");
      EXPECT_TRUE(fs::exists(ssh + "/id"));
      ASSERT_TRUE(m.Delete(kCtx, "id", false, true).ok());
      EXPECT_FALSE(fs::exists(ssh + "/id"));
      EXPECT_TRUE(m.Delete(kCtx, "never", true, true).ok());

      auto view = m.View(kCtx, "ec", true);
      ASSERT_TRUE(view.ok());
      EXPECT_TRUE(internal::isPrivateKey(*view));
      EXPECT_THAT(askpassLeft("/home/" + who.name), IsEmpty());
    }
  });
}

// A link in the account's ~/.ssh is never followed: neither by the listing nor by a rewrite of
// authorized_keys, which the account could point at a file of root's. A passphrase stays off
// command lines.
TEST(Manager, LinksAreNotFollowedAndPassphrasesStayOffCommandLines) {
  WithNode({kBobAcct}, [] {
    execx::OS os;
    const Manager m(AccountOf(kBobAcct), os);
    const std::string line =
        "ssh-ed25519 " + base::base64_encode(wire("ssh-ed25519") + wire(std::string(32, 'k')));
    ASSERT_TRUE(m.Import(kCtx, "k", "", "", line).ok());
    std::ofstream("/etc/quillmar/secret") << "root's\n";
    fs::create_symlink("/etc/quillmar/secret", "/home/bob/.ssh/authorized_keys");
    fs::create_symlink("/etc/quillmar/secret", "/home/bob/.ssh/other.pub");
    for (bool add : {true, false}) {
      auto r = m.Authorize(kCtx, "k", add);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "refusing ~/.ssh/authorized_keys: it is a link, not a regular file; remove it to "
                "manage keys");
    }
    auto listed = m.List(kCtx);
    ASSERT_FALSE(listed.ok());
    EXPECT_THAT(listed.error().message(), HasSubstr("it is a link"));
    EXPECT_EQ(read_file("/etc/quillmar/secret"), "root's\n");
    EXPECT_EQ(statOf("/etc/quillmar/secret").uid, 0u);
    fs::remove("/home/bob/.ssh/authorized_keys");
    auto keys = m.List(kCtx);
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].Name, "k");

    // The passphrase reaches ssh-keygen in the account's own 0600 file, never on its command line.
    quillmar::testing::RecordingRunner rec;
    std::string seen;
    rec.on_call([&](const execx::Cmd& cmd) -> std::optional<quillmar::testing::Reply> {
      for (const auto& a : cmd.Args) {
        if (!a.starts_with("QUILLMAR_PASS_FILE=")) continue;
        const std::string file = a.substr(19);
        const Stat st = statOf(file);
        seen =
            fmt::format("{} {:o} {}", st.uid == static_cast<uid_t>(kBob), st.mode, read_file(file));
      }
      return quillmar::testing::Reply{};
    });
    ASSERT_TRUE(
        Manager(AccountOf(kBobAcct), rec).Generate(kCtx, "new", "ed25519", 0, "secret1", "").ok());
    EXPECT_EQ(seen, "true 600 secret1");
    const std::vector<execx::Cmd> calls = rec.calls();
    ASSERT_EQ(calls.size(), 1u);
    for (const auto& a : calls[0].Args) EXPECT_THAT(a, Not(HasSubstr("secret1")));
    EXPECT_THAT(askpassLeft("/home/bob"), IsEmpty());
  });
}

// The passphrase directory is made by root in a directory the account controls. Whatever the
// account puts at its name (a link to root's files, a directory of its own), nothing is written or
// given away outside the directory root made.
TEST(Askpass, SwappedDirectoryGainsNothing) {
  WithNode({kBobAcct}, [] {
    const std::string home = "/home/bob";
    fs::create_directories("/etc/target");
    auto root = sys::Beneath::Open(home);
    ASSERT_TRUE(root.ok());
    fs::create_symlink("/etc/target", home + "/.askpass-link");
    EXPECT_FALSE(internal::openOwnDir(*root, ".askpass-link").ok());
    fs::create_directories(home + "/.askpass-own");
    ASSERT_EQ(::chown((home + "/.askpass-own").c_str(), kBob, kBob), 0);
    ASSERT_EQ(::chmod((home + "/.askpass-own").c_str(), 0700), 0);
    EXPECT_FALSE(internal::openOwnDir(*root, ".askpass-own").ok());

    // An attacker that swaps every new .askpass- directory for a link as soon as it appears.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, home.c_str(), IN_CREATE), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread attacker([&] {
      alignas(inotify_event) char buf[4096];
      while (!stop) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) {
          std::this_thread::yield();
          continue;
        }
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          std::string name = ev->len > 0 ? ev->name : "";
          if (name.starts_with(".askpass-") && (ev->mask & IN_ISDIR) != 0) {
            std::error_code ec;
            fs::rename(home + "/" + name, home + "/moved-" + name, ec);
            fs::create_symlink("/etc/target", home + "/" + name, ec);
            if (!ec) ++swaps;
          }
          p += sizeof(inotify_event) + ev->len;
        }
      }
    });
    int failed = 0;
    // At least 30 rounds, and on until the attacker has won a race to the name (or 3,000 rounds).
    for (int i = 0; i < 3000 && (i < 30 || swaps.load() == 0); ++i) {
      auto ask = internal::Askpass::Make(home, kBob, kBob, "secret1");
      if (!ask.ok()) {
        ++failed;
        EXPECT_THAT(ask.error().message(), HasSubstr(".askpass-"));
      }
    }
    stop = true;
    attacker.join();
    ::close(in);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_TRUE(fs::is_empty("/etc/target"));
    EXPECT_EQ(statOf("/etc/target").uid, 0u);
    EXPECT_EQ(statOf("/etc/target").mode, 0755u);
    std::cout << "askpass: " << swaps << " swaps, " << failed << " refused\n";
  });
}

// A free TCP port on the loopback address.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A key made by the manager logs in to a real sshd once it is authorised, and no longer once
// it is not.
TEST(Manager, GeneratedKeyLogsInToSshd) {
  if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "needs ssh";
  WithNode({kBobAcct}, [] {
    execx::OS os;
    const Manager m(AccountOf(kBobAcct), os);
    ASSERT_TRUE(m.Generate(kCtx, "login", "ed25519", 0, "", "").ok());
    ASSERT_TRUE(m.Authorize(kCtx, "login", true).ok());

    fs::create_directories("/run/sshd");
    fs::create_directories("/etc/quillmar/sshd");
    output(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/etc/quillmar/sshd/host"});
    const int port = freePort();
    std::ofstream("/etc/quillmar/sshd/config") << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey /etc/quillmar/sshd/host\n"
        "PidFile none\nUsePAM no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nAuthorizedKeysFile .ssh/authorized_keys\n"
        "StrictModes yes\n",
        port);
    execx::Spawn sshd;
    sshd.Path = "/usr/sbin/sshd";
    sshd.Argv = {"/usr/sbin/sshd", "-D", "-e", "-f", "/etc/quillmar/sshd/config"};
    auto proc = execx::Process::Start(sshd);
    ASSERT_TRUE(proc.ok()) << proc.error().message();
    auto login = [&] {
      execx::Spawn s;
      s.Path = "/usr/bin/ssh";
      s.Argv = {"/usr/bin/ssh",
                "-i",
                "/home/bob/.ssh/login",
                "-p",
                std::to_string(port),
                "-o",
                "BatchMode=yes",
                "-o",
                "StrictHostKeyChecking=no",
                "-o",
                "UserKnownHostsFile=/dev/null",
                "-o",
                "ConnectTimeout=5",
                "bob@127.0.0.1",
                "id",
                "-u"};
      s.Env = {"PATH=/usr/bin:/bin", "HOME=/root"};
      execx::Collected c;
      for (int i = 0; i < 50; ++i) {
        c = {};
        EXPECT_TRUE(execx::RunPiped(kCtx, s, {}, c).ok());
        if (c.Stderr.find("Connection refused") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return c;
    };
    execx::Collected in = login();
    EXPECT_TRUE(in.Status.ok()) << in.Stderr;
    EXPECT_EQ(in.Stdout, fmt::format("{}\n", kBob));
    ASSERT_TRUE(m.Authorize(kCtx, "login", false).ok());
    execx::Collected out = login();
    EXPECT_FALSE(out.Status.ok());
    EXPECT_THAT(out.Stderr, HasSubstr("Permission denied"));
    proc->KillGroup();
    (void)proc->Wait();
  });
}

}  // namespace
}  // namespace quillmar::sshkeys

// The test binary is also the file manager's child: the manager starts /proc/self/exe as
// "fileop HOME".
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "fileop") {
    quillmar::files::ChildMain(argv[2], std::cin, std::cout);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
