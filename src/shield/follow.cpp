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

// The hexadecimal value of a byte, or 16 for a byte that is no hexadecimal digit.
struct HexDigits {
  std::uint8_t v[256];
  constexpr HexDigits() : v() {
    for (int c = 0; c < 256; ++c) {
      v[c] = c >= '0' && c <= '9'   ? static_cast<std::uint8_t>(c - '0')
             : c >= 'a' && c <= 'f' ? static_cast<std::uint8_t>(c - 'a' + 10)
             : c >= 'A' && c <= 'F' ? static_cast<std::uint8_t>(c - 'A' + 10)
                                    : 16;
    }
  }
};
constexpr HexDigits kHex;

// The common case of a logged IPv6 client: groups of one to four hexadecimal digits between
// single colons, one "::" at most, standing for at least one group. False for anything else (an
// embedded IPv4 address, a zone, a bad text), which the general parser then judges; what this
// takes, the general parser takes alike.
bool plainV6(std::string_view s, base::IPAddr& out) {
  if (s.size() < 2 || s.size() > 39) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::uint16_t g[8] = {};
  int groups = 0, ellipsis = -1;
  std::size_t i = 0;
  if (p[0] == ':') {
    if (p[1] != ':') return false;
    ellipsis = 0;
    i = 2;
  }
  while (i < n) {
    unsigned acc = 0;
    std::size_t k = 0;
    for (; k < 4 && i + k < n && kHex.v[p[i + k]] < 16; ++k) acc = acc << 4 | kHex.v[p[i + k]];
    if (k == 0 || groups == 8) return false;
    g[groups++] = static_cast<std::uint16_t>(acc);
    i += k;
    if (i == n) break;
    if (p[i] != ':' || i + 1 == n) return false;
    ++i;
    if (p[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = groups;
      ++i;
    }
  }
  if (ellipsis < 0 ? groups != 8 : groups > 7) return false;
  std::array<std::uint8_t, 16> b{};
  const int gap = 8 - groups;
  for (int j = 0; j < groups; ++j) {
    const int at = ellipsis >= 0 && j >= ellipsis ? j + gap : j;
    b[static_cast<std::size_t>(2 * at)] = static_cast<std::uint8_t>(g[j] >> 8);
    b[static_cast<std::size_t>(2 * at + 1)] = static_cast<std::uint8_t>(g[j]);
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
