#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::base::paths {
namespace {

TEST(Paths, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Trailing and doubled slashes.
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/../x", "/x"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      // Names that only start with dots are names.
      {".a/..b/...", ".a/..b/..."},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean(c.in), c.want) << c.in;
    EXPECT_EQ(clean(c.want), c.want) << c.want;
  }
}

TEST(Paths, Join) {
  struct Case {
    std::vector<std::string> elems;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"/srv", "../etc", "x/"}, "/etc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.elems), c.want) << ::testing::PrintToString(c.elems);
  EXPECT_EQ(join({"/home", std::string("u1"), "public_html/../x"}), "/home/u1/x");
}

TEST(Paths, Relative) {
  struct Case {
    std::string base, target, want;  // want "err": cannot be made relative
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      // What text alone cannot answer.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    auto r = relative(c.base, c.target);
    EXPECT_EQ(r.ok() ? *r : "err", c.want) << c.base << " -> " << c.target;
  }
  EXPECT_EQ(relative("/a", "b/").error().message(), "Rel: can't make b/ relative to /a");
}

TEST(Paths, IsBeneath) {
  struct Case {
    std::string p, base;
    bool want;
  } cases[] = {
      {"/srv/a", "/srv/a", true},
      {"/srv/a/b/", "/srv/a", true},
      {"/srv/a/./b", "/srv/a/", true},
      {"/srv/ab", "/srv/a", false},
      {"/srv", "/srv/a", false},
      {"/srv/a/../b", "/srv/a", false},
      {"/srv/a/b/../..", "/srv/a", false},
      {"/x", "/", true},
      {"/", "/", true},
      {"a/b", "a", true},
      {"a", ".", true},
      {"../a", ".", false},
      {"..a", ".", true},
      {"a", "/a", false},
      {"/a", "a", false},
      {".", "..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_beneath(c.p, c.base), c.want) << c.p << " in " << c.base;
}

}  // namespace
}  // namespace quillmar::base::paths
