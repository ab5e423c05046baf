#include "shield/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "accesslog/accesslog.h"
#include "accesslog/logfile.h"
#include "audit/audit.h"
#include "base/fd.h"
#include "sys/files.h"

namespace quillmar::shield {
namespace {

constexpr std::size_t kReadMax = std::size_t{4} << 20;
constexpr std::size_t kReadPiece = std::size_t{128} << 10;
constexpr std::size_t kPartialMax = std::size_t{64} << 10;
constexpr std::size_t kAuditMax = std::size_t{8} << 20;
constexpr std::size_t kMaxSitesFile = std::size_t{64} << 20;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The common case of a logged client, a dotted IPv4 address, read without the general parser:
// false for anything else (an IPv6 address, a bad text), which the general parser then judges.
// Takes exactly what the general parser takes as IPv4: four fields of 0-255 without leading
// zeros. The text is copied behind zeros so that each field's up to three digits are read
// without a branch on how many there are.
bool dottedV4(std::string_view s, base::IPAddr& out) {
  if (s.size() < 7 || s.size() > 15) return false;
  unsigned char b[20] = {};
  // Two fixed-size copies that overlap (seven bytes: one short copy).
  if (s.size() >= 8) {
    std::memcpy(b, s.data(), 8);
    std::memcpy(b + s.size() - 8, s.data() + s.size() - 8, 8);
  } else {
    std::memcpy(b, s.data(), 7);
  }
  auto digit = [&](std::size_t at) { return static_cast<unsigned>(b[at]) - '0'; };
  std::size_t i = 0;
  std::uint64_t tail = 0xFFFF0000u;  // bytes 8-15 of the IPv4-mapped form, little end first
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (b[i] != '.') return false;
      ++i;
    }
    const unsigned d0 = digit(i), d1 = digit(i + 1), d2 = digit(i + 2);
    if (d0 > 9) return false;
    const bool two = d1 <= 9, three = two && d2 <= 9;
    const unsigned v = three ? d0 * 100 + d1 * 10 + d2 : two ? d0 * 10 + d1 : d0;
    const std::size_t len = 1 + (two ? 1 : 0) + (three ? 1 : 0);
    if (v > 255 || (len > 1 && d0 == 0) || digit(i + len) <= 9) return false;
    tail |= std::uint64_t{v} << (32 + 8 * k);
    i += len;
  }
  if (i != s.size()) return false;
  // Written as two words: built byte by byte, the address would be read back as a whole from
  // stores the core cannot forward.
  const std::uint64_t head = 0;
  std::memcpy(out.bytes.data(), &head, 8);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.bytes.data() + 8, &tail, 8);
  } else {
    for (int k = 0; k < 8; ++k) out.bytes[8 + k] = static_cast<std::uint8_t>(tail >> (8 * k));
  }
  out.is4 = true;
  return true;
}

// The text is read eight bytes at a time: the bytes of each kind are found by a test over the
// whole word, with the top bit of each byte as its answer.
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull,
                        kLow = 0x7F7F7F7F7F7F7F7Full;

// The top bit of every byte of w that is zero.
inline std::uint64_t zeroBytes(std::uint64_t w) {
  return ~(((w & kLow) + kLow) | w | kLow);
}

// The top bit of every byte from lo to hi (both below 0x80).
inline std::uint64_t bytesIn(std::uint64_t w, unsigned char lo, unsigned char hi) {
  const std::uint64_t h = w & kLow;
  return (h + kOnes * (0x80 - lo)) & ~(h + kOnes * (0x80 - hi - 1)) & ~w & kHigh;
}

// How many bits are set (without a call: the build assumes no population-count instruction).
inline int bitCount(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * kOnes) >> 56);
}

// One bit per byte of m (the top bits of a test), the first byte's lowest.
inline std::uint64_t byteBits(std::uint64_t m) {
  return ((m >> 7) * 0x0102040810204080ull) >> 56;
}

// The common case of a logged IPv6 client: groups of one to four hexadecimal digits between
// single colons, one "::" at most, standing for at least one group. False for anything else (an
// embedded IPv4 address, a zone, a bad text), which the general parser then judges; what this
// takes, the general parser takes alike. The text is classified a word at a time into a bit per
// byte (digit or colon), the form is checked on those bits, and each group's value is read from
// the four digit values that end it.
bool plainV6(std::string_view s, base::IPAddr& out) {
  const std::size_t n = s.size();
  if (n < 2 || n > 39) return false;
  // The text from byte 4 (the group ending at any byte is then read as the four bytes before
  // it), zero after it.
  unsigned char text[48] = {};
  std::memcpy(text + 4, s.data(), n);
  unsigned char nibbles[48];
  std::memset(nibbles, 0, 4);
  std::uint64_t colons = 0, digits = 0;
  for (std::size_t k = 0; k * 8 < n; ++k) {
    std::uint64_t w;
    std::memcpy(&w, text + 4 + 8 * k, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const std::uint64_t colon = zeroBytes(w ^ (kOnes * ':'));
    const std::uint64_t hex = bytesIn(w, '0', '9') | bytesIn(w | (kOnes * 0x20), 'a', 'f');
    colons |= byteBits(colon) << (8 * k);
    digits |= byteBits(hex) << (8 * k);
    // A digit's value: its low four bits, and nine more for a letter (the only digits with 0x40).
    const std::uint64_t v = (w & (kOnes * 0x0F)) + ((w >> 6) & kOnes) * 9;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(nibbles + 4 + 8 * k, &v, 8);
    } else {
      for (std::size_t j = 0; j < 8; ++j) {
        nibbles[4 + 8 * k + j] = static_cast<unsigned char>(v >> (8 * j));
      }
    }
  }
  const std::uint64_t all = (std::uint64_t{1} << n) - 1;
  colons &= all;
  digits &= all;
  if ((colons | digits) != all) return false;
  // No group of five digits, no ":::", one "::" at most, no lone colon at either end.
  if ((digits & digits >> 1 & digits >> 2 & digits >> 3 & digits >> 4) != 0) return false;
  const std::uint64_t pairs = colons & colons >> 1;
  if ((pairs & pairs >> 1) != 0 || (pairs & (pairs - 1)) != 0) return false;
  if ((colons & 3) == 1 || (colons >> (n - 2) & 3) == 2) return false;
  std::uint64_t starts = digits & ~(digits << 1), ends = digits & ~(digits >> 1);
  const int groups = bitCount(starts);
  if (pairs == 0 ? groups != 8 : groups > 7) return false;
  // Groups after the "::" move to the end.
  const int before = pairs == 0 ? 8 : bitCount(starts & (pairs - 1));
  const int gap = 8 - groups;
  std::array<std::uint8_t, 16> b{};
  for (int j = 0; ends != 0; ++j) {
    const auto e = static_cast<std::size_t>(std::countr_zero(ends));
    const auto len = e + 1 - static_cast<std::size_t>(std::countr_zero(starts));
    ends &= ends - 1;
    starts &= starts - 1;
    // The four values ending at the group's last digit, the first in the low byte; those before
    // the group's first digit cleared. Reversed, each pair of values makes a byte.
    std::uint32_t x;
    std::memcpy(&x, nibbles + e + 1, 4);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    x = __builtin_bswap32(x & ~std::uint32_t{0} << (8 * (4 - len)));
    x = (x | x >> 4) & 0x00FF00FFu;
    const auto at = static_cast<std::size_t>(j < before ? j : j + gap);
    b[2 * at] = static_cast<std::uint8_t>(x >> 16);
    b[2 * at + 1] = static_cast<std::uint8_t>(x);
  }
  out = base::IPAddr::v6(b);
  out.is4 = out.to4().has_value();
  return true;
}

// A logged client address as a value, IPv4-mapped addresses as IPv4.
std::optional<base::IPAddr> clientAddr(std::string_view text) {
  base::IPAddr ip;
  if (dottedV4(text, ip) || plainV6(text, ip)) return ip;
  auto parsed = base::parse_ip(text);
  if (!parsed) return std::nullopt;
  parsed->is4 = parsed->to4().has_value();
  return parsed;
}

}  // namespace

struct Tailer::Follower {
  std::string path;
  std::string vhost;
  base::unique_fd fd;
  ino_t ino = 0;
  dev_t dev = 0;
  std::int64_t off = 0;
  std::string partial;
  bool started = false;
};

base::Result<SitesConfig> LoadSites(const std::string& path) {
  auto text = sys::ReadFile(path, kMaxSitesFile);
  if (!text) {
    if (base::is(text.error(), base::errc::not_found)) return SitesConfig{};
    return std::move(text).error();
  }
  SitesConfig c;
  QM_CHECK(json::decode(*text, c));
  return c;
}

std::optional<base::IPAddr> CanonAddr(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return clientAddr(text);
}

std::optional<std::string> CanonIP(std::string_view text) {
  auto ip = CanonAddr(text);
  if (!ip) return std::nullopt;
  return base::to_string(*ip);
}

std::optional<std::size_t> LastZ(std::string_view text) {
  std::optional<std::size_t> end;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    const std::string_view line = text.substr(start, nl - start);
    if (line.size() >= 4 && line.starts_with("--") && line.ends_with("-Z--")) end = nl + 1;
    start = nl + 1;
  }
  return end;
}

Tailer::Tailer(std::string audit_path) : audit_(std::make_unique<Follower>()) {
  audit_->path = std::move(audit_path);
}

Tailer::~Tailer() = default;

std::size_t Tailer::Followed() const {
  return files_.size();
}

void Tailer::SetSites(const std::vector<Site>& sites) {
  std::map<std::string, std::string> want;
  for (const Site& s : sites) {
    if (s.access_log.empty() || s.access_log == "/dev/null") continue;
    want[s.access_log] = s.vhost;
  }
  std::erase_if(files_,
                [&](const std::unique_ptr<Follower>& f) { return !want.contains(f->path); });
  for (auto& f : files_) f->vhost = want[f->path];
  for (auto& [path, vhost] : want) {
    const bool have =
        std::any_of(files_.begin(), files_.end(), [&](const auto& f) { return f->path == path; });
    if (have) continue;
    auto f = std::make_unique<Follower>();
    f->path = path;
    f->vhost = vhost;
    files_.push_back(std::move(f));
  }
}

template <class OnLine, class OnPiece>
void Tailer::pollOne(Follower& f, OnLine&& on_line, OnPiece&& on_piece) {
  // The file open is read first: what was appended to it is its own, whatever its name leads to
  // by now. The name is looked at again when the file has nothing new: a rotated log is left
  // once the web server no longer writes to it, a truncated one is read again from its start,
  // and a log that was missing is opened.
  if (f.fd && readAppended(f, on_line, on_piece) > 0) return;
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0) {
    f.fd.reset();
    f.started = true;
    return;
  }
  if (!f.fd || st.st_ino != f.ino || st.st_dev != f.dev) {
    f.fd.reset();
    auto fd = accesslog::OpenLog(f.path);
    if (!fd) return;
    struct stat ost {};
    if (::fstat(fd->get(), &ost) != 0) return;
    f.fd = std::move(*fd);
    f.ino = ost.st_ino;
    f.dev = ost.st_dev;
    f.partial.clear();
    f.off = f.started ? 0 : static_cast<std::int64_t>(ost.st_size);
    f.started = true;
    st = ost;
  } else if (st.st_size < f.off) {
    f.off = 0;
    f.partial.clear();
  }
  if (st.st_size == f.off) return;
  readAppended(f, on_line, on_piece);
}

template <class OnLine, class OnPiece>
std::size_t Tailer::readAppended(Follower& f, OnLine&& on_line, OnPiece&& on_piece) {
  // The unfinished line first, then what was appended, in the one shared buffer. The file is read
  // in pieces small enough to stay in the core's cache while their lines are handled; whatever
  // follows a piece's last newline moves to the front and the next piece lands behind it. A
  // piece that comes short is the file's end for this poll: lines appended since wait for the
  // next one.
  const std::size_t need = kPartialMax + kReadMax;
  if (buf_cap_ < need) {
    buf_ = std::make_unique_for_overwrite<char[]>(need);
    buf_cap_ = need;
  }
  char* buf = buf_.get();
  std::size_t held = f.partial.size();
  std::memcpy(buf, f.partial.data(), held);
  std::size_t got = 0;
  while (got < kReadMax) {
    const std::size_t want = std::min(kReadPiece, kReadMax - got);
    const ssize_t n = ::pread(f.fd.get(), buf + held, want,
                              static_cast<off_t>(f.off + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // what was read so far counts; the rest waits for the next poll
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    const std::string_view all(buf, held + static_cast<std::size_t>(n));
    const std::size_t last = all.rfind('\n');
    if (last == std::string_view::npos) {
      held = all.size();
      if (static_cast<std::size_t>(n) < want) break;
      continue;
    }
    std::size_t start = 0;
    while (start <= last) {
      const void* p = std::memchr(all.data() + start, '\n', last + 1 - start);
      const std::size_t nl = static_cast<const char*>(p) - all.data();
      if (nl > start) on_line(all.substr(start, nl - start));
      start = nl + 1;
    }
    on_piece();  // the lines' texts are about to be overwritten
    held = all.size() - (last + 1);
    std::memmove(buf, all.data() + last + 1, held);
    if (static_cast<std::size_t>(n) < want) break;
  }
  f.off += static_cast<std::int64_t>(got);
  if (held <= kPartialMax) {
    f.partial.assign(buf, held);
  } else {
    f.partial.clear();
  }
  return got;
}

void Tailer::Poll(base::Time now, RequestHandler& on_request, WAFHandler& on_waf) {
  accesslog::Parser parser;
  accesslog::EntryView e;
  // Requests go to the handler in small batches; their texts point into the read buffer, which
  // stays put until the next piece is read.
  constexpr std::size_t kBatch = 64;
  std::array<Request, kBatch> batch;
  std::size_t n = 0;
  auto flush = [&] {
    if (n > 0) on_request.OnRequests(std::span<const Request>(batch.data(), n));
    n = 0;
  };
  for (auto& fp : files_) {
    Follower& f = *fp;
    pollOne(
        f,
        [&](std::string_view line) {
          if (!parser.Parse(line, e)) return;
          auto ip = clientAddr(e.ip);
          if (!ip) return;
          Request& r = batch[n];
          r.time = now;
          r.vhost = f.vhost;
          r.ip = *ip;
          r.method = e.method;
          r.path = e.url.substr(0, e.url.find('?'));
          r.status = e.status;
          r.size = e.size;
          r.user_agent = e.user_agent;
          if (++n == kBatch) flush();
        },
        flush);
  }

  pollOne(
      *audit_,
      [&](std::string_view line) {
        abuf_.append(line);
        abuf_ += '\n';
        if (abuf_.size() > kAuditMax) abuf_.clear();
      },
      [] {});
  const auto end = LastZ(abuf_);
  if (!end) return;
  const std::vector<audit::Hit> hits = audit::Parse(std::string_view(abuf_).substr(0, *end));
  std::vector<std::string> rules;
  for (const audit::Hit& h : hits) {
    if (!h.blocked && h.status != "403") continue;
    auto ip = CanonIP(h.client_ip);
    if (!ip) continue;
    rules.clear();
    for (const audit::RuleHit& rh : h.rules) rules.push_back(rh.id);
    on_waf.OnWAF(now, *ip, h.host, rules);
  }
  abuf_.erase(0, *end);
}

}  // namespace quillmar::shield
