// The JSON mapping of records: encoding and decoding that behave like Go's encoding/json.
//
// A record is a plain struct whose members are named like their JSON keys and described once with
// Boost.Describe; per-member options come from a json_options function found by argument-dependent
// lookup (declare it next to the record, so that every file sees the same options):
//
//   struct Site {
//     std::string domain;
//     std::vector<std::string> aliases;
//     std::optional<int> port;  // absent or null <-> nullopt
//     std::string default_;     // key "default": a trailing '_' is dropped
//   };
//   BOOST_DESCRIBE_STRUCT(Site, (), (domain, aliases, port, default_))
//   constexpr auto json_options(const Site*) {
//     return std::array{json::Opt{"aliases", json::omitempty}, json::Opt{"port", json::omitempty}};
//   }
//
// Member types: bool, integers, double and float, std::string (any bytes), std::vector<T>,
// std::map<std::string, T>, std::optional<T> (Go's pointer), described records, base::Time (an
// RFC 3339 text), base::Duration (integer nanoseconds), json::Raw (JSON text kept byte for byte)
// and boost::json::value (any JSON value; include <boost/json/value.hpp> to use it).
//
// Encoding writes keys in declaration order, map keys sorted by bytes, strings with Go's escapes
// (invalid UTF-8 as \ufffd) and numbers in Go's shortest form. Strict decoding (job payloads)
// refuses unknown keys at any depth; lenient decoding (files, outside programs) skips them. Both
// match keys exactly first and then without regard to ASCII case, let the last duplicate win, leave
// a member unchanged for null (containers, optionals: emptied) and refuse wrong types, fractions
// and out-of-range numbers for integers, with Go's error texts, except that a member is named by
// its key path in the text, not by the record that holds it:
// `json: cannot unmarshal string into field "site.port" of type int`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>

#include "base/error.h"
#include "base/time.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace quillmar::json {

// Member options (bit flags).
// The key is left out when the value is empty: false, 0, "", an empty vector or map, nullopt, an
// empty Raw or a null boost::json::value. Records and times are never empty.
inline constexpr unsigned omitempty = 1u << 0;
// An empty vector or map is written as null (Go's nil slice or map) instead of [] or {}.
inline constexpr unsigned nullempty = 1u << 1;
// A bool, number or duration is written and read as a JSON string ("5"), Go's ",string".
inline constexpr unsigned as_string = 1u << 2;

// The options of one member: member is its C++ name; key, when set, replaces the JSON key.
struct Opt {
  std::string_view member;
  unsigned flags = 0;
  std::string_view key = {};
};

// A JSON value kept as its text (Go's json.RawMessage). Decoding stores the member's exact bytes;
// encoding writes the text compacted, or null when it is empty.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

struct EncodeOptions {
  // Write <, > and & inside strings as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // "" gives the compact form; otherwise one line per member and element, each level indented by
  // this text, "key": value with one blank, {} and [] when empty (Go's MarshalIndent("", indent)).
  std::string indent = {};
};

// One JSON string literal of s, with Go's escapes: \" \\ \n \r \t, other control characters as
// \u00XX, U+2028 and U+2029 as \u2028 and \u2029, invalid UTF-8 as \ufffd, and with escape_html
// <, > and & as \u003c, \u003e and \u0026.
void append_string(std::string& out, std::string_view s, bool escape_html);

// A number as Go writes a float64 (bits 64) or float32 (bits 32): the shortest text that reads
// back the same, without exponent for 1e-6 <= |v| < 1e21 ("0.1", "100", "-0"), else with one
// ("1e+21", "1e-7"). NaN and infinities fail with "json: unsupported value: NaN".
base::Result<void> append_float(std::string& out, double v, int bits = 64);

namespace detail {

enum class Kind : std::uint8_t {
  boolean,
  signed_int,
  unsigned_int,
  floating,
  string,
  vector,
  map,
  optional,
  record,
  time,
  duration,
  raw,
  any,
};

struct Codec;
using CodecRef = const Codec& (*)();

struct Field {
  std::string_view key;
  unsigned flags;
  CodecRef codec;
  void* (*member)(void* record);
};

// How to reach the values of one C++ type; the reader and writer in json.cpp do the work.
struct Codec {
  Kind kind;
  std::uint8_t size = 0;       // bytes of a number
  std::string_view name = {};  // Go name of a number type; the C++ name of a record
  CodecRef elem = nullptr;     // element of a vector, map or optional
  // vector: element count, element i, a new element at the end, clear.
  // optional: 0 or 1, the value, the value (made when absent), reset.
  // map: entry count, -, -, clear, each entry in key order, the (reset) value of a key.
  std::size_t (*count)(const void*) = nullptr;
  const void* (*at)(const void*, std::size_t) = nullptr;
  void* (*grow)(void*) = nullptr;
  void (*clear)(void*) = nullptr;
  void (*each)(const void*, void*, void (*)(void*, const std::string&, const void*)) = nullptr;
  void* (*slot)(void*, std::string&&) = nullptr;
  const Field* fields = nullptr;
  std::size_t nfields = 0;
};

template <class T>
constexpr Codec make_codec();

template <class T>
inline constexpr Codec codec_v = make_codec<T>();

template <class T>
const Codec& codec_ref() {
  return codec_v<T>;
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The qualified C++ name of T, e.g. "quillmar::model::Site".
template <class T>
constexpr std::string_view type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  std::size_t start = p.find("T = ") + 4;
  std::size_t end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1   ? "uint8"
           : sizeof(T) == 2 ? "uint16"
           : sizeof(T) == 4 ? "uint32"
                            : "uint64";
  }
}

constexpr auto kMembers = boost::describe::mod_public | boost::describe::mod_inherited;
template <class T>
using Members = boost::describe::describe_members<T, kMembers>;

template <class T>
constexpr auto options_of() {
  if constexpr (requires { json_options(static_cast<const T*>(nullptr)); }) {
    return json_options(static_cast<const T*>(nullptr));
  } else {
    return std::array<Opt, 0>{};
  }
}

template <template <class...> class L, class... D>
constexpr bool describes(std::string_view member, L<D...>) {
  return ((std::string_view(D::name) == member) || ...);
}

template <class T>
constexpr bool options_valid() {
  for (const Opt& o : options_of<T>()) {
    if (!describes(o.member, Members<T>{})) return false;
  }
  return true;
}

template <class T, class D>
void* member_of(void* record) {
  return &(static_cast<T*>(record)->*D::pointer);
}

template <class T, class D>
constexpr Field make_field() {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  std::string_view name = D::name;
  Field f{name, 0, &codec_ref<M>, &member_of<T, D>};
  if (!f.key.empty() && f.key.back() == '_') f.key.remove_suffix(1);
  for (const Opt& o : options_of<T>()) {
    if (o.member != name) continue;
    f.flags = o.flags;
    if (!o.key.empty()) f.key = o.key;
  }
  return f;
}

template <class T, template <class...> class L, class... D>
constexpr auto make_fields(L<D...>) {
  return std::array<Field, sizeof...(D)>{make_field<T, D>()...};
}

template <class T>
inline constexpr auto fields_v = make_fields<T>(Members<T>{});

// as_string applies to bools, numbers and durations only.
template <class T, class D>
constexpr bool string_flag_valid() {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  return !(make_field<T, D>().flags & as_string) || std::is_arithmetic_v<M> ||
         std::is_same_v<M, base::Duration>;
}

template <class T, template <class...> class L, class... D>
constexpr bool string_flags_valid(L<D...>) {
  return (string_flag_valid<T, D>() && ...);
}

template <class T>
constexpr Codec make_codec() {
  if constexpr (std::is_same_v<T, bool>) {
    return Codec{Kind::boolean, 1, "bool"};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                      !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                      !std::is_same_v<T, wchar_t>,
                  "character types have no JSON mapping; use std::string or an integer type");
    return Codec{std::is_signed_v<T> ? Kind::signed_int : Kind::unsigned_int, sizeof(T),
                 int_name<T>()};
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>,
                  "only double and float have a JSON mapping");
    return Codec{Kind::floating, sizeof(T), sizeof(T) == 8 ? "float64" : "float32"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Codec{Kind::string, 0, "string"};
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return Codec{Kind::time, 0, "time.Time"};
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    return Codec{Kind::duration, 8, "time.Duration"};
  } else if constexpr (std::is_same_v<T, Raw>) {
    return Codec{Kind::raw, 0, "json.RawMessage"};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return Codec{Kind::any, 0, "interface {}"};
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no JSON mapping");
    static_assert(!std::is_same_v<E, unsigned char>,
                  "a byte vector would be base64 in Go; use std::string");
    Codec c{Kind::vector};
    c.elem = &codec_ref<E>;
    c.count = [](const void* v) { return static_cast<const T*>(v)->size(); };
    c.at = [](const void* v, std::size_t i) -> const void* {
      return &(*static_cast<const T*>(v))[i];
    };
    c.grow = [](void* v) -> void* { return &static_cast<T*>(v)->emplace_back(); };
    c.clear = [](void* v) { static_cast<T*>(v)->clear(); };
    return c;
  } else if constexpr (is_map<T>::value) {
    using E = typename T::mapped_type;
    Codec c{Kind::map};
    c.elem = &codec_ref<E>;
    c.count = [](const void* v) { return static_cast<const T*>(v)->size(); };
    c.clear = [](void* v) { static_cast<T*>(v)->clear(); };
    c.each = [](const void* v, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
      for (const auto& [k, e] : *static_cast<const T*>(v)) fn(ctx, k, &e);
    };
    c.slot = [](void* v, std::string&& key) -> void* {
      E& e = (*static_cast<T*>(v))[std::move(key)];
      e = E{};
      return &e;
    };
    return c;
  } else if constexpr (is_optional<T>::value) {
    using E = typename T::value_type;
    Codec c{Kind::optional};
    c.elem = &codec_ref<E>;
    c.count = [](const void* v) -> std::size_t { return static_cast<const T*>(v)->has_value(); };
    c.at = [](const void* v, std::size_t) -> const void* { return &**static_cast<const T*>(v); };
    c.grow = [](void* v) -> void* {
      T& o = *static_cast<T*>(v);
      if (!o) o.emplace();
      return &*o;
    };
    c.clear = [](void* v) { static_cast<T*>(v)->reset(); };
    return c;
  } else {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "no JSON mapping for this type: records need BOOST_DESCRIBE_STRUCT");
    static_assert(options_valid<T>(), "json_options names a member the record does not describe");
    static_assert(string_flags_valid<T>(Members<T>{}),
                  "json::as_string applies to bools, numbers and durations only");
    Codec c{Kind::record, 0, type_name<T>()};
    c.fields = fields_v<T>.data();
    c.nfields = fields_v<T>.size();
    return c;
  }
}

enum class Mode { strict, lenient };

// Go's errors, or the text (encode: never fails; unencodable values are written as null).
base::Result<std::string> encode(const void* v, const Codec& c, const EncodeOptions& o);
std::string encode_lossy(const void* v, const Codec& c, const EncodeOptions& o);
base::Result<void> decode(std::string_view text, void* out, const Codec& c, Mode m);
base::Result<std::size_t> decode_first(std::string_view text, void* out, const Codec& c, Mode m);

}  // namespace detail

// v as JSON, or Go's error for what Go cannot encode: NaN and infinite floats ("json: unsupported
// value: NaN"), a Raw that is not valid JSON, a time outside the years 0 to 9999.
template <class T>
base::Result<std::string> try_encode(const T& v, const EncodeOptions& o = {}) {
  return detail::encode(&v, detail::codec_v<T>, o);
}

// v as JSON. What try_encode refuses is written as null here (a time outside the years 0 to 9999
// is written as it is): for records whose values cannot fail, and where a partial record is
// better than none.
template <class T>
std::string encode(const T& v, const EncodeOptions& o = {}) {
  return detail::encode_lossy(&v, detail::codec_v<T>, o);
}

// Reads the first JSON value of text into out, the way Go's json.Decoder with
// DisallowUnknownFields does: an empty text counts as {}; a text of blanks only fails with "EOF"
// and one that breaks off with "unexpected EOF"; unknown keys fail with `json: unknown field "k"`;
// bytes after the first value are not read.
template <class T>
base::Result<void> decode_strict(std::string_view text, T& out) {
  return detail::decode(text, &out, detail::codec_v<T>, detail::Mode::strict);
}

// Reads text into out, the way Go's json.Unmarshal does: unknown keys are skipped; an empty or
// cut-off text fails with "unexpected end of JSON input"; anything but blanks after the value
// fails ("invalid character 'x' after top-level value").
template <class T>
base::Result<void> decode(std::string_view text, T& out) {
  return detail::decode(text, &out, detail::codec_v<T>, detail::Mode::lenient);
}

// What decode_first does with keys out holds no member for.
enum class UnknownKeys { skip, refuse };

// Reads the first JSON value of text into out, the way one Decode call of Go's json.Decoder does,
// and returns the bytes it used (leading blanks included). A text that is empty or holds blanks
// only fails with "EOF" and one that breaks off inside the value with "unexpected EOF"; a syntax
// error anywhere in the value wins over a wrong type; bytes after the value are not read. Unknown
// keys are skipped, or fail with `json: unknown field "k"` with UnknownKeys::refuse (Go's
// DisallowUnknownFields). Unlike decode_strict, an empty text is not {}.
template <class T>
base::Result<std::size_t> decode_first(std::string_view text, T& out,
                                       UnknownKeys unknown = UnknownKeys::skip) {
  return detail::decode_first(
      text, &out, detail::codec_v<T>,
      unknown == UnknownKeys::refuse ? detail::Mode::strict : detail::Mode::lenient);
}

// decode_strict into a new value.
template <class T>
base::Result<T> decode_strict_as(std::string_view text) {
  T v{};
  QM_CHECK(decode_strict(text, v));
  return v;
}

// decode into a new value.
template <class T>
base::Result<T> decode_as(std::string_view text) {
  T v{};
  QM_CHECK(decode(text, v));
  return v;
}

}  // namespace quillmar::json
