// Per-minute traffic and action counts, and the numbered ring of recent events: what the shield
// reports to the panel.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "shield/client.h"
#include "shield/follow.h"
#include "shield/nft.h"
#include "shield/prefetch.h"

namespace quillmar::shield {

// The attack category of a ModSecurity rule id.
std::string_view WAFCategory(std::string_view rule_id);

class Meter {
 public:
  static constexpr std::size_t kKeep = 180, kReport = 120;

  explicit Meter(const base::Clock& clock) : clock_(clock) {}

  void Hit(std::string_view vhost, int status, std::int64_t size, std::string_view ip);
  // The same for a request whose client address is known as a value.
  void Hit(std::string_view vhost, int status, std::int64_t size, const base::IPAddr& ip);
  // Hit for each request, under one lock and one reading of the clock.
  void Hits(std::span<const Request> rs);
  void WAFHost(std::string_view host, const std::vector<std::string>& rules);
  // "shown" (a check page served) is counted by Shown.
  void Count(std::string_view name);
  // Counts a check page served. Never waits for the lock the log's requests are counted under:
  // the check server counts each page it serves.
  void Shown();
  void AIBlock(const std::string& name);
  // Counter increases by counter name.
  void Drops(const Counters& increase);
  // The closed minutes after the watermark, oldest first; at most the newest 120.
  std::vector<Minute> Finished(std::int64_t after_minute);

 private:
  // The distinct clients of a site in a minute, in open-addressing tables: IPv4 addresses as
  // their own 32 bits (exact), other addresses as 64-bit hashes of their 16 bytes (a table of
  // 20,000 of them holds two equal ones with a chance of about 1 in 10^10), and the texts that
  // are no address apart. A table grows fourfold at three quarters full, and is kept, emptied,
  // for the site's next minute.
  class Clients {
   public:
    // A client address as its table takes it: an IPv4 address's 32 bits, scrambled (one to
    // one) so that the table's slot comes from the high bits; another address's hash.
    struct Key {
      std::uint64_t k = 0;
      bool v4 = false;
    };
    static Key KeyOf(const base::IPAddr& ip);
    std::size_t size() const { return v4_.n + v6_.n + (zero_ ? 1 : 0) + texts_.size(); }
    // Starts loading the slot where the key is looked for.
    void Prefetch(const Key& key) const {
      if (key.v4) {
        if (!v4_.slots.empty()) PrefetchLine(&v4_.slots[v4_.home(key.k)]);
      } else if (!v6_.slots.empty()) {
        PrefetchLine(&v6_.slots[v6_.home(key.k)]);
      }
    }
    // Whether the address is new.
    bool Add(const base::IPAddr& ip) { return Add(KeyOf(ip)); }
    bool Add(const Key& key);
    bool Add(std::string_view text) { return texts_.emplace(text).second; }
    // Empties the set, keeping its tables' room.
    void Clear();

   private:
    // Keys (never 0) in slots of T; 0 is an empty slot.
    template <class T>
    struct Table {
      std::vector<T> slots;
      std::size_t n = 0;
      int shift = 64;  // 64 - log2(slots), for the slot of a key from its high bits
      std::size_t home(std::uint64_t k) const {
        return static_cast<std::size_t>((k << (64 - sizeof(T) * 8)) >> shift);
      }
      bool Add(T k);
    };
    Table<std::uint32_t> v4_;
    Table<std::uint64_t> v6_;
    bool zero_ = false;  // 0.0.0.0, whose key is the empty slot's
    std::set<std::string, std::less<>> texts_;
  };
  struct Open {
    // Written out: clang cannot judge a nested type with member initializers default-
    // constructible while the enclosing class is still being defined.
    Open() noexcept {}  // NOLINT(modernize-use-equals-default)
    Minute m;
    std::map<std::string, Clients, std::less<>> seen;
    // Where a site's counts go ("_other"'s for a site past the 300th), for the first sites met.
    struct Slots {
      std::vector<std::int64_t>* pair = nullptr;
      std::vector<std::int64_t>* traffic = nullptr;
      Clients* seen = nullptr;
    };
    std::map<std::string, Slots, std::less<>> slots;
    // The site of the last hit, for the run of hits of one site that a log gives.
    std::string last;
    // The text the last site was named by within the present call (the requests of one call
    // share their texts): the same text needs no comparison. Empty outside such a call.
    std::string_view last_text;
    std::vector<std::int64_t>* last_pair = nullptr;
    std::vector<std::int64_t>* last_traffic = nullptr;
    Clients* last_seen = nullptr;
  };
  Open& at();
  Open& at(std::int64_t unix_seconds);
  // Makes vhost's counters the minute's last site's ("_other" once 300 sites are counted).
  void site(Open& o, std::string_view vhost);
  // Counts the request in the minute and its site; the site's clients, none for a request
  // without a site.
  Clients* count(Open& o, std::string_view vhost, int status, std::int64_t size);

  // Moves the pages shown up to the minute that closes (cur_'s) into it, and those of the minutes
  // after it that saw nothing else into minutes of their own before `next` (under mu_).
  void takeShown(std::int64_t next);

  const base::Clock& clock_;
  std::mutex mu_;
  std::optional<Open> cur_;
  std::vector<Minute> done_;
  // Check pages served by minute, not yet in their minute's counts; under a lock of its own that
  // is held for one count at a time.
  std::mutex shown_mu_;
  std::map<std::int64_t, std::int64_t> shown_;
};

class EventRing {
 public:
  static constexpr std::size_t kKeep = 500, kReport = 200;

  // Numbers the event (its time in Unix nanoseconds, made strictly rising) and keeps it.
  Event Add(Event e);
  // The held events numbered above the watermark, oldest first; at most the newest 200.
  std::vector<Event> After(std::int64_t after_seq);

 private:
  std::mutex mu_;
  std::int64_t last_ = 0;
  std::deque<Event> list_;  // oldest first
};

// Keeps the 40 busiest sites of each minute and sums the others into "_other".
void ReduceSites(Minute& m);

}  // namespace quillmar::shield
