#include "mysql/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/port_hold.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::mysql {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Debian's MariaDB, as my_print_defaults --mysqld prints its packaged configuration.
constexpr std::string_view kDebian =
    "--socket=/run/mysqld/mysqld.sock\n--pid-file=/run/mysqld/mysqld.pid\n--basedir=/usr\n"
    "--bind-address=127.0.0.1\n--expire_logs_days=10\n";

// The ListenStream values of a unit's text.
std::vector<std::string> listens(std::string_view unit) {
  std::vector<std::string> out;
  std::string line;
  for (std::istringstream in{std::string(unit)}; std::getline(in, line);) {
    if (line.starts_with("ListenStream=")) out.push_back(line.substr(13));
  }
  return out;
}

TEST(ServerSocketUnits, DebiansServer) {
  auto u = RenderServerSocketUnits(kDebian);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->tcp,
            "# Managed by Quillmar: the MariaDB server's TCP port, on both loopback families and "
            "on\n# the addresses of its bind-address, held while the server restarts, so that no "
            "local\n# account can take it. Written from the server's options.\n"
            "[Unit]\nDescription=MariaDB database server TCP port\n\n"
            "[Socket]\nListenStream=127.0.0.1:3306\nListenStream=[::1]:3306\nBindIPv6Only=both\n"
            "Service=mariadb.service\n\n[Install]\nWantedBy=sockets.target\n");
  EXPECT_EQ(u->unix_socket,
            "# Managed by Quillmar: the MariaDB server's unix socket (its socket option), held "
            "while\n# the server restarts. Written from the server's options.\n"
            "[Unit]\nDescription=MariaDB database server unix socket\n\n"
            "[Socket]\nListenStream=/run/mysqld/mysqld.sock\nSocketUser=mysql\nSocketGroup=mysql\n"
            "SocketMode=0777\nService=mariadb.service\n\n[Install]\nWantedBy=sockets.target\n");
  EXPECT_EQ(u->drop_in,
            "# Managed by Quillmar: the server is given its listening sockets by its socket units "
            "at\n# every start, and never starts without them.\n"
            "[Unit]\nRequires=mariadb.socket mariadb-unix.socket\n"
            "After=mariadb.socket mariadb-unix.socket\n\n"
            "[Service]\nSockets=mariadb.socket mariadb-unix.socket\n");
}

// Both loopback families always; the configured addresses besides; a wildcard of both families
// is one socket that covers every address.
TEST(ServerSocketUnits, ListenWhereTheServerDoesAndOnBothLoopbacks) {
  struct Case {
    std::string options;
    std::vector<std::string> tcp;
  };
  const std::string sock = "--socket=/var/lib/mysql/mysql.sock\n";
  const Case cases[] = {
      {sock, {"3306"}},  // no bind-address: every address
      {sock + "--port=3307\n--bind-address=*\n", {"3307"}},
      {sock + "--bind_address=::\n--port=0\n", {"3306"}},
      {sock + "--bind-address=0.0.0.0\n", {"0.0.0.0:3306", "[::1]:3306"}},
      {sock + "--bind-address=::1\n", {"127.0.0.1:3306", "[::1]:3306"}},
      {sock + "--bind-address=localhost\n", {"127.0.0.1:3306", "[::1]:3306"}},
      {sock + "--bind-address=192.0.2.7, 2001:db8::5,127.0.0.1\n",
       {"127.0.0.1:3306", "192.0.2.7:3306", "[::1]:3306", "[2001:db8::5]:3306"}},
      // The last of a name counts, as the server reads its options.
      {sock + "--bind-address=192.0.2.7\n--bind-address=127.0.0.1\n",
       {"127.0.0.1:3306", "[::1]:3306"}},
      {sock + "--loose-bind-address=[2001:db8::5]\n",
       {"127.0.0.1:3306", "[::1]:3306", "[2001:db8::5]:3306"}},
      {sock + "--skip-networking=0\n--bind-address=127.0.0.1\n", {"127.0.0.1:3306", "[::1]:3306"}},
  };
  for (const auto& c : cases) {
    auto u = RenderServerSocketUnits(c.options);
    ASSERT_TRUE(u.ok()) << c.options << u.error().message();
    EXPECT_EQ(listens(u->tcp), c.tcp) << c.options;
    EXPECT_EQ(listens(u->unix_socket), std::vector<std::string>{"/var/lib/mysql/mysql.sock"});
  }

  // A server that takes no TCP connections gets its unix socket alone.
  for (const std::string skip : {"--skip-networking\n", "--skip_networking=ON\n"}) {
    auto u = RenderServerSocketUnits(sock + skip);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->tcp, "");
    EXPECT_THAT(u->drop_in, HasSubstr("\nRequires=mariadb-unix.socket\n"));
    EXPECT_THAT(u->drop_in, HasSubstr("\nSockets=mariadb-unix.socket\n"));
  }
}

// Where the server takes TCP connections, as the node's loopback table needs it: the unit's
// addresses, the wildcards for every address of a family, none without networking.
TEST(ServerTCPListen, TheAddressesTheUnitHolds) {
  const std::string sock = "--socket=/run/mysqld/mysqld.sock\n";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {std::string(kDebian), {"127.0.0.1", "::1"}},
      {sock, {"0.0.0.0", "::"}},
      {sock + "--bind-address=0.0.0.0\n--port=3307\n", {"0.0.0.0", "::1"}},
      {sock + "--bind-address=192.0.2.7,2001:db8::5\n",
       {"127.0.0.1", "192.0.2.7", "::1", "2001:db8::5"}},
      {sock + "--skip-networking\n", {}},
  };
  for (const auto& [options, want] : cases) {
    auto p = ServerTCPListen(options);
    ASSERT_TRUE(p.ok()) << options << p.error().message();
    EXPECT_EQ(p->port, options.find("3307") != std::string::npos ? 3307 : 3306) << options;
    EXPECT_EQ(p->addresses, want) << options;
  }
  EXPECT_FALSE(ServerTCPListen(sock + "--bind-address=db.example\n").ok());
}

TEST(ServerSocketUnits, RefusesWhatTheyCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"--bind-address=127.0.0.1\n",
       "the MariaDB server's configuration names no socket (my_print_defaults --mysqld); set "
       "socket in its [mysqld] section"},
      {"--socket=mysql.sock\n", "the MariaDB server's socket mysql.sock is not an absolute path"},
      {"--socket=/run/mysqld/mysqld.sock\n--bind-address=db.example\n",
       "bind-address db.example: the socket units listen on addresses, give the server one"},
      {"--socket=/run/mysqld/mysqld.sock\n--port=99999\n", "port 99999: not a port number"},
  };
  for (const auto& [options, want] : cases) {
    auto u = RenderServerSocketUnits(options);
    ASSERT_FALSE(u.ok()) << options;
    EXPECT_EQ(u.error().message(), want);
  }
}

void writeFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Where the node's server takes TCP connections now (what the loopback table leaves open): where
// its socket unit holds the port while the unit is active, and otherwise (before the move, or
// after one that failed) only where the server binds it itself: an account's socket on the
// other loopback family gets no client.
TEST(NodeServerTCPListen, TheUnitsAddressesOnlyWhileTheUnitHoldsThePort) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::InMountNamespace(
      {.tmpfs = {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"}}, [] {
        testing::RecordingRunner run;
        sys::Env env(run);
        const auto ctx = base::Context::background();
        const std::string sock = "--socket=/run/mysqld/mysqld.sock\n";
        struct Case {
          std::string options;
          bool service;
          std::string state;
          std::vector<std::string> want;
        };
        const Case cases[] = {
            {std::string(kDebian), true, "active", {"127.0.0.1", "::1"}},
            {std::string(kDebian), true, "failed", {"127.0.0.1"}},
            {std::string(kDebian), false, "", {"127.0.0.1"}},
            {sock + "--bind-address=localhost\n", true, "inactive", {"127.0.0.1", "::1"}},
            {sock + "--bind-address=192.0.2.7\n", true, "inactive", {"192.0.2.7"}},
            {sock, true, "inactive", {"0.0.0.0", "::"}},
        };
        for (const auto& c : cases) {
          if (c.service) {
            writeFile("/etc/systemd/system/mariadb.service", "[Service]\n");
          } else {
            fs::remove("/etc/systemd/system/mariadb.service");
          }
          run.on("my_print_defaults", {"--mysqld"}, {.out = c.options});
          run.on("systemctl", {"is-active", "mariadb.socket"},
                 {.out = c.state + "\n", .exit_code = c.state == "active" ? 0 : 3});
          auto p = NodeServerTCPListen(ctx, env);
          ASSERT_TRUE(p.ok()) << c.options << p.error().message();
          EXPECT_EQ(p->addresses, c.want) << c.options << " " << c.state;
        }
      });
}

// The server moves onto its units once (stopped, the units started, started again), later calls
// change nothing; a new socket path (the cage set-up's) restarts the unix socket's unit alone,
// never the TCP port's.
TEST(HoldServerPorts, MovesTheServerOntoItsUnitsOnce) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::InMountNamespace(
      {.tmpfs = {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system",
                 "/etc/mysql", "/etc/my.cnf.d"}},
      [] {
        testing::RecordingRunner run;
        sys::Env env(run);
        const auto ctx = base::Context::background();
        run.on("my_print_defaults", {"--mysqld"}, {.out = std::string(kDebian)});
        run.on("systemctl", {"is-active"}, {.out = "active\n"});
        run.on("sysctl", {"-n"}, {.out = "1024\n"});

        // No MariaDB under systemd: nothing to hold.
        auto none = HoldServerPorts(ctx, env);
        ASSERT_TRUE(none.ok()) << none.error().message();
        EXPECT_FALSE(*none);
        EXPECT_TRUE(run.argv_lines().empty());
        EXPECT_FALSE(fs::exists(std::string(kTCPSocketUnit)));

        writeFile("/etc/systemd/system/mariadb.service",
                  "[Service]\nExecStart=/usr/sbin/mariadbd\n");
        auto moved = HoldServerPorts(ctx, env);
        ASSERT_TRUE(moved.ok()) << moved.error().message();
        EXPECT_TRUE(*moved);
        EXPECT_THAT(
            run.argv_lines(),
            ElementsAre("my_print_defaults --mysqld", "systemctl daemon-reload",
                        "systemctl is-active mariadb.service",
                        // While the port changes hands only root binds it.
                        "sysctl -n net.ipv4.ip_unprivileged_port_start",
                        "sysctl -w net.ipv4.ip_unprivileged_port_start=3307",
                        // Nothing of an account's is where the units are to listen: looked
                        // for before the server stops and again right before the unit starts.
                        "ss -Htanpe sport = :3306", "systemctl stop mariadb.service",
                        "systemctl enable mariadb.socket", "ss -Htanpe sport = :3306",
                        "systemctl restart mariadb.socket", "systemctl enable mariadb-unix.socket",
                        "systemctl restart mariadb-unix.socket", "systemctl start mariadb.service",
                        "sysctl -w net.ipv4.ip_unprivileged_port_start=1024"));
        auto want = RenderServerSocketUnits(kDebian);
        ASSERT_TRUE(want.ok());
        EXPECT_EQ(testing::read_file(std::string(kTCPSocketUnit)), want->tcp);
        EXPECT_EQ(testing::read_file(std::string(kUnixSocketUnit)), want->unix_socket);
        EXPECT_EQ(testing::read_file(std::string(kServerSocketsDropIn)), want->drop_in);

        EXPECT_EQ(testing::read_file("/etc/my.cnf.d/zz-quillmar-server.cnf"), kServerOptions);

        // Units in place and holding the port: nothing changes.
        run.clear_calls();
        EXPECT_FALSE(HoldServerPorts(ctx, env).value());
        EXPECT_THAT(run.argv_lines(), ElementsAre("my_print_defaults --mysqld",
                                                  "systemctl is-active mariadb.socket"));

        // The cage set-up's restart with the socket moved: the TCP port's unit stays as it is, and
        // the server starts again even if it did not run.
        run.on("my_print_defaults", {"--mysqld"},
               {.out = std::string(kDebian) + "--socket=/run/mysqld/mysql.sock\n"});
        run.on("systemctl", {"is-active"}, {.out = "inactive\n", .exit_code = 3});
        run.clear_calls();
        auto restarted = RestartServer(ctx, env);
        ASSERT_TRUE(restarted.ok()) << restarted.error().message();
        EXPECT_THAT(
            run.argv_lines(),
            ElementsAre("my_print_defaults --mysqld", "systemctl daemon-reload",
                        "systemctl is-active mariadb.service", "systemctl stop mariadb.service",
                        "systemctl enable mariadb.socket", "systemctl start mariadb.socket",
                        "systemctl enable mariadb-unix.socket",
                        "systemctl restart mariadb-unix.socket",
                        "systemctl start mariadb.service"));
        EXPECT_EQ(listens(testing::read_file(std::string(kUnixSocketUnit))),
                  std::vector<std::string>{"/run/mysqld/mysql.sock"});

        // Nothing to change: a plain restart.
        run.clear_calls();
        ASSERT_TRUE(RestartServer(ctx, env).ok());
        EXPECT_THAT(run.argv_lines(),
                    ElementsAre("my_print_defaults --mysqld", "systemctl restart mariadb"));

        // Options the units cannot follow leave everything as it was.
        run.on("my_print_defaults", {"--mysqld"}, {.out = "--bind-address=127.0.0.1\n"});
        run.clear_calls();
        auto refused = HoldServerPorts(ctx, env);
        ASSERT_FALSE(refused.ok());
        EXPECT_THAT(refused.error().message(), HasSubstr("names no socket"));
        EXPECT_THAT(run.argv_lines(), ElementsAre("my_print_defaults --mysqld"));
      });
}

// A unit that cannot take its address (an account held the port while the server stopped) puts
// everything back: the old units, the server running as before; the next call tries again.
TEST(HoldServerPorts, AFailedMovePutsTheServerBack) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::InMountNamespace(
      {.tmpfs = {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system",
                 "/etc/mysql", "/etc/my.cnf.d"}},
      [] {
        testing::RecordingRunner run;
        sys::Env env(run);
        const auto ctx = base::Context::background();
        writeFile("/etc/systemd/system/mariadb.service", "[Service]\n");
        run.on("my_print_defaults", {"--mysqld"}, {.out = std::string(kDebian)});
        run.on("systemctl", {"is-active"}, {.out = "active\n"});
        run.on("systemctl", {"restart", "mariadb.socket"},
               {.err = "Job for mariadb.socket failed.\n", .exit_code = 1});
        run.on("sysctl", {"-n"}, {.out = "1024\n"});
        auto moved = HoldServerPorts(ctx, env);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().message(),
                  "systemctl: exit status 1: Job for mariadb.socket failed.");
        EXPECT_THAT(
            run.argv_lines(),
            ElementsAre("my_print_defaults --mysqld", "systemctl daemon-reload",
                        "systemctl is-active mariadb.service",
                        "sysctl -n net.ipv4.ip_unprivileged_port_start",
                        "sysctl -w net.ipv4.ip_unprivileged_port_start=3307",
                        "ss -Htanpe sport = :3306", "systemctl stop mariadb.service",
                        "systemctl enable mariadb.socket", "ss -Htanpe sport = :3306",
                        "systemctl restart mariadb.socket",
                        // Nothing of an account's was in the way: the unit's own failure,
                        // not tried again.
                        "ss -Htanpe sport = :3306", "ss -Htan state time-wait sport = :3306",
                        "systemctl restart mariadb.socket", "systemctl stop mariadb.socket",
                        "systemctl stop mariadb-unix.socket", "systemctl daemon-reload",
                        // Put back only once the units let go and the server is about to
                        // bind its port itself, as its own user.
                        "sysctl -w net.ipv4.ip_unprivileged_port_start=1024",
                        "systemctl start mariadb.service"));
        for (auto path : {kTCPSocketUnit, kUnixSocketUnit, kServerSocketsDropIn}) {
          EXPECT_FALSE(fs::exists(std::string(path))) << path;
        }

        run.on("systemctl", {"restart", "mariadb.socket"}, {});
        run.clear_calls();
        EXPECT_TRUE(HoldServerPorts(ctx, env).value());
        EXPECT_TRUE(fs::exists(std::string(kServerSocketsDropIn)));

        // An account's listener that does not go away: the server is never stopped.
        for (auto path : {kTCPSocketUnit, kUnixSocketUnit, kServerSocketsDropIn}) {
          fs::remove(std::string(path));
        }
        // A uid of its own: every process of the named uid on the machine is ended, and another
        // test's processes may run as a fixed one.
        const int uid = testing::free_id();
        run.on(
            "ss", {},
            {.out = fmt::format("LISTEN 0 128 [::1]:3306 [::]:* users:((\"python3\",pid=0,fd=3)) "
                                "uid:{} ino:1 sk:1 v6only:1 <->\n",
                                uid)});
        run.clear_calls();
        auto held = HoldServerPorts(ctx, env);
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error().message(),
                  fmt::format("the database port: port 3306: an account's listener is still there "
                              "after its processes were ended ([::1]:3306 uid {})",
                              uid));
        const auto calls = run.argv_lines();
        EXPECT_THAT(calls, Not(Contains("systemctl stop mariadb.service")));
        EXPECT_THAT(calls, Contains("sysctl -w net.ipv4.ip_unprivileged_port_start=1024"));
        for (auto path : {kTCPSocketUnit, kUnixSocketUnit, kServerSocketsDropIn}) {
          EXPECT_FALSE(fs::exists(std::string(path))) << path;
        }
      });
}

// The node's server ignores DATA DIRECTORY and INDEX DIRECTORY: no table file lands outside its
// data directory (here in /dev/shm), as one does on a server with symbolic links on.
TEST(HoldServerPorts, TheServersTableFilesStayInItsDataDirectory) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  std::string options;
  testing::InMountNamespace(
      {.tmpfs = {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system",
                 "/etc/mysql", "/etc/my.cnf.d"},
       .dirs = {"/etc/mysql/mariadb.conf.d"}},
      [&] {
        testing::RecordingRunner run;
        sys::Env env(run);
        run.on("my_print_defaults", {"--mysqld"}, {.out = std::string(kDebian)});
        run.on("systemctl", {"is-active"}, {.out = "active\n"});
        run.on("sysctl", {"-n"}, {.out = "1024\n"});
        writeFile("/etc/systemd/system/mariadb.service", "[Service]\n");
        auto moved = HoldServerPorts(base::Context::background(), env);
        ASSERT_TRUE(moved.ok()) << moved.error().message();
        EXPECT_TRUE(*moved);
        // Debian's folder of option files first; the RHEL family's where Debian's is missing.
        options = testing::read_file("/etc/mysql/mariadb.conf.d/zz-quillmar-server.cnf");
        EXPECT_FALSE(fs::exists("/etc/my.cnf.d/zz-quillmar-server.cnf"));
      });
  ASSERT_EQ(options, kServerOptions);

  const passwd* mysql = ::getpwnam("mysql");
  if (mysql == nullptr) GTEST_SKIP() << "no mysql user";
  for (const bool node : {false, true}) {
    // Without the node's options the server reads none at all (symbolic links on, its default).
    auto server = testing::MariaDBServer::StartWith(node ? options : "");
    if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
    char tmpl[] = "/dev/shm/quillmar-tables.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::chown(tmpl, mysql->pw_uid, mysql->pw_gid), 0);
    server->MustQuery(fmt::format(
        "CREATE DATABASE d;\n"
        "CREATE TABLE d.i (x INT) ENGINE=InnoDB DATA DIRECTORY='{0}';\n"
        "CREATE TABLE d.m (x INT) ENGINE=MyISAM DATA DIRECTORY='{0}' INDEX DIRECTORY='{0}';\n"
        "CREATE TABLE d.a (x INT) ENGINE=Aria DATA DIRECTORY='{0}' INDEX DIRECTORY='{0}';\n"
        "INSERT INTO d.i VALUES (1); INSERT INTO d.m VALUES (2); INSERT INTO d.a VALUES (3);\n",
        dir));
    EXPECT_EQ(server->MustQuery("SELECT (SELECT x FROM d.i) + (SELECT x FROM d.m) + "
                                "(SELECT x FROM d.a);"),
              "6\n");
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) files.push_back(e.path().filename().string());
    }
    if (node) {
      EXPECT_THAT(files, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(files, ::testing::IsSupersetOf({"i.ibd", "m.MYD", "m.MYI", "a.MAD", "a.MAI"}));
    }
    server.reset();
    fs::remove_all(dir);
  }
}

// The administrator stopped the server and its units, and an account bound the port (a bare
// bind, no listener): the server cannot start again while that socket lives. The agent's next
// look ends the account's socket and has the unit take the port again; with nobody in the way, a
// unit stopped by hand stays as it is.
TEST(HoldServerPorts, AnAccountsSocketOnTheStoppedServersPortEnds) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testing::InNetNamespace([] {
    testing::InMountNamespace(
        {.tmpfs = {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system",
                   "/etc/mysql", "/etc/my.cnf.d"}},
        [] {
          const auto ctx = base::Context::background();
          testing::RecordingRunner run;
          sys::Env env(run);
          // The units are in place: an earlier move made them.
          auto units = RenderServerSocketUnits(kDebian);
          ASSERT_TRUE(units.ok());
          writeFile("/etc/systemd/system/mariadb.service", "[Service]\n");
          writeFile(std::string(kTCPSocketUnit), units->tcp);
          writeFile(std::string(kUnixSocketUnit), units->unix_socket);
          writeFile(std::string(kServerSocketsDropIn), units->drop_in);
          writeFile("/etc/my.cnf.d/zz-quillmar-server.cnf", kServerOptions);
          run.on("my_print_defaults", {"--mysqld"}, {.out = std::string(kDebian)});
          run.on("systemctl", {"is-active"}, {.out = "inactive\n", .exit_code = 3});
          run.run_for_real(
              [](const execx::Cmd& c) { return c.Name == "ss" || c.Name == "sysctl"; });
          // The socket unit binds its address as systemd does, as root, and fails while anything
          // holds it.
          base::unique_fd unit;
          run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
            if (c.Name != "systemctl" ||
                c.Args != std::vector<std::string>{"start", "mariadb.socket"}) {
              return std::nullopt;
            }
            base::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(3306), .sin_addr = {}};
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
                ::listen(s.get(), 4) != 0) {
              return testing::Reply{.err = "Job for mariadb.socket failed.\n", .exit_code = 1};
            }
            unit = std::move(s);
            return testing::Reply{};
          });

          const int uid = testing::free_id();
          auto held = testing::HoldPort(testing::PortHold::BoundOnly, uid, testing::free_id(),
                                        "127.0.0.1", 3306);
          ASSERT_TRUE(held.ok());
          std::vector<std::string> ended;
          auto recovered = HoldServerPorts(ctx, env, &ended);
          ASSERT_TRUE(recovered.ok()) << recovered.error().message();
          EXPECT_TRUE(*recovered);
          EXPECT_THAT(ended, ElementsAre(fmt::format("127.0.0.1:3306 uid {}", uid)));
          EXPECT_TRUE(held.Ended());
          EXPECT_TRUE(unit) << "the unit holds the port again";
          EXPECT_THAT(run.argv_lines(), Contains("systemctl start mariadb.socket"));
          EXPECT_THAT(run.argv_lines(), Not(Contains("systemctl stop mariadb.service")));

          unit.reset();
          run.clear_calls();
          auto left = HoldServerPorts(ctx, env);
          ASSERT_TRUE(left.ok()) << left.error().message();
          EXPECT_FALSE(*left);
          EXPECT_THAT(run.argv_lines(), Not(Contains("systemctl start mariadb.socket")));
        });
  });
}

}  // namespace
}  // namespace quillmar::mysql
