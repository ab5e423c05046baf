// The login-failure watcher: follows the system logs of the SSH daemon, the FTP server and the
// mail services, counts failed logins per client address and blocks an address that fails too
// often, first for a while and, after repeated blocks within a day, for good.
//
// The watcher exists while the firewall and its login-failure blocking are both enabled; the
// firewall's background task polls it every 2 seconds. Blocks go through the firewall (Blocker),
// whose lock is always taken before the watcher's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "execx/execx.h"
#include "firewall/firewall.h"

namespace quillmar::firewall {

// What a block needs of the firewall. The firewall's manager implements it; the watcher takes the
// lock (the manager's one mutex) and makes every other call of one block under it.
class Blocker {
 public:
  virtual ~Blocker() = default;

  virtual void lock() = 0;
  virtual void unlock() = 0;

  // Loads the saved settings: true when the firewall is enabled and the address (canonical text of
  // one address) is not protected (allow or ignore list, protected_ips, loopback, unspecified).
  virtual bool blockable(std::string_view ip) = 0;
  // Appends `at` to the address's strikes (the times it was blocked) and returns how many it holds
  // now.
  virtual std::int64_t strike(std::string_view ip, base::Time at) = 0;
  // The permanent deny: appends an automatic deny {ip, comment, at}, deletes the address's
  // strikes, removes every timed entry (allow or deny) whose address text is ip, records a
  // "perm_block" event with ip, service and detail, saves the runtime state and runs the full
  // apply of the saved settings (without list refresh), whose error it returns.
  virtual base::Result<void> autoDeny(const base::Context& ctx, std::string_view ip,
                                      std::string_view service, std::string_view detail,
                                      std::string_view comment, base::Time at) = 0;
  // The timed deny of the address for `duration` with the saved settings, as the firewall's own
  // timed entries make it (replacing an earlier timed deny of the address, recording the
  // "temp_block" event, saving the state and adding the element to the loaded table).
  virtual base::Result<void> tempDeny(const base::Context& ctx, std::string_view ip,
                                      std::chrono::seconds duration, std::string_view comment,
                                      std::string_view source) = 0;
};

namespace internal {

// The services whose logs the watcher follows, in the order of their sources.
enum class Service { SSH, FTP, Mail };
std::string_view serviceName(Service s);

// The client address that a failed-login line of the service names (capture group 1 of the first
// matching pattern), or nothing when the line is not one. SSH lines of a failed password for an
// invalid user are passed over (the Invalid user line of the same attempt counts).
std::optional<std::string_view> matchFailure(Service s, std::string_view line);

// The canonical text of one address (IPv4-mapped addresses as IPv4, zone dropped; a prefix only
// when it stands for one address), nothing for anything else.
std::optional<std::string> canonicalAddress(std::string_view text);

// One entry of the journal as `journalctl -o json` prints it, read for the watcher.
struct JournalEntry {
  std::string cursor;
  // When the entry was written by one of the daemons (by the trusted fields that the journal
  // itself records: the process's name and its uid): its service, and the message as a syslog
  // line with the daemon's program field, for matchFailure.
  std::optional<Service> service;
  std::string line;
};
// Reads one line of journalctl's JSON output; nothing when it is not an entry. postfix_uid is the
// uid of Postfix's own user, when the node has one.
std::optional<JournalEntry> readJournalEntry(std::string_view json,
                                             std::optional<uid_t> postfix_uid);

}  // namespace internal

class Watcher final : public LoginWatcher {
 public:
  // Where the node has a journal (its daemon's socket is there at the first poll), the failures
  // are read from it through journalctl, counting only the entries that the daemons' own processes
  // wrote. Otherwise the syslog files of a RHEL-family node are read, from their current end (one
  // that appears later, from its beginning); a syslog file cannot tell a daemon's line from one
  // that any local user sends with the daemon's name.
  static constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";
  static constexpr std::string_view kSecureLog = "/var/log/secure";
  static constexpr std::string_view kMessagesLog = "/var/log/messages";
  static constexpr std::string_view kMailLog = "/var/log/maillog";
  // At most this much of one log is read at once; a longer line is skipped.
  static constexpr std::size_t kReadStep = std::size_t{1} << 20;
  // Steps of one log per poll, so that a busy log is kept up with while one poll stays bounded.
  static constexpr int kStepsPerPoll = 64;

  // run starts journalctl.
  Watcher(Blocker& blocker, execx::Runner& run, const base::Logger& log, const LFD& cfg,
          const base::Clock& clock = base::real_clock());
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Takes new settings; counts, statistics and read positions stay.
  void Configure(const LFD& cfg) override;
  // Reads the new complete lines of every log and counts the failures they report. Called by the
  // firewall's background task only, one poll at a time, without the firewall's lock.
  void Poll(const base::Context& ctx) override;
  // Counts one failure of the service by the address (text as logged) at `now`, and blocks the
  // address when it reached the service's threshold within the interval.
  void Failure(const base::Context& ctx, std::string_view service, std::string_view address,
               base::Time now);
  // Drops the pending failures of the address (canonical text) in every service.
  void Forget(std::string_view ip) override;
  // Drops all pending failures; statistics and read positions stay.
  void Reset() override;
  WatcherStats Stats() const override;

 private:
  struct Source {
    std::string path;
    internal::Service service;
    ino_t ino = 0;
    std::uint64_t off = 0;
    bool started = false;
  };
  // The complete new lines of one source, at most one read step (a view into buf_), and whether
  // the read moved on.
  std::string_view read(Source& src, bool& moved);
  // Reads the journal's new entries since the last poll.
  void pollJournal(const base::Context& ctx);
  // Counts the failure that a line of the service reports, if it reports one.
  void count(const base::Context& ctx, internal::Service service, std::string_view line);
  void block(const base::Context& ctx, const std::string& ip, std::string_view service,
             std::int64_t count, const LFD& lfd);

  Blocker& blocker_;
  execx::Runner& run_;
  base::Logger log_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  LFD cfg_;
  std::map<std::string, std::map<std::string, std::vector<base::Time>, std::less<>>, std::less<>>
      fails_;
  std::string day_;
  std::map<std::string, ServiceStats, std::less<>> today_;

  // Touched by poll only.
  std::optional<bool> journal_;  // chosen at the first poll
  std::optional<uid_t> postfix_uid_;
  bool journal_started_ = false;
  std::optional<std::string> cursor_;  // of the last journal entry read
  bool journal_failing_ = false;
  std::vector<Source> sources_;
  std::string buf_;
};

}  // namespace quillmar::firewall
