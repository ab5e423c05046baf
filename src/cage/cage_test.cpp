// The cage configuration and the plan of a cage, against made-up hosts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "cage/config.h"
#include "cage/enter.h"
#include "cage/plan.h"
#include "testing/fake_cage_host.h"
#include "testing/tempdir.h"

namespace quillmar::cage {
namespace {

TEST(Config, LoadConfig) {
  quillmar::testing::TempDir dir;
  auto missing = LoadConfig(dir.sub("none.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  for (const char* empty : {"{}", "{\"users\": null}"}) {
    auto r = LoadConfig(dir.write("empty.json", empty));
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->empty()) << empty;
  }

  auto bad = LoadConfig(dir.write("bad.json", "{\"users\": "));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cage config: unexpected end of JSON input");

  auto good = LoadConfig(dir.write(
      "good.json",
      R"({"users": {"alice": {"uid": 1001, "gid": 1002, "home": "/home/alice", "shell": true,
          "extra": 1}, "bob": {"uid": 1003, "gid": 1003, "home": "/home/bob"}}, "more": []})"));
  ASSERT_TRUE(good.ok()) << good.error().message();
  ASSERT_EQ(good->size(), 2u);
  const User& alice = good->at("alice");
  EXPECT_EQ(alice.uid, 1001);
  EXPECT_EQ(alice.gid, 1002);
  EXPECT_EQ(alice.home, "/home/alice");
  EXPECT_TRUE(alice.shell);
  EXPECT_FALSE(good->at("bob").shell);

  // A directory in the file's place is a read failure, returned as it is.
  auto unreadable = LoadConfig(dir.str());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read " + dir.str() + ": is a directory");
}

TEST(Config, Validate) {
  struct Case {
    std::string name;
    User user;
    std::string err;  // "" when valid
  };
  const Case cases[] = {
      {"alice", {1001, 1001, "/home/alice", true}, ""},
      {"alice", {1001, 1001, "/home2/alice", true}, ""},
      {"a1", {1000, 1000, "/home/a1", false}, ""},
      {"a", {1001, 1001, "/home/a", true}, "invalid user \"a\""},
      {"Alice", {1001, 1001, "/home/Alice", true}, "invalid user \"Alice\""},
      {"1alice", {1001, 1001, "/home/1alice", true}, "invalid user \"1alice\""},
      {std::string(33, 'a'),
       {1001, 1001, "/home/x", true},
       fmt::format("invalid user \"{}\"", std::string(33, 'a'))},
      {"alice", {1000, 999, "/home/alice", true}, "refusing to cage system uid/gid 1000/999"},
      {"alice", {0, 1001, "/home/alice", true}, "refusing to cage system uid/gid 0/1001"},
      {"alice", {1001, 1001, "/home/alice/", true}, "invalid home \"/home/alice/\""},
      {"alice", {1001, 1001, "/home/../home/alice", true}, "invalid home \"/home/../home/alice\""},
      {"alice", {1001, 1001, "/srv/alice", true}, "invalid home \"/srv/alice\""},
      {"alice", {1001, 1001, "/home/bob", true}, "invalid home \"/home/bob\""},
      {"alice", {1001, 1001, "home/alice", true}, "invalid home \"home/alice\""},
      // Ids the kernel would read as another one: cut to 32 bits (root) or "unchanged".
      {"alice", {4294967296, 1001, "/home/alice", true}, "invalid uid/gid 4294967296/1001"},
      {"alice", {1001, 4294967296, "/home/alice", true}, "invalid uid/gid 1001/4294967296"},
      {"alice", {1001, 4294967295, "/home/alice", true}, "invalid uid/gid 1001/4294967295"},
      {"alice", {4294967294, 4294967294, "/home/alice", true}, ""},
      {"alice", {1001, 1001, "/home\x1b[2J/alice", true}, "invalid home \"/home\\x1b[2J/alice\""},
      {"alice", {1001, 1001, "/home\t/alice", true}, "invalid home \"/home\\t/alice\""},
  };
  for (const auto& c : cases) {
    auto r = c.user.Validate(c.name);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.name << " " << c.user.home;
  }
}

using FakeHost = quillmar::testing::FakeCageHost;

std::string show(const Op& op) {
  static const char* names[] = {"mkdir", "symlink", "write", "copy", "ro",  "rw",
                                "dev",   "owned",   "tmpfs", "proc", "mask"};
  std::string s = names[static_cast<int>(op.Kind)];
  if (!op.Src.empty()) s += " " + op.Src;
  s += " " + op.Dst;
  if (op.Kind == OpKind::OpMkdir) s += fmt::format(" {:o}", op.Mode);
  if (op.Kind == OpKind::OpTmpfs) s += " " + op.Data;
  return s;
}

std::vector<std::string> showAll(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  for (const Op& op : ops) {
    if (op.Kind != OpKind::OpWriteFile) out.push_back(show(op));
  }
  return out;
}

const User kAlice{1001, 1002, "/home/alice", true};

TEST(Plan, EmptyHostGivesTheFixedSkeletonInOrder) {
  FakeHost fake;
  auto plan = Plan("alice", kAlice, false, false, fake);
  ASSERT_TRUE(plan.ok());
  const std::vector<std::string> want = {
      "mkdir /usr 755",
      "mkdir /etc 755",
      "mkdir /home 755",
      "mkdir /var 755",
      "mkdir /var/lib 755",
      "mkdir /run 755",
      "mkdir /dev 755",
      "mkdir /proc 755",
      "mkdir /opt 755",
      "mkdir /etc/opt 755",
      "mkdir /etc/pki 755",
      "mkdir /etc/pki/tls 755",
      "ro /usr /usr",
      // the five generated files come here (checked below)
      "mkdir /home/alice 755",
      "owned /home/alice /home/alice",
      "mkdir /tmp 1777",
      "mkdir /var/tmp 1777",
      "owned /home/alice/tmp /tmp",
      "owned /home/alice/tmp /var/tmp",
      "mkdir /var/lib/mysql 755",
      "symlink /run/mysqld/mysql.sock /var/lib/mysql/mysql.sock",
      "dev /dev/null /dev/null",
      "dev /dev/zero /dev/zero",
      "dev /dev/full /dev/full",
      "dev /dev/random /dev/random",
      "dev /dev/urandom /dev/urandom",
      "dev /dev/tty /dev/tty",
      "mkdir /dev/pts 755",
      "rw /dev/pts /dev/pts",
      "symlink pts/ptmx /dev/ptmx",
      "symlink /proc/self/fd /dev/fd",
      "symlink /proc/self/fd/0 /dev/stdin",
      "symlink /proc/self/fd/1 /dev/stdout",
      "symlink /proc/self/fd/2 /dev/stderr",
      "mkdir /dev/shm 1777",
      "tmpfs /dev/shm size=64m,mode=1777",
      "proc /proc",
  };
  EXPECT_EQ(showAll(*plan), want);

  std::vector<std::pair<std::string, std::string>> files;
  for (const Op& op : *plan) {
    if (op.Kind == OpKind::OpWriteFile) {
      EXPECT_EQ(op.Mode, 0644u);
      files.emplace_back(op.Dst, op.Data);
    }
  }
  const std::vector<std::pair<std::string, std::string>> want_files = {
      {"/etc/passwd",
       "root:x:0:0:root:/root:/sbin/nologin\nnobody:x:65534:65534:Kernel Overflow "
       "User:/:/sbin/nologin\nalice:x:1001:1002::/home/alice:/bin/bash\n"},
      {"/etc/group", "root:x:0:\nnobody:x:65534:\nalice:x:1002:\n"},
      {"/etc/nsswitch.conf",
       "passwd: files\nshadow: files\ngroup: files\nhosts: files dns myhostname\nservices: "
       "files\nnetgroup: files\nprotocols: files\n"},
      {"/etc/my.cnf", "[client]\nsocket=/var/lib/mysql/mysql.sock\n"},
      {"/etc/hostname", "localhost\n"},
  };
  EXPECT_EQ(files, want_files);
  // The generated files follow the /usr bind directly.
  EXPECT_EQ((*plan)[13].Dst, "/etc/passwd");
}

TEST(Plan, RichHost) {
  FakeHost fake;
  for (const char* d : {"/bin", "/sbin", "/lib"}) fake.link(d, std::string("usr") + d);
  fake.file("/lib64");  // a real directory: bound
  for (const char* p :
       {"/usr/local/lsws/conf", "/usr/local/lsws/logs", "/opt/remi", "/etc/opt/remi",
        "/etc/opt/remi/php83", "/etc/opt/remi/php74", "/etc/opt/remi/php83/php-fpm.d",
        "/opt/quillmar/runtimes", "/etc/hosts", "/etc/pki/tls/openssl.cnf", "/etc/os-release",
        "/etc/alternatives", "/etc/pki/tls/certs", "/run/mysqld", "/etc/quillmar/php-ini/alice",
        "/run/quillmar-sendmail", "/usr/local/sbin/quillmar-cage", "/usr/sbin/sendmail.postfix"}) {
    fake.file(p);
  }
  fake.link("/etc/localtime", "../usr/share/zoneinfo/UTC");
  fake.link("/etc/resolv.conf", "/run/systemd/resolve/stub-resolv.conf");  // dangling
  fake.link("/usr/sbin/sendmail", "/etc/alternatives/mta");
  fake.link("/etc/alternatives/mta", "../../usr/sbin/sendmail.postfix");

  auto plan = Plan("alice", kAlice, false, false, fake);
  ASSERT_TRUE(plan.ok());
  std::vector<std::string> got = showAll(*plan);
  auto segment = [&](const std::string& first, size_t n) {
    auto it = std::find(got.begin(), got.end(), first);
    if (it == got.end()) return std::vector<std::string>{"missing: " + first};
    return std::vector<std::string>(it, it + std::min<size_t>(n, got.end() - it));
  };
  EXPECT_EQ(segment("symlink usr/bin /bin", 11),
            (std::vector<std::string>{
                "symlink usr/bin /bin", "symlink usr/sbin /sbin", "symlink usr/lib /lib",
                "mkdir /lib64 755", "ro /lib64 /lib64", "ro /usr /usr", "mask /usr/local/lsws/conf",
                "mask /usr/local/lsws/logs", "mkdir /opt/remi 755", "ro /opt/remi /opt/remi",
                "mkdir /etc/opt/remi 755"}));
  EXPECT_EQ(
      segment("mkdir /etc/opt/remi/php74 755", 13),
      (std::vector<std::string>{
          "mkdir /etc/opt/remi/php74 755", "ro /etc/opt/remi/php74 /etc/opt/remi/php74",
          "mkdir /etc/opt/remi/php83 755", "ro /etc/opt/remi/php83 /etc/opt/remi/php83",
          "mask /etc/opt/remi/php83/php-fpm.d", "mkdir /opt/quillmar 755",
          "mkdir /opt/quillmar/runtimes 755", "ro /opt/quillmar/runtimes /opt/quillmar/runtimes",
          "copy /etc/hosts /etc/hosts", "copy /etc/resolv.conf /etc/resolv.conf",
          "copy /etc/pki/tls/openssl.cnf /etc/pki/tls/openssl.cnf",
          "symlink ../usr/share/zoneinfo/UTC /etc/localtime",
          "copy /etc/os-release /etc/os-release"}));
  EXPECT_EQ(segment("mkdir /etc/pki/tls/certs 755", 6),
            (std::vector<std::string>{
                "mkdir /etc/pki/tls/certs 755", "ro /etc/pki/tls/certs /etc/pki/tls/certs",
                "mkdir /etc/alternatives 755", "ro /etc/alternatives /etc/alternatives",
                "mkdir /etc/ssl 755", "symlink /etc/pki/tls/certs /etc/ssl/certs"}));
  EXPECT_EQ(
      segment("mkdir /run/mysqld 755", 7),
      (std::vector<std::string>{
          "mkdir /run/mysqld 755", "rw /run/mysqld /run/mysqld", "mkdir /etc/quillmar-php.d 755",
          "ro /etc/quillmar/php-ini/alice /etc/quillmar-php.d", "mkdir /run/quillmar-sendmail 755",
          "rw /run/quillmar-sendmail /run/quillmar-sendmail",
          "ro /usr/local/sbin/quillmar-cage /usr/sbin/sendmail.postfix"}));

  // Both flags: the plan without them is a prefix, the PHP-FPM operations come first.
  auto both = Plan("alice", kAlice, true, true, fake);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), plan->size() + 7);
  EXPECT_TRUE(std::equal(plan->begin(), plan->end(), both->begin()));
  std::vector<std::string> tail = showAll({both->end() - 7, both->end()});
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "mkdir /etc/quillmar-fpm 755", "ro /etc/quillmar/fpm/alice /etc/quillmar-fpm",
                      "mkdir /run/php-fpm 755", "owned /run/quillmar-fpm/alice /run/php-fpm",
                      "mkdir /run/quillmar-apps 755", "mkdir /run/quillmar-apps/alice 750",
                      "owned /run/quillmar-apps/alice /run/quillmar-apps/alice"}));

  auto bad = Plan("a1", {999, 1000, "/home/a1", true}, true, true, fake);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "refusing to cage system uid/gid 999/1000");
}

// A server that keeps its own socket (Debian's /run/mysqld/mysqld.sock): the cage's link leads
// where the host's link does, inside the bound /run/mysqld, and /var/run is /run as on the host,
// so the client's built-in path works too. A host link leading anywhere else is not followed.
TEST(Plan, MariaDBSocketOfTheServersOwnConfiguration) {
  struct Case {
    std::string host_link, want;
  };
  for (const Case& c : {
           Case{"/run/mysqld/mysqld.sock", "/run/mysqld/mysqld.sock"},
           Case{"/var/run/mysqld/mysqld.sock", "/run/mysqld/mysqld.sock"},
           Case{"/run/mysqld/mysql.sock", "/run/mysqld/mysql.sock"},
           Case{"", "/run/mysqld/mysql.sock"},
           Case{"/run/quillmar/agent.sock", "/run/mysqld/mysql.sock"},
           Case{"/run/mysqld/../quillmar/agent.sock", "/run/mysqld/mysql.sock"},
           Case{"/run/mysqld/sub/x.sock", "/run/mysqld/mysql.sock"},
           Case{"mysqld.sock", "/run/mysqld/mysql.sock"},
       }) {
    FakeHost fake;
    fake.file("/run/mysqld");
    fake.link("/var/run", "/run");
    if (!c.host_link.empty()) fake.link("/var/lib/mysql/mysql.sock", c.host_link);
    auto plan = Plan("alice", kAlice, false, false, fake);
    ASSERT_TRUE(plan.ok());
    std::vector<std::string> got = showAll(*plan);
    auto at = std::find(got.begin(), got.end(), "mkdir /var/lib/mysql 755");
    ASSERT_NE(at, got.end());
    ASSERT_GE(got.end() - at, 5);
    EXPECT_EQ(std::vector<std::string>(at, at + 5),
              (std::vector<std::string>{
                  "mkdir /var/lib/mysql 755", "symlink " + c.want + " /var/lib/mysql/mysql.sock",
                  "symlink /run /var/run", "mkdir /run/mysqld 755", "rw /run/mysqld /run/mysqld"}))
        << c.host_link;
  }
}

TEST(Plan, ResolveLinkAndSendmailTarget) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;
    std::string want;  // resolveLink of /usr/sbin/sendmail
  };
  std::vector<std::pair<std::string, std::string>> chain7, chain8;
  for (int i = 0; i < 8; ++i) {
    auto from = i == 0 ? std::string("/usr/sbin/sendmail") : fmt::format("/usr/l{}", i);
    auto to = fmt::format("/usr/l{}", i + 1);
    if (i < 7) chain7.emplace_back(from, to);
    chain8.emplace_back(from, to);
  }
  const Case cases[] = {
      {{}, "/usr/sbin/sendmail"},
      {{{"/usr/sbin/sendmail", "sendmail.postfix"}}, "/usr/sbin/sendmail.postfix"},
      {{{"/usr/sbin/sendmail", "../../etc/x"}}, "/etc/x"},
      {chain7, "/usr/l7"},
      {chain8, ""},
  };
  for (const auto& c : cases) {
    FakeHost fake;
    for (const auto& [from, to] : c.links) fake.link(from, to);
    EXPECT_EQ(resolveLink(fake, "/usr/sbin/sendmail"), c.want);
  }
  // A target outside /usr gets no bind.
  FakeHost outside;
  for (const char* p : {"/run/quillmar-sendmail", "/usr/local/sbin/quillmar-cage", "/etc/x"}) {
    outside.file(p);
  }
  outside.link("/usr/sbin/sendmail", "/etc/x");
  auto plan = Plan("alice", kAlice, false, false, outside);
  ASSERT_TRUE(plan.ok());
  for (const Op& op : *plan) EXPECT_NE(op.Src, "/usr/local/sbin/quillmar-cage");
}

TEST(Plan, OSHost) {
  quillmar::testing::TempDir dir;
  const Host& h = OSHost();
  dir.write("php83/x", "");
  dir.write("php74/x", "");
  ASSERT_EQ(::symlink("missing", dir.sub("dangling").c_str()), 0);
  EXPECT_TRUE(h.Exists(dir.sub("dangling")));
  EXPECT_FALSE(h.Exists(dir.sub("none")));
  EXPECT_EQ(h.Readlink(dir.sub("dangling")).value_or(""), "missing");
  EXPECT_FALSE(h.Readlink(dir.sub("php83")).ok());
  EXPECT_EQ(h.Glob(dir.sub("php*")),
            (std::vector<std::string>{dir.sub("php74"), dir.sub("php83")}));
  EXPECT_TRUE(h.Glob(dir.sub("[")).empty());
}

TEST(Apply, CopyFileKeepsAtMostEightMiB) {
  quillmar::testing::TempDir dir;
  std::string big(20 << 20, 'x');
  std::string src = dir.write("big", big);
  ASSERT_TRUE(copyFile(src, dir.sub("out/etc/big"), 0644).ok());
  EXPECT_EQ(quillmar::testing::read_file(dir.sub("out/etc/big")), big.substr(0, 8 << 20));
  struct stat st;
  ASSERT_EQ(::stat(dir.sub("out/etc/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A missing source (a dangling link, say) is skipped.
  ASSERT_EQ(::symlink("none", dir.sub("dangling").c_str()), 0);
  ASSERT_TRUE(copyFile(dir.sub("dangling"), dir.sub("out/etc/resolv.conf"), 0644).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.sub("out/etc/resolv.conf")));

  auto unknown = apply(dir.str(), 1001, Op{static_cast<OpKind>(11), "", "/x", "", 0});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown op 11");
}

}  // namespace
}  // namespace quillmar::cage
