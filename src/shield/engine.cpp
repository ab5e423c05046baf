#include "shield/engine.h"

#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory_resource>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "shield/prefetch.h"

namespace quillmar::shield {
namespace {

using Nanos = std::int64_t;
constexpr Nanos kSecond = 1'000'000'000;

Nanos toNanos(base::Time t) {
  return t.unix_seconds() * kSecond + t.nanosecond();
}
std::int64_t unixMinute(Nanos ns) {
  const std::int64_t s = ns >= 0 ? ns / kSecond : (ns - kSecond + 1) / kSecond;
  return s >= 0 ? s / 60 : (s - 59) / 60;
}

// The crawler families, in the order they are looked for, with their operators' reverse-DNS
// domains. A family whose operator publishes no reverse names for its addresses (DuckDuckBot's
// are listed only as addresses) cannot be verified: its user agent is scored as any client's.
struct Crawler {
  const char* name;
  std::vector<std::string_view> domains;
};
const std::vector<Crawler>& crawlers() {
  static const std::vector<Crawler> k = {
      // Not ".googleusercontent.com": every rented machine of Google's cloud has a reverse name
      // there that resolves to itself.
      {"googlebot", {".googlebot.com", ".google.com"}},
      {"google-inspectiontool", {".googlebot.com", ".google.com"}},
      {"bingbot", {".search.msn.com"}},
      {"applebot", {".applebot.apple.com"}},
      {"duckduckbot", {}},
      {"yandex", {".yandex.ru", ".yandex.net", ".yandex.com"}},
      {"baiduspider", {".baidu.com", ".baidu.jp"}},
  };
  return k;
}

// Static-file extensions, each packed into a 64-bit number, in a small open-addressing table
// (zero: an empty slot): one look-up for every request's path.
std::uint64_t packExt(std::string_view e) {
  std::uint64_t v = 0;
  for (char c : e) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}
struct ExtTable {
  static constexpr std::size_t kSlots = 64;
  std::array<std::uint64_t, kSlots> slots{};
  static std::size_t home(std::uint64_t v) {
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 58);
  }
  bool Contains(std::uint64_t v) const {
    for (std::size_t i = home(v);; i = (i + 1) % kSlots) {
      if (slots[i] == v) return true;
      if (slots[i] == 0) return false;
    }
  }
};
const ExtTable& staticExts() {
  static const ExtTable k = [] {
    ExtTable t;
    for (std::string_view e :
         {".css", ".js",   ".png",   ".jpg", ".jpeg", ".gif",  ".svg",  ".webp", ".avif",
          ".ico", ".woff", ".woff2", ".ttf", ".eot",  ".otf",  ".mp4",  ".webm", ".mp3",
          ".pdf", ".zip",  ".txt",   ".xml", ".map",  ".json", ".html", ".htm"}) {
      std::size_t i = ExtTable::home(packExt(e));
      while (t.slots[i] != 0) i = (i + 1) % ExtTable::kSlots;
      t.slots[i] = packExt(e);
    }
    return t;
  }();
  return k;
}

// 0x80 in every byte of w that equals c, 0 in the others.
std::uint64_t bytesEqual(std::uint64_t w, char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & kLow) + kLow) | x | kLow);
}

// The eight bytes of s from at, the first in the lowest byte.
std::uint64_t wordAt(std::string_view s, std::size_t at) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + at, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The byte of the highest top bit set in m (not 0).
std::size_t lastByteOf(std::uint64_t m) {
  return static_cast<std::size_t>(63 - std::countl_zero(m)) / 8;
}

// The path's last segment: what follows its last '/'. Eight bytes at a time from the end.
std::string_view lastSegment(std::string_view path) {
  std::size_t n = path.size();
  for (; n >= 8; n -= 8) {
    if (const std::uint64_t m = bytesEqual(wordAt(path, n - 8), '/')) {
      return path.substr(n - 8 + lastByteOf(m) + 1);
    }
  }
  const std::size_t slash = path.substr(0, n).rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// seg: the last segment of the lower-cased path.
bool isStaticSegment(std::string_view seg) {
  // An extension is at most eight bytes: only a dot among the last eight can begin one.
  std::size_t dot = std::string_view::npos;
  if (seg.size() >= 8) {
    const std::uint64_t m = bytesEqual(wordAt(seg, seg.size() - 8), '.');
    if (m == 0) return false;
    dot = seg.size() - 8 + lastByteOf(m);
  } else {
    dot = seg.rfind('.');
  }
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = seg.substr(dot);
  if (ext.size() > 8) return false;
  return staticExts().Contains(packExt(ext));
}

// Login pages of front controllers and folders: the whole lower-cased path.
constexpr std::array<std::string_view, 6> kLoginRoutes = {"/administrator", "/administrator/",
                                                          "/user/login",    "/admin/login",
                                                          "/login",         "/index.php/admin"};
// Login scripts: the script wherever the site keeps it (WordPress in a folder:
// "/blog/wp-login.php") and with a path after its name, which Apache (and nginx in front of Apache)
// hands to the script as PATH_INFO ("/wp-login.php/x").
constexpr std::array<std::string_view, 5> kLoginScripts = {
    "/wp-login.php", "/xmlrpc.php", "/administrator/index.php", "/admin/login.php", "/login.php"};

// The lower-cased path (as the web server resolves it) reaches a login page or script.
bool isLogin(std::string_view lower) {
  for (std::string_view p : kLoginRoutes) {
    if (lower == p) return true;
  }
  // The script Apache runs is the first segment that names one: the first ".php" that ends a
  // segment.
  for (std::size_t at = lower.find(".php"); at != std::string_view::npos;
       at = lower.find(".php", at + 4)) {
    const std::size_t end = at + 4;
    if (end != lower.size() && lower[end] != '/') continue;
    const std::string_view script = lower.substr(0, end);
    for (std::string_view p : kLoginScripts) {
      if (script.ends_with(p)) return true;
    }
    return false;
  }
  return false;
}

// Whether a request for a path with a static file's extension was answered as a file that exists
// is: a missing one is answered by the site's fallback (index.php) or an error page, and counts
// as a dynamic request.
bool servedAsFile(int status) {
  return status == 200 || status == 206 || status == 304;
}

// Puts a request's path in lower case into lower, and says whether nginx would resolve it to
// another path (ServedPath): one that begins with "/" and holds no "%", "#", "//" or "/." is
// matched as it is. Eight bytes at a time, the rest one by one.
bool lowerNeedsResolving(std::string_view path, std::string& lower) {
  // The room is kept from request to request: resizing writes only what grows.
  lower.resize(path.size());
  unsigned special = path.empty() || path[0] != '/' ? 1 : 0;
  const char* from = path.data();
  char* p = lower.data();
  const std::size_t n = path.size();
  std::size_t i = 0;
  std::uint64_t found = 0;
  std::uint64_t carry = 0;  // 0x80 when the byte before the word is a "/"
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow = 0x7F7F7F7F7F7F7F7Full,
                            kHigh = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, from + i, 8);
      const std::uint64_t slash = bytesEqual(w, '/');
      found |= bytesEqual(w, '%') | bytesEqual(w, '#') |
               (((slash << 8) | carry) & (slash | bytesEqual(w, '.')));
      carry = slash >> 56;
      // A byte below 0x80 from "A" to "Z" gains 0x20.
      const std::uint64_t h = w & kLow;
      const std::uint64_t upper =
          (h + kOnes * (0x80 - 'A')) & ~(h + kOnes * (0x80 - 'Z' - 1)) & ~w & kHigh;
      w ^= upper >> 2;
      std::memcpy(p + i, &w, 8);
    }
  }
  unsigned after_slash = carry != 0 ? 1 : 0;
  for (; i < n; ++i) {
    const auto u = static_cast<unsigned char>(from[i]);
    p[i] = static_cast<char>(static_cast<unsigned>(u - 'A') < 26u ? u | 0x20 : u);
    special |= static_cast<unsigned>(u == '%') | static_cast<unsigned>(u == '#') |
               (after_slash & (static_cast<unsigned>(u == '/') | static_cast<unsigned>(u == '.')));
    after_slash = static_cast<unsigned>(u == '/');
  }
  return special != 0 || found != 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

const RE2& probeRE() {
  static const RE2 re(
      "(?i)(^|/)(\\.env(\\.\\w+)?|\\.git/(config|HEAD)|\\.svn/"
      "|\\.DS_Store|wp-config\\.php[.~_-]\\w*|"
      "phpinfo\\.php|info\\.php|config\\.php\\.(bak|old|save|swp)|backup\\.(sql|zip|tar\\.gz)|db\\."
      "sql|dump\\.sql|(shell|c99|r57|wso|alfa)\\.php|vendor/phpunit/.+/eval-stdin\\.php|cgi-bin/"
      ".+\\.(sh|cgi)|\\.aws/credentials|/actuator/(env|health)|/solr/admin)$");
  return re;
}

std::string utf8Cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "…";
}

// The 16 bytes of an address as a hash key.
struct Key {
  std::uint64_t a = 0, b = 0;
  bool operator==(const Key&) const = default;
};
Key keyOf(const base::IPAddr& ip) {
  Key k;
  std::memcpy(&k.a, ip.bytes.data(), 8);
  std::memcpy(&k.b, ip.bytes.data() + 8, 8);
  return k;
}
std::uint64_t hashKey(const Key& k) {
  std::uint64_t h = k.a * 0x9E3779B97F4A7C15ull ^ (k.b + 0x632BE59BD9B4E019ull);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

// What every request of an address touches, kept to one cache line so that one look-up costs
// one miss. The counters stop at their largest value.
struct alignas(64) IPStat {
  Key key;
  Nanos seen = 0;
  double score = 0;
  Nanos score_at = 0;
  std::int32_t minute = 0;
  std::uint32_t gen = 0;  // odd while the record is in use
  std::int32_t dyn = 0, login = 0, nf = 0, probes = 0;

  bool live() const { return (gen & 1) != 0; }
};
static_assert(sizeof(IPStat) == 64);

// The rest of an address's record.
struct IPCold {
  std::vector<Nanos> waf;
  std::vector<std::string> reasons;  // this minute's
  bool abuse = false;                // this minute's points came from more than volume
  Nanos fake_at = std::numeric_limits<Nanos>::min() / 2;
};

base::IPAddr addrOf(const Key& k) {
  base::IPAddr ip;
  std::memcpy(ip.bytes.data(), &k.a, 8);
  std::memcpy(ip.bytes.data() + 8, &k.b, 8);
  ip.is4 = ip.to4().has_value();
  return ip;
}

// A crowd behind one address browses: at least this many page views for each login post.
constexpr std::int64_t kViewsPerLogin = 4;

// Adds 1 and says whether the count is now exactly limit + 1.
bool bump(std::int32_t& c, std::int64_t limit) {
  if (c < std::numeric_limits<std::int32_t>::max()) ++c;
  return c == limit + 1;
}

struct SiteStat {
  std::int64_t minute = 0;
  std::int64_t count = 0;
  bool over_prev = false;
  double mean = 0;
  std::int64_t samples = 0;
  // The minute's count is not the whole minute's traffic: the engine began within it.
  bool partial = false;
};

struct BotResult {
  bool ok = false;
  bool pending = false;
  Nanos until = 0;
};

struct BotJob {
  Key key;
  std::string ip;
  std::string ua;
};

// Crawler verdicts by address, in an open-addressing table (linear probing, at most half full):
// a look-up costs one load, which can be started ahead of it.
class BotCache {
 public:
  std::size_t size() const { return n_; }
  // The verdict of address k, whose hash is h (hashKey); none when there is none.
  const BotResult* Find(const Key& k, std::uint64_t h) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == k) return &s.r;
    }
  }
  void Prefetch(std::uint64_t h) const {
    if (!slots_.empty()) PrefetchLine(&slots_[h & mask()]);
  }
  void Set(const Key& k, std::uint64_t h, const BotResult& r) {
    if ((n_ + 1) * 2 > slots_.size()) rebuild(std::max<std::size_t>(1024, slots_.size() * 2));
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{k, r, true};
        ++n_;
        return;
      }
      if (s.key == k) {
        s.r = r;
        return;
      }
    }
  }
  // Calls fn with each verdict.
  template <class Fn>
  void Each(Fn fn) const {
    for (const Slot& s : slots_) {
      if (s.used) fn(s.r);
    }
  }
  // Drops the verdicts for which drop holds.
  template <class Drop>
  void EraseIf(Drop drop) {
    std::size_t kept = 0;
    for (const Slot& s : slots_) kept += s.used && !drop(s.r) ? 1 : 0;
    rebuild(std::max<std::size_t>(1024, std::bit_ceil(2 * kept + 2)), drop);
  }

 private:
  struct Slot {
    Key key;
    BotResult r;
    bool used = false;
  };
  std::size_t mask() const { return slots_.size() - 1; }
  void rebuild(std::size_t size, const std::function<bool(const BotResult&)>& drop = nullptr) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    n_ = 0;
    for (const Slot& s : old) {
      if (s.used && !(drop && drop(s.r))) Set(s.key, hashKey(s.key), s.r);
    }
  }

  std::vector<Slot> slots_;
  std::size_t n_ = 0;
};

// An entry of an eviction heap: the time (seconds) from which the record may be removed.
struct HeapEntry {
  double at;
  std::uint32_t slot;
  std::uint32_t gen;
  bool operator>(const HeapEntry& o) const { return at > o.at; }
};
struct MinHeap : std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> {
  using priority_queue::priority_queue;
  // Keeps the entries that pass, in heap order again.
  template <class Keep>
  void Filter(Keep keep) {
    std::erase_if(c, [&](const HeapEntry& e) { return !keep(e); });
    std::make_heap(c.begin(), c.end(), comp);
  }
};

// Asks for huge pages under a large table: its look-ups land anywhere, and with small pages
// nearly every one would also miss the address-translation cache (and every first touch of a
// page would fault on its own).
void hugePages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t hi = end & ~(kHuge - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}
template <class T>
void hugePages(const std::vector<T>& v) {
  hugePages(v.data(), v.capacity() * sizeof(T));
}

// A first-in first-out queue in one power-of-two array that wraps around: pushing and taking
// cost no allocation once it has grown to the queue's longest length (give that length up front
// when it is known), and entries a few places ahead can be looked at (to load their records
// early). T is a plain record: the array is left unwritten until entries land in it.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t longest = 0) {
    if (longest > 0) resize(std::bit_ceil(longest));
  }
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return buf_[(head_ + i) & mask_]; }
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) & mask_]; }
  T& front() { return buf_[head_]; }
  const T& front() const { return buf_[head_]; }
  T& back() { return (*this)[n_ - 1]; }
  const T& back() const { return (*this)[n_ - 1]; }
  void Push(const T& v) {
    if (n_ == cap_) grow();
    buf_[(head_ + n_) & mask_] = v;
    ++n_;
  }
  void PopFront() {
    head_ = (head_ + 1) & mask_;
    --n_;
  }
  void clear() { head_ = n_ = 0; }
  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) Push(*first);
  }
  // Keeps the entries for which keep holds, in their order.
  template <class Keep>
  void Filter(Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const T& v = (*this)[i];
      if (keep(v)) (*this)[kept++] = v;
    }
    n_ = kept;
  }

 private:
  void grow() { resize(std::max<std::size_t>(1024, cap_ * 2)); }
  void resize(std::size_t cap) {
    auto next = std::make_unique_for_overwrite<T[]>(cap);
    hugePages(next.get(), cap * sizeof(T));
    for (std::size_t i = 0; i < n_; ++i) next[i] = (*this)[i];
    buf_ = std::move(next);
    cap_ = cap;
    mask_ = cap - 1;
    head_ = 0;
  }

  std::unique_ptr<T[]> buf_;
  std::size_t cap_ = 0, mask_ = 0, head_ = 0, n_ = 0;
};

}  // namespace

struct Engine::Impl {
  std::shared_ptr<Resolver> resolver;
  NameMatcher crawler_names{Engine::CrawlerNames()};

  mutable std::mutex mu;
  Policy pol;
  Ranges protect;

  // Address records: a slab with an open-addressing index (linear probing, slot+1, 0 = empty).
  std::vector<IPStat> recs;
  std::vector<IPCold> cold;
  // Per record: its place in the eviction order (the sequence number of its last sighting)
  // above one bit saying whether it is listed in that order. Kept apart from the records so
  // that renewing it on a sighting touches a small, dense array.
  std::vector<std::uint64_t> walk;
  std::vector<std::uint32_t> free_recs;
  struct Doomed {
    std::uint32_t slot;
    std::uint64_t h;
  };
  std::vector<Doomed> doomed;            // scratch of evict
  bool free_unsorted = false;            // slots were freed since free_recs was last put in order
  std::vector<std::uint64_t> free_bits;  // scratch of sortFree
  std::vector<std::uint64_t> index;
  std::size_t live = 0;
  // Eviction. Every live record has an entry in idle_heap no later than the time it may count as
  // idle (unseen for 120 s, score below 1). Records below the challenge level are walked least
  // recently seen first: the recently active addresses are the ones still being scored (an
  // attacker climbs towards the level request by request), while one long unseen has stopped.
  // Every sighting gives the record a new sequence number (seq); every live record is either
  // listed or has an entry in low_heap no later than the time its score falls below the
  // challenge level. A listed record may have been scored since: it leaves the list when an
  // eviction meets it.
  // The list is kept in two parts: entries appended as records are added and seen (so in order
  // of seq), and records listed again later (in a sorted set); a walk merges them. An entry
  // counts only while it carries its record's current seq: entries of records gone, set aside
  // or seen since are skipped and dropped when met, or when they outnumber the live records.
  MinHeap idle_heap, low_heap;
  // Entries no longer current are dropped once a list holds more than twice the live records and
  // this many more; each list holds at most one current entry per record.
  static constexpr std::size_t kStaleSlack = 8192;
  static constexpr std::size_t kListLongest = 2 * kMaxTracked + kStaleSlack + 2;
  // Records just added enter the idle bookkeeping here, in the order they came (their times
  // rise, so this is a heap too).
  Ring<HeapEntry> idle_fresh{kListLongest};
  struct LowEntry {
    std::uint64_t seq;
    std::uint32_t slot, gen;
    bool operator<(const LowEntry& o) const { return seq < o.seq; }
  };
  Ring<LowEntry> low_order{kListLongest};
  std::pmr::unsynchronized_pool_resource low_pool;
  std::pmr::set<LowEntry> low_late{&low_pool};
  std::uint64_t next_seq = 1;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, SiteStat, NameHash, std::equal_to<>> sites;
  // Every probe path ends in one of the expression's words, so that its last segment holds one of
  // these or is "admin" (of "/solr/admin"; a path ending in "/" can only be ".svn/"): the
  // expression runs only on paths that do.
  NameMatcher probe_hints{{"env", "config", "head", ".ds_store", "info.php", "shell.php", "c99.php",
                           "r57.php", "wso.php", "alfa.php", "eval-stdin.php", "backup.", ".sql",
                           ".sh", ".cgi", "credentials", "health"}};
  // last: the last segment of lower.
  bool mayProbe(std::string_view lower, std::string_view last) const {
    if (last.empty()) return lower.ends_with(".svn/");
    return last == "admin" || probe_hints.Find(last) != 0;
  }
  // The Unix minute of the engine's first request or tick: a site first seen within it was not
  // followed for the whole of it.
  static constexpr std::int64_t kNotBorn = std::numeric_limits<std::int64_t>::min();
  std::int64_t born = kNotBorn;
  const std::string* last_site_name = nullptr;
  SiteStat* last_site = nullptr;
  // The text the last site was named by within the present batch (whose requests share their
  // texts): the same text needs no comparison. Empty outside a batch.
  std::string_view last_site_text;

  std::string lower;   // the lower-cased path of the request at hand
  std::string served;  // its path as the web server resolves it, where that differs

  // The crawler names found in recent user agents: a log holds few distinct ones, and hashing a
  // text costs less than walking the automaton over it.
  struct AgentSlot {
    std::uint64_t hash = 0;
    std::string agent;
    std::uint64_t found = 0;
    bool used = false;
  };
  std::array<AgentSlot, 1024> agents;

  std::uint64_t crawlersIn(std::string_view ua) {
    const std::uint64_t h = AgentHash(ua);
    AgentSlot& a = agents[h & (agents.size() - 1)];
    if (a.used && a.hash == h && a.agent == ua) return a.found;
    a.hash = h;
    a.agent.assign(ua);
    a.found = crawler_names.Find(ua);
    a.used = true;
    return a.found;
  }

  // The families that can be verified, as bits in table order.
  const std::uint64_t verifiable = [] {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < crawlers().size(); ++i) {
      if (!crawlers()[i].domains.empty()) v |= std::uint64_t{1} << i;
    }
    return v;
  }();

  std::mutex bot_mu;
  BotCache bot_cache;
  std::condition_variable_any bot_cv;
  std::deque<BotJob> bot_queue;
  std::deque<Decision> bot_out;
  static constexpr std::size_t kQueueCap = 1024;
  static constexpr std::size_t kBotCacheMax = Engine::kBotVerdictsMax;

  // --- address table ---
  // An index entry: the low 32 bits of the key's hash above the record's slot (0: empty), so
  // that probing and moving entries need not read the records.
  static std::uint64_t entry(std::uint64_t h, std::uint32_t slot) {
    return (h & 0xffffffffu) << 32 | slot;
  }
  static std::uint32_t slotOf(std::uint64_t e) { return static_cast<std::uint32_t>(e); }
  static std::uint32_t hashOf(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }

  std::size_t mask() const { return index.size() - 1; }

  std::uint32_t find(const Key& k) const {
    if (index.empty()) return 0;
    const std::uint64_t h = hashKey(k);
    const auto h32 = static_cast<std::uint32_t>(h);
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const std::uint64_t e = index[i];
      if (e == 0) return 0;
      if (hashOf(e) == h32 && recs[slotOf(e) - 1].key == k) return slotOf(e);
    }
  }

  void place(std::uint64_t e) {
    std::size_t i = hashOf(e) & mask();
    while (index[i] != 0) i = (i + 1) & mask();
    index[i] = e;
  }

  void growIndex() {
    std::vector<std::uint64_t> old = std::move(index);
    index.assign(std::max<std::size_t>(1024, old.size() * 2), 0);
    for (std::uint64_t e : old) {
      if (e != 0) place(e);
    }
  }

  std::uint32_t insert(const Key& k) {
    if ((live + 1) * 2 > index.size()) growIndex();
    std::uint32_t slot;
    if (!free_recs.empty()) {
      slot = free_recs.back();
      free_recs.pop_back();
    } else {
      recs.emplace_back();
      cold.emplace_back();
      walk.emplace_back();
      slot = static_cast<std::uint32_t>(recs.size());
    }
    IPStat& r = recs[slot - 1];
    const std::uint32_t gen = r.gen + 1;
    r = IPStat{};
    r.gen = gen;
    r.key = k;
    IPCold& c = cold[slot - 1];
    c.waf.clear();
    c.reasons.clear();
    c.abuse = false;
    c.fake_at = std::numeric_limits<Nanos>::min() / 2;
    walk[slot - 1] = 0;
    place(entry(hashKey(k), slot));
    ++live;
    return slot;
  }

  void erase(std::uint32_t slot) { erase(slot, hashKey(recs[slot - 1].key)); }

  // h: the hash of the record's key.
  void erase(std::uint32_t slot, std::uint64_t h) {
    walk[slot - 1] = 0;
    IPStat& r = recs[slot - 1];
    std::size_t i = h & mask();
    while (slotOf(index[i]) != slot) i = (i + 1) & mask();
    // Backward-shift deletion keeps every probe chain unbroken.
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask();
      const std::uint64_t e = index[j];
      if (e == 0) break;
      const std::size_t home = hashOf(e) & mask();
      const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (between) continue;
      index[i] = e;
      i = j;
    }
    index[i] = 0;
    ++r.gen;
    free_recs.push_back(slot);
    free_unsorted = true;
    --live;
  }

  // Puts the free slots in falling order, so that the lowest is taken first. The slots are
  // distinct and below the slab's size: one pass over a bit set orders them.
  void sortFree() {
    if (!free_unsorted) return;
    free_unsorted = false;
    free_bits.assign(recs.size() / 64 + 1, 0);
    for (const std::uint32_t s : free_recs) free_bits[s / 64] |= std::uint64_t{1} << (s % 64);
    free_recs.clear();
    for (std::size_t w = free_bits.size(); w-- > 0;) {
      for (std::uint64_t bits = free_bits[w]; bits != 0;) {
        const int top = 63 - std::countl_zero(bits);
        free_recs.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(top)));
        bits &= ~(std::uint64_t{1} << top);
      }
    }
  }

  // --- scores ---
  double decayed(const IPStat& r, Nanos now) const {
    if (r.score == 0) return 0;
    const double e = static_cast<double>(now - r.score_at) / kSecond;
    return r.score * std::exp2(-e / static_cast<double>(pol.score_half_life_sec));
  }

  // Starts loading what the eviction walk meets a few entries ahead: the record, then (once the
  // record is near) the index slot its removal probes.
  void prefetchWalk() const {
    constexpr std::size_t kRecordAhead = 16, kSlotAhead = 8;
    if (low_order.size() > kRecordAhead) {
      const std::uint32_t slot = low_order[kRecordAhead].slot;
      PrefetchLine(&recs[slot - 1]);
      PrefetchLine(&walk[slot - 1]);
    }
    if (low_order.size() > kSlotAhead) {
      const IPStat& r = recs[low_order[kSlotAhead].slot - 1];
      PrefetchLine(&index[hashKey(r.key) & mask()]);
    }
  }

  // The same for the records coming due for the idle check: most of them are removed.
  void prefetchIdle() const {
    constexpr std::size_t kRecordAhead = 16, kSlotAhead = 8;
    if (idle_fresh.size() > kRecordAhead) {
      PrefetchLine(&recs[idle_fresh[kRecordAhead].slot - 1]);
    }
    if (idle_fresh.size() > kSlotAhead) {
      const IPStat& r = recs[idle_fresh[kSlotAhead].slot - 1];
      PrefetchLine(&index[hashKey(r.key) & mask()]);
    }
  }

  // When the record's score falls below level (seconds).
  double belowAt(const IPStat& r, double level) const {
    const double at = static_cast<double>(r.score_at) / kSecond;
    if (r.score < level) return r.score == 0 ? -std::numeric_limits<double>::infinity() : at;
    return at + static_cast<double>(pol.score_half_life_sec) * std::log2(r.score / level);
  }

  double idleAt(const IPStat& r) const {
    return std::max(static_cast<double>(r.seen) / kSecond + 120, belowAt(r, 1));
  }

  // The heaps' keys are taken a little early: a key from the logarithm must never come after the
  // moment the decayed score itself says the record qualifies.
  static double early(double at) { return at - 1e-3; }

  bool listed(std::uint32_t slot) const { return (walk[slot - 1] & 1) != 0; }
  std::uint64_t seqOf(std::uint32_t slot) const { return walk[slot - 1] >> 1; }
  void setListed(std::uint32_t slot, bool on) {
    walk[slot - 1] = (walk[slot - 1] & ~std::uint64_t{1}) | (on ? 1 : 0);
  }

  // Whether the entry is its record's place in the order: the record listed, last seen as the
  // entry says.
  // Sequence numbers are never given twice and only rise, and a slot's walk word is zeroed when
  // its record goes and when the slot is taken again: a walk word that carries the entry's number
  // can only be the word of the record the entry was made for, still live. The small walk array
  // answers without the record being read.
  bool listedAs(const LowEntry& e) const { return walk[e.slot - 1] == (e.seq << 1 | 1); }

  void compactOrder() {
    if (low_order.size() > 2 * live + kStaleSlack) {
      low_order.Filter([&](const LowEntry& e) { return listedAs(e); });
    }
  }

  // A sighting of a record already known: it moves to the end of the order. A burst from one
  // address renews the last entry in place.
  void renew(std::uint32_t slot, std::uint32_t gen) {
    std::uint64_t& w = walk[slot - 1];
    const std::uint64_t seq = next_seq++;
    if ((w & 1) != 0) {
      if (!low_order.empty() && low_order.back().seq == w >> 1) {
        low_order.back().seq = seq;
      } else {
        low_order.Push({seq, slot, gen});
        compactOrder();
      }
    }
    w = seq << 1 | (w & 1);
  }

  // The listed record seen least recently, taken off the list; 0 when none is left.
  std::uint32_t takeLow() {
    while (!low_order.empty() && !listedAs(low_order.front())) low_order.PopFront();
    while (!low_late.empty() && !listedAs(*low_late.begin())) low_late.erase(low_late.begin());
    std::uint32_t slot = 0;
    if (!low_order.empty() && (low_late.empty() || low_order.front() < *low_late.begin())) {
      slot = low_order.front().slot;
      low_order.PopFront();
    } else if (!low_late.empty()) {
      slot = low_late.begin()->slot;
      low_late.erase(low_late.begin());
    }
    if (slot != 0) setListed(slot, false);
    return slot;
  }

  // Starts the eviction bookkeeping of a record just added.
  void track(std::uint32_t slot) {
    const IPStat& r = recs[slot - 1];
    const std::uint64_t seq = next_seq++;
    walk[slot - 1] = seq << 1 | 1;
    low_order.Push({seq, slot, r.gen});
    const HeapEntry idle{early(idleAt(r)), slot, r.gen};
    if (idle_fresh.empty() || idle_fresh.back().at <= idle.at) {
      idle_fresh.Push(idle);
    } else {
      idle_heap.push(idle);
    }
    if (idle_fresh.size() > 2 * live + kStaleSlack)
      idle_fresh.Filter([&](const HeapEntry& e) { return current(e); });
    compact(idle_heap, false);
    compact(low_heap, true);
    compactOrder();
    if (low_late.size() > 2 * live + kStaleSlack) {
      std::erase_if(low_late, [&](const LowEntry& e) { return !listedAs(e); });
    }
  }

  // Drops the entries of records gone (and of records listed again) once they outnumber the
  // live ones.
  void compact(MinHeap& h, bool unlisted_only) {
    if (h.size() <= 2 * live + kStaleSlack) return;
    h.Filter([&](const HeapEntry& e) { return current(e) && !(unlisted_only && listed(e.slot)); });
  }

  // After a change of the policy's levels: every record listed again, every idle time anew.
  void rebuildHeaps() {
    std::vector<HeapEntry> idle;
    idle.reserve(live);
    std::vector<LowEntry> order;
    order.reserve(live);
    for (std::size_t i = 0; i < recs.size(); ++i) {
      const IPStat& r = recs[i];
      if (!r.live()) continue;
      const auto slot = static_cast<std::uint32_t>(i + 1);
      idle.push_back({early(idleAt(r)), slot, r.gen});
      order.push_back({seqOf(slot), slot, r.gen});
      setListed(slot, true);
    }
    idle_heap = MinHeap(std::greater<>(), std::move(idle));
    idle_fresh.clear();
    low_heap = MinHeap();
    low_late.clear();
    std::sort(order.begin(), order.end());
    low_order.assign(order.begin(), order.end());
  }

  bool current(const HeapEntry& e) const {
    const IPStat& r = recs[e.slot - 1];
    return r.live() && r.gen == e.gen;
  }

  void add(std::uint32_t slot, Nanos now, double points, std::string reason) {
    IPStat& r = recs[slot - 1];
    r.score = decayed(r, now) + points;
    r.score_at = now;
    auto& reasons = cold[slot - 1].reasons;
    if (reasons.size() < 6) reasons.push_back(std::move(reason));
  }

  // First removes every record unseen for more than 120 s with a score below 1; then, while the
  // table is still full, walks the records least recently seen first and removes those with a
  // score below the challenge level, stopping after the removal that takes the count of this walk
  // above 100 000. Only records whose time has come are looked at, and a record scored above the
  // level is met at most once per scoring, so a full table of active, high-scoring addresses costs
  // nothing per new address.
  void evict(Nanos now) {
    const double t = static_cast<double>(now) / kSecond;
    const double after = std::nextafter(t, INFINITY);
    std::vector<HeapEntry> later;
    for (;;) {
      HeapEntry e;
      prefetchIdle();
      if (!idle_fresh.empty() && idle_fresh.front().at <= t) {
        e = idle_fresh.front();
        idle_fresh.PopFront();
      } else if (!idle_heap.empty() && idle_heap.top().at <= t) {
        e = idle_heap.top();
        idle_heap.pop();
      } else {
        break;
      }
      if (!current(e)) continue;
      const IPStat& r = recs[e.slot - 1];
      if (now - r.seen > 120 * kSecond && decayed(r, now) < 1) {
        erase(e.slot);
      } else {
        later.push_back({std::max(early(idleAt(r)), after), e.slot, e.gen});
      }
    }
    for (const HeapEntry& e : later) idle_heap.push(e);
    later.clear();
    if (live < kMaxTracked) return;
    const double level = static_cast<double>(pol.challenge_at);
    // Records whose score has fallen below the level since they were set aside take their place
    // in the order again.
    while (!low_heap.empty() && low_heap.top().at <= t) {
      const HeapEntry e = low_heap.top();
      low_heap.pop();
      if (!current(e) || listed(e.slot)) continue;
      const IPStat& r = recs[e.slot - 1];
      if (decayed(r, now) < level) {
        setListed(e.slot, true);
        low_late.insert({seqOf(e.slot), e.slot, e.gen});
      } else {
        later.push_back({std::max(early(belowAt(r, level)), after), e.slot, e.gen});
      }
    }
    for (const HeapEntry& e : later) low_heap.push(e);
    std::size_t removed = 0;
    doomed.clear();
    while (removed <= 100000) {
      prefetchWalk();
      const std::uint32_t slot = takeLow();
      if (slot == 0) break;
      const IPStat& r = recs[slot - 1];
      if (decayed(r, now) < level) {
        doomed.push_back({slot, hashKey(r.key)});
        ++removed;
      } else {
        low_heap.push({std::max(early(belowAt(r, level)), after), slot, r.gen});
      }
    }
    // The removals come after the walk (which reads neither the index nor the free slots), so
    // that the index slots they probe can be loaded ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < doomed.size(); ++i) {
      if (i + kAhead < doomed.size()) PrefetchLine(&index[doomed[i + kAhead].h & mask()]);
      erase(doomed[i].slot, doomed[i].h);
    }
    doomed.clear();
  }

  IPStat& stat(const base::IPAddr& ip, Nanos now, std::uint32_t& slot_out) {
    const Key k = keyOf(ip);
    std::uint32_t slot = find(k);
    if (slot == 0) {
      if (live >= kMaxTracked) {
        evict(now);
        // The slots freed lie anywhere in the table: taken in address order, the records that
        // come next fill them front to back.
        sortFree();
      }
      slot = insert(k);
      IPStat& r = recs[slot - 1];
      r.seen = now;
      r.minute = static_cast<std::int32_t>(unixMinute(now));
      track(slot);
    } else {
      renew(slot, recs[slot - 1].gen);
    }
    IPStat& r = recs[slot - 1];
    const auto m = static_cast<std::int32_t>(unixMinute(now));
    if (m != r.minute) {
      r.minute = m;
      r.dyn = r.login = r.nf = r.probes = 0;
      cold[slot - 1].reasons.clear();
      cold[slot - 1].abuse = false;
    }
    r.seen = now;
    slot_out = slot;
    return r;
  }

  // A crossing of the highest threshold passed between s0 and the score now.
  bool crossed(std::uint32_t slot, double s0, Nanos now, const std::string& vhost,
               std::vector<Decision>& out) const {
    const IPStat& r = recs[slot - 1];
    const auto& reasons = cold[slot - 1].reasons;
    // What many people behind one address do (an office, an app's polling, a CDN's edge): more
    // requests than one client makes, or more login posts, among at least kViewsPerLogin page
    // views for each post; nothing else this minute.
    const bool crowd =
        !cold[slot - 1].abuse && static_cast<std::int64_t>(r.dyn) - r.login >=
                                     kViewsPerLogin * static_cast<std::int64_t>(r.login);
    const double s1 = decayed(r, now);
    for (std::int64_t t : {pol.ban_at, pol.tarpit_at, pol.challenge_at}) {
      const double td = static_cast<double>(t);
      if (s1 >= td && s0 < td) {
        Decision d;
        d.kind = "ip";
        d.ip = base::to_string(addrOf(r.key));
        d.vhost = vhost;
        d.score = static_cast<std::int64_t>(s1);
        d.crowd = crowd;
        for (std::size_t i = 0; i < reasons.size(); ++i) {
          if (i > 0) d.reason += "; ";
          d.reason += reasons[i];
        }
        out.push_back(std::move(d));
        return true;
      }
    }
    return false;
  }

  // --- sites ---
  // A site's first minute may be this many times the floor and still be learnt as its normal
  // rate.
  static constexpr double kFirstMinuteFloors = 2;
  // A site's normal rate is learnt from its own traffic: its first whole minute is its first
  // sample (unless it already floods), and every later minute that is not a flood enters the
  // running mean. A minute floods when it rises above flood_factor times that mean (and above the
  // floor), or, before any sample, above kFirstMinuteFloors times the floor; a site with no whole
  // minute yet is not judged.
  bool rollSite(const std::string& name, SiteStat& s, Nanos now, std::vector<Decision>& out) {
    const std::int64_t m = unixMinute(now);
    if (m == s.minute) return false;
    bool decided = false;
    bool over = false;
    if (s.partial) {
      s.partial = false;
    } else if (s.samples == 0) {
      // A site is first seen when the shield starts, maybe because a flood is under way: a
      // minute far above the floor is no normal rate to learn. Such minutes are judged by that
      // bound until the site has one below it.
      const double first_most = kFirstMinuteFloors * static_cast<double>(pol.flood_min_per_min);
      over = static_cast<double>(s.count) > first_most;
      if (!over) {
        s.mean = static_cast<double>(s.count);
        s.samples = 1;
      } else if (s.over_prev) {
        out.push_back(Decision{
            "site", "", name, s.count,
            fmt::format("flood: {} requests/min since the shield began, above {} before any "
                        "normal rate was learnt",
                        s.count, static_cast<std::int64_t>(first_most))});
        decided = true;
      }
    } else {
      const double limit =
          std::max(static_cast<double>(pol.flood_min_per_min), pol.flood_factor * s.mean);
      over = static_cast<double>(s.count) > limit;
      if (over && s.over_prev) {
        out.push_back(Decision{"site", "", name, s.count,
                               fmt::format("flood: {} requests/min, normal {}", s.count,
                                           static_cast<std::int64_t>(s.mean))});
        decided = true;
      }
      if (!over) {
        s.mean += 0.05 * (static_cast<double>(s.count) - s.mean);
        ++s.samples;
      }
    }
    s.over_prev = over;
    const std::int64_t k = m - s.minute - 1;
    if (!over && k > 0) {
      // Minutes without a request: the site was followed and quiet.
      for (std::int64_t i = 0; i < std::min<std::int64_t>(k, 60); ++i) {
        s.mean *= 0.95;
        ++s.samples;
      }
      s.over_prev = false;
    }
    s.minute = m;
    s.count = 0;
    return decided;
  }

  SiteStat& site(std::string_view vhost, Nanos now, const std::string*& name) {
    if (last_site_name != nullptr &&
        ((vhost.data() == last_site_text.data() && vhost.size() == last_site_text.size()) ||
         *last_site_name == vhost)) {
      name = last_site_name;
      return *last_site;
    }
    auto it = sites.find(vhost);
    if (it == sites.end()) {
      const std::int64_t m = unixMinute(now);
      if (born == kNotBorn) born = m;
      it = sites.emplace(std::string(vhost), SiteStat{m, 0, false, 0, 0, m == born}).first;
    }
    last_site_name = &it->first;
    last_site = &it->second;
    last_site_text = {};
    name = last_site_name;
    return it->second;
  }

  // --- crawlers ---
  enum class Verdict { None, Skip, Fake };

  // crawlers: the crawler names in the user agent (crawlersIn); h: the address's hash.
  Verdict botVerdict(const base::IPAddr& ip, std::string_view ua, std::uint64_t crawlers,
                     std::uint64_t h, Nanos now) {
    if ((crawlers & verifiable) == 0) return Verdict::None;
    const Key key = keyOf(ip);
    {
      std::lock_guard lk(bot_mu);
      const BotResult* known = bot_cache.Find(key, h);
      if (known != nullptr && known->until > now) {
        if (known->pending || known->ok) return Verdict::Skip;
        return Verdict::Fake;
      }
      if (bot_queue.size() >= kQueueCap) return Verdict::None;
      std::string lower_ua(ua);
      for (char& c : lower_ua) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      bot_queue.push_back(BotJob{key, base::to_string(ip), std::move(lower_ua)});
      bot_cache.Set(key, h, BotResult{false, true, now + 30 * kSecond});
    }
    bot_cv.notify_one();
    return Verdict::Skip;
  }

  bool verify(const base::Context& parent, const BotJob& job) {
    // Only the records of the address's own family can lead back to it.
    const bool v6 = job.ip.find(':') != std::string::npos;
    const base::Context ctx = parent.with_timeout(std::chrono::seconds(5));
    std::vector<std::string_view> domains;
    const std::uint64_t found = crawler_names.Find(job.ua);
    for (std::size_t i = 0; i < crawlers().size(); ++i) {
      if ((found >> i & 1) == 0) continue;
      for (std::string_view d : crawlers()[i].domains) domains.push_back(d);
    }
    auto names = resolver->LookupAddr(ctx, job.ip);
    if (!names || ctx.done()) return false;
    for (std::string name : *names) {
      if (!name.empty() && name.back() == '.') name.pop_back();
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      const bool ours = std::any_of(domains.begin(), domains.end(),
                                    [&](std::string_view d) { return name.ends_with(d); });
      if (!ours) continue;
      auto addrs = resolver->LookupHostOf(ctx, name, v6);
      if (ctx.done()) return false;
      if (!addrs) continue;
      for (const std::string& a : *addrs) {
        if (CanonIP(a) == job.ip) return true;
      }
    }
    return false;
  }

  bool isProtected(const base::IPAddr& ip) const { return localAddr(ip) || protect.Contains(ip); }

  // Loopback, unspecified, private and link-local addresses of either family (IPv4-mapped ones as
  // IPv4), read off the bytes where every request passes.
  static bool localAddr(const base::IPAddr& ip) {
    const auto& b = ip.bytes;
    std::uint64_t head;
    std::memcpy(&head, b.data(), 8);
    if (head == 0 && b[8] == 0 && b[9] == 0 && b[10] == 0xff && b[11] == 0xff) {
      const std::uint8_t a = b[12], c = b[13];
      return a == 127 || a == 10 || (a == 172 && (c & 0xf0) == 16) || (a == 192 && c == 168) ||
             (a == 169 && c == 254) || (a | c | b[14] | b[15]) == 0;
    }
    if (head == 0) {
      // :: and ::1: after the first eight bytes only the last may be set, to 0 or 1.
      std::uint64_t tail;
      std::memcpy(&tail, b.data() + 8, 8);
      const std::uint64_t last = std::endian::native == std::endian::little
                                     ? std::uint64_t{0xff} << 56
                                     : std::uint64_t{0xff};
      return (tail & ~last) == 0 && b[15] <= 1;
    }
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  }

  // Starts loading what a look-up of the address will touch.
  void prefetchSlot(std::uint64_t h) const { PrefetchLine(&index[h & mask()]); }
  // fresh: how many addresses of the batch were not found so far; each takes the next free record.
  void prefetchRecord(std::uint64_t h, std::size_t& fresh) const {
    // The address's entry is most often in its home slot, else a step or two on (in the same
    // cache line as a rule); the walk stops early rather than load more.
    const auto h32 = static_cast<std::uint32_t>(h);
    std::uint32_t slot = 0;
    bool absent = false;
    for (std::size_t i = h & mask(), k = 0; k < 4; ++k, i = (i + 1) & mask()) {
      const std::uint64_t e = index[i];
      if (e == 0) {
        absent = true;
        break;
      }
      if (hashOf(e) == h32) {
        slot = slotOf(e);
        break;
      }
    }
    if (slot == 0 && !absent) return;
    if (absent) {
      if (fresh < free_recs.size()) {
        slot = free_recs[free_recs.size() - 1 - fresh];
      } else {
        // Until the table is full, a new record is appended.
        const std::size_t at = recs.size() + (fresh - free_recs.size());
        if (at >= std::min({recs.capacity(), cold.capacity(), walk.capacity()})) return;
        slot = static_cast<std::uint32_t>(at + 1);
      }
      ++fresh;
      PrefetchLine(cold.data() + (slot - 1));
    }
    // Past the end of a vector too (within its capacity): the address only is formed.
    PrefetchLine(recs.data() + (slot - 1));
    PrefetchLine(walk.data() + (slot - 1));
  }

  void observe(const Request& q, std::vector<Decision>& out) {
    observe(q, out, crawlersIn(q.user_agent), hashKey(keyOf(q.ip)));
  }

  // crawlers: the crawler names in the user agent (crawlersIn); h: the address's hash.
  void observe(const Request& q, std::vector<Decision>& out, std::uint64_t crawlers,
               std::uint64_t h) {
    const Nanos now = toNanos(q.time);
    // 1. The site's count, for every request.
    if (!q.vhost.empty()) {
      const std::string* name = nullptr;
      SiteStat& s = site(q.vhost, now, name);
      rollSite(*name, s, now, out);
      ++s.count;
    }
    // 2-3. Protected addresses are not scored; crawlers, verified or under verification, only for
    // their login posts (no crawler posts to a login page).
    if (isProtected(q.ip)) return;
    const Verdict v = botVerdict(q.ip, q.user_agent, crawlers, h, now);
    if (v == Verdict::Skip && q.method != "POST") return;

    // The path as the web server resolves it, in lower case: other spellings of a login or
    // probe path reach the same script.
    if (lowerNeedsResolving(q.path, lower) && ServedPath(q.path, served)) {
      lower.assign(served);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    const bool login = q.method == "POST" && isLogin(lower);
    if (v == Verdict::Skip && !login) return;

    std::uint32_t slot = 0;
    IPStat& r = stat(q.ip, now, slot);
    // s0 is needed only once points are added: without them the score cannot cross anything.
    double s0 = -1;
    auto points = [&](double p, std::string reason) {
      if (s0 < 0) s0 = decayed(r, now);
      add(slot, now, p, std::move(reason));
    };
    // Points for what a crowd behind one address does not do.
    auto abuse = [&](double p, std::string reason) {
      cold[slot - 1].abuse = true;
      points(p, std::move(reason));
    };

    if (v == Verdict::Skip) {
      if (bump(r.login, pol.login_per_min)) points(30, "login attempts over the limit");
    } else {
      const std::string_view last = lastSegment(lower);
      if (!isStaticSegment(last) || !servedAsFile(q.status)) {
        if (bump(r.dyn, pol.dynamic_per_min)) points(40, "over the request limit");
      }
      if (login) {
        if (bump(r.login, pol.login_per_min)) points(30, "login attempts over the limit");
      }
      if (q.status == 404) {
        if (bump(r.nf, pol.not_found_per_min)) abuse(30, "404 scan");
      }
      if (r.probes < 3 && mayProbe(lower, last) && RE2::PartialMatch(lower, probeRE())) {
        ++r.probes;
        abuse(20, "probe for " + utf8Cut(q.path, 60));
      }
      if (v == Verdict::Fake && now - cold[slot - 1].fake_at > 600 * kSecond) {
        cold[slot - 1].fake_at = now;
        abuse(50, "fake crawler user agent");
      }
    }
    if (s0 < 0) return;
    crossed(slot, s0, now, std::string(q.vhost), out);
  }
};

base::Result<std::vector<std::string>> Resolver::LookupHostOf(const base::Context& ctx,
                                                              const std::string& host, bool v6) {
  auto all = QM_TRY(LookupHost(ctx, host));
  std::erase_if(all,
                [&](const std::string& a) { return (a.find(':') != std::string::npos) != v6; });
  return all;
}

// --- the path nginx serves ---

bool ServedPath(std::string_view target, std::string& out) {
  out.clear();
  if (!target.starts_with('/')) {
    // The absolute form: a scheme, "://", the host, then the path ("/" when there is none).
    auto in_scheme = [&](std::size_t k) {
      const auto u = static_cast<unsigned char>(target[k]);
      return std::isalpha(u) != 0 ||
             (k > 0 && (std::isdigit(u) != 0 || u == '+' || u == '-' || u == '.'));
    };
    std::size_t i = 0;
    while (i < target.size() && in_scheme(i)) ++i;
    if (i == 0 || target.substr(i, 3) != "://") return false;
    const std::size_t slash = target.find('/', i + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The segments as nginx resolves them: an escape is decoded and then read as the byte it
  // stands for, except that an encoded "%", "#" or "?" is plain text; "//" is one "/"; "." is
  // dropped and ".." drops the segment before it; a "#" ends the path.
  enum class At { Text, Slash, Dot, DotDot } at = At::Text;
  // Drops the "/.." that out ends with and the segment before it; false above the root.
  auto up = [&out] {
    out.resize(out.size() - 3);
    const std::size_t slash = out.rfind('/');
    if (slash == std::string::npos) return false;
    out.resize(slash + 1);
    return true;
  };
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      const int hi = i + 2 < target.size() ? hexValue(target[i + 1]) : -1;
      const int lo = hi >= 0 ? hexValue(target[i + 2]) : -1;
      if (lo < 0) return false;
      i += 2;
      c = static_cast<char>(hi << 4 | lo);
      if (c == '\0') return false;
      if (c == '%' || c == '#' || c == '?') {
        out += c;
        at = At::Text;
        continue;
      }
    } else if (c == '#') {
      break;
    }
    switch (at) {
      case At::Text:
        out += c;
        if (c == '/') at = At::Slash;
        break;
      case At::Slash:
        if (c == '/') break;
        out += c;
        at = c == '.' ? At::Dot : At::Text;
        break;
      case At::Dot:
        if (c == '/') {
          out.pop_back();
          at = At::Slash;
        } else {
          out += c;
          at = c == '.' ? At::DotDot : At::Text;
        }
        break;
      case At::DotDot:
        if (c == '/') {
          if (!up()) return false;
          at = At::Slash;
        } else {
          out += c;
          at = At::Text;
        }
        break;
    }
  }
  if (at == At::Dot) out.pop_back();
  if (at == At::DotDot && !up()) return false;
  return true;
}

std::uint64_t AgentHash(std::string_view t) {
  // Every byte counts (agents differ in versions, builds and models anywhere in their texts):
  // 32 bytes a round in two chains, each step a 128-bit product folded to 64 bits; the last
  // round takes the text's last 32 bytes, which may overlap the one before.
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const std::size_t n = t.size();
  auto load = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  auto mum = [](std::uint64_t x, std::uint64_t y) {
    const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  constexpr std::uint64_t k0 = 0xA0761D6478BD642Full, k1 = 0xE7037ED1A0B428DBull,
                          k2 = 0x8EBC6AF09C88C6E3ull, k3 = 0x589965CC75374CC3ull;
  std::uint64_t a = k0 ^ n, b = k1;
  if (n >= 32) {
    for (std::size_t i = 0; i + 32 < n; i += 32) {
      a = mum(load(i) ^ k2, load(i + 8) ^ a);
      b = mum(load(i + 16) ^ k3, load(i + 24) ^ b);
    }
    a = mum(load(n - 32) ^ k2, load(n - 24) ^ a);
    b = mum(load(n - 16) ^ k3, load(n - 8) ^ b);
  } else {
    std::uint64_t w[4] = {};
    if (n > 0) std::memcpy(w, p, n);
    a = mum(w[0] ^ k2, w[1] ^ a);
    b = mum(w[2] ^ k3, w[3] ^ b);
  }
  return mum(a ^ k1, b ^ k0);
}

// --- AgentTable ---

struct alignas(64) AgentTable::Slot {
  std::uint64_t hash;
  std::uint64_t names;
  std::uint16_t len;
  bool ascii;
  bool used;
  char text[AgentTable::kLongest];
};

namespace {

bool isASCII(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
}

constexpr std::size_t kAgentTableBytes = AgentTable::kSlots * 512;

}  // namespace

AgentTable::AgentTable() {
  static_assert(sizeof(Slot) == 512);
}

AgentTable::~AgentTable() {
  Clear();
}

void AgentTable::Clear() {
  if (slots_ != nullptr) ::munmap(slots_, kAgentTableBytes);
  slots_ = nullptr;
}

void AgentTable::Prefetch(std::uint64_t h) const {
  if (slots_ == nullptr) return;
  const char* s = reinterpret_cast<const char*>(&slots_[h & (kSlots - 1)]);
  // The slot's head and the text of a common agent's length.
  PrefetchLine(s);
  PrefetchLine(s + 64);
  PrefetchLine(s + 128);
}

AgentTable::Found AgentTable::Of(std::string_view agent, std::uint64_t h,
                                 const NameMatcher& names) {
  if (slots_ == nullptr && agent.size() <= sizeof(Slot::text)) {
    // Pages that are only touched when an agent lands in them, zero (unused) until then.
    void* p = ::mmap(nullptr, kAgentTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p != MAP_FAILED) {
      slots_ = static_cast<Slot*>(p);
      hugePages(p, kAgentTableBytes);
    }
  }
  if (slots_ == nullptr || agent.size() > sizeof(Slot::text)) {
    return Found{names.Find(agent), isASCII(agent)};
  }
  Slot& s = slots_[h & (kSlots - 1)];
  if (s.used && s.hash == h && s.len == agent.size() &&
      (agent.empty() || std::memcmp(s.text, agent.data(), agent.size()) == 0)) {
    return Found{s.names, s.ascii};
  }
  const Found f{names.Find(agent), isASCII(agent)};
  s.hash = h;
  s.names = f.names;
  s.len = static_cast<std::uint16_t>(agent.size());
  s.ascii = f.ascii;
  s.used = true;
  if (!agent.empty()) std::memcpy(s.text, agent.data(), agent.size());
  return f;
}

// --- NameMatcher: an Aho-Corasick automaton over lower-cased bytes ---

NameMatcher::NameMatcher(const std::vector<std::string>& names) {
  std::vector<std::array<int, 256>> go(1);
  go[0].fill(-1);
  out_.assign(1, 0);
  for (std::size_t i = 0; i < names.size() && i < 64; ++i) {
    int s = 0;
    for (char ch : names[i]) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (go[static_cast<std::size_t>(s)][c] < 0) {
        go[static_cast<std::size_t>(s)][c] = static_cast<int>(go.size());
        go.emplace_back();
        go.back().fill(-1);
        out_.push_back(0);
      }
      s = go[static_cast<std::size_t>(s)][c];
    }
    out_[static_cast<std::size_t>(s)] |= std::uint64_t{1} << i;
  }
  // Breadth-first: failure links folded into a full transition table.
  std::vector<int> fail(go.size(), 0);
  std::deque<int> q;
  next_.assign(go.size() * 256, 0);
  for (int c = 0; c < 256; ++c) {
    const int t = go[0][static_cast<std::size_t>(c)];
    next_[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(t < 0 ? 0 : t);
    if (t > 0) q.push_back(t);
  }
  while (!q.empty()) {
    const int s = q.front();
    q.pop_front();
    out_[static_cast<std::size_t>(s)] |=
        out_[static_cast<std::size_t>(fail[static_cast<std::size_t>(s)])];
    for (int c = 0; c < 256; ++c) {
      const int t = go[static_cast<std::size_t>(s)][static_cast<std::size_t>(c)];
      const std::uint16_t via =
          next_[static_cast<std::size_t>(fail[static_cast<std::size_t>(s)]) * 256 +
                static_cast<std::size_t>(c)];
      if (t < 0) {
        next_[static_cast<std::size_t>(s) * 256 + static_cast<std::size_t>(c)] = via;
      } else {
        next_[static_cast<std::size_t>(s) * 256 + static_cast<std::size_t>(c)] =
            static_cast<std::uint16_t>(t);
        fail[static_cast<std::size_t>(t)] = via;
        q.push_back(t);
      }
    }
  }
  // Upper-case letters lead where their lower-case forms do.
  for (std::size_t s = 0; s < go.size(); ++s) {
    for (int c = 'A'; c <= 'Z'; ++c)
      next_[s * 256 + static_cast<std::size_t>(c)] =
          next_[s * 256 + static_cast<std::size_t>(c - 'A' + 'a')];
  }
  // Bytes that lead everywhere alike share a column, so that the table stays in the first-level
  // cache: most bytes of a text are in no name. A row is a power of two wide and every entry holds
  // the next state's row, so that a step is an add and a load.
  std::map<std::vector<std::uint16_t>, std::uint8_t> columns;
  for (std::size_t c = 0; c < 256; ++c) {
    std::vector<std::uint16_t> col(go.size());
    for (std::size_t st = 0; st < go.size(); ++st) {
      col[st] = static_cast<std::uint16_t>(next_[st * 256 + c]);
    }
    const auto [it, added] = columns.try_emplace(std::move(col), columns.size());
    class_[c] = it->second;
  }
  shift_ = static_cast<unsigned>(std::countr_zero(std::bit_ceil(columns.size())));
  std::vector<std::uint32_t> rows(go.size() << shift_);
  for (std::size_t c = 0; c < 256; ++c) {
    for (std::size_t st = 0; st < go.size(); ++st) {
      rows[(st << shift_) + class_[c]] = next_[st * 256 + c] << shift_;
    }
  }
  next_ = std::move(rows);
  for (std::size_t i = 0; i < names.size() && i < 64; ++i) {
    longest_ = std::max(longest_, names[i].size());
  }
}

std::uint64_t NameMatcher::findFrom(const unsigned char* p, std::size_t n) const {
  std::uint64_t found = 0;
  std::uint32_t row = 0;
  for (std::size_t i = 0; i < n; ++i) {
    row = next_[row + class_[p[i]]];
    found |= out_[row >> shift_];
  }
  return found;
}

std::uint64_t NameMatcher::Find(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // A step waits for the one before it: a long text is walked as four pieces side by side, each
  // from the start state. Each piece reaches a name's length less one byte into the next, so that
  // every name that begins in a piece ends in it too; the last piece ends with the text.
  constexpr std::size_t kLanes = 4;
  const std::size_t reach = longest_ > 0 ? longest_ - 1 : 0;
  if (n < kLanes * (reach + 16)) return findFrom(p, n);
  const std::size_t len = (n + (kLanes - 1) * reach + kLanes - 1) / kLanes;
  const std::size_t stride = len - reach;
  const unsigned char* a = p;
  const unsigned char* b = p + stride;
  const unsigned char* c = p + 2 * stride;
  const unsigned char* d = p + (n - len);
  std::uint32_t ra = 0, rb = 0, rc = 0, rd = 0;
  std::uint64_t fa = 0, fb = 0, fc = 0, fd = 0;
  const std::uint32_t* next = next_.data();
  const std::uint64_t* out = out_.data();
  for (std::size_t i = 0; i < len; ++i) {
    ra = next[ra + class_[a[i]]];
    rb = next[rb + class_[b[i]]];
    rc = next[rc + class_[c[i]]];
    rd = next[rd + class_[d[i]]];
    fa |= out[ra >> shift_];
    fb |= out[rb >> shift_];
    fc |= out[rc >> shift_];
    fd |= out[rd >> shift_];
  }
  return fa | fb | fc | fd;
}

// --- Engine ---

Engine::Engine(Policy pol, std::shared_ptr<Resolver> resolver) : d_(std::make_unique<Impl>()) {
  d_->resolver = resolver ? std::move(resolver) : SystemResolver();
  // Room for the cap up front: growing would move every record at the worst moment.
  d_->recs.reserve(kMaxTracked + 1);
  d_->cold.reserve(kMaxTracked + 1);
  d_->walk.reserve(kMaxTracked + 1);
  hugePages(d_->recs);
  hugePages(d_->cold);
  d_->index.reserve(std::size_t{1} << 19);
  hugePages(d_->index);
  d_->index.assign(std::size_t{1} << 19, 0);
  SetPolicy(std::move(pol));
}

Engine::~Engine() = default;

void Engine::SetPolicy(Policy pol) {
  std::vector<std::string> prefixes;
  for (const std::string& p : pol.protected_ips) {
    auto n = ParsePrefix(p);
    if (!n) continue;
    prefixes.push_back(base::to_string(n->ip) + "/" + std::to_string(n->bits));
  }
  Ranges protect = Ranges::New(prefixes);
  std::lock_guard lk(d_->mu);
  const bool rekey = pol.challenge_at != d_->pol.challenge_at ||
                     pol.score_half_life_sec != d_->pol.score_half_life_sec;
  d_->pol = std::move(pol);
  d_->protect = std::move(protect);
  if (rekey) d_->rebuildHeaps();
}

Policy Engine::GetPolicy() const {
  std::lock_guard lk(d_->mu);
  return d_->pol;
}

bool Engine::Protected(const base::IPAddr& ip) const {
  std::lock_guard lk(d_->mu);
  return d_->isProtected(ip);
}

bool Engine::Protected(std::string_view ip) const {
  auto a = CanonAddr(ip);
  if (!a) return true;
  return Protected(*a);
}

void Engine::Forget(std::string_view ip) {
  auto a = CanonAddr(ip);
  if (!a) return;
  std::lock_guard lk(d_->mu);
  if (const std::uint32_t slot = d_->find(keyOf(*a)); slot != 0) d_->erase(slot);
}

void Engine::Observe(const Request& r, std::vector<Decision>& out) {
  std::lock_guard lk(d_->mu);
  d_->observe(r, out);
}

std::vector<Decision> Engine::Observe(const Request& r) {
  std::vector<Decision> out;
  Observe(r, out);
  return out;
}

void Engine::ObserveBatch(std::span<const Request> rs, std::vector<Decision>& out) {
  observeBatch(rs, nullptr, out, nullptr);
}

void Engine::ObserveBatch(std::span<const Request> rs, std::vector<Decision>& out,
                          std::span<std::size_t> ends) {
  observeBatch(rs.first(std::min(rs.size(), ends.size())), nullptr, out, ends.data());
}

void Engine::ObserveBatch(std::span<const Request> rs, std::span<const std::uint64_t> crawlers,
                          std::vector<Decision>& out, std::span<std::size_t> ends) {
  observeBatch(rs.first(std::min({rs.size(), crawlers.size(), ends.size()})), crawlers.data(), out,
               ends.data());
}

const std::vector<std::string>& Engine::CrawlerNames() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> n;
    for (const Crawler& c : crawlers()) n.emplace_back(c.name);
    return n;
  }();
  return k;
}

void Engine::observeBatch(std::span<const Request> rs, const std::uint64_t* found,
                          std::vector<Decision>& out, std::size_t* ends) {
  // The look-ups of a batch go to memory together, ahead of their requests: first every slot of
  // the index, then every record those slots name (or, for an address not in the index, the
  // record it will likely take).
  std::array<std::uint64_t, kBatch> hashes;
  for (std::size_t at = 0; at < rs.size(); at += kBatch) {
    const std::span<const Request> part = rs.subspan(at, std::min(rs.size() - at, kBatch));
    const std::size_t n = part.size();
    for (std::size_t i = 0; i < n; ++i) hashes[i] = hashKey(keyOf(part[i].ip));
    std::lock_guard lk(d_->mu);
    for (std::size_t i = 0; i < n; ++i) d_->prefetchSlot(hashes[i]);
    // The crawlers named in the user agents; the verdicts of those that may be crawlers.
    std::array<std::uint64_t, kBatch> crawlers;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      crawlers[i] = found != nullptr ? found[at + i] : d_->crawlersIn(part[i].user_agent);
      any = any || (crawlers[i] & d_->verifiable) != 0;
    }
    if (any) {
      std::lock_guard blk(d_->bot_mu);
      for (std::size_t i = 0; i < n; ++i) {
        if ((crawlers[i] & d_->verifiable) != 0) d_->bot_cache.Prefetch(hashes[i]);
      }
    }
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < n; ++i) d_->prefetchRecord(hashes[i], fresh);
    for (std::size_t i = 0; i < n; ++i) {
      d_->observe(part[i], out, crawlers[i], hashes[i]);
      if (ends != nullptr) ends[at + i] = out.size();
      // The site just counted, named by this batch's text: the next requests' texts are the same.
      if (d_->last_site_text.empty() && d_->last_site_name != nullptr &&
          *d_->last_site_name == part[i].vhost) {
        d_->last_site_text = part[i].vhost;
      }
    }
    d_->last_site_text = {};
  }
}

std::vector<Decision> Engine::ObserveWAF(base::Time at, std::string_view ip,
                                         const std::string& vhost,
                                         const std::vector<std::string>& rules) {
  std::vector<Decision> out;
  auto a = CanonAddr(ip);
  if (!a) return out;
  const Nanos now = toNanos(at);
  std::lock_guard lk(d_->mu);
  if (d_->isProtected(*a)) return out;
  std::uint32_t slot = 0;
  IPStat& r = d_->stat(*a, now, slot);
  const double s0 = d_->decayed(r, now);
  auto& waf = d_->cold[slot - 1].waf;
  std::erase_if(waf, [&](Nanos t) { return !(now - t < 600 * kSecond); });
  waf.push_back(now);
  d_->cold[slot - 1].abuse = true;
  d_->add(slot, now, 10, rules.empty() ? "WAF block" : "WAF block (rule " + rules.front() + ")");
  if (static_cast<std::int64_t>(waf.size()) == d_->pol.waf_per_10min + 1) {
    d_->add(slot, now, 40, "repeated WAF blocks");
  }
  d_->crossed(slot, s0, now, vhost, out);
  return out;
}

std::vector<Decision> Engine::Tick(base::Time at) {
  std::vector<Decision> out;
  const Nanos now = toNanos(at);
  std::lock_guard lk(d_->mu);
  if (d_->born == Impl::kNotBorn) d_->born = unixMinute(now);
  for (auto& [name, s] : d_->sites) d_->rollSite(name, s, now, out);
  return out;
}

void Engine::VerifyBots(const base::Context& ctx) {
  // A few verifications at once: one whose name server is slow holds no other back.
  std::vector<std::jthread> more;
  for (int i = 1; i < kVerifiers; ++i) more.emplace_back([this, &ctx] { verifyLoop(ctx); });
  verifyLoop(ctx);
}

void Engine::verifyLoop(const base::Context& ctx) {
  Impl& d = *d_;
  for (;;) {
    BotJob job;
    {
      std::unique_lock lk(d.bot_mu);
      if (!ctx.wait(lk, d.bot_cv, [&] { return !d.bot_queue.empty(); })) return;
      job = std::move(d.bot_queue.front());
      d.bot_queue.pop_front();
    }
    const bool ok = d.verify(ctx, job);
    if (ctx.done()) return;
    const Nanos now = toNanos(base::Time::now());
    std::lock_guard lk(d.bot_mu);
    d.bot_cache.Set(job.key, hashKey(job.key),
                    BotResult{ok, false, now + (ok ? 24 : 6) * 3600 * kSecond});
    if (d.bot_cache.size() > Impl::kBotCacheMax) {
      d.bot_cache.EraseIf([&](const BotResult& r) { return r.until < now; });
    }
    // Still full of verdicts that last (many addresses naming a crawler): those that end soonest
    // go, down to three quarters of the cap; such an address is checked again when it comes back.
    // Checks under way stay (the queue bounds them).
    if (d.bot_cache.size() > Impl::kBotCacheMax) {
      std::vector<Nanos> ends;
      d.bot_cache.Each([&](const BotResult& r) {
        if (!r.pending) ends.push_back(r.until);
      });
      const std::size_t drop =
          std::min(ends.size(), d.bot_cache.size() - Impl::kBotCacheMax * 3 / 4);
      if (drop > 0) {
        std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                         ends.end());
        const Nanos cut = ends[drop - 1];
        d.bot_cache.EraseIf([&](const BotResult& r) { return !r.pending && r.until <= cut; });
      }
    }
    if (ok && d.bot_out.size() < Impl::kQueueCap) {
      d.bot_out.push_back(Decision{"bot", job.ip, "", 0, "verified crawler"});
    }
  }
}

std::vector<Decision> Engine::TakeBotDecisions() {
  std::lock_guard lk(d_->bot_mu);
  std::vector<Decision> out(std::make_move_iterator(d_->bot_out.begin()),
                            std::make_move_iterator(d_->bot_out.end()));
  d_->bot_out.clear();
  return out;
}

std::size_t Engine::BotVerdicts() const {
  std::lock_guard lk(d_->bot_mu);
  return d_->bot_cache.size();
}

std::size_t Engine::Tracked() const {
  std::lock_guard lk(d_->mu);
  return d_->live;
}

}  // namespace quillmar::shield
