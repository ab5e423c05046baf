// The detection engine: turns the requests and ModSecurity blocks of the followed logs into
// decisions (an address's score crossed a threshold, a site floods, a crawler was verified). It
// keeps a decaying score and per-minute counters per client address and a per-minute count with a
// running mean per site. It does not act; the daemon hands its decisions to escalation.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "shield/follow.h"
#include "shield/policy.h"
#include "shield/ranges.h"

namespace quillmar::shield {

struct Decision {
  std::string kind;   // "ip", "site" or "bot"
  std::string ip;     // empty for "site"
  std::string vhost;  // empty for "bot"
  std::int64_t score = 0;
  std::string reason;
  // "ip": what caught the address is what many people behind one address do (an office's NAT,
  // an app's polling, a CDN's edge): more requests than one client, or login posts among many
  // more page views, and nothing else. Such a catch after a pass is checked again, not laddered.
  bool crowd = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Reverse and forward DNS for crawler verification.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<std::vector<std::string>> LookupAddr(const base::Context& ctx,
                                                            const std::string& addr) = 0;
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            const std::string& host) = 0;
  // The host's addresses of one family: its A records, or with v6 its AAAA records. By default
  // those LookupHost gives.
  virtual base::Result<std::vector<std::string>> LookupHostOf(const base::Context& ctx,
                                                              const std::string& host, bool v6);
};

// The name servers of /etc/resolv.conf, asked over UDP; every look-up ends with its context.
std::shared_ptr<Resolver> SystemResolver();
// The same with the given servers ("ip", "ip:port", "[ip6]:port").
std::shared_ptr<Resolver> DNSResolverAt(const std::vector<std::string>& servers);
// The answers of a name server's reply to the question (id, name, type 1 A, 28 AAAA or 12 PTR):
// address texts or host names, with the reply's response code; none when the bytes are no
// reply to that question.
struct DNSAnswers {
  int rcode = 0;
  std::vector<std::string> values;
};
std::optional<DNSAnswers> ParseDNSReply(std::uint16_t id, std::string_view name, std::uint16_t type,
                                        std::string_view reply);

// A hash of a user agent's whole text, for tables of recent agents whose slots are checked
// against the whole text (it is not made to resist collisions on purpose).
std::uint64_t AgentHash(std::string_view agent);

// Case-insensitive search of many names in one pass over a text: the names found, as a bit set in
// the order the names were given (at most 64 names).
class NameMatcher {
 public:
  explicit NameMatcher(const std::vector<std::string>& names);
  std::uint64_t Find(std::string_view text) const;

 private:
  std::uint64_t findFrom(const unsigned char* p, std::size_t n) const;

  std::array<std::uint8_t, 256> class_{};  // byte -> column
  unsigned shift_ = 0;                     // a state's row is state << shift_ (a power of two wide)
  std::size_t longest_ = 0;                // the longest name's length
  std::vector<std::uint32_t> next_;        // row + column -> the next state's row
  std::vector<std::uint64_t> out_;         // state -> names ending here
};

// Recent user agents with the names a search found in them, each kept by its whole text (the hash
// alone could be made to collide). A node's traffic repeats some tens of thousands of agents, and
// a look-up costs less than a walk over the text. One slot per hash (the newest agent wins it);
// an agent longer than a slot holds (kLongest) is searched every time. A slot holds the long
// agents of in-app browsers (Facebook's and Instagram's run to 250-350 bytes), which are a good
// share of a node's visitors.
class AgentTable {
 public:
  struct Found {
    std::uint64_t names = 0;  // as NameMatcher::Find gives them
    bool ascii = false;       // no byte above 0x7f
  };
  static constexpr std::size_t kSlots = 8192, kLongest = 492;
  AgentTable();
  ~AgentTable();
  AgentTable(const AgentTable&) = delete;
  AgentTable& operator=(const AgentTable&) = delete;

  // Starts loading the slot of an agent whose AgentHash is h.
  void Prefetch(std::uint64_t h) const;
  // What names finds in the agent (h: its AgentHash); the table must have been cleared since it
  // was last used with other names.
  Found Of(std::string_view agent, std::uint64_t h, const NameMatcher& names);
  // Forgets every agent.
  void Clear();

 private:
  struct Slot;
  Slot* slots_ = nullptr;  // kSlots of them, made on first use
};

// The path nginx picks a location by for a logged request target whose query is cut off: the
// absolute form's scheme and host taken off, escapes decoded, "//" merged, "." and ".." segments
// resolved, a "#" and what follows dropped. False, with out unspecified, for a target nginx
// refuses (a bad or NUL escape, ".." above the root) or that is no path at all.
bool ServedPath(std::string_view target, std::string& out);

class Engine {
 public:
  static constexpr std::size_t kMaxTracked = 200000;

  // Without a resolver the system's is used.
  explicit Engine(Policy pol, std::shared_ptr<Resolver> resolver = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetPolicy(Policy pol);
  // The engine's copy of the policy.
  Policy GetPolicy() const;

  // Never acted upon: not an address, loopback, unspecified, private, link-local or protected by
  // the policy.
  bool Protected(std::string_view ip) const;
  bool Protected(const base::IPAddr& ip) const;
  // Drops what the engine knows of the address.
  void Forget(std::string_view ip);

  // One web request. Appends at most two decisions to out, the site's first. Allocates nothing
  // unless it decides or meets a new address or site.
  void Observe(const Request& r, std::vector<Decision>& out);
  std::vector<Decision> Observe(const Request& r);
  // The requests in order, as Observe would take them one by one.
  static constexpr std::size_t kBatch = 64;
  void ObserveBatch(std::span<const Request> rs, std::vector<Decision>& out);
  // The same, telling the decisions of each request apart: ends[i] is the size of out once the
  // i-th request's decisions are in (ends holds at least rs.size() entries).
  void ObserveBatch(std::span<const Request> rs, std::vector<Decision>& out,
                    std::span<std::size_t> ends);
  // The same, with the crawler names of each user agent found by the caller: crawlers[i] holds
  // the bits NameMatcher(CrawlerNames()).Find(rs[i].user_agent) gives (crawlers holds at least
  // rs.size() entries).
  void ObserveBatch(std::span<const Request> rs, std::span<const std::uint64_t> crawlers,
                    std::vector<Decision>& out, std::span<std::size_t> ends);
  // The crawler names the engine looks for in user agents (a handful).
  static const std::vector<std::string>& CrawlerNames();
  // One request that ModSecurity blocked; at most one decision.
  std::vector<Decision> ObserveWAF(base::Time now, std::string_view ip, const std::string& vhost,
                                   const std::vector<std::string>& rules);
  // Rolls every site's minute; the floods found.
  std::vector<Decision> Tick(base::Time now);

  // The crawler verification workers (kVerifiers of them, each look-up bounded by 5 seconds);
  // returns when ctx ends.
  static constexpr int kVerifiers = 4;
  void VerifyBots(const base::Context& ctx);
  // The "bot" decisions of verified crawlers waiting for the daemon.
  std::vector<Decision> TakeBotDecisions();

  // How many addresses have statistics.
  std::size_t Tracked() const;
  // How many crawler verdicts (checks under way and settled) are kept; at most about
  // kBotVerdictsMax.
  static constexpr std::size_t kBotVerdictsMax = 50000;
  std::size_t BotVerdicts() const;

  struct Impl;

 private:
  // crawlers: the crawler names found in the user agents; null: the engine finds them.
  void observeBatch(std::span<const Request> rs, const std::uint64_t* crawlers,
                    std::vector<Decision>& out, std::size_t* ends);
  void verifyLoop(const base::Context& ctx);

  std::unique_ptr<Impl> d_;
};

}  // namespace quillmar::shield
