#include "base/error.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

inline const ErrorKind kSentinel{"sentinel"};

Result<int> parse_positive(int v) {
  if (v <= 0) return Error(errc::invalid, "not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = QM_TRY(parse_positive(v));
  return 2 * x;
}

Result<void> check_both(int a, int b) {
  QM_CHECK(parse_positive(a));
  QM_CHECK(parse_positive(b));
  return ok();
}

TEST(Error, OsTextReadsLikeGo) {
  Error e = Error::os("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_TRUE(is(e, errc::not_found));
  EXPECT_EQ(e.errnum(), ENOENT);
  EXPECT_EQ(Error::os("mkdir", "/a", EEXIST).message(), "mkdir /a: file exists");
  EXPECT_EQ(Error::os("kill", "", ESRCH).message(), "kill: no such process");
  EXPECT_EQ(Error::from_errno(EACCES).message(), "permission denied");
  EXPECT_TRUE(is(Error::from_errno(EPERM), errc::permission));
}

TEST(Error, WrapKeepsCauseReachable) {
  Error inner = Error::os("read", "/etc/quillmar/agent.json", EACCES);
  Error outer = wrap("startup", wrap("load", inner));
  EXPECT_EQ(outer.message(), "startup: load: read /etc/quillmar/agent.json: permission denied");
  EXPECT_TRUE(is(outer, errc::permission));
  EXPECT_TRUE(is_errno(outer, EACCES));
  EXPECT_FALSE(is(outer, errc::not_found));
  EXPECT_EQ(outer.kind(), nullptr);

  Error mid("node busy: " + inner.message(), Error(kSentinel, "x", inner));
  EXPECT_TRUE(is(mid, kSentinel));
  EXPECT_TRUE(is(mid, errc::permission));
  EXPECT_TRUE(is(Error("plain").with_kind(kSentinel), kSentinel));
}

TEST(Result, ValuesErrorsAndPropagation) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not positive");
  EXPECT_TRUE(is(r.error(), errc::invalid));
  EXPECT_TRUE(check_both(1, 2).ok());
  EXPECT_EQ(check_both(1, 0).error().message(), "not positive");

  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  Result<std::string> f = Error("nope");
  EXPECT_EQ(f.value_or("fallback"), "fallback");
}

TEST(Partial, KeepsValueBesideError) {
  Partial<std::string> v = std::string("out");
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.value, "out");

  Partial<std::string> e = Error("failed");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.value, "");
  EXPECT_EQ(e.error->message(), "failed");

  Partial<std::string> both(std::string("half"), wrap("step", Error("failed")));
  EXPECT_FALSE(both);
  EXPECT_EQ(both.value, "half");
  EXPECT_EQ(both.error->message(), "step: failed");

  Partial<std::string> none(std::string("x"), std::optional<Error>{});
  EXPECT_TRUE(none.ok());
  Partial<std::string> step_ok(std::string("y"), ok());
  EXPECT_TRUE(step_ok.ok());
  Partial<std::string> step_failed(std::string("z"), Result<void>(Error("broke")));
  EXPECT_EQ(step_failed.value, "z");
  EXPECT_EQ(step_failed.error->message(), "broke");

  Partial<int> from_ok = Result<int>(7);
  EXPECT_TRUE(from_ok.ok());
  EXPECT_EQ(from_ok.value, 7);
  Partial<int> from_err = Result<int>(Error(errc::not_found, "gone"));
  EXPECT_EQ(from_err.value, 0);
  ASSERT_TRUE(from_err.error.has_value());
  EXPECT_TRUE(is(*from_err.error, errc::not_found));
}

}  // namespace
}  // namespace quillmar::base
