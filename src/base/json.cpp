// The reader and writer behind the JSON mapping. Both walk the text or the value directly (as Go's
// encoding/json does): the reader needs a member's exact bytes for Raw and must tell 1.0 from 1,
// which a parsed value tree cannot.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/internal.h"
#include "base/strings.h"

namespace quillmar::json {

using detail::Codec;
using detail::Field;
using detail::Kind;

namespace {

// Go's limit on the nesting of arrays and objects.
constexpr int kMaxDepth = 10000;

// ---- Names in error texts ----

// The package (last named namespace) and the name of a qualified C++ name.
std::pair<std::string_view, std::string_view> split_name(std::string_view q) {
  std::vector<std::string_view> parts;
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '<') ++angle;
    if (q[i] == '>') --angle;
    if (angle == 0 && q.compare(i, 2, "::") == 0) {
      parts.push_back(q.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(q.substr(start));
  std::erase_if(
      parts, [](std::string_view p) { return p == "{anonymous}" || p == "(anonymous namespace)"; });
  if (parts.size() == 1) return {{}, parts[0]};
  return {parts[parts.size() - 2], parts.back()};
}

// The Go type name of a codec's type ("int", "[]string", "model.Site").
std::string go_name(const Codec& c) {
  switch (c.kind) {
    case Kind::vector:
      return "[]" + go_name(c.elem());
    case Kind::map:
      return "map[string]" + go_name(c.elem());
    case Kind::optional:
      return "*" + go_name(c.elem());
    case Kind::record: {
      auto [pkg, name] = split_name(c.name);
      return pkg.empty() ? std::string(name) : std::string(pkg) + "." + std::string(name);
    }
    default:
      return std::string(c.name);
  }
}

void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Go's quoteChar: the byte as a rune in single quotes with strconv.Quote's escapes.
std::string quote_char(char ch) {
  if (ch == '\'') return "'\\''";
  if (ch == '"') return "'\"'";
  std::string u;
  append_utf8(u, static_cast<unsigned char>(ch));
  std::string q = base::quote(u);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ---- Numbers ----

std::int64_t load_signed(const void* p, size_t size) {
  switch (size) {
    case 1: {
      std::int8_t v;
      std::memcpy(&v, p, 1);
      return v;
    }
    case 2: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

std::uint64_t load_unsigned(const void* p, size_t size) {
  std::uint64_t v = 0;
  switch (size) {
    case 1: {
      std::uint8_t x;
      std::memcpy(&x, p, 1);
      v = x;
      break;
    }
    case 2: {
      std::uint16_t x;
      std::memcpy(&x, p, 2);
      v = x;
      break;
    }
    case 4: {
      std::uint32_t x;
      std::memcpy(&x, p, 4);
      v = x;
      break;
    }
    default:
      std::memcpy(&v, p, 8);
  }
  return v;
}

// Stores v into an integer of size bytes when it fits.
bool store_signed(void* p, size_t size, std::int64_t v) {
  switch (size) {
    case 1: {
      if (v < INT8_MIN || v > INT8_MAX) return false;
      auto x = static_cast<std::int8_t>(v);
      std::memcpy(p, &x, 1);
      return true;
    }
    case 2: {
      if (v < INT16_MIN || v > INT16_MAX) return false;
      auto x = static_cast<std::int16_t>(v);
      std::memcpy(p, &x, 2);
      return true;
    }
    case 4: {
      if (v < INT32_MIN || v > INT32_MAX) return false;
      auto x = static_cast<std::int32_t>(v);
      std::memcpy(p, &x, 4);
      return true;
    }
    default:
      std::memcpy(p, &v, 8);
      return true;
  }
}

bool store_unsigned(void* p, size_t size, std::uint64_t v) {
  switch (size) {
    case 1: {
      if (v > UINT8_MAX) return false;
      auto x = static_cast<std::uint8_t>(v);
      std::memcpy(p, &x, 1);
      return true;
    }
    case 2: {
      if (v > UINT16_MAX) return false;
      auto x = static_cast<std::uint16_t>(v);
      std::memcpy(p, &x, 2);
      return true;
    }
    case 4: {
      if (v > UINT32_MAX) return false;
      auto x = static_cast<std::uint32_t>(v);
      std::memcpy(p, &x, 4);
      return true;
    }
    default:
      std::memcpy(p, &v, 8);
      return true;
  }
}

template <class I>
bool parse_json_int(std::string_view s, I& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

// strconv.ParseFloat(s, bits): false when s is not a number or lies beyond the type's range
// (values too small to represent become 0, as in Go).
bool parse_float(std::string_view s, int bits, double& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  if (bits == 32) {
    float f = 0;
    auto [ptr, ec] = std::from_chars(s.data(), end, f);
    if (ptr != end) return false;
    if (ec == std::errc::result_out_of_range) {
      f = std::strtof(std::string(s).c_str(), nullptr);
      if (std::isinf(f)) return false;
    } else if (ec != std::errc()) {
      return false;
    }
    out = f;
    return true;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), end, d);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    d = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(d)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  out = d;
  return true;
}

// Go's encoding of a float: shortest digits, 'f' form for 1e-6 <= |v| < 1e21, else 'e' form with
// "e-7" rather than "e-07".
bool format_float(std::string& out, double f, int bits) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view es = sci.substr(e + 1);
  bool eneg = es.front() == '-';
  int exp = 0;
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  if (eneg) exp = -exp;

  double a = std::fabs(f);
  bool use_exp = false;
  if (a != 0) {
    use_exp = bits == 32 ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                         : (a < 1e-6 || a >= 1e21);
  }
  if (neg) out += '-';
  if (use_exp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    if (exp > 0 && ax < 10) out += '0';
    out += std::to_string(ax);
  } else if (exp >= 0) {
    auto n = static_cast<size_t>(exp) + 1;
    if (digits.size() <= n) {
      out += digits;
      out.append(n - digits.size(), '0');
    } else {
      out.append(digits, 0, n);
      out += '.';
      out.append(digits, n);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return true;
}

// strconv.FormatFloat(f, 'g', -1, bits) for the values Go cannot encode.
std::string unsupported_float(double f) {
  if (std::isnan(f)) return "json: unsupported value: NaN";
  return f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- Reader ----

struct Syntax {
  std::string msg;
  bool eof = false;
  // The bytes read before the offending one.
  size_t offset = 0;
};

// Go's case-insensitive key match: ASCII letters, plus the Kelvin sign as K and the long s as S.
bool fold_equal(std::string_view field, std::string_view key) {
  auto next = [](std::string_view s, size_t& i) -> char32_t {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    if (c < 0x80) {
      ++i;
    } else {
      base::DecodedRune d = base::decode_rune(s.substr(i));
      r = d.rune;
      i += d.width;
    }
    if (r >= 'a' && r <= 'z') r -= 'a' - 'A';
    if (r == 0x212a) r = 'K';
    if (r == 0x17f) r = 'S';
    return r;
  };
  size_t i = 0, j = 0;
  while (i < field.size() && j < key.size()) {
    if (next(field, i) != next(key, j)) return false;
  }
  return i == field.size() && j == key.size();
}

class Reader {
 public:
  Reader(std::string_view text, detail::Mode mode)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        strict_(mode == detail::Mode::strict) {}

  bool at_end() const { return p_ == end_; }
  // The bytes read so far.
  size_t used() const { return static_cast<size_t>(p_ - begin_); }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  [[noreturn]] void bad(std::string_view context) {
    throw Syntax{"invalid character " + quote_char(*p_) + " " + std::string(context), false,
                 used()};
  }

  // The error that decoding ends with: a syntax error (thrown) comes first, then an error that
  // stops Go's decoder (hard), then the first type mismatch or unknown key (soft).
  std::optional<base::Error> error() && {
    if (hard_) return std::move(hard_);
    return std::move(soft_);
  }

  void value(const Codec& c, void* out);
  void skip_value();

 private:
  void need() {
    if (p_ == end_) throw Syntax{{}, true, used()};
  }
  void enter() {
    if (++depth_ > kMaxDepth) bad("exceeded max depth");
  }
  void leave() { --depth_; }

  void soft(std::string msg) {
    if (!soft_ && !hard_) soft_.emplace(std::move(msg));
  }
  void hard(std::string msg) {
    if (!hard_) hard_.emplace(std::move(msg));
  }
  void type_error(std::string_view what, const Codec& c) {
    if (soft_ || hard_) return;
    std::string msg = "json: cannot unmarshal ";
    msg += what;
    if (path_.empty()) {
      msg += " into Go value of type ";
    } else {
      // The key path in the payload ("site.n"), not the C++ record that holds the member.
      std::string keys;
      for (std::string_view k : path_) {
        if (!keys.empty()) keys += '.';
        keys += k;
      }
      msg += " into field " + base::quote(keys) + " of type ";
    }
    msg += go_name(c);
    soft(std::move(msg));
  }

  void literal(std::string_view lit);
  std::string_view number();
  std::string_view read_string(std::string& buf);
  void skip_string();
  unsigned hex4();

  void mismatch(std::string_view what, const Codec& c);
  void store_null(const Codec& c, void* out);
  void store_number(const Codec& c, void* out, std::string_view tok);
  void read_quoted(const Codec& c, void* out);
  // Reads an object whose "{" is at p_, calling member(key) with p_ at each member's value; key
  // points into buf_ and is valid until the value is read.
  template <class Member>
  void read_object(Member&& member);
  void read_record(const Codec& c, void* out);
  void read_vector(const Codec& c, void* out);
  void read_map(const Codec& c, void* out);
  boost::json::value read_any();
  boost::json::value any_number(std::string_view tok);

  const char* begin_;
  const char* p_;
  const char* end_;
  bool strict_;
  int depth_ = 0;
  std::optional<base::Error> hard_, soft_;
  // The keys of the members being read, outermost first, for error texts.
  std::vector<std::string_view> path_;
  std::string buf_;
};

void Reader::literal(std::string_view lit) {
  ++p_;
  for (size_t i = 1; i < lit.size(); ++i) {
    need();
    if (*p_ != lit[i]) {
      bad("in literal " + std::string(lit) + " (expecting " + quote_char(lit[i]) + ")");
    }
    ++p_;
  }
}

std::string_view Reader::number() {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    need();
    if (!base::internal::is_digit(*p_)) bad("in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && base::internal::is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    need();
    if (!base::internal::is_digit(*p_)) bad("after decimal point in numeric literal");
    while (p_ != end_ && base::internal::is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    need();
    if (*p_ == '+' || *p_ == '-') {
      ++p_;
      need();
    }
    if (!base::internal::is_digit(*p_)) bad("in exponent of numeric literal");
    while (p_ != end_ && base::internal::is_digit(*p_)) ++p_;
  }
  return {start, static_cast<size_t>(p_ - start)};
}

unsigned Reader::hex4() {
  unsigned r = 0;
  for (int i = 0; i < 4; ++i) {
    need();
    int h = base::internal::hex_value(*p_);
    if (h < 0) bad("in \\u hexadecimal character escape");
    r = r * 16 + static_cast<unsigned>(h);
    ++p_;
  }
  return r;
}

void Reader::skip_string() {
  ++p_;
  while (true) {
    need();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c < 0x20) bad("in string literal");
    ++p_;
    if (c == '\\') {
      need();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          hex4();
          break;
        default:
          bad("in string escape code");
      }
    }
  }
}

// The string at p_ with escapes resolved and invalid UTF-8 replaced by U+FFFD. The result points
// into the text when it needs no change, else into buf.
std::string_view Reader::read_string(std::string& buf) {
  ++p_;
  const char* start = p_;
  while (true) {
    need();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view s(start, static_cast<size_t>(p_ - start));
      ++p_;
      return s;
    }
    if (c == '\\' || c < 0x20) break;
    if (c >= 0x80) {
      base::DecodedRune d = base::decode_rune({p_, static_cast<size_t>(end_ - p_)});
      if (d.rune == base::kRuneError && d.width == 1) break;
      p_ += d.width;
      continue;
    }
    ++p_;
  }
  buf.assign(start, static_cast<size_t>(p_ - start));
  while (true) {
    need();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return buf;
    }
    if (c < 0x20) bad("in string literal");
    if (c == '\\') {
      ++p_;
      need();
      char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          buf += e;
          break;
        case 'b':
          buf += '\b';
          break;
        case 'f':
          buf += '\f';
          break;
        case 'n':
          buf += '\n';
          break;
        case 'r':
          buf += '\r';
          break;
        case 't':
          buf += '\t';
          break;
        case 'u': {
          char32_t r = hex4();
          if (r >= 0xd800 && r < 0xe000) {
            // A high surrogate followed by an escaped low one is one rune; anything else is U+FFFD.
            if (r < 0xdc00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              unsigned lo = 0;
              bool ok = true;
              for (int i = 2; i < 6; ++i) {
                int h = base::internal::hex_value(p_[i]);
                if (h < 0) ok = false;
                lo = lo * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
              }
              if (ok && lo >= 0xdc00 && lo < 0xe000) {
                r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
                p_ += 6;
                append_utf8(buf, r);
                break;
              }
            }
            r = base::kRuneError;
          }
          append_utf8(buf, r);
          break;
        }
        default:
          --p_;
          bad("in string escape code");
      }
      continue;
    }
    if (c >= 0x80) {
      base::DecodedRune d = base::decode_rune({p_, static_cast<size_t>(end_ - p_)});
      if (d.rune == base::kRuneError && d.width == 1) {
        buf += "\xef\xbf\xbd";
        ++p_;
      } else {
        buf.append(p_, d.width);
        p_ += d.width;
      }
      continue;
    }
    buf += static_cast<char>(c);
    ++p_;
  }
}

// Checks and skips one value without recursion (outside input may nest 10000 levels deep).
void Reader::skip_value() {
  std::string open;  // the containers entered, innermost last
  while (true) {
    skip_ws();
    need();
    switch (*p_) {
      case '{':
        enter();
        ++p_;
        skip_ws();
        need();
        if (*p_ == '}') {
          ++p_;
          leave();
          break;
        }
        open += '{';
        if (*p_ != '"') bad("looking for beginning of object key string");
        skip_string();
        skip_ws();
        need();
        if (*p_ != ':') bad("after object key");
        ++p_;
        continue;
      case '[':
        enter();
        ++p_;
        skip_ws();
        need();
        if (*p_ == ']') {
          ++p_;
          leave();
          break;
        }
        open += '[';
        continue;
      case '"':
        skip_string();
        break;
      case 't':
        literal("true");
        break;
      case 'f':
        literal("false");
        break;
      case 'n':
        literal("null");
        break;
      default:
        if (*p_ != '-' && !base::internal::is_digit(*p_)) bad("looking for beginning of value");
        number();
    }
    // A value ended: close containers until one has a further element.
    while (true) {
      if (open.empty()) return;
      skip_ws();
      need();
      char kind = open.back();
      if (*p_ == ',') {
        ++p_;
        if (kind == '{') {
          skip_ws();
          need();
          if (*p_ != '"') bad("looking for beginning of object key string");
          skip_string();
          skip_ws();
          need();
          if (*p_ != ':') bad("after object key");
          ++p_;
        }
        break;
      }
      if ((kind == '{' && *p_ == '}') || (kind == '[' && *p_ == ']')) {
        ++p_;
        leave();
        open.pop_back();
        continue;
      }
      bad(kind == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

void Reader::mismatch(std::string_view what, const Codec& c) {
  if (c.kind == Kind::time) {
    hard("Time.UnmarshalJSON: input is not a JSON string");
  } else {
    type_error(what, c);
  }
}

void Reader::store_null(const Codec& c, void* out) {
  switch (c.kind) {
    case Kind::vector:
    case Kind::map:
    case Kind::optional:
      c.clear(out);
      break;
    case Kind::raw:
      static_cast<Raw*>(out)->text = "null";
      break;
    case Kind::any:
      *static_cast<boost::json::value*>(out) = nullptr;
      break;
    default:
      break;
  }
}

void Reader::store_number(const Codec& c, void* out, std::string_view tok) {
  switch (c.kind) {
    case Kind::signed_int:
    case Kind::duration: {
      std::int64_t v = 0;
      if (!parse_json_int(tok, v) || !store_signed(out, c.size, v)) {
        type_error("number " + std::string(tok), c);
      }
      return;
    }
    case Kind::unsigned_int: {
      std::uint64_t v = 0;
      if (!parse_json_int(tok, v) || !store_unsigned(out, c.size, v)) {
        type_error("number " + std::string(tok), c);
      }
      return;
    }
    case Kind::floating: {
      double d = 0;
      if (!parse_float(tok, c.size * 8, d)) {
        type_error("number " + std::string(tok), c);
      } else if (c.size == 4) {
        auto f = static_cast<float>(d);
        std::memcpy(out, &f, 4);
      } else {
        std::memcpy(out, &d, 8);
      }
      return;
    }
    default:
      mismatch("number", c);
  }
}

void Reader::value(const Codec& c, void* out) {
  skip_ws();
  need();
  char ch = *p_;
  if (ch == 'n') {
    literal("null");
    store_null(c, out);
    return;
  }
  switch (c.kind) {
    case Kind::optional:
      value(c.elem(), c.grow(out));
      return;
    case Kind::raw: {
      const char* start = p_;
      skip_value();
      static_cast<Raw*>(out)->text.assign(start, static_cast<size_t>(p_ - start));
      return;
    }
    case Kind::any:
      *static_cast<boost::json::value*>(out) = read_any();
      return;
    default:
      break;
  }
  switch (ch) {
    case '{':
      if (c.kind == Kind::record) {
        read_record(c, out);
      } else if (c.kind == Kind::map) {
        read_map(c, out);
      } else {
        mismatch("object", c);
        skip_value();
      }
      return;
    case '[':
      if (c.kind == Kind::vector) {
        read_vector(c, out);
      } else {
        mismatch("array", c);
        skip_value();
      }
      return;
    case '"':
      if (c.kind == Kind::string) {
        auto& s = *static_cast<std::string*>(out);
        std::string_view v = read_string(s);
        if (v.data() != s.data()) s.assign(v);
      } else if (c.kind == Kind::time) {
        // Go hands the bytes between the quotes to the time parser, escapes unresolved.
        const char* start = p_ + 1;
        skip_string();
        auto t = base::parse_rfc3339({start, static_cast<size_t>(p_ - 1 - start)});
        if (t) {
          *static_cast<base::Time*>(out) = *t;
        } else {
          hard(t.error().message());
        }
      } else {
        mismatch("string", c);
        skip_string();
      }
      return;
    case 't':
    case 'f':
      literal(ch == 't' ? "true" : "false");
      if (c.kind == Kind::boolean) {
        *static_cast<bool*>(out) = ch == 't';
      } else {
        mismatch("bool", c);
      }
      return;
    default:
      if (ch != '-' && !base::internal::is_digit(ch)) bad("looking for beginning of value");
      store_number(c, out, number());
  }
}

// A member with Go's ",string": the value is a JSON string holding the literal.
void Reader::read_quoted(const Codec& c, void* out) {
  skip_ws();
  need();
  if (*p_ == 'n') {
    literal("null");
    return;
  }
  if (*p_ != '"') {
    skip_value();
    soft("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
         go_name(c));
    return;
  }
  std::string buf;
  std::string_view s = read_string(buf);
  auto invalid = [&] {
    return "json: invalid use of ,string struct tag, trying to unmarshal " + base::quote(s) +
           " into " + go_name(c);
  };
  if (s == "null") return;
  if (s.empty() || s[0] == 'n') {
    soft(invalid());
    return;
  }
  if (s[0] == 't' || s[0] == 'f') {
    if (c.kind != Kind::boolean || (s != "true" && s != "false")) {
      soft(invalid());
    } else {
      *static_cast<bool*>(out) = s[0] == 't';
    }
    return;
  }
  if (s[0] == '"') {
    type_error("string", c);
    return;
  }
  if ((s[0] != '-' && !base::internal::is_digit(s[0])) || c.kind == Kind::boolean) {
    hard(invalid());
    return;
  }
  store_number(c, out, s);
}

const Field* find_field(const Codec& c, std::string_view key) {
  for (size_t i = 0; i < c.nfields; ++i) {
    if (c.fields[i].key == key) return &c.fields[i];
  }
  for (size_t i = 0; i < c.nfields; ++i) {
    if (fold_equal(c.fields[i].key, key)) return &c.fields[i];
  }
  return nullptr;
}

template <class Member>
void Reader::read_object(Member&& member) {
  enter();
  ++p_;
  skip_ws();
  need();
  if (*p_ == '}') {
    ++p_;
    leave();
    return;
  }
  while (true) {
    if (*p_ != '"') bad("looking for beginning of object key string");
    std::string_view key = read_string(buf_);
    skip_ws();
    need();
    if (*p_ != ':') bad("after object key");
    ++p_;
    member(key);
    skip_ws();
    need();
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      need();
      continue;
    }
    if (*p_ == '}') {
      ++p_;
      break;
    }
    bad("after object key:value pair");
  }
  leave();
}

void Reader::read_record(const Codec& c, void* out) {
  read_object([&](std::string_view key) {
    const Field* f = find_field(c, key);
    if (f == nullptr) {
      if (strict_) soft("json: unknown field " + base::quote(key));
      skip_value();
      return;
    }
    path_.push_back(f->key);
    void* m = f->member(out);
    if (f->flags & as_string) {
      read_quoted(f->codec(), m);
    } else {
      value(f->codec(), m);
    }
    path_.pop_back();
  });
}

void Reader::read_vector(const Codec& c, void* out) {
  enter();
  ++p_;
  c.clear(out);
  skip_ws();
  need();
  if (*p_ == ']') {
    ++p_;
    leave();
    return;
  }
  const Codec& elem = c.elem();
  while (true) {
    value(elem, c.grow(out));
    skip_ws();
    need();
    if (*p_ == ',') {
      ++p_;
      continue;
    }
    if (*p_ == ']') {
      ++p_;
      break;
    }
    bad("after array element");
  }
  leave();
}

// Go fills an existing map: keys already in it stay unless the text names them again.
void Reader::read_map(const Codec& c, void* out) {
  const Codec& elem = c.elem();
  read_object([&](std::string_view key) { value(elem, c.slot(out, std::string(key))); });
}

// Integers stay exact (int64, else uint64); other numbers become doubles, -0 among them.
boost::json::value Reader::any_number(std::string_view tok) {
  if (tok.find_first_of(".eE") == std::string_view::npos && tok != "-0") {
    std::int64_t i = 0;
    if (parse_json_int(tok, i)) return i;
    std::uint64_t u = 0;
    if (parse_json_int(tok, u)) return u;
  }
  double d = 0;
  if (!parse_float(tok, 64, d)) type_error("number " + std::string(tok), detail::codec_v<double>);
  return d;
}

// A free-form value, built without recursion.
boost::json::value Reader::read_any() {
  struct Frame {
    boost::json::value* v;
    std::string key;  // the key of the member being read, in an object
  };
  boost::json::value root;
  std::vector<Frame> open;
  auto place = [&](boost::json::value&& nv) -> boost::json::value& {
    if (open.empty()) {
      root = std::move(nv);
      return root;
    }
    Frame& f = open.back();
    if (f.v->is_array()) {
      auto& a = f.v->get_array();
      a.push_back(std::move(nv));
      return a.back();
    }
    auto& slot = f.v->get_object()[f.key];
    slot = std::move(nv);
    return slot;
  };
  auto read_key = [&](Frame& f) {
    skip_ws();
    need();
    if (*p_ != '"') bad("looking for beginning of object key string");
    f.key.assign(read_string(buf_));
    skip_ws();
    need();
    if (*p_ != ':') bad("after object key");
    ++p_;
  };
  while (true) {
    skip_ws();
    need();
    char ch = *p_;
    switch (ch) {
      case '{':
      case '[': {
        enter();
        ++p_;
        boost::json::value& v =
            ch == '{' ? place(boost::json::object()) : place(boost::json::array());
        skip_ws();
        need();
        if (*p_ == (ch == '{' ? '}' : ']')) {
          ++p_;
          leave();
          break;
        }
        open.push_back({&v, {}});
        if (ch == '{') read_key(open.back());
        continue;
      }
      case '"':
        place(boost::json::string(read_string(buf_)));
        break;
      case 't':
        literal("true");
        place(true);
        break;
      case 'f':
        literal("false");
        place(false);
        break;
      case 'n':
        literal("null");
        place(nullptr);
        break;
      default:
        if (ch != '-' && !base::internal::is_digit(ch)) bad("looking for beginning of value");
        place(any_number(number()));
    }
    // A value ended: close containers until one has a further element.
    while (true) {
      if (open.empty()) return root;
      skip_ws();
      need();
      Frame& f = open.back();
      bool object = f.v->is_object();
      if (*p_ == ',') {
        ++p_;
        if (object) read_key(f);
        break;
      }
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        leave();
        open.pop_back();
        continue;
      }
      bad(object ? "after object key:value pair" : "after array element");
    }
  }
}

// ---- Writer ----

struct EncodeError {
  std::string msg;
};

// Checks a Raw text as JSON (Go's compact does); returns the error text or nothing.
std::optional<std::string> check_raw(std::string_view text) {
  Reader r(text, detail::Mode::lenient);
  try {
    r.skip_ws();
    r.skip_value();
    r.skip_ws();
    if (!r.at_end()) r.bad("after top-level value");
  } catch (const Syntax& e) {
    return e.eof ? "unexpected end of JSON input" : e.msg;
  }
  return std::nullopt;
}

class Writer {
 public:
  Writer(std::string& out, const EncodeOptions& o, bool lossy)
      : out_(out), html_(o.escape_html), indent_(o.indent), lossy_(lossy) {}

  void value(const Codec& c, const void* p);

 private:
  void newline() {
    if (indent_.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth_; ++i) out_ += indent_;
  }
  void colon() {
    out_ += ':';
    if (!indent_.empty()) out_ += ' ';
  }
  // A value Go refuses: null in the lossy form, else the error.
  void fail(std::string msg) {
    if (!lossy_) throw EncodeError{std::move(msg)};
    out_ += "null";
  }
  bool is_empty(const Codec& c, const void* p) const;
  void record(const Codec& c, const void* p);
  void time(const base::Time& t);
  void raw(const std::string& text);
  void any(const boost::json::value& v);
  // Writes a scalar of v, or opens its container (true when something was opened).
  bool any_start(const boost::json::value& v);

  std::string& out_;
  bool html_;
  const std::string& indent_;
  bool lossy_;
  int depth_ = 0;
};

bool Writer::is_empty(const Codec& c, const void* p) const {
  switch (c.kind) {
    case Kind::boolean:
      return !*static_cast<const bool*>(p);
    case Kind::signed_int:
      return load_signed(p, c.size) == 0;
    case Kind::unsigned_int:
      return load_unsigned(p, c.size) == 0;
    case Kind::floating:
      return c.size == 4 ? *static_cast<const float*>(p) == 0 : *static_cast<const double*>(p) == 0;
    case Kind::string:
      return static_cast<const std::string*>(p)->empty();
    case Kind::vector:
    case Kind::map:
    case Kind::optional:
      return c.count(p) == 0;
    case Kind::duration:
      return static_cast<const base::Duration*>(p)->count() == 0;
    case Kind::raw:
      return static_cast<const Raw*>(p)->text.empty();
    case Kind::any:
      return static_cast<const boost::json::value*>(p)->is_null();
    case Kind::time:
    case Kind::record:
      return false;
  }
  return false;
}

void Writer::value(const Codec& c, const void* p) {
  switch (c.kind) {
    case Kind::boolean:
      out_ += *static_cast<const bool*>(p) ? "true" : "false";
      return;
    case Kind::signed_int:
      append_int(out_, load_signed(p, c.size));
      return;
    case Kind::unsigned_int:
      append_uint(out_, load_unsigned(p, c.size));
      return;
    case Kind::floating: {
      double f = c.size == 4 ? *static_cast<const float*>(p) : *static_cast<const double*>(p);
      if (!format_float(out_, f, c.size * 8)) fail(unsupported_float(f));
      return;
    }
    case Kind::string:
      append_string(out_, *static_cast<const std::string*>(p), html_);
      return;
    case Kind::duration:
      append_int(out_, static_cast<const base::Duration*>(p)->count());
      return;
    case Kind::time:
      time(*static_cast<const base::Time*>(p));
      return;
    case Kind::raw:
      raw(static_cast<const Raw*>(p)->text);
      return;
    case Kind::any:
      any(*static_cast<const boost::json::value*>(p));
      return;
    case Kind::optional:
      if (c.count(p) == 0) {
        out_ += "null";
      } else {
        value(c.elem(), c.at(p, 0));
      }
      return;
    case Kind::vector: {
      size_t n = c.count(p);
      if (n == 0) {
        out_ += "[]";
        return;
      }
      const Codec& elem = c.elem();
      out_ += '[';
      ++depth_;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out_ += ',';
        newline();
        value(elem, c.at(p, i));
      }
      --depth_;
      newline();
      out_ += ']';
      return;
    }
    case Kind::map: {
      if (c.count(p) == 0) {
        out_ += "{}";
        return;
      }
      struct Ctx {
        Writer* w;
        const Codec* elem;
        bool first;
      } ctx{this, &c.elem(), true};
      out_ += '{';
      ++depth_;
      c.each(p, &ctx, [](void* vctx, const std::string& key, const void* v) {
        auto& x = *static_cast<Ctx*>(vctx);
        if (!x.first) x.w->out_ += ',';
        x.first = false;
        x.w->newline();
        append_string(x.w->out_, key, x.w->html_);
        x.w->colon();
        x.w->value(*x.elem, v);
      });
      --depth_;
      newline();
      out_ += '}';
      return;
    }
    case Kind::record:
      record(c, p);
      return;
  }
}

void Writer::record(const Codec& c, const void* p) {
  out_ += '{';
  ++depth_;
  bool first = true;
  for (size_t i = 0; i < c.nfields; ++i) {
    const Field& f = c.fields[i];
    const Codec& fc = f.codec();
    const void* m = f.member(const_cast<void*>(p));
    if ((f.flags & omitempty) && is_empty(fc, m)) continue;
    if (!first) out_ += ',';
    first = false;
    newline();
    append_string(out_, f.key, html_);
    colon();
    if ((f.flags & nullempty) && (fc.kind == Kind::vector || fc.kind == Kind::map) &&
        fc.count(m) == 0) {
      out_ += "null";
    } else if (f.flags & as_string) {
      size_t at = out_.size();
      out_ += '"';
      value(fc, m);
      if (out_.compare(at + 1, std::string::npos, "null") == 0) {
        out_.erase(at, 1);  // the lossy form of an unencodable number
      } else {
        out_ += '"';
      }
    } else {
      value(fc, m);
    }
  }
  --depth_;
  if (!first) newline();
  out_ += '}';
}

void Writer::time(const base::Time& t) {
  // Years 0 to 9999, as RFC 3339 allows.
  static const base::Time kMin = base::Time::from_unix(-62167219200);
  static const base::Time kMax = base::Time::from_unix(253402300800);
  if ((t < kMin || t >= kMax) && !lossy_) {
    throw EncodeError{
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]"};
  }
  out_ += '"';
  out_ += base::format_rfc3339_nano(t);
  out_ += '"';
}

// The text compacted (or indented at the current level), with the HTML escapes of strings.
void Writer::raw(const std::string& text) {
  if (text.empty()) {
    out_ += "null";
    return;
  }
  if (auto err = check_raw(text)) {
    fail("json: error calling MarshalJSON for type json.RawMessage: " + *err);
    return;
  }
  const size_t n = text.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '"': {
        size_t j = i + 1;
        while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        for (size_t k = i; k <= j; ++k) {
          auto b = static_cast<unsigned char>(text[k]);
          if (html_ && (b == '<' || b == '>' || b == '&')) {
            out_ += "\\u00";
            base::append_hex(out_, std::string_view(&text[k], 1));
          } else if (html_ && b == 0xe2 && k + 2 <= j &&
                     static_cast<unsigned char>(text[k + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[k + 2]) & ~1u) == 0xa8) {
            out_ += text[k + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            k += 2;
          } else {
            out_ += static_cast<char>(b);
          }
        }
        i = j + 1;
        break;
      }
      case '{':
      case '[': {
        size_t j = i + 1;
        while (j < n && ws(text[j])) ++j;
        if (j < n && text[j] == (c == '{' ? '}' : ']')) {
          out_ += c;
          out_ += text[j];
          i = j + 1;
        } else {
          out_ += c;
          ++depth_;
          newline();
          ++i;
        }
        break;
      }
      case '}':
      case ']':
        --depth_;
        newline();
        out_ += c;
        ++i;
        break;
      case ',':
        out_ += ',';
        newline();
        ++i;
        break;
      case ':':
        colon();
        ++i;
        break;
      default:
        out_ += c;
        ++i;
    }
  }
}

bool Writer::any_start(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out_ += "null";
      return false;
    case boost::json::kind::bool_:
      out_ += v.get_bool() ? "true" : "false";
      return false;
    case boost::json::kind::int64:
      append_int(out_, v.get_int64());
      return false;
    case boost::json::kind::uint64:
      append_uint(out_, v.get_uint64());
      return false;
    case boost::json::kind::double_:
      if (!format_float(out_, v.get_double(), 64)) fail(unsupported_float(v.get_double()));
      return false;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      append_string(out_, {s.data(), s.size()}, html_);
      return false;
    }
    case boost::json::kind::array:
      if (v.get_array().empty()) {
        out_ += "[]";
        return false;
      }
      out_ += '[';
      ++depth_;
      return true;
    case boost::json::kind::object:
      if (v.get_object().empty()) {
        out_ += "{}";
        return false;
      }
      out_ += '{';
      ++depth_;
      return true;
  }
  return false;
}

// A free-form value, objects with their keys in byte order (Go's maps), without recursion.
void Writer::any(const boost::json::value& root) {
  struct Frame {
    const boost::json::value* v;
    size_t next = 0;
    std::vector<const boost::json::key_value_pair*> members;  // objects: sorted by key
  };
  std::vector<Frame> open;
  auto push = [&](const boost::json::value& v) {
    Frame f{&v, 0, {}};
    if (v.is_object()) {
      for (const auto& kv : v.get_object()) f.members.push_back(&kv);
      std::sort(f.members.begin(), f.members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
    }
    open.push_back(std::move(f));
  };
  if (any_start(root)) push(root);
  while (!open.empty()) {
    Frame& f = open.back();
    bool object = f.v->is_object();
    size_t size = object ? f.members.size() : f.v->get_array().size();
    if (f.next == size) {
      --depth_;
      newline();
      out_ += object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (f.next > 0) out_ += ',';
    newline();
    const boost::json::value* child;
    if (object) {
      const auto* kv = f.members[f.next];
      append_string(out_, {kv->key().data(), kv->key().size()}, html_);
      colon();
      child = &kv->value();
    } else {
      child = &f.v->get_array()[f.next];
    }
    ++f.next;
    if (any_start(*child)) push(*child);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0, i = 0;
  const size_t n = s.size();
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' &&
          !(escape_html && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          base::append_hex(out, s.substr(i, 1));
      }
      start = ++i;
      continue;
    }
    base::DecodedRune d = base::decode_rune(s.substr(i));
    if (d.rune == base::kRuneError && d.width == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  flush();
  out += '"';
}

base::Result<void> append_float(std::string& out, double v, int bits) {
  if (!format_float(out, v, bits)) return base::Error(unsupported_float(v));
  return base::ok();
}

namespace detail {

base::Result<std::string> encode(const void* v, const Codec& c, const EncodeOptions& o) {
  std::string out;
  Writer w(out, o, false);
  try {
    w.value(c, v);
  } catch (const EncodeError& e) {
    return base::Error(e.msg);
  }
  return out;
}

std::string encode_lossy(const void* v, const Codec& c, const EncodeOptions& o) {
  std::string out;
  Writer w(out, o, true);
  w.value(c, v);
  return out;
}

namespace {

// Where in text the byte at offset lies, for a reader: "byte N", with its line and column when
// the text has more than one line (all counted from 1).
std::string where(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  if (line == 1 && text.find('\n') == std::string_view::npos) {
    return "byte " + std::to_string(offset + 1);
  }
  const size_t nl = before.rfind('\n');
  const size_t column = nl == std::string_view::npos ? offset + 1 : offset - nl;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte " +
         std::to_string(offset + 1) + ")";
}

// A strict reader's error (a job's payload, whose sender needs to find the mistake) with where the
// text went wrong.
base::Error strict_syntax(std::string_view text, const Syntax& e) {
  if (!e.eof) return base::Error(e.msg + ": at " + where(text, e.offset));
  return base::Error("unexpected EOF: the JSON value is cut off after " +
                     std::to_string(text.size()) + " bytes");
}

}  // namespace

base::Result<std::size_t> decode_first(std::string_view text, void* out, const Codec& c, Mode m) {
  Reader r(text, m);
  try {
    r.skip_ws();
    if (r.at_end()) {
      if (m == Mode::strict) return base::Error("EOF: no JSON value, only white space");
      return base::Error("EOF");
    }
    r.value(c, out);
  } catch (const Syntax& e) {
    if (m == Mode::strict) return strict_syntax(text, e);
    return base::Error(e.eof ? "unexpected EOF" : e.msg);
  }
  if (auto err = std::move(r).error()) return std::move(*err);
  return r.used();
}

base::Result<void> decode(std::string_view text, void* out, const Codec& c, Mode m) {
  if (m == Mode::strict) {
    auto used = decode_first(text.empty() ? "{}" : text, out, c, m);
    if (!used) return std::move(used).error();
    return base::ok();
  }
  Reader r(text, m);
  try {
    r.value(c, out);
    r.skip_ws();
    if (!r.at_end()) r.bad("after top-level value");
  } catch (const Syntax& e) {
    return base::Error(e.eof ? "unexpected end of JSON input" : e.msg);
  }
  if (auto err = std::move(r).error()) return std::move(*err);
  return base::ok();
}

}  // namespace detail

}  // namespace quillmar::json
