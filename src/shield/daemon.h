// The shield daemon: follows the sites' logs once a second, scores the clients, escalates to the
// browser check, the tarpit and the ban, keeps the map files and its nftables table in step, and
// answers its control socket and the browser check.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shield/challenge.h"
#include "shield/client.h"
#include "shield/engine.h"
#include "shield/follow.h"
#include "shield/maps.h"
#include "shield/meter.h"
#include "shield/nft.h"
#include "shield/policy.h"
#include "shield/ranges.h"
#include "shield/relay_key.h"
#include "shield/store.h"

namespace re2 {
class RE2;
}

namespace quillmar::httpserver {
class Server;
}

namespace quillmar::shield {

inline constexpr const char* kSecretPath = "/var/lib/quillmar-shield/secret";
inline constexpr const char* kEventsPath = "/var/log/quillmar-shield/events.log";
// The event log is capped by the daemon itself: past this size it becomes events.log.1 (the one
// before goes) and a new one begins.
inline constexpr std::int64_t kEventsCap = std::int64_t{32} << 20;
// The check listener: a unix socket in a directory of root's, which no account can take, as it
// could a loopback port while the daemon restarts. An address "ip:port" listens on TCP instead.
inline constexpr const char* kChallengeAddr = "/run/quillmar-shield-check/check.sock";
inline constexpr const char* kVersion = "1.0.6";

// Where the daemon keeps and finds its files; tests move them.
struct Paths {
  std::string policy = kPolicyPath;
  std::string sites = kSitesPath;
  std::string lists = kListsPath;
  std::string maps = kMapsDir;
  std::string state = kStatePath;
  std::string secret = kSecretPath;
  std::string events = kEventsPath;
  std::string audit = kAuditLogPath;
  std::string socket = kSocketPath;
  std::string challenge = kChallengeAddr;
  std::string relay_key = kRelayKeyPath;
};

// The request of a control connection's bytes: the first line, decoded (keys the record lacks are
// ignored); none for a line that is no command or longer than 1 MiB.
std::optional<Command> ParseRequest(std::string_view bytes);

// Writes one plain line to standard error (the journal adds the time).
void Logf(std::string_view line);

// What the daemon remembers of an address's checks once its state ends: the last pass (a token
// made before it is spent) and how often the address passed a check or was tarpitted of late (an
// address that keeps coming back after passing goes up the ladder). Holds at most cap addresses;
// past it the one seen longest ago goes.
class CheckHistory {
 public:
  static constexpr std::size_t kCap = 65536;
  // What counts for the ladder: passes and tarpits less than this long ago.
  static constexpr std::chrono::hours kWindow{24};

  explicit CheckHistory(std::size_t cap = kCap) : cap_(cap) {}

  // Whether a token of the address made at issued is spent: the address passed at or after it.
  bool Spent(const std::string& ip, base::Time issued) const;
  void Pass(const std::string& ip, base::Time t);
  void Tarpit(const std::string& ip, base::Time t);
  // The passes and tarpits of the address within kWindow before t.
  int Rung(const std::string& ip, base::Time t) const;
  std::size_t Size() const { return index_.size(); }

 private:
  struct Entry {
    std::string ip;
    base::Time last_pass, seen;
    int steps = 0;  // passes and tarpits since seen - kWindow at most
  };
  Entry& touch(const std::string& ip, base::Time t);

  std::size_t cap_;
  std::list<Entry> lru_;  // the most recently seen first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class Daemon final : public CheckHooks {
 public:
  Daemon(Platform& platform, Paths paths = {}, std::shared_ptr<Resolver> resolver = nullptr,
         const base::Clock& clock = base::real_clock());
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Builds every part and brings the table and the map files in line with the stored state.
  base::Result<void> Init(const base::Context& ctx);
  // Serves the check and the control socket and loops once a second until ctx ends; then saves
  // the state.
  base::Result<void> Run(const base::Context& ctx);
  // Installs a new policy; a policy that does not validate changes nothing.
  base::Result<void> SetPolicy(const base::Context& ctx, Policy p);
  // One control command; the answer's JSON text.
  base::Result<std::string> Handle(const base::Context& ctx, const Command& c);

  // One wake-up of the loop at now (the loop's n-th).
  void Step(const base::Context& ctx, base::Time now);
  // Acts on the engine's decisions.
  void Decide(const base::Context& ctx, const std::vector<Decision>& ds);
  Report MakeReport(std::int64_t after_minute, std::int64_t after_event);

  // The port the check listens on once Run serves over TCP (0 before, and on a unix socket).
  int ChallengePort() const { return challenge_port_; }
  Store& store() { return *store_; }
  Engine& engine() { return *eng_; }
  // Answers one check request as the listener does; local is the listener's "ip:port" (empty on
  // a unix socket, where the peer's credentials name its owner).
  httpserver::Response ServeCheck(const httpserver::Request& req, const std::string& local);

  // CheckHooks
  std::string OnPass(const std::string& ip, std::string_view host, base::Time issued) override;
  void OnShow() override;
  bool Passed(const std::string& ip) override;
  std::optional<base::Time> HeldUntil(const std::string& ip) override;

 private:
  struct ListState;
  class Tap;

  base::Result<std::string> handle(const base::Context& ctx, const Command& c);
  Policy pol() const;
  Policy withLocal(Policy p) const;
  std::string secret();
  void loadSites();
  void decide(const base::Context& ctx, std::span<const Decision> ds);
  void escalate(const base::Context& ctx, const Decision& d);
  void siteChallenge(const Decision& d);
  void applyBot(const Decision& d);
  // Stores the state and moves the address between sets: at once, or by adding the changes to
  // later for one nft run of many. False when the store had no room for an automatic entry:
  // nothing changed, and the refusal is logged (at most once a minute, with how many).
  bool set(const base::Context& ctx, const IPEntry& e, std::vector<Change>* later = nullptr);
  void applyChanges(const base::Context& ctx, const std::vector<Change>& changes, base::Time t);
  std::optional<IPEntry> clear(const base::Context& ctx, const std::string& ip);
  void expire(base::Time now);
  void writeMaps(const base::Context& ctx, base::Time now, bool forced);
  // The maps of store version ver are what the web server acts on.
  void served(std::uint64_t ver);
  // Wakes the loop and waits until the web server acts on store version ver (at most kPassWait).
  void awaitServed(std::uint64_t ver);
  void event(Event e);
  // Opens the event log (under mu_), with the old one kept aside once it has grown to its cap.
  void openEvents(bool rotate);
  // Whether a site under a check answers to host (a Host header, maybe with a port).
  bool siteChecked(std::string_view host, base::Time t) const;
  void count(const std::string& name);
  bool banAllowed(base::Time now, std::int64_t cap);
  void dropChallenges();
  base::Time now() const;

  void loadLists(const base::Context& ctx, bool force);
  void applyLists(const base::Context& ctx, bool force);
  // A request checked against the lists (ls, and ai when the policy names AI crawlers); ai_none:
  // the user agent is known to hold none of the AI crawler names.
  void listRequest(const base::Context& ctx, const ListState& ls,
                   const std::shared_ptr<const re2::RE2>& ai, const Request& r, bool ai_none);
  // The AI crawler name the policy's expression finds in a user agent (null: none). The loop's
  // own: user agents repeat, and each distinct one of late is matched once.
  const std::string* aiMatch(const std::shared_ptr<const re2::RE2>& ai, std::string_view agent);
  void passList(const std::string& ip, std::int64_t seconds);
  void readCounters(const base::Context& ctx);
  // Follows the node's own addresses: one it gained is protected from now on and loses any state
  // it had.
  void followLocal(const base::Context& ctx);
  Check check(const std::string& ip);

  base::Result<int> listenSocket();
  base::Result<void> listenCheck(httpserver::Server& srv, std::string& local);
  // Gives the check's unix socket to root and the web server's group (0660; root's alone, 0600,
  // while the web server's group is unknown), so that nobody else can even queue a connection.
  void guardCheckSocket();
  std::mutex check_socket_mu_;            // the socket's owner and mode follow the latest web group
  std::atomic<bool> check_bound_{false};  // the check's unix socket is this daemon's own
  // The web server's group as the system has it now: one made or removed while the daemon runs is
  // followed within a few turns.
  void followWebGroup();
  void serveSocket(const base::Context& ctx, int listener);
  void serveConn(int fd);
  std::pair<std::string, std::vector<std::string>> vhostFor(const std::string& domain);

  Platform& platform_;
  const Paths paths_;
  std::shared_ptr<Resolver> resolver_;
  const base::Clock& clock_;

  mutable std::mutex mu_;  // innermost
  Policy pol_;
  std::vector<std::string> passed_;
  SitesConfig sites_;
  std::map<std::string, std::vector<std::string>> vhost_names_;
  std::map<std::string, std::int64_t> stats_;
  int events_fd_ = -1;
  std::int64_t events_size_ = 0;
  std::shared_ptr<const Lists> lists_ = std::make_shared<const Lists>();  // shared, never changed
  std::optional<base::Time> lists_mod_;
  std::shared_ptr<const ListState> ls_;
  std::shared_ptr<const re2::RE2> ai_re_;
  // The names looked for in user agents: the engine's crawler names, then the AI crawler names
  // as plain text when ai_re_ matches exactly them (agent_names_ai_ is then that expression).
  std::shared_ptr<const NameMatcher> agent_names_ =
      std::make_shared<const NameMatcher>(Engine::CrawlerNames());
  std::vector<std::string> agent_names_list_ = Engine::CrawlerNames();
  const re2::RE2* agent_names_ai_ = nullptr;
  std::optional<Counters> last_counters_;

  std::mutex list_apply_mu_;
  // Passes are taken one at a time: a token is spent once however many answers bring it.
  std::mutex pass_mu_;
  CheckHistory history_;  // under pass_mu_

  std::unique_ptr<Store> store_;
  std::unique_ptr<Engine> eng_;
  std::unique_ptr<Tailer> tail_;
  std::unique_ptr<Challenger> chal_;
  Meter meter_;
  // What the web server's own rules carry to the check (relay_key.h).
  RelayKey relay_key_;
  EventRing ring_;
  base::Time started_;
  int challenge_port_ = 0;

  // The loop's own.
  std::uint64_t wake_ = 0;
  std::vector<std::string> local_addrs_;  // the node's own addresses, sorted
  std::uint64_t maps_ver_ = 0;
  bool maps_written_ = false;
  // When an entry of the maps as last written runs out: they are made again then, before the
  // expiry pass takes the entry out of the store.
  std::optional<base::Time> maps_end_;
  MapsWritten maps_files_;
  MapAddrs map_addrs_;
  // What nginx acts on as last written, and as nginx last loaded it (none: unknown).
  NginxView ngx_view_;
  std::optional<NginxView> ngx_loaded_;
  // A command of the control socket changed the maps: any difference is reloaded for.
  std::atomic<bool> ngx_prompt_ = false;
  bool ngx_force_ = false;
  // The earliest time of the next reload: spaced by at least 10 seconds and ten times what the
  // last one took, and backing off after failures.
  std::optional<base::Time> ngx_next_;
  int ngx_failures_ = 0;
  std::string ngx_error_;  // the failure last logged; empty after a success
  std::vector<base::Time> ban_times_;
  // Automatic entries the full address table refused since the last line about them.
  std::uint64_t refused_ = 0;
  std::optional<base::Time> refused_logged_;
  // The loop's matches of user agents against the AI crawler names (aiMatch), by the hash of the
  // agent; kept with the expression they were made by, and dropped when it changes.
  struct AIMatch {
    std::uint64_t hash = 0;
    std::string agent, match;
    bool used = false, found = false;
  };
  static constexpr std::size_t kAIMatches = 1024, kAIAgentMax = 512;
  std::vector<AIMatch> ai_matches_;
  std::shared_ptr<const re2::RE2> ai_matched_by_;
  // The names found in the user agents of late (each request's agent is looked up once, for the
  // engine's crawler check and the AI crawler check), with the names they were found by.
  AgentTable agents_;
  std::shared_ptr<const NameMatcher> agents_by_;

  // A solved check is answered once the web server lets the address through, so that the page,
  // reloading, gets the site: the loop is woken for the maps and the reload, and the answer waits
  // for them, at most this long (the web server's wait for the check's answer is longer).
  static constexpr std::chrono::seconds kPassWait{12};
  std::mutex served_mu_;
  std::condition_variable served_cv_;
  std::uint64_t served_ver_ = 0;      // the store version the web server acts on
  bool looping_ = false;              // the loop runs, and wakes for passes
  bool pass_wake_ = false;            // a pass came while the loop was busy
  int waits_ = 0;                     // answers to solved checks waiting for a reload
  std::optional<base::Context> nap_;  // the loop's wait for its next turn
  // While the loop polls: where its escalations gather their table changes.
  std::vector<Change>* loop_changes_ = nullptr;
  std::optional<base::Time> sites_mod_;
};

}  // namespace quillmar::shield
