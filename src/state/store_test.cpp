#include "state/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::state {
namespace {

using ::quillmar::testing::read_file;
using ::quillmar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wall time that moves only when the test says so.
class StepClock final : public base::Clock {
 public:
  explicit StepClock(base::Time start) : t_(start) {}
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point wall() const override {
    std::lock_guard lock(mu_);
    return System::time_point(t_.sys().time_since_epoch());
  }
  bool sleep(const base::Context&, std::chrono::nanoseconds) const override { return true; }
  void set(base::Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(mu_);
    t_ = t_ + d;
  }

 private:
  mutable std::mutex mu_;
  base::Time t_;
};

// A directory on a memory file system (or the usual temporary directory when there is none), for
// tests that save thousands of times and would otherwise wait for the disk on every save.
class MemDir {
 public:
  MemDir() {
    std::string tmpl = "/dev/shm/quillmar-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~MemDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  explicit Fixture(std::string root = {})
      : path((root.empty() ? dir.str() : root) + "/lib/state.json") {}

  TempDir dir;
  ::quillmar::testing::RecordingRunner runner;
  sys::Env env{runner};
  StepClock clock{base::Time::from_unix(1700000000, 120000000)};
  std::string path;

  std::unique_ptr<Store> open() {
    auto s = Store::Open(env, path, clock);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string file() const { return read_file(path); }
  ino_t inode() const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// The generic encoding of the file's record, which the store's file must equal byte for byte.
std::string reference(std::string_view file) {
  Data d;
  auto r = json::decode(file, d);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return json::encode(d, json::EncodeOptions{.escape_html = true, .indent = "  "});
}

model::Account account(std::string name, std::vector<std::string> domains) {
  model::Account a{.username = name, .uid = 1001, .home = "/home/" + name, .php_version = "8.2"};
  for (auto& d : domains) a.sites.push_back(model::Site{.domain = d, .aliases = {"www." + d}});
  return a;
}

TEST(Open, MissingFileGivesDefaultsAndWritesNothing) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s);
  model::NodeSettings st = s->Settings();
  EXPECT_EQ(st.web_server, "nginx");
  EXPECT_EQ(st.default_php, "8.3");
  EXPECT_TRUE(s->Accounts().empty());
  EXPECT_FALSE(s->JobDone("j1"));
  // Only the lock file (and its directory) is made.
  EXPECT_FALSE(std::filesystem::exists(f.path));
  EXPECT_TRUE(std::filesystem::exists(f.path + ".lock"));
}

TEST(Open, Failures) {
  struct Case {
    std::string name, content, error;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "unexpected end of JSON input"},
      {"not JSON", "state", "invalid character 's' looking for beginning of value"},
      {"cut off", R"({"settings":{)", "unexpected end of JSON input"},
      {"wrong type", R"({"accounts":[]})", "json: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.dir.write("lib/state.json", c.content);
    auto s = Store::Open(f.env, f.path, f.clock);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith("decode state file " + f.path + ": "));
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    EXPECT_EQ(f.file(), c.content);
  }

  Fixture f;
  std::filesystem::create_directories(f.path);
  auto s = Store::Open(f.env, f.path, f.clock);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "read " + f.path + ": is a directory");
}

// One store per state file: a second open fails while the first store lives, in this process or
// another, and succeeds once it is gone; processes the agent starts do not keep the lock.
TEST(Open, OneStorePerStateFile) {
  Fixture f;
  auto first = f.open();
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat((f.path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = Store::Open(f.env, f.path, f.clock);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "state file " + f.path + " is in use by another quillmar-agent");
  EXPECT_TRUE(base::is(again.error(), ErrInUse));

  // Another process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = Store::Open(f.env, f.path, f.clock);
    ::_exit(s.ok() ? 0 : base::is(s.error(), ErrInUse) ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  // Another state file in the same directory is free.
  auto other = Store::Open(f.env, f.dir.sub("lib/other.json"), f.clock);
  EXPECT_TRUE(other.ok());

  // A program started while the store lived outlives it without holding the state file.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The pipe reads end of file once the child has run exec.
  ::close(exec_seen[1]);
  char c;
  EXPECT_EQ(::read(exec_seen[0], &c, 1), 0);
  ::close(exec_seen[0]);
  ASSERT_TRUE(first->MarkJobDone("j1").ok());
  first.reset();
  auto reopened = Store::Open(f.env, f.path, f.clock);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_TRUE((*reopened)->JobDone("j1"));
}

TEST(Open, NullMapsAndUnknownKeys) {
  Fixture f;
  const std::string old =
      R"({"settings":{"web_server":"apache","future":1},"accounts":null,"done_jobs":null,"x":[]})";
  f.dir.write("lib/state.json", old);
  auto s = f.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Settings().web_server, "apache");
  EXPECT_EQ(s->Settings().default_php, "8.3");
  EXPECT_TRUE(s->Accounts().empty());
  EXPECT_EQ(f.file(), old);

  // After the next change, the defaults and maps are written in the store's own form (by the time
  // the store is closed at the latest).
  ASSERT_TRUE(s->DeleteAccount("nobody").ok());
  s.reset();
  EXPECT_EQ(f.file(), R"({
  "settings": {
    "web_server": "apache",
    "default_php": "8.3",
    "php_versions": null,
    "disable_functions": "",
    "suspended_page_path": ""
  },
  "accounts": {},
  "done_jobs": {}
})");
}

TEST(File, FormatModeAndIndentation) {
  Fixture f;
  f.dir.write("lib/state.json", "{}");
  ASSERT_EQ(::chmod(f.path.c_str(), 0644), 0);
  // As root, a file left with another owner is replaced by one of the agent's own.
  const bool root = ::quillmar::testing::is_root();
  if (root) {
    ASSERT_EQ(::chown(f.path.c_str(), 1234, 1234), 0);
  }
  auto s = f.open();
  ASSERT_TRUE(s);

  model::Account bob = account("bob", {"bob.example"});
  bob.sites[0].php_ini = {{"upload_max_filesize", "64M"}, {"memory_limit", "256M"}};
  bob.mail = model::Mail{.domains = {{.domain = "bob.example", .routing = "local"}}};
  ASSERT_TRUE(s->PutAccount(bob).ok());
  f.clock.set(base::Time::from_unix(1700000001, 0));
  ASSERT_TRUE(s->MarkJobDone("job-2").ok());
  f.clock.set(base::Time::from_unix(1700000000, 120000000));
  ASSERT_TRUE(s->MarkJobDone("job-1").ok());
  s.reset();

  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_EQ(f.file(), R"({
  "settings": {
    "web_server": "nginx",
    "default_php": "8.3",
    "php_versions": null,
    "disable_functions": "",
    "suspended_page_path": ""
  },
  "accounts": {
    "bob": {
      "username": "bob",
      "uid": 1001,
      "home": "/home/bob",
      "php_version": "8.2",
      "package": "",
      "limits": {
        "disk_mb": 0,
        "inodes": 0,
        "cpu_percent": 0,
        "memory_mb": 0,
        "tasks": 0,
        "io_mbps": 0,
        "php_workers": 0,
        "entry_procs": 0
      },
      "sites": [
        {
          "domain": "bob.example",
          "aliases": [
            "www.bob.example"
          ],
          "docroot": "",
          "php_version": "",
          "ssl": false,
          "force_https": false,
          "php_ini": {
            "memory_limit": "256M",
            "upload_max_filesize": "64M"
          }
        }
      ],
      "suspended": false,
      "mail": {
        "domains": [
          {
            "domain": "bob.example",
            "routing": "local",
            "dkim": false
          }
        ],
        "spam": {
          "enabled": false,
          "score": 0,
          "move_to_junk": false,
          "auto_delete": false,
          "delete_score": 0
        }
      }
    }
  },
  "done_jobs": {
    "job-1": "2023-11-14T22:13:20.12Z",
    "job-2": "2023-11-14T22:13:21Z"
  }
})");
}

// The store puts the file together from pieces; it must be exactly what encoding the whole record
// gives, whatever the keys and values hold.
TEST(File, EqualsEncodingOfTheWholeRecord) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s);
  auto check = [&] { EXPECT_EQ(f.file(), reference(f.file())); };

  ASSERT_TRUE(s->DeleteAccount("x").ok());
  check();
  model::Account a = account("a<b>&\"c\"", {"é.example", "x\ty.example"});
  a.php_ini = {{"k\n", "v\u2028"}, {"", ""}};
  a.mail = model::Mail{};
  a.mail->spam.score = 0.1;
  a.mail->spam.delete_score = 1e21;
  ASSERT_TRUE(s->PutAccount(a).ok());
  ASSERT_TRUE(s->PutAccount(account("z", {})).ok());
  ASSERT_TRUE(s->MarkJobDone("id \"1\" <x>").ok());
  f.clock.advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(s->MarkJobDone("\u00e9\u2028").ok());
  model::NodeSettings st = s->Settings();
  st.mail = model::MailSettings{.hostname = "<mail>", .spam_score = 6.5};
  st.php_versions = {"8.2"};
  ASSERT_TRUE(s->SetSettings(st).ok());
  const auto accounts = s->Accounts();
  const auto settings = s->Settings();
  s.reset();
  check();
  EXPECT_THAT(f.file(), HasSubstr(R"("a\u003cb\u003e\u0026\"c\"": {)"));
  EXPECT_THAT(f.file(), HasSubstr("\"\u00e9\\u2028\": \"2023-11-14T22:13:20.120000001Z\""));

  // Reopening reads back the same state and writes nothing new.
  auto s2 = f.open();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->Accounts(), accounts);
  EXPECT_EQ(s2->AccountCount(), accounts.size());
  EXPECT_EQ(s2->Settings(), settings);
  ino_t ino = f.inode();
  ASSERT_TRUE(s2->DeleteAccount("missing").ok());
  EXPECT_EQ(f.inode(), ino);
}

TEST(Save, UnchangedContentIsNotRewritten) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s);
  // Even a change that changes nothing writes a missing file.
  ASSERT_TRUE(s->DeleteAccount("nobody").ok());
  ASSERT_TRUE(std::filesystem::exists(f.path));

  ASSERT_TRUE(s->PutAccount(account("bob", {"bob.example"})).ok());
  // Changes that change nothing write neither the file nor the journal, in the store that made
  // the file and in one that found it.
  for (int reopen = 0; reopen < 2; ++reopen) {
    if (reopen) {
      s.reset();
      s = f.open();
      ASSERT_TRUE(s);
    }
    std::string before = f.file();
    ino_t ino = f.inode();
    const bool journal = std::filesystem::exists(f.path + ".journal");
    const auto journal_size = journal ? std::filesystem::file_size(f.path + ".journal") : 0;
    ASSERT_TRUE(s->DeleteAccount("carol").ok());
    ASSERT_TRUE(s->PutAccount(account("bob", {"bob.example"})).ok());
    ASSERT_TRUE(s->SetSettings(s->Settings()).ok());
    ASSERT_TRUE(s->UpdateSettings([](model::NodeSettings&) {}).ok());
    EXPECT_EQ(f.inode(), ino);
    EXPECT_EQ(f.file(), before);
    EXPECT_EQ(std::filesystem::exists(f.path + ".journal"), journal);
    if (journal) {
      EXPECT_EQ(std::filesystem::file_size(f.path + ".journal"), journal_size);
    }
  }
  s.reset();
  EXPECT_FALSE(std::filesystem::exists(f.path + ".journal"));

  // A file in another layout is rewritten in the store's own after the next change.
  f.dir.write("lib/state.json", R"({"settings":{"web_server":"nginx","default_php":"8.3"}})");
  auto s2 = f.open();
  ASSERT_TRUE(s2);
  ASSERT_TRUE(s2->DeleteAccount("carol").ok());
  s2.reset();
  EXPECT_EQ(f.file(), reference(f.file()));
}

TEST(Save, FailureKeepsTheChangeForTheNextSave) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->PutAccount(account("bob", {"bob.example"})).ok());

  // The state's directory turns into a file: the write cannot succeed.
  std::string lib = f.dir.sub("lib");
  std::filesystem::rename(lib, f.dir.sub("lib.old"));
  f.dir.write("lib", "");
  auto r = s->PutAccount(account("carol", {"carol.example"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mkdir " + lib + ": not a directory");
  EXPECT_TRUE(s->Account("carol").has_value());

  std::filesystem::remove(lib);
  ASSERT_TRUE(s->DeleteAccount("nobody").ok());
  Data d;
  ASSERT_TRUE(json::decode(f.file(), d).ok());
  EXPECT_EQ(d.accounts.size(), 2u);
  EXPECT_TRUE(d.accounts.contains("carol"));
}

TEST(Settings, SetReplacesUpdateChangesInPlace) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s);
  model::NodeSettings st{.default_php = "8.1", .php_versions = {"8.1"}, .cage = true};
  ASSERT_TRUE(s->SetSettings(st).ok());
  EXPECT_EQ(s->Settings(), st);  // no merging, no defaults put back
  EXPECT_EQ(s->Settings().web_server, "");

  // Handlers that each change one field under different locks keep each other's changes.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = s->UpdateSettings([&](model::NodeSettings& ns) {
          ns.php_versions.push_back(std::to_string(t) + "." + std::to_string(i));
        });
        EXPECT_TRUE(r.ok());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(s->Settings().php_versions.size(), 41u);
  const auto settings = s->Settings();
  s.reset();
  Data d;
  ASSERT_TRUE(json::decode(f.file(), d).ok());
  EXPECT_EQ(d.settings, settings);
}

TEST(Accounts, CopiesAreIsolatedAndSorted) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s);
  model::Account carol = account("carol", {"carol.example"});
  ASSERT_TRUE(s->PutAccount(carol).ok());
  // The caller keeps changing the record it passed.
  carol.sites[0].aliases.push_back("shop.carol.example");
  carol.sites.push_back(model::Site{.domain = "c2.example"});
  ASSERT_TRUE(s->PutAccount(account("bob", {"bob.example"})).ok());

  auto got = s->Account("carol");
  ASSERT_TRUE(got);
  EXPECT_THAT(got->sites[0].aliases, ElementsAre("www.carol.example"));
  got->sites[0].aliases.push_back("x.example");
  got->sites[0].php_ini["a"] = "b";
  got->mail = model::Mail{};
  EXPECT_EQ(s->Account("carol"), account("carol", {"carol.example"}));
  EXPECT_FALSE(s->Account("dave").has_value());

  auto all = s->Accounts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].username, "bob");
  EXPECT_EQ(all[1].username, "carol");
  std::vector<model::Account> walked;
  s->ForEachAccount([&](const model::Account& a) { walked.push_back(a); });
  EXPECT_EQ(walked, all);

  ASSERT_TRUE(s->DeleteAccount("carol").ok());
  EXPECT_FALSE(s->Account("carol").has_value());
  EXPECT_EQ(s->Accounts().size(), 1u);
}

TEST(Accounts, SortedByUserNameNotByFileKey) {
  Fixture f;
  f.dir.write("lib/state.json", R"({"accounts":{"a":{"username":"zed"},"b":{"username":"amy"}}})");
  auto s = f.open();
  ASSERT_TRUE(s);
  auto all = s->Accounts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].username, "amy");
  EXPECT_EQ(all[1].username, "zed");

  // The accounts are written in the store's own layout after the next change.
  ASSERT_TRUE(s->DeleteAccount("nobody").ok());
  s.reset();
  EXPECT_EQ(f.file(), reference(f.file()));
  EXPECT_THAT(f.file(), HasSubstr("\n    \"a\": {\n      \"username\": \"zed\",\n"));
}

TEST(Jobs, KeepsTheNewest5000) {
  MemDir mem;
  Fixture f(mem.path());
  auto s = f.open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 5001; ++i) {
    f.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(s->MarkJobDone("job-" + std::to_string(i)).ok());
  }
  EXPECT_FALSE(s->JobDone("job-0"));
  EXPECT_TRUE(s->JobDone("job-1"));
  EXPECT_TRUE(s->JobDone("job-5000"));
  s.reset();
  Data d;
  ASSERT_TRUE(json::decode(f.file(), d).ok());
  EXPECT_EQ(d.done_jobs.size(), 5000u);
  EXPECT_FALSE(d.done_jobs.contains("job-0"));
  s = f.open();
  ASSERT_TRUE(s);

  // Recording an id again gives it the new time, so it outlives older ones.
  f.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(s->MarkJobDone("job-1").ok());
  f.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(s->MarkJobDone("job-new").ok());
  EXPECT_TRUE(s->JobDone("job-1"));
  EXPECT_FALSE(s->JobDone("job-2"));
  EXPECT_TRUE(s->JobDone("job-new"));
}

// The temporary files of folds that a crash left behind.
std::vector<std::string> stale_temps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quillmar-state.json-")) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

// A child changes the state in a loop (each change goes to the journal, which is folded into the
// file every few hundred changes) while the parent kills it at random moments: the state read back
// is always whole and never older than the last change the child was told was saved, and after
// a clean close the file alone holds it.
TEST(Crash, KilledWriterLosesNothingSaved) {
  MemDir mem;
  Fixture f(mem.path());
  constexpr int kUsers = 40;
  // The number of the newest change the child was told was saved.
  auto* told = static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(told, MAP_FAILED);
  new (told) std::atomic<long>(-1);
  auto unmap = base::defer([&] { ::munmap(told, sizeof(std::atomic<long>)); });
  std::mt19937 rng(12345);
  long last = -1;
  int rounds = 0, mid_fold = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  // At least 20 rounds, however slow the build (sanitizers); more while the window lasts.
  for (; rounds < 200 && (rounds < 20 || std::chrono::steady_clock::now() < deadline); ++rounds) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Real time, so that the newest job ids are the ones kept.
      auto s = Store::Open(f.env, f.path);
      if (!s.ok()) ::_exit(2);
      // Folds every few steps, so that kills land in them too.
      (*s)->SetMinFoldBytes(4096);
      long n = told->load();
      for (bool first = true;; first = false) {
        ++n;
        std::vector<std::string> domains;
        for (long j = 0; j <= n % 4; ++j) {
          domains.push_back("s" + std::to_string(j) + "-" + std::to_string(n) + ".example");
        }
        model::Account a = account("u" + std::to_string(n % kUsers), domains);
        a.package = std::to_string(n);
        if (!(*s)->PutAccount(a).ok()) ::_exit(3);
        if (!(*s)->MarkJobDone("job-" + std::to_string(n)).ok()) ::_exit(3);
        told->store(n);
        // Tell the parent that the loop runs; from here on it may strike at any moment.
        if (first && ::write(ready[1], "x", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char c;
    ssize_t got = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    // Every other round strikes within 8 ms of the first change; the others once a few dozen
    // changes are saved (counted, not timed, however slow the build), soon after a fold in the
    // background has set the journal aside.
    if (got == 1 && rounds % 2 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
    } else if (got == 1) {
      const long target = told->load() + 12 + static_cast<long>(rng() % 48);
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (told->load() < target && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const std::string aside = f.path + ".journal.old";
      limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (::access(aside.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, 1) << "the writer stopped with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string lib = std::filesystem::path(f.path).parent_path();
    if (std::filesystem::exists(f.path + ".journal.old") || !stale_temps(lib).empty()) ++mid_fold;

    auto s = Store::Open(f.env, f.path, f.clock);
    ASSERT_TRUE(s.ok()) << "round " << rounds << ": " << s.error().message();
    EXPECT_THAT(stale_temps(lib), ::testing::IsEmpty());
    const long saved = told->load();
    long newest = -1;
    for (const auto& a : (*s)->Accounts()) {
      long n = std::stol(a.package);
      ASSERT_EQ(a.username, "u" + std::to_string(n % kUsers));
      ASSERT_EQ(a.sites.size(), static_cast<size_t>(n % 4 + 1));
      ASSERT_EQ(a.sites.back().domain,
                "s" + std::to_string(n % 4) + "-" + std::to_string(n) + ".example");
      newest = std::max(newest, n);
    }
    ASSERT_GE(newest, saved) << "round " << rounds;
    ASSERT_GE(newest, last) << "round " << rounds;
    ASSERT_TRUE((*s)->JobDone("job-" + std::to_string(saved))) << "round " << rounds;
    last = newest;
    told->store(newest);

    // Closed cleanly, the file alone is the whole state, in the store's layout.
    s->reset();
    EXPECT_FALSE(std::filesystem::exists(f.path + ".journal"));
    EXPECT_FALSE(std::filesystem::exists(f.path + ".journal.old"));
    std::string text = f.file();
    ASSERT_EQ(text, reference(text)) << "round " << rounds;
    Data d;
    ASSERT_TRUE(json::decode(text, d).ok());
    ASSERT_EQ(d.accounts.at("u" + std::to_string(newest % kUsers)).package, std::to_string(newest));
  }
  EXPECT_GE(rounds, 20);
  EXPECT_GT(last, rounds);
  EXPECT_GT(mid_fold, 0);
  std::cout << rounds << " rounds, " << mid_fold << " killed while folding\n";
}

// A crash between making the journal and writing its first whole record leaves it empty or torn:
// after the next Open a clean close leaves the file alone.
TEST(Crash, JournalWithoutARecordGoes) {
  Fixture f;
  {
    auto s = f.open();
    ASSERT_TRUE(s->PutAccount(account("u1", {"a.example"})).ok());
  }
  for (const std::string& left : {std::string(), std::string(5, '\x01')}) {
    std::ofstream(f.path + ".journal", std::ios::binary) << left;
    {
      auto s = f.open();
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(s->Account("u1"));
    }
    EXPECT_FALSE(std::filesystem::exists(f.path + ".journal")) << left.size();
  }
  auto s = f.open();
  ASSERT_TRUE(s->PutAccount(account("u2", {"b.example"})).ok());
  EXPECT_TRUE(std::filesystem::exists(f.path + ".journal"));
}

// A store that stops without closing (a crash) leaves its changes in the journal.
struct Crashed {
  std::string file, journal;
};
Crashed crash_after_changes(Fixture& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto s = Store::Open(f.env, f.path, f.clock);
    if (!s.ok()) ::_exit(2);
    // The first save writes the missing file; the others go to the journal.
    bool ok = (*s)->PutAccount(account("a1", {"a1.example"})).ok() &&
              (*s)->PutAccount(account("a2", {"a2.example"})).ok() &&
              (*s)->DeleteAccount("a1").ok() && (*s)->MarkJobDone("j1").ok() &&
              (*s)->UpdateSettings([](model::NodeSettings& st) { st.web_server = "apache"; }).ok();
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return {f.file(), read_file(f.path + ".journal")};
}

// How many of crash_after_changes' journal records a store shows.
int applied(const Store& s) {
  return s.Account("a2").has_value() + !s.Account("a1").has_value() + s.JobDone("j1") +
         (s.Settings().web_server == "apache");
}

TEST(Journal, ReplayForgivesOnlyATornEnd) {
  MemDir mem;
  Fixture f(mem.path());
  const Crashed crashed = crash_after_changes(f);
  ASSERT_GT(crashed.journal.size(), 100u);
  auto reopen = [&](const std::string& journal) {
    std::ofstream(f.path, std::ios::trunc | std::ios::binary) << crashed.file;
    std::ofstream(f.path + ".journal", std::ios::trunc | std::ios::binary) << journal;
    return Store::Open(f.env, f.path, f.clock);
  };

  // Cut anywhere, the journal gives the changes before the cut; a change after it follows the
  // last whole record.
  int before = 0;
  for (size_t cut = 0; cut <= crashed.journal.size();
       cut += cut + 40 < crashed.journal.size() ? 7 : 1) {
    SCOPED_TRACE(cut);
    auto s = reopen(crashed.journal.substr(0, cut));
    ASSERT_TRUE(s.ok()) << s.error().message();
    int n = applied(**s);
    EXPECT_GE(n, before);
    before = n;
    if (cut == crashed.journal.size()) {
      EXPECT_EQ(n, 4);
    }
    if (cut + 20 == crashed.journal.size()) {
      ASSERT_TRUE((*s)->MarkJobDone("after").ok());
      (*s).reset();
      auto again = Store::Open(f.env, f.path, f.clock);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_TRUE((*again)->JobDone("after"));
      EXPECT_EQ(applied(**again), n);
    }
  }

  struct Case {
    std::string name, journal;
    int applied;  // -1: Open fails
  };
  std::string first_damaged = crashed.journal, last_damaged = crashed.journal;
  first_damaged[14] ^= 1;
  last_damaged[last_damaged.size() - 2] ^= 1;
  const std::vector<Case> cases = {
      {"zeros after the end", crashed.journal + std::string(4096, '\0'), 4},
      {"last record damaged", last_damaged, 3},
      {"first record damaged", first_damaged, -1},
      {"garbage after the end", crashed.journal + "garbage and more garbage", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = reopen(c.journal);
    if (c.applied < 0) {
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.error().message(),
                  StartsWith("journal " + f.path + ".journal: damaged record at offset "));
      // The journal is left for a person to look at.
      EXPECT_EQ(read_file(f.path + ".journal"), c.journal);
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(applied(**s), c.applied);
    }
  }
}

// A journal record framed as the store frames it: length, CRC-32 of the body, CRC-32 of the
// length (little-endian), then the body.
std::string framed(std::string_view body) {
  auto u32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto crc = [](std::string_view d) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
  };
  std::string len, out;
  u32(len, static_cast<std::uint32_t>(body.size()));
  out = len;
  u32(out, crc(body));
  u32(out, crc(len));
  out.append(body);
  return out;
}

// A job-done record whose time the state file cannot hold (year 10000 and later, or before year
// 1) is held to the file's range: folded, the file still opens.
TEST(Journal, ATimeOutOfRangeIsHeldToTheFilesRange) {
  MemDir mem;
  Fixture f(mem.path());
  const Crashed crashed = crash_after_changes(f);
  for (std::int64_t sec : {std::int64_t{253402300800} * 4, std::int64_t{-62135596801} * 2}) {
    SCOPED_TRACE(sec);
    std::string body(1, 'J');
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((sec >> (8 * i)) & 0xFF));
    body.append(4, '\xff');  // nanoseconds past the second's end too
    body.append("forged");
    std::ofstream(f.path, std::ios::trunc | std::ios::binary) << crashed.file;
    std::ofstream(f.path + ".journal", std::ios::trunc | std::ios::binary)
        << crashed.journal << framed(body);
    {
      auto s = Store::Open(f.env, f.path, f.clock);
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_TRUE((*s)->JobDone("forged"));
      EXPECT_EQ(applied(**s), 4);
    }
    auto again = Store::Open(f.env, f.path, f.clock);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE((*again)->JobDone("forged"));
  }
}

TEST(Journal, FoldedWhileTheStoreRunsAndOnClose) {
  MemDir mem;
  Fixture f(mem.path());
  auto s = f.open();
  ASSERT_TRUE(s);
  model::Account a = account("bob", {"bob.example"});
  for (int i = 0; i < 2000; ++i) {
    a.package = std::to_string(i);
    ASSERT_TRUE(s->PutAccount(a).ok());
  }
  // The journal was folded into the file along the way and stays small.
  Data d;
  ASSERT_TRUE(json::decode(f.file(), d).ok());
  EXPECT_GT(std::stoi(d.accounts.at("bob").package), 0);
  // The fold runs beside the writers: on a slow machine the journal may have grown past its
  // mark when the loop ends, and is folded soon after. (It may be renamed aside for a fold right
  // now, when it has no size to read.)
  std::error_code ec;
  auto journal_size = std::filesystem::file_size(f.path + ".journal", ec);
  for (int i = 0; i < 600 && !ec && journal_size >= 400u * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    journal_size = std::filesystem::file_size(f.path + ".journal", ec);
  }
  if (!ec) {
    EXPECT_LT(journal_size, 400u * 1024);
  }
  s.reset();
  EXPECT_EQ(f.file(), reference(f.file()));
  ASSERT_TRUE(json::decode(f.file(), d).ok());
  EXPECT_EQ(d.accounts.at("bob").package, "1999");
  EXPECT_FALSE(std::filesystem::exists(f.path + ".journal"));
}

TEST(Open, RemovesItsOwnStaleTempFilesOnly) {
  Fixture f;
  const std::vector<std::string> stale = {".quillmar-state.json-1",
                                          ".quillmar-state.json-3141592653"};
  const std::vector<std::string> kept = {".quillmar-state.json-", ".quillmar-state.json-12a",
                                         ".quillmar-123",         ".quillmar-other.json-5",
                                         "quillmar-state.json-7", ".quillmar-state.json.lock-8"};
  for (const auto& n : stale) f.dir.write("lib/" + n, "{");
  for (const auto& n : kept) f.dir.write("lib/" + n, "{");
  auto s = f.open();
  ASSERT_TRUE(s);
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(f.dir.sub("lib/" + n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(f.dir.sub("lib/" + n))) << n;
}

}  // namespace
}  // namespace quillmar::state
