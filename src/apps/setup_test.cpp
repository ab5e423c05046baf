// Set-up steps and one-off commands run for real through the built launcher as a test account,
// inside a private mount namespace with fresh /etc (a copy), /home, /run, /opt and /usr/local.
// Debian's node, python3 and ruby stand in as runtimes; the package tools that would reach a
// registry (pip, gem) are answered by the recording runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "apps/apps.h"
#include "execx/execx.h"
#include "files/files.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::apps {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::RecordingRunner;
using quillmar::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const int kDave = quillmar::testing::free_id();

std::string setupBuiltLauncher() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

void run(const std::vector<std::string>& argv) {
  execx::OS os;
  auto o =
      os.Run(base::Context::background(),
             {.Name = argv[0], .Args = std::vector<std::string>(argv.begin() + 1, argv.end())});
  ASSERT_TRUE(o.ok()) << o.error->message();
}

// A stand-in for npm: prints what it was started with, or floods, or fails.
constexpr const char* kFakeNPM = R"JS(
const script = process.argv[3];
if (script === 'flood') {
  process.stdout.write('x'.repeat(100000 - 65536) + 'y'.repeat(65536));
} else if (script === 'fail') {
  process.stderr.write('boom\n');
  process.exit(3);
} else {
  console.log(process.argv.slice(2).join(' '));
  console.log(process.cwd(), process.getuid(), process.env.NODE_ENV, process.env.GREETING);
}
)JS";

// The node: the launcher installed, the account dave (not caged) with his home, and runtime
// directories laid out as the runtimes manager lays them out, made of Debian's interpreters.
void withSetupNode(const std::function<void()>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p :
       {"/usr/bin/node", "/usr/bin/python3", "/usr/bin/ruby", "/usr/sbin/useradd"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is missing";
  }
  const std::string built = setupBuiltLauncher();
  ASSERT_TRUE(fs::exists(built)) << built;
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/opt", "/usr/local"}, .keep = {"/etc"}}, [&] {
        fs::create_directories("/usr/local/sbin");
        fs::copy_file(built, std::string(kLauncher));
        const std::string id = std::to_string(kDave);
        run({"/usr/sbin/groupadd", "-g", id, "dave"});
        run({"/usr/sbin/useradd", "-M", "-u", id, "-g", id, "-d", "/home/dave", "-s", "/bin/bash",
             "dave"});
        if (::testing::Test::HasFatalFailure()) return;
        fs::create_directories("/home/dave");
        ASSERT_EQ(::chown("/home/dave", kDave, kDave), 0);
        ASSERT_EQ(::chmod("/home/dave", 0711), 0);
        const std::string rt = std::string(kRuntimesDir);
        for (auto [dir, links] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"/nodejs/20/bin", {"node"}},
                 {"/python/3.11/bin", {"python3"}},
                 {"/ruby/3.1/bin", {"ruby", "gem"}}}) {
          fs::create_directories(rt + dir);
          for (const std::string& l : links)
            fs::create_symlink("/usr/bin/" + l, rt + dir + "/" + l);
        }
        fs::create_directories(rt + "/nodejs/20/lib/node_modules/npm/bin");
        std::ofstream(rt + "/nodejs/20/lib/node_modules/npm/bin/npm-cli.js") << kFakeNPM;
        body();
      });
}

model::Account dave(std::vector<model::App> apps) {
  return model::Account{.username = "dave",
                        .uid = kDave,
                        .home = "/home/dave",
                        .sites = {{.domain = "dave.example"}},
                        .apps = std::move(apps)};
}

model::App setupNodeApp() {
  return model::App{.id = 7,
                    .lang = "nodejs",
                    .version = "20",
                    .root = "apps/web",
                    .domain = "dave.example",
                    .uri = "/",
                    .startup = "src/index.js",
                    .mode = "production",
                    .env = {{"GREETING", "hi"}}};
}

// The one-off specs left in dave's spec directory.
std::vector<std::string> oneOffSpecs() {
  std::vector<std::string> left;
  if (!fs::exists("/etc/quillmar/apps/dave")) return left;
  for (const auto& e : fs::directory_iterator("/etc/quillmar/apps/dave")) {
    if (e.path().filename().string().starts_with("exec-")) left.push_back(e.path().string());
  }
  return left;
}

TEST(Setup, NodeApplicationRunsForReal) {
  withSetupNode([] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env);
    const auto ctx = base::Context::background();
    const model::App app = setupNodeApp();
    const model::Account acct = dave({app});

    auto [ran, setup_err] = m.Setup(ctx, acct, app);
    ASSERT_FALSE(setup_err) << setup_err->message();
    EXPECT_TRUE(ran);
    const std::string startup = "/home/dave/apps/web/src/index.js";
    EXPECT_EQ(read_file(startup), internal::sample(app));
    struct stat st;
    ASSERT_EQ(::stat(startup.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kDave));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The sample itself is valid for its interpreter.
    run({"/usr/bin/node", "--check", startup});

    // Nothing left to do; a changed file is kept.
    std::ofstream(startup) << "// mine\n";
    auto [again, again_err] = m.Setup(ctx, acct, app);
    EXPECT_FALSE(again_err);
    EXPECT_FALSE(again);
    EXPECT_EQ(read_file(startup), "// mine\n");

    // A link in the startup file's place is neither followed nor replaced.
    model::App linked = app;
    linked.root = "linked";
    fs::create_directories("/home/dave/linked/src");
    fs::create_symlink("/home/dave/elsewhere.js", "/home/dave/linked/src/index.js");
    auto [ran_linked, linked_err] = m.Setup(ctx, acct, linked);
    EXPECT_FALSE(linked_err) << linked_err->message();
    EXPECT_TRUE(ran_linked);
    EXPECT_FALSE(fs::exists("/home/dave/elsewhere.js"));
    EXPECT_TRUE(fs::is_symlink("/home/dave/linked/src/index.js"));

    auto [out, exec_err] = m.Exec(ctx, "script", "hello", acct, app);
    ASSERT_FALSE(exec_err) << exec_err->message() << "\n" << out;
    EXPECT_EQ(out, fmt::format("run hello\n/home/dave/apps/web {} production hi", kDave));

    auto [flood, flood_err] = m.Exec(ctx, "script", "flood", acct, app);
    EXPECT_FALSE(flood_err);
    EXPECT_EQ(flood, "\u2026" + std::string(65536, 'y'));

    auto [failed, err] = m.Exec(ctx, "script", "fail", acct, app);
    ASSERT_TRUE(err);
    EXPECT_EQ(failed, "boom");
    EXPECT_EQ(err->message(), "/usr/local/sbin/quillmar-cage: exit status 3: boom");

    auto [slept, late] =
        m.exec(ctx, std::chrono::seconds(1), ExecSpec({"/bin/sleep", "30"}, acct, app));
    ASSERT_TRUE(late);
    EXPECT_THAT(late->message(), HasSubstr("signal: killed"));
    EXPECT_THAT(oneOffSpecs(), ::testing::IsEmpty());

    // A runtime series that is not installed stops before any set-up step.
    model::App old = setupNodeApp();
    old.version = "18";
    old.root = "old";
    auto [none, missing] = m.Exec(ctx, "install", "", acct, old);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), "Node.js 18 is not installed on this server");
    EXPECT_FALSE(fs::exists("/home/dave/old"));
  });
}

// The whole way of a server: Sync writes its spec and sets it up for real, the launcher starts it
// from that spec as the account, and the sample answers on the application's socket.
TEST(Setup, SyncedServerAnswersOnItsSocket) {
  withSetupNode([] {
    RecordingRunner rec;
    rec.run_for_real([](const execx::Cmd& cmd) { return cmd.Name == kLauncher; });
    sys::Env env(rec);
    const auto ctx = base::Context::background();
    const model::App app = setupNodeApp();
    auto w = Manager(env).Sync(ctx, "www-data", dave({app}));
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_THAT(*w, ::testing::IsEmpty());
    EXPECT_EQ(rec.argv_lines().back(), "systemctl restart quillmar-app-dave-7.service");

    // What the unit's ExecStartPre does, then its ExecStart.
    fs::create_directories("/run/quillmar-apps/dave");
    ASSERT_EQ(::chown("/run/quillmar-apps/dave", kDave, kDave), 0);
    const base::Context server_ctx = ctx.with_cancel();
    std::jthread server([&] {
      execx::OS os;
      (void)os.Run(server_ctx, {.Name = std::string(kLauncher),
                                .Args = {"app", "dave", "app-7"},
                                .Timeout = std::chrono::seconds(60)});
    });
    const std::string socket = SocketPath("dave", 7);
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    execx::OS os;
    auto got = os.Run(ctx, {.Name = "curl",
                            .Args = {"-s", "-i", "--unix-socket", socket, "http://dave.example/"}});
    server_ctx.cancel();
    ASSERT_TRUE(got.ok()) << got.error->message() << read_file("/home/dave/logs/app-7.log");
    EXPECT_THAT(got.value.Stdout, HasSubstr("Content-Type: text/plain"));
    EXPECT_THAT(got.value.Stdout, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    const std::string& answer = got.value.Stdout;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_TRUE(RE2::FullMatch(body, "It works!\nNode.js [0-9.]+\n")) << body;
    EXPECT_THAT(read_file("/home/dave/logs/app-7.log"), HasSubstr("quillmar: starting node"));
  });
}

// The spec of a one-off command from the launcher's arguments (app USER ID).
Spec specOf(const execx::Cmd& cmd) {
  Spec s;
  const std::string path = fmt::format("{}/{}/{}.json", kSpecsDir, cmd.Args.at(1), cmd.Args.at(2));
  EXPECT_TRUE(json::decode(read_file(path), s)) << path;
  return s;
}

TEST(Setup, PythonAndRubySteps) {
  withSetupNode([] {
    RecordingRunner rec;
    // Every one-off spec is noted; package tools are answered by the rules, everything else runs
    // for real.
    std::vector<Spec> steps;
    rec.run_for_real([&](const execx::Cmd& cmd) {
      if (cmd.Name != kLauncher) return false;
      const Spec& s = steps.emplace_back(specOf(cmd));
      return s.argv.size() < 3 ||
             (s.argv[2] != "pip" && s.argv[1].find("/gem") == std::string::npos);
    });
    sys::Env env(rec);
    Manager m(env);
    const auto ctx = base::Context::background();
    model::App py{.id = 8,
                  .lang = "python",
                  .version = "3.11",
                  .root = "api",
                  .domain = "dave.example",
                  .uri = "/api",
                  .startup = "web/app.py",
                  .entry = "handler",
                  .server = "uvicorn",
                  .mode = "production"};
    const model::Account acct = dave({py});
    const std::string pkg = "/home/dave/virtualenv/api/3.11";

    auto [ran, setup_err] = m.Setup(ctx, acct, py);
    ASSERT_FALSE(setup_err) << setup_err->message();
    EXPECT_TRUE(ran);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].argv.at(0), "/bin/sh");
    EXPECT_EQ(steps[0].cwd, "/home/dave");
    EXPECT_THAT(steps[1].argv,
                ElementsAre("/opt/quillmar/runtimes/python/3.11/bin/python3", "-m", "venv", pkg));
    EXPECT_EQ(steps[1].cwd, "/home/dave/api");
    EXPECT_THAT(steps[2].argv, ElementsAre(pkg + "/bin/python", "-m", "pip", "install",
                                           "--disable-pip-version-check", "--no-input", "-q",
                                           "uvicorn[standard]"));
    EXPECT_TRUE(fs::exists(pkg + "/bin/python"));
    EXPECT_THAT(read_file("/home/dave/api/web/app.py"), HasSubstr("async def handler(scope"));
    run({"/usr/bin/python3", "-m", "py_compile", "/home/dave/api/web/app.py"});

    // The server is still missing: only the pip step runs again, and its failure reads
    // "setup failed: " with the last six lines.
    steps.clear();
    rec.on_call([](const execx::Cmd& cmd) -> std::optional<Reply> {
      if (cmd.Name != kLauncher || specOf(cmd).argv.at(2) != "pip") return std::nullopt;
      return Reply{"1\n2\n3\n4\n5\n6\n7", "8", 1};
    });
    auto [ran2, failed] = m.Setup(ctx, acct, py);
    EXPECT_TRUE(ran2);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(),
              "setup failed: 3\n4\n5\n6\n7\n8\n/usr/local/sbin/quillmar-cage: exit status 1: 8");
    ASSERT_EQ(steps.size(), 1u);

    // Ruby: the sample, then puma and rack into the package environment.
    steps.clear();
    model::App rb{.id = 9,
                  .lang = "ruby",
                  .version = "3.1",
                  .root = "shop",
                  .domain = "dave.example",
                  .uri = "/shop",
                  .startup = "config.ru",
                  .mode = "production"};
    auto [ran3, rb_err] = m.Setup(ctx, dave({rb}), rb);
    ASSERT_FALSE(rb_err) << rb_err->message();
    ASSERT_EQ(steps.size(), 2u);
    const std::string gems = "/home/dave/rubyvenv/shop/3.1";
    EXPECT_THAT(steps[1].argv,
                ElementsAre("/opt/quillmar/runtimes/ruby/3.1/bin/ruby",
                            "/opt/quillmar/runtimes/ruby/3.1/bin/gem", "install", "--no-document",
                            "--install-dir", gems, "--bindir", gems + "/bin", "puma", "rack"));
    run({"/usr/bin/ruby", "-c", "/home/dave/shop/config.ru"});
    EXPECT_THAT(oneOffSpecs(), ::testing::IsEmpty());
  });
}

TEST(Log, TailThroughTheFileManager) {
  withSetupNode([] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env);
    const model::Account acct = dave({setupNodeApp()});
    fs::create_directories("/home/dave/logs");
    std::ofstream("/home/dave/logs/app-7.log") << "first line\nlast line\n";
    ASSERT_EQ(::chown("/home/dave/logs", kDave, kDave), 0);
    ASSERT_EQ(::chown("/home/dave/logs/app-7.log", kDave, kDave), 0);
    auto tail = m.Log(base::Context::background(), 7, 10, acct);
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ(*tail, "last line\n");
    auto none = m.Log(base::Context::background(), 8, 0, acct);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, "");
  });
}

}  // namespace
}  // namespace quillmar::apps

// The test binary is also the file manager's child: Log starts /proc/self/exe with "fileop HOME".
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "fileop") {
    quillmar::files::ChildMain(argv[2], std::cin, std::cout);
    return 0;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
