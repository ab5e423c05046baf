/*
 * Pins down the exact text that the JSON encoder writes and the values and error messages that its
 * readers give back. Small records are made known through Boost.Describe, and json_options
 * overloads adjust how single members are written and read. Most tests walk a table of cases,
 * building a fresh value for each one, so no state passes between tests. Three kinds of reader are
 * compared: decode takes the whole text and skips unknown keys, decode_strict refuses unknown keys
 * but ignores what follows the first value, and decode_first reads one value and returns the
 * number of bytes used.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quillmar::json {
namespace {

// Nested record that Payload holds directly, in an optional and in a list. Its name is part of
// expected messages such as "of type json.Inner", so renaming it changes the wanted texts.
struct Inner {
  std::string name;
  int n = 0;
};
// Boost.Describe finds the description by argument-dependent lookup, so the macro has to stand in
// the same namespace as the struct. A member missing from the list is unknown to code that walks
// the description.
BOOST_DESCRIBE_STRUCT(Inner, (), (name, n))

struct Payload {
  // Payload has a member of nearly every supported kind, and the tests use its keys in
  // hand-written JSON and in counted byte positions. Renaming or reordering members therefore
  // breaks expected texts throughout.
  std::string owner;
  int count = 0;
  std::int64_t big = 0;
  std::uint32_t small = 0;
  bool flag = false;
  double score = 0;
  std::vector<std::string> items;
  std::map<std::string, int> counts;
  std::optional<Inner> extra;
  Inner site;
  std::vector<Inner> sites;
  // Holds JSON text instead of a parsed value: reading keeps the bytes as they came, and writing
  // checks and compacts them.
  Raw raw;
  boost::json::value any;
  base::Time at;
  base::Duration wait{};
  // The trailing underscore avoids the C++ keyword and is dropped from the key, so this member is
  // written and read as "default".
  std::string default_;
};
BOOST_DESCRIBE_STRUCT(Payload, (),
                      (owner, count, big, small, flag, score, items, counts, extra, site, sites,
                       raw, any, at, wait, default_))

struct Omit {
  // Every member of this record is marked omitempty, so a zero value shows which types can be
  // empty at all.
  bool b = false;
  int i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<int> o;
  Raw r;
  boost::json::value a;
  base::Duration dur{};
  // A record is written even when all its members are zero, so omitempty has no effect here; the
  // time below behaves the same way.
  Inner rec;
  base::Time t;
};
BOOST_DESCRIBE_STRUCT(Omit, (), (b, i, u, d, s, v, m, o, r, a, dur, rec, t))
constexpr auto json_options(const Omit*) {
  // The unnamed pointer parameter only selects the overload by record type and is never read. Each
  // entry names a member as the description does, followed by its flags.
  return std::array{Opt{"b", omitempty}, Opt{"i", omitempty},   Opt{"u", omitempty},
                    Opt{"d", omitempty}, Opt{"s", omitempty},   Opt{"v", omitempty},
                    Opt{"m", omitempty}, Opt{"o", omitempty},   Opt{"r", omitempty},
                    Opt{"a", omitempty}, Opt{"dur", omitempty}, Opt{"rec", omitempty},
                    Opt{"t", omitempty}};
}

// Sets the ways of writing an empty container side by side: null, an empty list or object, or no
// member at all.
struct Nulls {
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::vector<std::string> plain;
  std::optional<std::vector<std::string>> opt;
  // Carries both flags. When the list is empty omitempty wins, so the member disappears instead of
  // being written as null.
  std::vector<std::string> both;
};
BOOST_DESCRIBE_STRUCT(Nulls, (), (list, map, plain, opt, both))
constexpr auto json_options(const Nulls*) {
  // Members not listed here, plain and opt, keep the default form: an empty list is written as []
  // and an absent optional as null.
  return std::array{Opt{"list", nullempty}, Opt{"map", nullempty},
                    Opt{"both", omitempty | nullempty}};
}

// Two of these members have keys that differ only in case, which lets the tests tell an exact key
// match from a case-insensitive one.
struct Keys {
  std::string name;
  std::string other;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(Keys, (), (name, other, kind))
constexpr auto json_options(const Keys*) {
  // The third value replaces the key, so the member other goes by "Name"; the 0 before it means
  // that no flags are set.
  return std::array{Opt{"other", 0, "Name"}};
}

// Numbers, a bool and a duration that travel inside quotes, next to one int without the option for
// contrast.
struct Quoted {
  std::int64_t n = 0;
  bool b = false;
  double f = 0;
  base::Duration d{};
  int plain = 0;
};
BOOST_DESCRIBE_STRUCT(Quoted, (), (n, b, f, d, plain))
constexpr auto json_options(const Quoted*) {
  return std::array{Opt{"n", as_string}, Opt{"b", as_string}, Opt{"f", as_string},
                    Opt{"d", as_string}};
}

// Integer members of several widths and signs, filled with the limits of their types to show that
// no digit is lost and that overflow is refused.
struct Ints {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::uint64_t c = 0;
  std::int8_t d = 0;
  std::uint16_t e = 0;
  float f = 0;
};
BOOST_DESCRIBE_STRUCT(Ints, (), (a, b, c, d, e, f))

struct Tree {
  std::string name;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  Inner site;
  std::vector<Inner> sites;
  // Given with its own spacing in the test, to show that raw text is laid out afresh together with
  // the members around it.
  Raw raw;
  // Left empty, as is the map after it, because empty containers stay on one line in the indented
  // form.
  std::vector<int> empty;
  std::map<std::string, int> none;
  boost::json::value any;
};
BOOST_DESCRIBE_STRUCT(Tree, (), (name, tags, env, site, sites, raw, empty, none, any))

std::string jsonStr(const base::Result<void>& r) {
  // Turns a result into one string, so a single comparison covers both success and the exact error
  // text, and a failed check prints the message.
  return r.ok() ? "ok" : r.error().message();
}

// ---- Encoding ----

TEST(JsonEncode, MembersInDeclarationOrder) {
  // A default record writes all its members: the absent optional, the unset raw text and the unset
  // free-form value become null, while empty containers keep their brackets.
  EXPECT_EQ(encode(Payload{}),
            R"({"owner":"","count":0,"big":0,"small":0,"flag":false,"score":0,"items":[],)"
            R"("counts":{},"extra":null,"site":{"name":"","n":0},"sites":[],"raw":null,)"
            R"("any":null,"at":"0001-01-01T00:00:00Z","wait":0,"default":""})");

  Payload p;
  p.owner = "bob";
  p.count = -3;
  p.big = 1;
  p.small = 7;
  p.flag = true;
  p.score = 0.5;
  p.items = {"a", "b"};
  // Inserted with z first but expected with a first, since std::map iterates in key order.
  p.counts = {{"z", 1}, {"a", 2}};
  p.extra = Inner{"x", 1};
  p.site = {"s", 2};
  p.sites = {{"t", 3}};
  p.raw = Raw{R"({"k":[1]})"};
  p.any = boost::json::parse(R"({"b":1,"a":[true,null,1.5,"x<"],"c":{}})");
  // The second argument counts nanoseconds: 5000 ns is 0.000005 s, so the time ends in 20.000005Z
  // with no trailing zeros.
  p.at = base::Time::from_unix(1700000000, 5000);
  // Durations are written as whole nanoseconds, so 1500 ms becomes 1500000000.
  p.wait = std::chrono::milliseconds(1500);
  p.default_ = "d";
  const std::string want =
      R"({"owner":"bob","count":-3,"big":1,"small":7,"flag":true,"score":0.5,"items":["a","b"],)"
      R"("counts":{"a":2,"z":1},"extra":{"name":"x","n":1},"site":{"name":"s","n":2},)"
      R"("sites":[{"name":"t","n":3}],"raw":{"k":[1]},)"
      R"("any":{"a":[true,null,1.5,"x\u003c"],"b":1,"c":{}},"at":"2023-11-14T22:13:20.000005Z",)"
      R"("wait":1500000000,"default":"d"})";
  EXPECT_EQ(encode(p), want);

  // What is written reads back to the same record.
  Payload back;
  ASSERT_EQ(jsonStr(decode_strict(want, back)), "ok");
  // Payload declares no comparison of its own, so encoding it again is what compares all members
  // at once.
  EXPECT_EQ(encode(back), want);
  EXPECT_EQ(back.at, p.at);
  EXPECT_EQ(back.wait, p.wait);
}

TEST(JsonEncode, OmitEmptyPerType) {
  // The part that is present in every case, because neither a record nor a time ever counts as
  // empty.
  const std::string tail = R"("rec":{"name":"","n":0},"t":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(encode(Omit{}), "{" + tail);
  struct Case {
    // A plain function pointer is enough here, since lambdas without captures convert to it. Each
    // one changes a single member, and head is the text that this member should add before the
    // tail.
    void (*set)(Omit&);
    std::string head;
  };
  // Emptiness goes by value for numbers and by size for strings, lists and maps. Negative zero
  // equals zero and is left out, while a list holding one 0 is kept. A free-form value is kept
  // once it is not null, even if it is an empty object.
  const Case cases[] = {
      {[](Omit& o) { o.b = true; }, R"("b":true,)"},
      {[](Omit& o) { o.i = -1; }, R"("i":-1,)"},
      {[](Omit& o) { o.u = 1; }, R"("u":1,)"},
      {[](Omit& o) { o.d = 0.25; }, R"("d":0.25,)"},
      {[](Omit& o) { o.d = -0.0; }, ""},
      {[](Omit& o) { o.s = " "; }, R"("s":" ",)"},
      {[](Omit& o) { o.v = {0}; }, R"("v":[0],)"},
      {[](Omit& o) {
         // One entry makes the map non-empty, although both its key and its value are empty or
         // zero.
         o.m = {{"", 0}};
       },
       R"("m":{"":0},)"},
      // A present optional is not empty, whatever it holds (Go's non-nil pointer).
      {[](Omit& o) { o.o = 0; }, R"("o":0,)"},
      {[](Omit& o) { o.r = Raw{"0"}; }, R"("r":0,)"},
      {[](Omit& o) { o.a = boost::json::object(); }, R"("a":{},)"},
      {[](Omit& o) { o.a = 0; }, R"("a":0,)"},
      {[](Omit& o) { o.dur = std::chrono::nanoseconds(1); }, R"("dur":1,)"},
  };
  for (const auto& c : cases) {
    // Needs to be new for each case, or members set by earlier cases would show up in the text.
    Omit o;
    c.set(o);
    EXPECT_EQ(encode(o), "{" + c.head + tail);
  }
}

TEST(JsonEncode, NullOrEmptyContainers) {
  // The member both is missing here, while list and map, which have only nullempty, are written as
  // null.
  EXPECT_EQ(encode(Nulls{}), R"({"list":null,"map":null,"plain":[],"opt":null})");
  Nulls n;
  n.list = {"a"};
  n.map = {{"k", "v"}};
  // Creates a list that is present but empty, which has to come out as [] and not as the null of
  // an absent optional.
  n.opt.emplace();
  n.both = {"b"};
  EXPECT_EQ(encode(n), R"({"list":["a"],"map":{"k":"v"},"plain":[],"opt":[],"both":["b"]})");

  // Reading: null and [] both give an empty list; an optional list keeps the difference.
  Nulls r;
  // Old contents are put in first, so the checks below prove that reading clears them and does not
  // merely leave an empty list empty.
  r.list = {"old"};
  r.opt = std::vector<std::string>{"old"};
  ASSERT_EQ(jsonStr(decode_strict(R"({"list":null,"plain":[],"opt":[]})", r)), "ok");
  EXPECT_TRUE(r.list.empty());
  ASSERT_TRUE(r.opt.has_value());
  EXPECT_TRUE(r.opt->empty());
  // Uses the record that was just read: opt is present and empty at this point, and null has to
  // make it absent again.
  ASSERT_EQ(jsonStr(decode_strict(R"({"opt":null,"map":null})", r)), "ok");
  EXPECT_FALSE(r.opt.has_value());
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t", true, R"("\n\r\t")"},
      {std::string("\x01\b\f\x1f\x7f\0", 6), true, "\"\\u0001\\u0008\\u000c\\u001f\x7f\\u0000\""},
      {"<a href='x'>&amp;</a>", true, R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"<a href='x'>&amp;</a>", false, R"("<a href='x'>&amp;</a>")"},
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"é€😀\ufffd", true, "\"é€😀\ufffd\""},
      {"a\xff"
       "b",
       true, R"("a\ufffdb")"},
      {"\xe2\x80", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},            // an overlong form
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
    // The low-level function and the general encoder have to agree for the same HTML setting.
    EXPECT_EQ(encode(c.in, {.escape_html = c.html}), c.want);
  }
  // Map keys are escaped like strings.
  std::map<std::string, int> m{{"<k>", 1}, {"\xff", 2}};
  EXPECT_EQ(encode(m), R"({"\u003ck\u003e":1,"\ufffd":2})");
}

TEST(JsonEncode, MapKeysInByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4},
                               {"_", 5}, {"", 6},  {"aa", 7}};
  // Bytes are compared, not letters by language: "B" is 0x42, "_" is 0x5f, "a" is 0x61 and "é"
  // starts with 0xc3. A key that is a prefix of another comes first, so "a" precedes "aa".
  EXPECT_EQ(encode(m), R"({"":6,"B":3,"_":5,"a":2,"aa":7,"b":1,"é":4})");
  // Free-form objects too, whatever their insertion order.
  auto v = boost::json::parse(R"({"b":{"y":1,"x":2},"é":0,"a":[{"d":1,"c":2}]})");
  // Sorting applies at every level, including objects inside arrays: the inner d and c are swapped
  // as well.
  EXPECT_EQ(encode(v), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1},"é":0})");
}

TEST(JsonEncode, IntegersExact) {
  // The 64-bit limits would be damaged by a detour through double, where 9223372036854775807
  // rounds to 9223372036854775808.
  Ints v{std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::uint64_t>::max(),
         -128,
         65535,
         0};
  const std::string text =
      R"({"a":-9223372036854775808,"b":9223372036854775807,"c":18446744073709551615,)"
      R"("d":-128,"e":65535,"f":0})";
  EXPECT_EQ(encode(v), text);
  Ints back;
  ASSERT_EQ(jsonStr(decode_strict(text, back)), "ok");
  EXPECT_EQ(back.a, v.a);
  EXPECT_EQ(back.b, v.b);
  EXPECT_EQ(back.c, v.c);
  EXPECT_EQ(back.d, v.d);
  EXPECT_EQ(back.e, v.e);
}

TEST(JsonEncode, FloatsLikeGo) {
  struct Case {
    double v;
    std::string want;
  };
  // The wanted text has the fewest digits that read back to the same double. Plain notation runs
  // from 1e-6 up to just below 1e21, so 1e20 is written out in full and 1e21 becomes 1e+21. The
  // literal 9007199254740993 lies halfway between two doubles and is already 9007199254740992
  // before encoding.
  const Case doubles[] = {
      {0.1, "0.1"},
      {100, "100"},
      {-0.0, "-0"},
      {0, "0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {0.000001234, "0.000001234"},
      {12345.678, "12345.678"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(encode(c.v), c.want);
    // Starts at a value that is not in the table, so a reader that left it untouched would be
    // noticed.
    double back = 1;
    ASSERT_EQ(jsonStr(decode_strict(c.want, back)), "ok") << c.want;
    EXPECT_EQ(back, c.v) << c.want;
  }
  const Case floats[] = {
      {0.1f, "0.1"},   {1.1f, "1.1"}, {16777216.0f, "16777216"}, {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-7"},
  };
  // The table stores doubles, so the cast back to float matters: it selects the shortest digits
  // for a float. Encoded as a double, 0.1f would need 0.10000000149011612.
  for (const auto& c : floats) EXPECT_EQ(encode(static_cast<float>(c.v)), c.want);

  // JSON has no notation for these three values, so they can only be reported as errors.
  const std::pair<double, std::string> bad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, err] : bad) {
    auto r = try_encode(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), err);
    std::string out;
    // The building block reports the same error as try_encode, so the message does not depend on
    // the entry point.
    EXPECT_EQ(append_float(out, v).error().message(), err);
  }
  // encode writes null where Go would fail; try_encode reports it.
  Payload p;
  p.score = std::nan("");
  EXPECT_NE(encode(p).find(R"("score":null,)"), std::string::npos);
  Quoted q;
  q.f = std::numeric_limits<double>::infinity();
  // The null stands without quotes even though f is marked as_string, while its neighbours keep
  // theirs.
  EXPECT_EQ(encode(q), R"({"n":"0","b":"false","f":null,"d":"0","plain":0})");
  EXPECT_EQ(try_encode(q).error().message(), "json: unsupported value: +Inf");
}

TEST(JsonEncode, Times) {
  struct Case {
    base::Time t;
    std::string want;
  };
  // The fraction is as short as possible: none for whole seconds, .12 for 120000000 ns, and all
  // nine digits for 1 ns.
  const Case cases[] = {
      {base::Time(), R"("0001-01-01T00:00:00Z")"},
      {base::Time::from_unix(1700000000), R"("2023-11-14T22:13:20Z")"},
      {base::Time::from_unix(1700000000, 120000000), R"("2023-11-14T22:13:20.12Z")"},
      {base::Time::from_unix(1700000000, 1), R"("2023-11-14T22:13:20.000000001Z")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.t), c.want);
    // Starts at the current time because the first case expects the default time, which an
    // untouched default value would match by accident.
    base::Time back = base::Time::now();
    ASSERT_EQ(jsonStr(decode_strict(c.want, back)), "ok");
    EXPECT_EQ(back, c.t);
  }
  // This is the first second of year 10000, one past the last instant that a four-digit year can
  // express.
  base::Time far = base::Time::from_unix(253402300800);  // year 10000
  EXPECT_EQ(try_encode(far).error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
  // Other zones read as the same instant.
  base::Time t;
  ASSERT_EQ(jsonStr(decode_strict(R"("2023-11-14T23:13:20.5+01:00")", t)), "ok");
  // 23:13:20.5 at one hour ahead of UTC is 22:13:20.5 UTC, which is 1700000000 s plus 500000000
  // ns.
  EXPECT_EQ(t, base::Time::from_unix(1700000000, 500000000));
}

TEST(JsonEncode, RawTextCompacted) {
  struct Case {
    std::string raw;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {R"( { "a" : [ 1 , "<\u00e9>" ], "b": {} } )", true,
       R"({"a":[1,"\u003c\u00e9\u003e"],"b":{}})"},
      {R"( { "a" : [ 1 , "<\u00e9>" ] } )", false, R"({"a":[1,"<\u00e9>"]})"},
      {"\"\u2028\"", true, R"("\u2028")"},
      {"\"\u2028\"", false, "\"\u2028\""},
      {"[ ]", true, "[]"},
      {"-1.50e+3", true, "-1.50e+3"},
      {"", true, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(Raw{c.raw}, {.escape_html = c.html}), c.want) << c.raw;
  }
  // Text made only of spaces is an error, in contrast to the empty text above. The reader's
  // message follows a fixed prefix that names the raw type.
  const std::pair<std::string, std::string> bad[] = {
      {"{", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
  };
  for (const auto& [raw, err] : bad) {
    auto r = try_encode(Raw{raw});
    ASSERT_FALSE(r.ok()) << raw;
    EXPECT_EQ(r.error().message(),
              "json: error calling MarshalJSON for type json.RawMessage: " + err);
    // Broken raw text must not leak into the output, so encode puts null in its place.
    EXPECT_EQ(encode(Raw{raw}), "null");
  }
}

TEST(JsonEncode, IndentedForm) {
  Tree t;
  t.name = "a";
  t.tags = {"x", "y"};
  t.env = {{"b", "2"}, {"a", "1"}};
  t.site = {"s", 1};
  t.sites = {{"t", 2}};
  t.raw = Raw{R"({"k": [1, {}], "e": [ ]})"};
  t.any = boost::json::parse(R"({"z":[],"y":{"w":null}})");
  // The wanted text is a raw string literal, so its line breaks and leading spaces are part of the
  // comparison and must not be reformatted.
  EXPECT_EQ(encode(t, {.indent = "  "}), R"({
  "name": "a",
  "tags": [
    "x",
    "y"
  ],
  "env": {
    "a": "1",
    "b": "2"
  },
  "site": {
    "name": "s",
    "n": 1
  },
  "sites": [
    {
      "name": "t",
      "n": 2
    }
  ],
  "raw": {
    "k": [
      1,
      {}
    ],
    "e": []
  },
  "empty": [],
  "none": {},
  "any": {
    "y": {
      "w": null
    },
    "z": []
  }
})");
  // Omitted members leave neither blank lines nor stray commas, and the indent string is repeated
  // once per level, here a single space.
  EXPECT_EQ(encode(Omit{}, {.indent = " "}), R"({
 "rec": {
  "name": "",
  "n": 0
 },
 "t": "0001-01-01T00:00:00Z"
})");
  EXPECT_EQ(encode(std::vector<int>{}, {.indent = "  "}), "[]");
  EXPECT_EQ(encode(Nulls{}, {.indent = "\t"}),
            "{\n\t\"list\": null,\n\t\"map\": null,\n\t\"plain\": [],\n\t\"opt\": null\n}");
}

// ---- Strict decoding ----

TEST(JsonDecodeStrict, EmptyNullAndTrailingBytes) {
  struct Case {
    std::string in, err;
  };
  // Reading stops after the first complete value, so "nullx" and a second object are accepted.
  // Empty input succeeds and changes nothing, while input of only white space is an error.
  const Case cases[] = {
      {"", "ok"},
      {"null", "ok"},
      {" null ", "ok"},
      {"nullx", "ok"},
      {R"({"owner":"a"} trailing {)", "ok"},
      {R"({"owner":"a"}{"owner":"b"})", "ok"},
      {" ", "EOF: no JSON value, only white space"},
      {"\n\t\r ", "EOF: no JSON value, only white space"},
  };
  for (const auto& c : cases) {
    Payload p;
    p.owner = "keep";
    p.count = 5;
    EXPECT_EQ(jsonStr(decode_strict(c.in, p)), c.err) << c.in;
    if (c.err == "ok") {
      // Only inputs that mention owner may change it. With two objects in a row the expected "a"
      // shows that the second is not read.
      EXPECT_EQ(p.owner, c.in.find("owner") != std::string::npos ? "a" : "keep") << c.in;
      EXPECT_EQ(p.count, 5);
    }
  }
  // decode_strict_as starts from the zero value.
  auto p = decode_strict_as<Payload>("");
  ASSERT_TRUE(p.ok());
  // Compared through their text: empty input has to give the same record as a default one.
  EXPECT_EQ(encode(*p), encode(Payload{}));
}

TEST(JsonDecodeStrict, UnknownFieldsAtAnyDepth) {
  struct Case {
    std::string in, strict, lenient;
  };
  // The nested cases show that the refusal reaches records inside records, lists and optionals.
  // The error names only the innermost key, and in it é is printed while U+2028 stays escaped. In
  // the last case the bad '}' is byte 19, counted from 1, and only the strict reader says so.
  const Case cases[] = {
      {R"({"owner":"a","nope":1})", R"(json: unknown field "nope")", "ok"},
      {R"({"site":{"name":"x","zzz":true}})", R"(json: unknown field "zzz")", "ok"},
      {R"({"sites":[{"n":1},{"q":[1,{"x":2}]}]})", R"(json: unknown field "q")", "ok"},
      {R"({"extra":{"Nn":1}})", R"(json: unknown field "Nn")", "ok"},
      {R"({"a\"b\n":1})", R"(json: unknown field "a\"b\n")", "ok"},
      {R"({"\u00e9\u2028":1})", R"(json: unknown field "é\u2028")", "ok"},
      // Members holding raw or free-form JSON take any keys.
      {R"({"raw":{"zzz":1},"any":{"q":[{"r":1}]}})", "ok", "ok"},
      // The first error wins; a syntax error wins over all others.
      {R"({"nope":1,"count":"x"})", R"(json: unknown field "nope")",
       R"(json: cannot unmarshal string into field "count" of type int)"},
      {R"({"nope":1,"count":})", "invalid character '}' looking for beginning of value: at byte 19",
       "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Payload p;
    EXPECT_EQ(jsonStr(decode_strict(c.in, p)), c.strict) << c.in;
    Payload q;
    EXPECT_EQ(jsonStr(decode(c.in, q)), c.lenient) << c.in;
  }
  Payload p;
  // The value of the unknown key is skipped as a whole, nested parts included, and count after it
  // must still be read.
  ASSERT_EQ(jsonStr(decode(R"({"owner":"a","zzz":{"x":[1,{"y":null}]},"count":2})", p)), "ok");
  EXPECT_EQ(p.owner, "a");
  EXPECT_EQ(p.count, 2);
}

TEST(JsonDecodeStrict, KeyMatching) {
  struct Case {
    std::string in, name, other, kind;
  };
  const Case cases[] = {
      {R"({"name":"n"})", "n", "", ""},
      {R"({"Name":"x"})", "", "x", ""},  // exact match with the key of another member
      {R"({"NAME":"y"})", "y", "", ""},  // otherwise the first member whose key folds alike
      {R"({"nAmE":"z","KIND":"k"})", "z", "", "k"},
      {R"({"\u212aind":"kelvin"})", "", "", "kelvin"},
      {R"({"name":"a","name":"b","NAME":"c"})", "c", "", ""},  // the last duplicate wins
  };
  for (const auto& c : cases) {
    Keys k;
    ASSERT_EQ(jsonStr(decode_strict(c.in, k)), "ok") << c.in;
    EXPECT_EQ(k.name, c.name) << c.in;
    EXPECT_EQ(k.other, c.other) << c.in;
    EXPECT_EQ(k.kind, c.kind) << c.in;
  }
  Payload p;
  ASSERT_EQ(jsonStr(decode_strict(R"({"OWNER":"x","Count":3,"DEFAULT":"d"})", p)), "ok");
  EXPECT_EQ(p.owner, "x");
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(p.default_, "d");
  // Folding concerns case only: the extra underscore makes this a different key.
  EXPECT_EQ(jsonStr(decode_strict(R"({"own_er":"x"})", p)), R"(json: unknown field "own_er")");
}

TEST(JsonDecodeStrict, DuplicatesAndNulls) {
  Payload p;
  ASSERT_EQ(
      jsonStr(decode_strict(R"({"owner":"a","owner":"b","items":["x","y"],"items":["z"],)"
                            R"("counts":{"k":1,"k":2,"j":0},"site":{"name":"s"},"site":{"n":4}})",
                            p)),
      "ok");
  EXPECT_EQ(p.owner, "b");
  // The second list replaces the first; appending would have given x, y, z.
  EXPECT_EQ(p.items, std::vector<std::string>{"z"});
  EXPECT_EQ(p.counts, (std::map<std::string, int>{{"j", 0}, {"k", 2}}));
  EXPECT_EQ(p.site.name, "s");  // a repeated record is read into the same member, as in Go
  EXPECT_EQ(p.site.n, 4);

  // null leaves a member as it is; lists, maps and optionals become empty; raw keeps "null".
  p.count = 5;
  // These members are given values first, so that it shows which of them null clears and which it
  // leaves alone.
  p.extra = Inner{"e", 1};
  p.any = 3;
  p.at = base::Time::from_unix(1);
  ASSERT_EQ(jsonStr(decode_strict(R"({"owner":null,"count":null,"items":null,"counts":null,)"
                                  R"("extra":null,"site":null,"raw":null,"any":null,"at":null})",
                                  p)),
            "ok");
  EXPECT_EQ(p.owner, "b");
  EXPECT_EQ(p.count, 5);
  EXPECT_TRUE(p.items.empty());
  EXPECT_TRUE(p.counts.empty());
  EXPECT_FALSE(p.extra.has_value());
  EXPECT_EQ(p.site.n, 4);
  // The raw member receives the four characters of the literal, not an empty text.
  EXPECT_EQ(p.raw.text, "null");
  EXPECT_TRUE(p.any.is_null());
  EXPECT_EQ(p.at, base::Time::from_unix(1));
}

TEST(JsonDecodeStrict, WrongTypesAndNumbers) {
  const std::string into = "json: cannot unmarshal ";
  struct Case {
    std::string in, err;
  };
  // The field is given as a dotted path without list positions, so a bad n inside sites is
  // "sites.n". The type is the one expected at that spot: a string for the whole list fails
  // against []string, a number inside it against string. Of two wrong members the first is
  // reported. The limits are tried one step outside, such as 2147483648 for int, and an unsigned
  // member refuses even -0.
  const Case cases[] = {
      {R"({"count":"5"})", "string into field \"count\" of type int"},
      {R"({"owner":5})", "number into field \"owner\" of type string"},
      {R"({"flag":1})", "number into field \"flag\" of type bool"},
      {R"({"owner":true})", "bool into field \"owner\" of type string"},
      {R"({"items":"a"})", "string into field \"items\" of type []string"},
      {R"({"items":["a",1]})", "number into field \"items\" of type string"},
      {R"({"counts":[]})", "array into field \"counts\" of type map[string]int"},
      {R"({"counts":{"a":true}})", "bool into field \"counts\" of type int"},
      {R"({"site":"x"})", "string into field \"site\" of type json.Inner"},
      {R"({"site":{"n":"x"}})", "string into field \"site.n\" of type int"},
      {R"({"sites":[{"n":[]}]})", "array into field \"sites.n\" of type int"},
      {R"({"sites":{}})", "object into field \"sites\" of type []json.Inner"},
      {R"({"extra":{"name":false}})", "bool into field \"extra.name\" of type string"},
      {R"({"wait":"1s"})", "string into field \"wait\" of type time.Duration"},
      {R"([1])", "array into Go value of type json.Payload"},
      {R"("x")", "string into Go value of type json.Payload"},
      {R"({"count":"x","owner":5})", "string into field \"count\" of type int"},
      // Integers refuse fractions, exponents and values beyond their type.
      {R"({"count":1.5})", "number 1.5 into field \"count\" of type int"},
      {R"({"count":1.0})", "number 1.0 into field \"count\" of type int"},
      {R"({"count":1e2})", "number 1e2 into field \"count\" of type int"},
      {R"({"count":2147483648})", "number 2147483648 into field \"count\" of type int"},
      {R"({"big":9223372036854775808})",
       "number 9223372036854775808 into field \"big\" of type int64"},
      {R"({"big":-9223372036854775809})",
       "number -9223372036854775809 into field \"big\" of type int64"},
      {R"({"small":-1})", "number -1 into field \"small\" of type uint32"},
      {R"({"small":-0})", "number -0 into field \"small\" of type uint32"},
      {R"({"small":4294967296})", "number 4294967296 into field \"small\" of type uint32"},
      {R"({"score":1e400})", "number 1e400 into field \"score\" of type float64"},
      {R"({"any":[1e400]})", "number 1e400 into field \"any\" of type float64"},
      // The key in the text names the member, not its C++ name.
      {R"({"default":1})", "number into field \"default\" of type string"},
  };
  for (const auto& c : cases) {
    Payload p;
    EXPECT_EQ(jsonStr(decode_strict(c.in, p)), into + c.err) << c.in;
  }
  // Times fail with the time parser's text.
  Payload p;
  EXPECT_EQ(jsonStr(decode_strict(R"({"at":5})", p)),
            "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_EQ(
      jsonStr(decode_strict(R"({"at":"yesterday"})", p)),
      R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")");

  // Values just inside the limits. A signed member takes -0, and -1.5e-400 is too small for a
  // double and becomes zero without an error, whereas 1e400 above is refused.
  ASSERT_EQ(jsonStr(decode_strict(R"({"count":-0,"big":-9223372036854775808,"small":4294967295,)"
                                  R"("score":-1.5e-400,"wait":-5})",
                                  p)),
            "ok");
  EXPECT_EQ(p.count, 0);
  EXPECT_EQ(p.big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(p.small, 4294967295u);
  EXPECT_EQ(p.score, 0);
  EXPECT_EQ(p.wait, std::chrono::nanoseconds(-5));
  Ints i;
  EXPECT_EQ(jsonStr(decode_strict(R"({"d":128})", i)),
            into + "number 128 into field \"d\" of type int8");
  // 1e39 would fit a double but exceeds the largest float, about 3.4e38, so the range of the
  // member's own type decides.
  EXPECT_EQ(jsonStr(decode_strict(R"({"f":1e39})", i)),
            into + "number 1e39 into field \"f\" of type float32");
}

TEST(JsonDecodeStrict, StringsAndRawBytes) {
  Payload p;
  ASSERT_EQ(
      jsonStr(decode_strict("{\"owner\":\"a\\u00e9\\ud83d\\ude00\\ud800x\\/\\b\\f\\u0000\\\"\","
                            "\"items\":[\"a\xff"
                            "b\",\"\xe2\x82\xac\",\"\\udc00\\ud800\\udc00\"],"
                            "\"counts\":{\"k\xc0\":1}}",
                            p)),
      "ok");
  EXPECT_EQ(p.owner, std::string("aé😀\ufffdx/\b\f\0\"", 16));
  EXPECT_EQ(p.items, (std::vector<std::string>{"a\ufffd"
                                               "b",
                                               "€", "\ufffd𐀀"}));
  // An invalid byte in a map key is replaced just as in a string value.
  EXPECT_EQ(p.counts.count("k\ufffd"), 1u);

  // Raw members keep their bytes exactly, white space and escapes included.
  const std::string raw = "{\"b\" : [1, 2.50, \"\\u00e9\", null] ,\"c\":\"\xff\"}";
  ASSERT_EQ(jsonStr(decode_strict("{\"raw\": " + raw + " , \"owner\":\"o\"}", p)), "ok");
  EXPECT_EQ(p.raw.text, raw);
  ASSERT_EQ(jsonStr(decode_strict(R"({"raw":"x"})", p)), "ok");
  EXPECT_EQ(p.raw.text, R"("x")");

  // Free-form values: integers stay exact, other numbers become doubles.
  ASSERT_EQ(jsonStr(decode_strict(
                R"({"any":{"b":[1,-2,18446744073709551615,1.0,2.5e3,"x",true,null],"a":{}}})", p)),
            "ok");
  EXPECT_EQ(encode(p.any), R"({"a":{},"b":[1,-2,18446744073709551615,1,2500,"x",true,null]})");
  // The way a number is written decides its type: 1 is an integer, but 1.0 is a double, although
  // both are written back as 1.
  EXPECT_TRUE(p.any.at("b").at(0).is_int64());
  EXPECT_TRUE(p.any.at("b").at(3).is_double());
}

TEST(JsonDecodeStrict, SyntaxErrors) {
  struct Case {
    std::string in, strict, lenient;
  };
  // An empty lenient text means the same message as strict. The two differ when the text ends
  // early, where each has its own wording, and when something follows the value, which only the
  // lenient reader refuses. In 01 the 0 is already a complete number, so the 1 is the unexpected
  // character. A byte such as 0xff is shown as the character with that code, ÿ.
  const Case cases[] = {
      {"{", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"owner")", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"owner":"a)", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"owner":"a")", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"count":tr)", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"count":-)", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"owner" "a"})", "invalid character '\"' after object key", ""},
      {R"({"owner":"a" "count":1})", "invalid character '\"' after object key:value pair", ""},
      {R"({"count":tru})", "invalid character '}' in literal true (expecting 'e')", ""},
      {R"({"count":nul})", "invalid character '}' in literal null (expecting 'l')", ""},
      {R"({"count":fals})", "invalid character '}' in literal false (expecting 'e')", ""},
      {R"({"count":-})", "invalid character '}' in numeric literal", ""},
      {R"({"count":1.})", "invalid character '}' after decimal point in numeric literal", ""},
      {R"({"count":1e+})", "invalid character '}' in exponent of numeric literal", ""},
      {R"({"count":01})", "invalid character '1' after object key:value pair", ""},
      {R"({"count":+1})", "invalid character '+' looking for beginning of value", ""},
      {"x", "invalid character 'x' looking for beginning of value", ""},
      {"{\"owner\":\"a\nb\"}", "invalid character '\\n' in string literal", ""},
      {"{\"owner\":\"a\x01\"}", "invalid character '\\x01' in string literal", ""},
      {R"({"owner":"\x"})", "invalid character 'x' in string escape code", ""},
      {R"({"owner":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape", ""},
      {R"({,})", "invalid character ',' looking for beginning of object key string", ""},
      {R"({"owner":"a",})", "invalid character '}' looking for beginning of object key string", ""},
      {R"({"items":["a",]})", "invalid character ']' looking for beginning of value", ""},
      {R"({"items":["a" "b"]})", "invalid character '\"' after array element", ""},
      {R"({"raw":[1,]})", "invalid character ']' looking for beginning of value", ""},
      {R"({"raw":{"a":1,}})", "invalid character '}' looking for beginning of object key string",
       ""},
      {R"({"any":{"a" 1}})", "invalid character '1' after object key", ""},
      {R"({"any":[1 2]})", "invalid character '2' after array element", ""},
      {R"({"nope":[1 2]})", "invalid character '2' after array element", ""},
      {R"({"owner":'a'})", "invalid character '\\'' looking for beginning of value", ""},
      {"\xff", "invalid character 'ÿ' looking for beginning of value", ""},
      {"\x85", "invalid character '\\u0085' looking for beginning of value", ""},
      {R"({"owner":"a"} x)", "ok", "invalid character 'x' after top-level value"},
      {"nullx", "ok", "invalid character 'x' after top-level value"},
      {"{} \n", "ok", "ok"},
      {"", "ok", "unexpected end of JSON input"},
      {"  ", "EOF", "unexpected end of JSON input"},
  };
  // The strict reader adds where the text went wrong (below); the reader's own words come first.
  auto without_place = [](std::string msg) {
    // Cuts the message down to the words shared with the other readers. Everything from ": at " on
    // is dropped.
    if (auto at = msg.find(": at "); at != std::string::npos) msg.resize(at);
    for (std::string_view eof : {"unexpected EOF: ", "EOF: "}) {
      // The size minus 2 keeps the words and drops the colon and space: "EOF: " has 5 characters,
      // so 3 remain. A message shortened by the longer prefix no longer matches the shorter one.
      if (msg.starts_with(eof)) msg.resize(eof.size() - 2);
    }
    return msg;
  };
  for (const auto& c : cases) {
    Payload p;
    EXPECT_EQ(without_place(jsonStr(decode_strict(c.in, p))), c.strict) << c.in;
    Payload q;
    EXPECT_EQ(jsonStr(decode(c.in, q)), c.lenient.empty() ? c.strict : c.lenient) << c.in;
  }
}

// A payload's sender learns where it went wrong: the byte, with line and column when the text has
// several lines, how long a cut-off text was, and that a blank one holds nothing.
TEST(JsonDecodeStrict, SyntaxErrorsSayWhere) {
  struct Case {
    std::string in, want;
  };
  // Bytes, lines and columns count from 1. In the third case the first three lines take 2, 16 and
  // 14 bytes, so the brace is byte 33. A line break inside a string counts as the last column of
  // the line it ends, here column 12.
  const Case cases[] = {
      {R"({"owner":})", "invalid character '}' looking for beginning of value: at byte 10"},
      {"x", "invalid character 'x' looking for beginning of value: at byte 1"},
      {"{\n  \"owner\": \"a\",\n  \"count\": 1,\n}",
       "invalid character '}' looking for beginning of object key string: at line 4, column 1 "
       "(byte 33)"},
      {"{\"owner\":\"a\n\"}",
       "invalid character '\\n' in string literal: at line 1, column 12 "
       "(byte 12)"},
      {R"({"owner":"a")", "unexpected EOF: the JSON value is cut off after 12 bytes"},
      {"\n ", "EOF: no JSON value, only white space"},
  };
  for (const auto& c : cases) {
    Payload p;
    EXPECT_EQ(jsonStr(decode_strict(c.in, p)), c.want) << c.in;
  }
  // The lenient reader and the stream reader keep Go's words alone.
  Payload q;
  EXPECT_EQ(jsonStr(decode(R"({"owner":})", q)),
            "invalid character '}' looking for beginning of value");
  EXPECT_EQ(decode_first(R"({"owner":})", q).error().message(),
            "invalid character '}' looking for beginning of value");
}

TEST(JsonDecodeFirst, ReadsOneValueLikeAStreamDecoder) {
  struct Case {
    std::string in;
    UnknownKeys unknown;
    std::string want;  // "ok N" with the bytes used, or the error
  };
  // The count includes leading white space but nothing after the value: two spaces and 13 bytes
  // give 15. Unlike decode_strict, empty input is an EOF error here. A wrong type is reported only
  // once the value is complete, so a cut-off text gives "unexpected EOF" instead. A non-breaking
  // space is not JSON white space, so its first byte is refused.
  const Case cases[] = {
      {"", UnknownKeys::skip, "EOF"},
      {" \n\t\r", UnknownKeys::skip, "EOF"},
      {R"({"owner":"a"})", UnknownKeys::skip, "ok 13"},
      {R"(  {"owner":"a"} {"owner":"b"})", UnknownKeys::skip, "ok 15"},
      {R"({"owner":"a"}x)", UnknownKeys::skip, "ok 13"},
      {"null{", UnknownKeys::skip, "ok 4"},
      {R"({"owner":"a","zzz":{"q":[1]}})", UnknownKeys::skip, "ok 29"},
      {R"({"owner":"a","zzz":{"q":[1]}})", UnknownKeys::refuse, R"(json: unknown field "zzz")"},
      {R"({"owner":"a")", UnknownKeys::skip, "unexpected EOF"},
      {"\n{\"owner\"", UnknownKeys::skip, "unexpected EOF"},
      {R"({"count":"x")", UnknownKeys::skip, "unexpected EOF"},
      {R"({"count":"x"})", UnknownKeys::skip,
       R"(json: cannot unmarshal string into field "count" of type int)"},
      // A syntax error later in the value wins over an earlier wrong type.
      {R"({"count":"x",})", UnknownKeys::skip,
       "invalid character '}' looking for beginning of object key string"},
      {"x", UnknownKeys::skip, "invalid character 'x' looking for beginning of value"},
      {"\xc2\xa0{}", UnknownKeys::skip, "invalid character 'Â' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Payload p;
    auto used = decode_first(c.in, p, c.unknown);
    EXPECT_EQ(used.ok() ? "ok " + std::to_string(*used) : used.error().message(), c.want) << c.in;
    if (used.ok() && c.in.find("owner") != std::string::npos) {
      EXPECT_EQ(p.owner, "a") << c.in;
    }
  }
  // A number at the top level ends at the first byte that cannot continue it.
  for (auto [in, want, n] :
       {std::tuple{"12 3", 12, 2}, {"7", 7, 1}, {"01", 0, 1}, {"-4x", -4, 2}}) {
    // Differs from all the wanted numbers, so each check proves that the value was stored. For
    // "01" the value is 0 with one byte used, since a leading zero ends the number.
    int v = -1;
    auto used = decode_first(in, v);
    ASSERT_TRUE(used.ok()) << in << ": " << used.error().message();
    EXPECT_EQ(*used, static_cast<size_t>(n)) << in;
    EXPECT_EQ(v, want) << in;
  }
  int v = 0;
  // A lone minus sign is an unfinished number, so the end of the text is an error here and does
  // not complete a value.
  EXPECT_EQ(decode_first("-", v).error().message(), "unexpected EOF");
}

TEST(JsonDecodeStrict, DeepNestingRefused) {
  // Builds that many opening brackets followed by as many closing ones, which is valid JSON of
  // exactly that depth.
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  const std::string too_deep = "invalid character '[' exceeded max depth: at byte ";
  // The record itself is the first level.
  for (std::string key : {"raw", "any", "unknown"}) {
    Payload p;
    // With 9999 arrays inside the record the depth is 10000, the deepest accepted. The lenient
    // reader is used because the strict one would refuse the key "unknown".
    EXPECT_EQ(jsonStr(decode(R"({")" + key + R"(":)" + nested(9999) + "}", p)), "ok") << key;
    // One more array goes over the limit, and this error also wins over the unknown key. The
    // position is that of the last opening bracket: for raw, 3 key bytes plus 4 for the brace,
    // quotes and colon, plus 10000, gives 10007.
    EXPECT_EQ(jsonStr(decode_strict(R"({")" + key + R"(":)" + nested(10000) + "}", p)),
              too_deep + std::to_string(key.size() + 4 + 10000))
        << key;
  }
  boost::json::value v;
  // With no record around them, all 10000 levels are available to the arrays.
  EXPECT_EQ(jsonStr(decode_strict(nested(10000), v)), "ok");
  EXPECT_EQ(jsonStr(decode_strict(nested(10001), v)), too_deep + "10001");
  // The brackets are never closed, yet the error is about depth and not about the end of the text:
  // reading stops at bracket 10001.
  EXPECT_EQ(jsonStr(decode_strict(std::string(100000, '['), v)), too_deep + "10001");
  EXPECT_EQ(encode(Raw{nested(3)}), "[[[]]]");
}

TEST(JsonDecodeStrict, StringOption) {
  // The values follow the declaration order n, b, f, d, plain; the duration is 1500 ns and is
  // written as "1500".
  Quoted q{5, true, 0.5, std::chrono::nanoseconds(1500), 7};
  const std::string text = R"({"n":"5","b":"true","f":"0.5","d":"1500","plain":7})";
  EXPECT_EQ(encode(q), text);
  Quoted back;
  ASSERT_EQ(jsonStr(decode_strict(text, back)), "ok");
  EXPECT_EQ(encode(back), text);

  struct Case {
    std::string in, err;
  };
  // Null is accepted both bare and in quotes. Quoted text that is no value of the right kind gets
  // the message about the string option, while "1.5" is a proper number and so fails with the
  // ordinary integer error. Without the option a quoted number is simply a string of the wrong
  // type.
  const Case cases[] = {
      {R"({"n":null,"b":"null"})", "ok"},
      {R"({"n":5})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"n":"x"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "x" into int64)"},
      {R"({"b":"1"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "1" into bool)"},
      {R"({"n":""})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "" into int64)"},
      {R"({"n":"1.5"})", "json: cannot unmarshal number 1.5 into field \"n\" of type int64"},
      {R"({"plain":"1"})", "json: cannot unmarshal string into field \"plain\" of type int"},
  };
  for (const auto& c : cases) {
    Quoted x;
    EXPECT_EQ(jsonStr(decode_strict(c.in, x)), c.err) << c.in;
  }
}

TEST(JsonDecodeStrict, TopLevelTypes) {
  auto v = decode_strict_as<std::vector<int>>("[1, 2,3]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<int>{1, 2, 3}));
  auto m = decode_strict_as<std::map<std::string, std::optional<int>>>(R"({"a":1,"b":null})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("a"), 1);
  EXPECT_FALSE(m->at("b").has_value());
  // The message speaks of an object because empty input is read like {}. A record accepts that
  // without any change, but a list cannot.
  EXPECT_EQ(decode_strict_as<std::vector<int>>("").error().message(),
            "json: cannot unmarshal object into Go value of type []int");
  // The lenient reader looks at the whole text but allows white space after the value.
  EXPECT_EQ(decode_as<std::string>("\"x\" ").value(), "x");
}

}  // namespace
}  // namespace quillmar::json
