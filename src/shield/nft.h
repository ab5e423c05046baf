// The shield's own nftables table, inet quillmar_shield: timed sets of banned and tarpitted
// addresses, interval sets of the never-block ranges and the lists, the pass set, three named drop
// counters and one input chain. Scripts are built as text and applied whole by nft; the list sets,
// up to a million ranges, are written over netlink.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shield/ranges.h"
#include "shield/store.h"

namespace quillmar::execx {
class Runner;
}

namespace quillmar::shield {

inline constexpr const char* kTableName = "quillmar_shield";
// Elements of a list set written per "add element" line.
inline constexpr std::size_t kElementChunk = 4000;

using Counters = std::map<std::string, std::uint64_t>;

// New contents of one list set, both families ("ipdb" is ipdb4 and ipdb6): written whole (the set
// flushed, then add's spans added) or as a difference from what the kernel's set holds (remove's
// spans, each one of the set's own elements, deleted; then add's spans added).
struct ListWrite {
  std::string name;
  bool whole = true;
  Ranges remove, add;
};

// What the daemon asks of the machine: nft scripts, the named counters, the front web server's
// reload, the node's own addresses.
class Platform {
 public:
  virtual ~Platform() = default;
  // Applies a script as one nft transaction.
  virtual base::Result<void> Nft(const base::Context& ctx, const std::string& script) = 0;
  // Applies list set writes, in order, as one transaction: all of them or none.
  virtual base::Result<void> WriteLists(const base::Context& ctx,
                                        const std::vector<ListWrite>& writes) = 0;
  // The packet counts of the named counters of the shield's and the node firewall's tables.
  virtual base::Result<Counters> ReadCounters(const base::Context& ctx) = 0;
  // Reloads the front web server after a map file it reads changed.
  virtual base::Result<void> ReloadWeb(const base::Context& ctx, const std::string& web_server) = 0;
  // How long the last ReloadWeb waited for the web server's new workers, after the reload itself.
  virtual std::chrono::nanoseconds LastWorkerWait() const { return {}; }
  // The addresses of the host's interfaces, neither loopback nor link-local.
  virtual std::vector<std::string> LocalAddrs() = 0;
};

// The machine itself, its programs run through runner.
class SystemPlatform final : public Platform {
 public:
  explicit SystemPlatform(execx::Runner& runner) : run_(runner) {}
  base::Result<void> Nft(const base::Context& ctx, const std::string& script) override;
  // One netlink batch, without reading the sets back.
  base::Result<void> WriteLists(const base::Context& ctx,
                                const std::vector<ListWrite>& writes) override;
  base::Result<Counters> ReadCounters(const base::Context& ctx) override;
  base::Result<void> ReloadWeb(const base::Context& ctx, const std::string& web_server) override;
  std::chrono::nanoseconds LastWorkerWait() const override { return worker_wait_; }
  std::vector<std::string> LocalAddrs() override;

 private:
  execx::Runner& run_;
  std::chrono::nanoseconds worker_wait_{};
};

// One change of an address's set membership: present with its remaining time, or removed.
struct Change {
  IPEntry entry;
  bool add = false;
};

// The whole ruleset; with it a script replaces any old table in one transaction.
std::string TableScript();
// "ban4", "tarpit6", …: the set of an entry's state and address family; empty for other states
// and for a text that is not a plain address.
std::string SetName(const IPEntry& e);
// "VERB element inet quillmar_shield SET { ADDR timeout Ns }\n"; empty without a set or when the
// entry ends within the next second.
std::string ElementLine(std::string_view verb, base::Time now, const IPEntry& e);
// The table and the elements of entries.
std::string SetupScript(const std::vector<IPEntry>& entries, base::Time now);
// The removal of the table; harmless when it is absent.
std::string RemoveScript();
// Each change rewrites its address's element whole; empty when no change has a set.
std::string ChangeScript(const std::vector<Change>& changes, base::Time now);
// Replaces the contents of list sets (base name -> ranges), both families, names sorted.
std::string SetScript(const std::map<std::string, Ranges>& sets);
// The write that moves a set holding from (nullptr: contents unknown) to to: its difference, or
// whole when the difference has as many spans as to or more.
ListWrite ListDelta(std::string name, const Ranges* from, const Ranges& to);
// The nft script with the same effect as the writes.
std::string ListScript(const std::vector<ListWrite>& writes);
// Lets a passed address of the check list through for seconds.
std::string PassScript(const std::string& canonical_ip, std::int64_t seconds);

// The named counters in nft's JSON listing ("nft -j list counters ...").
base::Result<Counters> ParseCounters(std::string_view json_text);

}  // namespace quillmar::shield
