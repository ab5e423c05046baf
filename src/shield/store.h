// The shield's lasting state: which addresses are challenged, tarpitted, banned or let pass, which
// sites are under a site-wide check, which domains never see the check, and when each address was
// banned. The daemon owns /var/lib/quillmar-shield/state.json; the command-line client and the
// agent read it with the same code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quillmar::shield {

inline constexpr const char* kStatePath = "/var/lib/quillmar-shield/state.json";

// The state of one client address.
struct IPEntry {
  std::string ip{};
  std::string state{};  // "challenge", "tarpit", "ban" or "passed"
  base::Time until{};
  std::string reason{};
  std::string source{};  // "auto", "bot", "cli", "panel", "ipdb" or "country"
  // When the state was set; absent when a stored entry never said.
  std::optional<base::Time> since{};
  friend bool operator==(const IPEntry&, const IPEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(IPEntry, (), (ip, state, until, reason, source, since))
constexpr auto json_options(const IPEntry*) {
  return std::array{json::Opt{"reason", json::omitempty}, json::Opt{"since", json::omitempty}};
}

// A site under a site-wide check.
struct SiteEntry {
  std::string vhost{};
  std::vector<std::string> names{};
  base::Time until{};
  std::string reason{};
  std::string source{};
  friend bool operator==(const SiteEntry&, const SiteEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(SiteEntry, (), (vhost, names, until, reason, source))
constexpr auto json_options(const SiteEntry*) {
  return std::array{json::Opt{"reason", json::omitempty}};
}

// A domain whose visitors never see the check ("*." in front: its subdomains only).
struct WhitelistEntry {
  std::string domain{};
  std::string comment{};
  std::string source{};  // "cli" or "panel"
  base::Time added{};
  friend bool operator==(const WhitelistEntry&, const WhitelistEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(WhitelistEntry, (), (domain, comment, source, added))
constexpr auto json_options(const WhitelistEntry*) {
  return std::array{json::Opt{"comment", json::omitempty}};
}

// The state file's content.
struct StateFile {
  std::vector<IPEntry> ips{};
  std::vector<SiteEntry> sites{};
  std::vector<WhitelistEntry> whitelist{};
  std::map<std::string, std::vector<base::Time>> bans{};
};
BOOST_DESCRIBE_STRUCT(StateFile, (), (ips, sites, whitelist, bans))
constexpr auto json_options(const StateFile*) {
  return std::array{json::Opt{"bans", json::omitempty}};
}

// The state behind one lock. Every operation holds the lock for its whole run and none calls out
// while holding it; getters return copies. Every change moves the version, which tells the daemon
// to write the web-server map files again.
class Store {
 public:
  explicit Store(std::string path);

  // Writes the state file (mode 0600) from a copy taken under the lock.
  base::Result<void> Save() const;
  // The same, unless nothing changed since the last save that succeeded.
  base::Result<void> SaveChanged() const;

  std::uint64_t Version() const;
  void Touch();

  // The entries that outside traffic makes (every source but "cli" and "panel": checks, tarpits,
  // bans, list matches) are at most kMaxIPs, and its passes (solved checks, verified crawlers) at
  // most kMaxPassed beside them: each is a line of the maps the web server loads and of the state
  // file. A passed entry costs its client no more than another check, so passes are held fewer.
  static constexpr std::size_t kMaxIPs = 65536, kMaxPassed = 8192;
  // The ban histories hold at most this many ban times in all (whatever the ban rate cap lets
  // through in 7 days: at 500 a minute, 5 million); past it the address whose last ban is oldest
  // loses its history. The ladder reads only the last 24 hours.
  static constexpr std::size_t kMaxBanTimes = 65536;

  // The address's entry while its state lasts (until is after now).
  std::optional<IPEntry> IP(const std::string& ip, base::Time now) const;
  // Whether the address has passed the check and its pass lasts. Never waits for the store's
  // lock (which a save or the rendering of the maps holds for a while): the check page asks this
  // for every request the web server hands it.
  bool Passed(const std::string& ip, base::Time now) const;
  // When the address's tarpit ends, while it lasts. Never waits for the store's lock either.
  std::optional<base::Time> TarpitUntil(const std::string& ip, base::Time now) const;
  // Stores e under its address; returns the entry it replaced. An entry without a time gets now.
  // A ban is added to the address's ban history unless the address is under a ban that still lasts.
  // An entry of outside traffic that finds its table full makes room by pushing out another such
  // entry: one that has run out, else one of a lower or the same rank (challenge, tarpit, ban),
  // the lowest rank first and the one that ends soonest of it. A pass pushes out only a pass:
  // one that has run out, else one of the network (IPv4 /24, IPv6 /48) that holds the most
  // passes, the one that ends soonest of it, so that passes solved from fresh addresses of one
  // network push out their own. A pushed-out tarpit or ban stays in the firewall's sets until its
  // time there runs out. An entry for which no room can be made is not stored (stored, when given,
  // tells); a pass always is, and one of "cli" or "panel".
  std::optional<IPEntry> SetIP(IPEntry e, bool* stored = nullptr);
  std::optional<IPEntry> DeleteIP(const std::string& ip);
  // How many bans of the address began less than window before now.
  int BansWithin(const std::string& ip, base::Time now, base::Duration window) const;
  // Removes the entries whose time has run out and ban times older than 7 days.
  std::pair<std::vector<IPEntry>, std::vector<SiteEntry>> Expire(base::Time now);
  std::vector<IPEntry> IPs() const;
  // Calls fn with each entry in the order of the address texts, under the store's lock (fn must
  // not call the store).
  void EachIP(const std::function<void(const IPEntry&)>& fn) const;
  // The address's entry, whatever its time.
  std::optional<IPEntry> FindIP(const std::string& ip) const;
  // The addresses whose entries were set, deleted or ran out since the last call (unordered, maybe
  // repeated), for one reader that keeps a view of the entries; none when more changed than are
  // kept, and at the first call: the reader then looks at every entry.
  std::optional<std::vector<std::string>> TakeIPChanges();

  void SetSite(const std::string& vhost, std::vector<std::string> names, base::Time until,
               std::string reason, std::string source);
  bool DeleteSite(const std::string& vhost);
  std::vector<SiteEntry> Sites() const;

  // domain must be normalised (NormalizeDomain). A zero added means now.
  bool AddWhitelist(const std::string& domain, std::string comment, std::string source,
                    base::Time added);
  // With a source, only an entry of that source is removed.
  std::optional<WhitelistEntry> RemoveWhitelist(const std::string& domain, std::string_view source);
  // Makes the entries of source "panel" equal to domains; entries of other sources stay.
  void SyncPanelWhitelist(const std::vector<std::string>& domains);
  std::vector<WhitelistEntry> Whitelist() const;

  const std::string& path() const { return path_; }

 private:
  friend base::Partial<std::unique_ptr<Store>> LoadStore(const std::string& path);

  mutable std::mutex mu_;
  const std::string path_;
  std::map<std::string, IPEntry> ips_;
  std::map<std::string, SiteEntry> sites_;
  std::map<std::string, WhitelistEntry> whitelist_;
  std::map<std::string, std::vector<base::Time>> bans_;
  std::size_t ban_times_ = 0;  // in all of bans_
  // The entries of outside traffic by rank (passed, challenge, tarpit, ban), as (until, address):
  // which of them is pushed out first.
  std::array<std::set<std::pair<base::Time, std::string>>, 4> ends_;
  std::uint64_t version_ = 0;
  std::uint64_t pruned_ = 0;  // ban histories shortened without another change
  static constexpr std::size_t kMaxIPChanges = 65536;
  std::vector<std::string> ip_changes_;
  bool ip_changes_lost_ = true;  // what changed is not known
  void changedIP(const std::string& ip);
  // The entries of outside traffic but passes.
  std::size_t bounded() const;
  void index(const IPEntry& e);
  void unindex(const IPEntry& e);
  // Removes the address's entry, for room.
  void drop(const std::string& ip);
  // Pushes out one entry of outside traffic but a pass of rank max_rank or lower (a run-out one
  // of any rank first); false when there is none.
  bool evict(int max_rank, base::Time now);
  // Pushes out one pass of outside traffic; false when there is none.
  bool evictPass(base::Time now);
  // The network a pass is counted in for room: the address's /24 or /48.
  static std::string passGroup(const std::string& ip);
  // The passes of outside traffic by network, and the networks by how many they hold.
  std::unordered_map<std::string, std::set<std::pair<base::Time, std::string>>> pass_groups_;
  std::set<std::pair<std::size_t, std::string>> group_sizes_;
  // Drops whole ban histories, the oldest last ban first, until at most kMaxBanTimes are left.
  void trimBans();
  // The passed entries' ends by address, kept beside ips_ under a lock of their own that is only
  // ever held for one look-up or change.
  mutable std::mutex passed_mu_;
  std::unordered_map<std::string, base::Time> passed_;
  std::unordered_map<std::string, base::Time> tarpits_;  // the same of the tarpitted entries
  // Makes passed_ and tarpits_ follow ips_ at ip (under mu_).
  void syncPassed(const std::string& ip);
  // The version and prunings the state file was last written at.
  mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> saved_;
};

// The store of the state file at path. A missing file gives an empty store; a file that cannot be
// read or decoded gives an empty store and the error ("PATH: reason" when undecodable).
base::Partial<std::unique_ptr<Store>> LoadStore(const std::string& path);

// Decodes state file text; the error is the decoder's.
base::Result<StateFile> DecodeState(std::string_view text);

// Writes path so that readers see the old or the new content, never a part; the directory is made
// (0755) when missing. The temporary file is "." + the base name + ".tmp" + a random suffix.
base::Result<void> WriteAtomicFile(const std::string& path, std::string_view bytes, unsigned mode);

// The normal form of a whitelist or site domain: lower case, without scheme, path, port and final
// dot, "*." kept in front; an error for an address, a single label or an invalid name.
base::Result<std::string> NormalizeDomain(std::string_view text);

}  // namespace quillmar::shield
