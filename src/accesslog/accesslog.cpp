#include "accesslog/accesslog.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "accesslog/logfile.h"
#include "accesslog/logtime.h"
#include "accesslog/text.h"

namespace quillmar::accesslog {
namespace {

constexpr std::int64_t kWindow = std::int64_t{8} << 20;

// The white space of the line pattern: \t \n \f \r and the blank (not \v).
struct PatternSpace {
  bool table[256] = {};
  constexpr PatternSpace() {
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) table[c] = true;
  }
};
constexpr PatternSpace kPatternSpace;

// The line is read eight bytes at a time: each field's end is found by a test over the whole word,
// and the request's end and the bytes that decide how it splits are found in the same pass.
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull,
                        kLow = 0x7F7F7F7F7F7F7F7Full;

// Eight bytes, the first in the lowest byte.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The top bit of every byte of w that is zero; exact, no byte disturbs another.
inline std::uint64_t zeroBytes(std::uint64_t w) {
  return ~(((w & kLow) + kLow) | w | kLow);
}

// The top bit of every byte of w that equals c.
inline std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) {
  return zeroBytes(w ^ (kOnes * c));
}

// The top bit of every byte below 0x21: the blank, the controls (and so every white space of the
// pattern). A byte's low seven bits plus 0x5F carry into its top bit when they are 0x21 or more.
inline std::uint64_t lowBytes(std::uint64_t w) {
  return ~((w & kLow) + 0x5F5F5F5F5F5F5F5Full) & ~w & kHigh;
}

// The top bit of every byte that is no printable ASCII character: below 0x21 or from 0x80.
inline std::uint64_t otherBytes(std::uint64_t w) {
  return (w | ~((w & kLow) + 0x5F5F5F5F5F5F5F5Full)) & kHigh;
}
inline bool isOther(unsigned char c) {
  return static_cast<unsigned char>(c - 0x21) >= 0x5F;
}

// The top bit of every byte that is a decimal digit.
inline std::uint64_t digitBytes(std::uint64_t w) {
  const std::uint64_t h = w & kLow;
  return (h + kOnes * (0x80 - '0')) & ~(h + kOnes * (0x80 - '9' - 1)) & ~w & kHigh;
}

// The number that eight decimal digits make, the first in the lowest byte: pairs, then fours,
// then the whole, by multiplication.
inline std::int64_t eightDigits(std::uint64_t w) {
  w -= kOnes * '0';
  w = w * 10 + (w >> 8);
  constexpr std::uint64_t kPairs = 0x000000FF000000FFull;
  w = ((w & kPairs) * (100 + (1000000ull << 32)) + ((w >> 16) & kPairs) * (1 + (10000ull << 32))) >>
      32;
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(w));
}

// The byte of the lowest and of the highest top bit that is set in m (not 0).
inline std::size_t firstByte(std::uint64_t m) {
  return static_cast<std::size_t>(std::countr_zero(m)) / 8;
}
inline std::size_t lastByte(std::uint64_t m) {
  return static_cast<std::size_t>(63 - std::countl_zero(m)) / 8;
}

// How many top bits of bytes are set in m.
inline std::size_t countBytes(std::uint64_t m) {
  return static_cast<std::size_t>((m >> 7) * kOnes >> 56);
}

// The first c at or after i, or npos. The first words words are looked at in place, which finds
// the end of a short text (the "-" of a missing referrer, a logged time) without a call; the rest
// goes to memchr.
template <int words = 1>
inline std::size_t find(std::string_view s, std::size_t i, char c) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time in place: a referrer or user agent ends within a few steps.
  if (words == 1) {
    const __m128i needle = _mm_set1_epi8(c);
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, needle)))) {
        return i + static_cast<std::size_t>(std::countr_zero(m));
      }
    }
    // The rest (a line's user agent ends there): the last sixteen bytes of the text, those
    // before i left out.
    if (i < n && n >= 16) {
      const std::size_t at = n - 16;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      const auto m =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, needle))) >> (i - at);
      return m != 0 ? i + static_cast<std::size_t>(std::countr_zero(m)) : std::string_view::npos;
    }
  }
#endif
  for (int k = 0; k < words && i + 8 <= n; ++k, i += 8) {
    if (const std::uint64_t m = bytesEqual(load8(s.data() + i), static_cast<unsigned char>(c))) {
      return i + firstByte(m);
    }
  }
  if (i >= n) return std::string_view::npos;
  const void* q = std::memchr(s.data() + i, c, n - i);
  return q == nullptr ? std::string_view::npos : static_cast<const char*>(q) - s.data();
}

// A run of non-space bytes from i ending at a blank; returns the position after the blank, or
// npos. The bytes below 0x21 are the only ones that can end the run: each is looked up as it
// comes, and those that are no white space of the pattern (NUL, \v, other controls) belong to it.
inline std::size_t field(std::string_view s, std::size_t i, std::string_view& out) {
  const std::size_t start = i;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t end = n;
  for (; i + 8 <= n; i += 8) {
    for (std::uint64_t m = lowBytes(load8(s.data() + i)); m != 0; m &= m - 1) {
      const std::size_t k = i + firstByte(m);
      if (kPatternSpace.table[p[k]]) {
        end = k;
        goto found;
      }
    }
  }
  while (i < n && !kPatternSpace.table[p[i]]) ++i;
  end = i;
found:
  if (end == start || end >= n || p[end] != ' ') return std::string_view::npos;
  out = std::string_view(s.data() + start, end - start);
  return end + 1;
}

// The quoted request from i: its closing '"' (npos when there is none) and, in the same pass,
// whether it is three words of printable ASCII between two single blanks, the common form that
// splits without looking at white space beyond ASCII (then sp1 and sp2 are the blanks).
struct RequestScan {
  std::size_t end = std::string_view::npos;
  std::size_t sp1 = 0, sp2 = 0;
  bool plain = false;
};

inline RequestScan scanRequest(std::string_view s, std::size_t i) {
  RequestScan r;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size(), start = i;
  std::size_t others = 0, first = 0, last = 0;
  auto note = [&](std::size_t at, std::uint64_t o) {
    if (o == 0) return;
    if (others == 0) first = at + firstByte(o);
    last = at + lastByte(o);
    others += countBytes(o);
  };
#if defined(__SSE2__)
  // Sixteen bytes a step: the quotes, and the bytes below 0x21 or from 0x80 (those below 0x21 as
  // signed bytes), one bit each.
  {
    const __m128i quote = _mm_set1_epi8('"'), limit = _mm_set1_epi8(0x21);
    // Only whether there are exactly two others matters: a step counts at most three (without a
    // call: the build assumes no population-count instruction).
    auto note_bits = [&](std::size_t at, unsigned o) {
      if (o == 0) return;
      if (others == 0) first = at + static_cast<std::size_t>(std::countr_zero(o));
      last = at + static_cast<std::size_t>(31 - std::countl_zero(o));
      const unsigned rest = o & (o - 1);
      others += 1 + (rest != 0 ? 1 : 0) + ((rest & (rest - 1)) != 0 ? 1 : 0);
    };
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const auto q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)));
      const auto o = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, limit)));
      if (q != 0) {
        note_bits(i, o & ((q & (~q + 1)) - 1));  // only the bytes before the quote
        r.end = i + static_cast<std::size_t>(std::countr_zero(q));
        break;
      }
      note_bits(i, o);
    }
  }
#endif
  for (; r.end == std::string_view::npos && i + 8 <= n; i += 8) {
    const std::uint64_t w = load8(s.data() + i);
    const std::uint64_t q = bytesEqual(w, '"');
    std::uint64_t o = otherBytes(w);
    if (q != 0) {
      note(i, o & ((q & (~q + 1)) - 1));  // only the bytes before the quote
      r.end = i + firstByte(q);
      break;
    }
    note(i, o);
  }
  if (r.end == std::string_view::npos) {
    for (; i < n; ++i) {
      if (p[i] == '"') {
        r.end = i;
        break;
      }
      if (isOther(p[i])) note(i, std::uint64_t{0x80});
    }
    if (r.end == std::string_view::npos) return r;
  }
  // The two others are the first and the last: both blanks with a word on each side.
  if (others == 2 && first > start && p[first] == ' ' && p[last] == ' ' && last > first + 1 &&
      last + 1 < r.end) {
    r.plain = true;
    r.sp1 = first - start;
    r.sp2 = last - start;
  }
  return r;
}

// Splits the request line into its first three words.
void splitRequest(std::string_view req, const RequestScan& scan, EntryView& out) {
  if (scan.plain) {
    out.method = std::string_view(req.data(), scan.sp1);
    out.url = std::string_view(req.data() + scan.sp1 + 1, scan.sp2 - scan.sp1 - 1);
    out.protocol = std::string_view(req.data() + scan.sp2 + 1, req.size() - scan.sp2 - 1);
    return;
  }
  std::string_view words[3];
  const int found = Words(req, words, 3);
  out.method = words[0];
  out.url = found == 0 ? req : words[1];
  out.protocol = words[2];
}

// Whether a field is the lone "-" of a missing value (a comparison the compiler would leave to
// memcmp).
inline bool isDash(std::string_view s) {
  return s.size() == 1 && s[0] == '-';
}

// Whether n bytes at a and b are equal. A logged time is 26 bytes: read as two overlapping pairs
// of words instead of a call.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n < 16 || n > 32) return std::memcmp(a, b, n) == 0;
  std::uint64_t x[4], y[4];
  std::memcpy(x, a, 16);
  std::memcpy(x + 2, a + n - 16, 16);
  std::memcpy(y, b, 16);
  std::memcpy(y + 2, b + n - 16, 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

}  // namespace

bool Parser::Parse(std::string_view line, EntryView& out) {
  if (line.size() > 2 && line.front() == '"' && line.back() == '"' && line[1] != '"') {
    line = line.substr(1, line.size() - 2);
  }
  const std::size_t n = line.size();
  std::string_view ip, ident, user;
  std::size_t i = field(line, 0, ip);
  if (i == std::string_view::npos) return false;
  i = field(line, i, ident);
  if (i == std::string_view::npos) return false;
  const std::size_t from = i;
  i = field(line, i, user);
  if (i != std::string_view::npos && i < n && line[i] == '[' && parseFrom(line, i, ip, user, out)) {
    return true;
  }
  // A user name with blanks, which web servers write as sent: the shortest run of bytes without a
  // double quote, beginning with neither a blank nor a quote, after which the line reads on.
  if (from >= n || line[from] == '"' ||
      kPatternSpace.table[static_cast<unsigned char>(line[from])]) {
    return false;
  }
  // Each candidate's time ends at the first ']' after its '[': candidates that share that ']'
  // share the rest of the line too, so each such end is tried once, which keeps a hostile line
  // from costing more than a few passes over it.
  const std::size_t quote = std::min(find(line, from, '"'), n);
  std::size_t rb = from, tried = std::string_view::npos;
  for (std::size_t p = from + 1; p + 1 < quote; ++p) {
    if (line[p] != ' ' || line[p + 1] != '[') continue;
    if (rb < p + 2) {
      const void* r = std::memchr(line.data() + p + 2, ']', n - p - 2);
      if (r == nullptr) return false;
      rb = static_cast<const char*>(r) - line.data();
    }
    if (rb == tried || rb + 2 >= n || line[rb + 1] != ' ' || line[rb + 2] != '"') continue;
    if (parseFrom(line, p + 1, ip, line.substr(from, p - from), out)) return true;
    // Only an empty time depends on the candidate, and the next one has another ']'.
    if (rb > p + 2) tried = rb;
  }
  return false;
}

// The rest of a line from the '[' of its time at i, with the client and user read before it.
bool Parser::parseFrom(std::string_view line, std::size_t i, std::string_view ip,
                       std::string_view user, EntryView& out) {
  const std::size_t n = line.size();
  ++i;
  const std::size_t tend = find<4>(line, i, ']');
  if (tend == std::string_view::npos) return false;
  if (tend == i || tend + 2 >= n || line[tend + 1] != ' ' || line[tend + 2] != '"') return false;
  const std::string_view when(line.data() + i, tend - i);
  i = tend + 3;
  const RequestScan scan = scanRequest(line, i);
  const std::size_t rq = scan.end;
  if (rq == std::string_view::npos) return false;
  const std::string_view request(line.data() + i, rq - i);
  i = rq + 1;
  if (i >= n || line[i] != ' ') return false;
  ++i;
  int status = 0;
  if (i < n && line[i] == '-') {
    ++i;
  } else if (i + 3 <= n && internal::isDigit(line[i]) && internal::isDigit(line[i + 1]) &&
             internal::isDigit(line[i + 2])) {
    status = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
    i += 3;
  } else {
    return false;
  }
  if (i >= n || line[i] != ' ') return false;
  ++i;
  std::int64_t size = 0;
  if (i < n && line[i] == '-') {
    ++i;
  } else if (i < n && internal::isDigit(line[i])) {
    // A size of up to seven digits (every common one) is read as one word within the line.
    if (i + 8 <= n) {
      const std::uint64_t w = load8(line.data() + i);
      const std::uint64_t other = ~digitBytes(w) & kHigh;
      if (other != 0) {
        const std::size_t len = firstByte(other);  // at least 1: the first byte is a digit
        size = eightDigits(w << (8 * (8 - len)) | (kOnes * '0') >> (8 * len));
        i += len;
      }
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kRoom = (kMax - 9) / 10;  // up to here another digit always fits
    for (; i < n && internal::isDigit(line[i]); ++i) {
      const int d = line[i] - '0';
      if (size <= kRoom) {
        size = size * 10 + d;
      } else {
        size = size > (kMax - d) / 10 ? kMax : size * 10 + d;
      }
    }
  } else {
    return false;
  }

  // Optional: a blank, the referrer in quotes, a blank, the user agent in quotes.
  std::string_view referer, agent;
  if (i + 1 < n && line[i] == ' ' && line[i + 1] == '"') {
    const std::size_t r = find(line, i + 2, '"');
    if (r != std::string_view::npos && r + 2 < n && line[r + 1] == ' ' && line[r + 2] == '"') {
      const std::size_t a = find(line, r + 3, '"');
      if (a != std::string_view::npos) {
        referer = std::string_view(line.data() + i + 2, r - i - 2);
        agent = std::string_view(line.data() + r + 3, a - r - 3);
      }
    }
  }

  // The time, converted once per distinct text.
  std::string_view time;
  if (when.size() <= kKeyCap && when.size() == key_len_ && sameBytes(when.data(), key_, key_len_)) {
    time = key_ok_ ? std::string_view(time_, time_len_) : when;
  } else {
    const auto t = ParseCommonTime(when);
    key_ok_ = t.has_value();
    if (t) {
      time_len_ = FormatUTCSeconds(t->utc, time_);
      time = std::string_view(time_, time_len_);
    } else {
      time = when;
    }
    if (when.size() <= kKeyCap) {
      std::memcpy(key_, when.data(), when.size());
      key_len_ = when.size();
    } else {
      key_len_ = kKeyCap + 1;  // matches no text
      // A long text is never remembered, so a later line cannot reuse this conversion.
    }
  }

  // Every member is set below.
  out.ip = ip;
  out.user = isDash(user) ? std::string_view() : user;
  out.time = time;
  splitRequest(request, scan, out);
  out.status = status;
  out.size = size;
  out.referer = isDash(referer) ? std::string_view() : referer;
  out.user_agent = agent;
  return true;
}

void EntryView::AssignTo(Entry& e) const {
  e.ip.assign(ip);
  e.user.assign(user);
  e.time.assign(time);
  e.method.assign(method);
  e.url.assign(url);
  e.protocol.assign(protocol);
  e.status = status;
  e.size = size;
  e.referer.assign(referer);
  e.user_agent.assign(user_agent);
}

Entry EntryView::ToEntry() const {
  Entry e;
  AssignTo(e);
  return e;
}

std::optional<Entry> Parse(std::string_view line) {
  Parser p;
  EntryView v;
  if (!p.Parse(line, v)) return std::nullopt;
  return v.ToEntry();
}

namespace {

// Opens the log's last 8 MiB; an empty fd when the log is missing.
base::Result<base::unique_fd> openWindow(const std::string& path, bool& cut) {
  auto fd = OpenLog(path);
  if (!fd) {
    if (base::is(fd.error(), base::errc::not_found)) return base::unique_fd();
    return std::move(fd).error();
  }
  auto moved = SeekWindow(fd->get(), kWindow, path);
  if (!moved) return std::move(moved).error();
  cut = *moved;
  return std::move(*fd);
}

// "/admin/" matches "/admin" and "/admin/x", not "/administrator".
bool underPrefix(std::string_view path, std::string_view prefix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

base::Result<std::vector<Entry>> Tail(const std::string& path, int count) {
  if (count < 1 || count > 5000) count = 1000;
  bool cut = false;
  base::unique_fd fd = QM_TRY(openWindow(path, cut));
  std::vector<Entry> ring;
  if (!fd) return ring;
  LineScanner lines(fd.get(), path);
  Parser parser;
  EntryView v;
  std::string_view line;
  std::size_t total = 0;  // entries seen
  if (cut) lines.Next(line);
  while (lines.Next(line)) {
    if (!parser.Parse(line, v)) continue;
    const std::size_t slot = total % static_cast<std::size_t>(count);
    if (slot == ring.size()) ring.emplace_back();
    v.AssignTo(ring[slot]);
    ++total;
  }
  if (lines.Err()) return *lines.Err();
  // Newest first: the slot written last, then backwards around the ring.
  std::vector<Entry> out;
  out.reserve(ring.size());
  for (std::size_t k = 0; k < ring.size(); ++k) {
    out.push_back(std::move(ring[(total - 1 - k) % ring.size()]));
  }
  return out;
}

base::Result<void> LoginIPs(const std::string& path, const std::vector<std::string>& prefixes,
                            base::Time since, LoginTable& table) {
  bool cut = false;
  base::unique_fd fd = QM_TRY(openWindow(path, cut));
  if (!fd) return base::ok();
  LineScanner lines(fd.get(), path);
  Parser parser;
  EntryView v;
  std::string_view line;
  if (cut) lines.Next(line);
  while (lines.Next(line)) {
    if (!parser.Parse(line, v) || v.user.empty() || v.status == 401) continue;
    auto at = base::parse_rfc3339(v.time);
    if (!at || *at < since) continue;
    std::string_view url = v.url;
    url = url.substr(0, url.find_first_of("?#"));
    for (const std::string& prefix : prefixes) {
      if (!underPrefix(url, prefix)) continue;
      table[std::string(v.user)].emplace(v.ip);
      break;
    }
  }
  if (lines.Err()) return *lines.Err();
  return base::ok();
}

}  // namespace quillmar::accesslog
