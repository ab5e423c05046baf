#include "jobs/registry.h"

#include <gtest/gtest.h>

namespace quillmar::jobs {
namespace {

Handler answer(std::string text) {
  return [text](const base::Context&, std::string_view) { return json::Raw{text}; };
}

TEST(Registry, TypesSortedAndASecondRegistrationIsRefused) {
  Registry reg;
  reg.Register("b.x", answer("1"));
  reg.Register("a.y", answer("2"), Policy::Serial());
  EXPECT_TRUE(reg.Check().ok());
  reg.Register("b.x", answer("3"), Policy::Serial());
  reg.Register("a.y", answer("4"));
  EXPECT_EQ(reg.Types(), (std::vector<std::string>{"a.y", "b.x"}));
  EXPECT_TRUE(reg.Serial("a.y"));
  EXPECT_FALSE(reg.Serial("b.x"));
  EXPECT_EQ(reg.PolicyOf("b.x"), Policy{});
  EXPECT_EQ(reg.PolicyOf("not.there"), Policy{});
  ASSERT_NE(reg.Find("a.y"), nullptr);
  EXPECT_EQ(reg.Find("a.y")->policy.node, NodeLock::Exclusive);
  // The first registration stays; the first refused type is named.
  auto out = reg.Execute(base::Context::background(), "b.x", "");
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.value.text, "1");
  auto twice = reg.Check();
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), R"(job type "b.x" is registered twice)");
}

TEST(Registry, ExecuteHandsPayloadAndUnknownTypeFails) {
  Registry reg;
  reg.Register("echo", [](const base::Context&, std::string_view p) {
    return Output(json::Raw{std::string(p)}, base::Error("half done"));
  });
  auto out = reg.Execute(base::Context::background(), "echo", R"({"a": 1})");
  EXPECT_EQ(out.value.text, R"({"a": 1})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "half done");

  auto unknown = reg.Execute(base::Context::background(), "no\"pe", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error->message(), R"(unknown job type "no\"pe")");
  EXPECT_TRUE(unknown.value.empty());
}

}  // namespace
}  // namespace quillmar::jobs
