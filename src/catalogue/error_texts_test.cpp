// Refusals a new user meets through the jobs, each saying what was wrong after the refusal's own
// words: a payload's place of error, what a scan id, a PHP version and the mail limits must be,
// and that a WordPress path is a full path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "malware/malware.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

class StoredHomes final : public malware::Homes {
 public:
  explicit StoredHomes(const state::Store& store) : store_(store) {}
  std::optional<std::string> HomeOf(std::string_view account) const override {
    auto a = store_.Account(account);
    if (!a) return std::nullopt;
    return a->home;
  }

 private:
  const state::Store& store_;
};

TEST(ErrorTexts, SayWhatWasWrong) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (a private user database)";
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  auto opened = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<state::Store> store = std::move(*opened);
  const std::string home = dir.sub("home/alice");
  std::filesystem::create_directories(home + "/public_html");
  ASSERT_TRUE(store
                  ->PutAccount({.username = "alice",
                                .uid = 1001,
                                .home = home,
                                .php_version = "8.2",
                                .sites = {{.domain = "alice.test"}}})
                  .ok());
  TestDeps node(env, *store, dir.sub("home"));
  StoredHomes homes(*store);
  malware::Manager scans(env, nullptr, homes, dir.sub("malware"));
  node.deps.Malware = &scans;
  Registry reg;
  ASSERT_TRUE(Register(reg, node.deps).ok());

  struct Case {
    std::string type, payload, want;
  };
  const std::vector<Case> cases = {
      {"account.get", R"({"username":})",
       "invalid payload: invalid character '}' looking for beginning of value: at byte 13"},
      {"account.get", "{\n  \"username\": \"alice\",\n}",
       "invalid payload: invalid character '}' looking for beginning of object key string: at "
       "line 3, column 1 (byte 26)"},
      {"account.get", R"({"username":"alice")",
       "invalid payload: unexpected EOF: the JSON value is cut off after 19 bytes"},
      {"account.get", " ", "invalid payload: EOF: no JSON value, only white space"},
      {"malware.scan", R"({"scan_id":"x","owner":"alice"})",
       "invalid scan id: \"x\" is not 8 to 64 letters, digits or dashes"},
      {"mail.configure", R"({"settings":{"max_message_mb":0}})",
       "invalid limits: max_message_mb must be 1 to 500, not 0"},
      {"mail.configure", R"({"settings":{"max_message_mb":25,"hourly_limit":-5}})",
       "invalid limits: hourly_limit must be 0 to 100000, not -5"},
      {"php.install", R"({"version":""})",
       "invalid php version \"\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {"account.sync", R"({"account":{"username":"carol","sites":[{"domain":"carol.test"}]}})",
       "invalid php version \"\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {"wp.inventory", R"({"owner":"alice","path":"public_html"})",
       "path \"public_html\" is outside the account home: give the site directory's absolute "
       "path, such as \"" +
           home + "/public_html\""},
      {"wp.inventory", R"({"owner":"alice","path":"../bob/public_html"})",
       "path \"../bob/public_html\" is outside the account home: give the site directory's "
       "absolute path"},
  };
  // The WordPress jobs act as the account's login: the user database knows alice.
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}, .keep = {"/etc"}}, [&] {
    std::ofstream("/etc/passwd", std::ios::app) << "alice:x:1001:1001::" << home << ":/bin/sh\n";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type + " " + c.payload);
      Output o = reg.Execute(base::Context::background(), c.type, c.payload);
      ASSERT_TRUE(o.error.has_value()) << o.value.text;
      EXPECT_EQ(o.error->message(), c.want);
    }
  });
  // Refused before anything ran.
  EXPECT_TRUE(run.calls().empty());
}

}  // namespace
}  // namespace quillmar::catalogue
