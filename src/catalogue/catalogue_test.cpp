#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include "execx/execx.h"
#include "re2/re2.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

struct Inner {
  int n = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (n))

struct Payload {
  std::string owner;
  Inner inner;
  std::map<std::string, std::string> tags;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (owner, inner, tags))

TEST(Catalogue, TypedHandlerDecodesStrictly) {
  int calls = 0;
  Payload seen;
  Handler h = typed<Payload>([&](const base::Context&, const Payload& p) -> Output {
    ++calls;
    seen = p;
    return out(p.owner);
  });
  struct Case {
    std::string payload;
    std::string owner;  // when it succeeds
    std::string err;    // prefix of the error, empty when it succeeds
  };
  const Case cases[] = {
      {"", "", ""},
      {"null", "", ""},
      {R"({"owner":"bob"} trailing {garbage)", "bob", ""},
      {R"({"OWNER":"bob"})", "bob", ""},
      {R"({"owner":"a","owner":"b"})", "b", ""},
      {R"({"owner":null})", "", ""},
      {R"({"tags":{"anything":"goes"}})", "", ""},
      {" ", "", "invalid payload: "},
      {R"({"owner":"bob","extra":1})", "", "invalid payload: json: unknown field \"extra\""},
      {R"({"inner":{"n":1,"m":2}})", "", "invalid payload: json: unknown field \"m\""},
      {"[1]", "", "invalid payload: json: cannot unmarshal array"},
      {R"({"owner":5})", "", "invalid payload: json: cannot unmarshal number"},
      {R"({"inner":{"n":1.5}})", "", "invalid payload: json: cannot unmarshal number"},
      {R"({"owner":)", "", "invalid payload: "},
  };
  for (const auto& c : cases) {
    calls = 0;
    Output o = h(base::Context::background(), c.payload);
    if (c.err.empty()) {
      ASSERT_TRUE(o.ok()) << c.payload << ": " << o.error->message();
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(seen.owner, c.owner) << c.payload;
      EXPECT_EQ(o.value.text, "\"" + c.owner + "\"");
    } else {
      ASSERT_FALSE(o.ok()) << c.payload;
      EXPECT_EQ(calls, 0) << c.payload;
      EXPECT_EQ(o.error->message().rfind(c.err, 0), 0u) << c.payload << ": " << o.error->message();
    }
  }
  EXPECT_TRUE(errStrings({}).empty());
  EXPECT_EQ(errStrings({base::Error("a"), base::Error("b")}), (std::vector<std::string>{"a", "b"}));
}

class CatalogueStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    model::Account bob;
    bob.username = "bob";
    bob.uid = 1001;
    ASSERT_TRUE(store->PutAccount(bob).ok());
  }
  quillmar::testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  std::unique_ptr<state::Store> store;
};

TEST_F(CatalogueStore, LookupAccount) {
  EXPECT_EQ(lookupAccount(*store, "bob")->uid, 1001);
  struct Case {
    std::string name, err;
  };
  const Case cases[] = {
      {"quillmarpma", "quillmarpma is a system account"},
      {"alice", "account alice is not on this node"},
      {"Bob",
       "invalid username \"Bob\": 2-16 chars, lowercase letters and digits, must start with "
       "a letter"},
      {"root", "username \"root\" is reserved"},
  };
  for (const auto& c : cases) {
    auto r = lookupAccount(*store, c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST_F(CatalogueStore, NodeJobs) {
  Registry reg;
  Deps deps(env, *store);
  deps.Version = "1.0.6";
  EXPECT_TRUE(Register(reg, deps).ok());
  // The payload is not read at all, whatever it holds.
  Output pong = reg.Execute(base::Context::background(), "node.ping", "not json");
  ASSERT_TRUE(pong.ok());
  EXPECT_TRUE(RE2::FullMatch(pong.value.text,
                             R"(\{"pong":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\})"))
      << pong.value.text;
  Output ws = reg.Execute(base::Context::background(), "webserver.current", "[");
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(
      ws.value.text,
      R"({"web_server":"nginx","supported":["nginx","apache","litespeed","openlitespeed","nginx-apache"]})");
  Output unknown = reg.Execute(base::Context::background(), "no.such", "");
  EXPECT_EQ(unknown.error->message(), "unknown job type \"no.such\"");
}

// A job type registered twice fails the catalogue, naming the first type met again: the
// self-update job, whose domain comes first.
TEST_F(CatalogueStore, RegisteringATypeTwiceFails) {
  Registry reg;
  Deps deps(env, *store);
  ASSERT_TRUE(Register(reg, deps).ok());
  auto again = Register(reg, deps);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), R"(job type "release.apply" is registered twice)");
}

}  // namespace
}  // namespace quillmar::catalogue
