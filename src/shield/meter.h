// Per-minute traffic and action counts, and the numbered ring of recent events: what the shield
// reports to the panel.
#pragma once

#include <array>
#include <cstdint>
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
  void Count(std::string_view name);
  void AIBlock(const std::string& name);
  // Counter increases by counter name.
  void Drops(const Counters& increase);
  // The closed minutes after the watermark, oldest first; at most the newest 120.
  std::vector<Minute> Finished(std::int64_t after_minute);

 private:
  // The distinct clients of a site in a minute: addresses as 16-byte values in an open-addressing
  // table, and the texts that are no address apart.
  // Addresses are kept as 64-bit hashes of their 16 bytes (a table of 20,000 of them holds two
  // equal ones with a chance of about 1 in 10^10), in an open-addressing table.
  class Clients {
   public:
    std::size_t size() const { return n_ + texts_.size(); }
    static std::uint64_t Hash(const base::IPAddr& ip);
    // Starts loading the slot where the hash is looked for.
    void Prefetch(std::uint64_t h) const {
      if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
    }
    // Whether the address is new.
    bool Add(const base::IPAddr& ip) { return Add(Hash(ip)); }
    bool Add(std::uint64_t h);
    bool Add(std::string_view text) { return texts_.emplace(text).second; }

   private:
    std::vector<std::uint64_t> slots_;  // 0: empty
    std::size_t n_ = 0;
    std::set<std::string, std::less<>> texts_;
  };
  struct Open {
    // Written out: clang cannot judge a nested type with member initializers default-
    // constructible while the enclosing class is still being defined.
    Open() noexcept {}  // NOLINT(modernize-use-equals-default)
    Minute m;
    std::map<std::string, Clients, std::less<>> seen;
    // The site of the last hit, for the run of hits of one site that a log gives.
    std::string last;
    std::vector<std::int64_t>* last_pair = nullptr;
    std::vector<std::int64_t>* last_traffic = nullptr;
    Clients* last_seen = nullptr;
  };
  Open& at();
  Open& at(std::int64_t unix_seconds);
  void hit(Open& o, std::string_view vhost, int status, std::int64_t size, std::uint64_t client);
  // The site's counters of the minute, without its clients.
  Open& count(std::string_view vhost, int status, std::int64_t size);

  const base::Clock& clock_;
  std::mutex mu_;
  std::optional<Open> cur_;
  std::vector<Minute> done_;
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
  std::vector<Event> list_;
};

// Keeps the 40 busiest sites of each minute and sums the others into "_other".
void ReduceSites(Minute& m);

}  // namespace quillmar::shield
