// The work running for each account, and the end of an account that outranks it.
//
// Every job that acts for one account runs as that account's work, whichever road it came by (a
// controller job through the runner, a local tool through the local API, a background task that a
// job left running). An account's end (its removal or its suspension) first refuses new work of
// the account, cancels the work that runs and waits for it to end; only then does it act, and new
// work stays refused until it is over. Work that outlives the wait has a canceled context and has
// been told why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::jobs {

// How long an account's end waits for the account's canceled work to stop.
inline constexpr std::chrono::minutes kEndWait{2};

class AccountWork {
  struct Slot;

 public:
  AccountWork() = default;
  AccountWork(const AccountWork&) = delete;
  AccountWork& operator=(const AccountWork&) = delete;

  // One piece of running work; it leaves the account's work when it goes.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& o) noexcept;
    Entry& operator=(Entry&& o) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    // The work's context: a child of the one it entered with, canceled when an end of the
    // account begins.
    const base::Context& ctx() const;
    // When an end of the account stopped the work: "account NAME is being deleted" (kind
    // canceled); nothing otherwise.
    std::optional<base::Error> stopped() const;

   private:
    friend class AccountWork;
    Entry(AccountWork* work, std::shared_ptr<Slot> slot) : work_(work), slot_(std::move(slot)) {}
    void leave();

    AccountWork* work_ = nullptr;
    std::shared_ptr<Slot> slot_;
  };

  // An end of an account in progress: while it is held, no work of the account enters.
  class Ending {
   public:
    Ending() = default;
    Ending(Ending&& o) noexcept;
    Ending& operator=(Ending&& o) noexcept;
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending();

   private:
    friend class AccountWork;
    Ending(AccountWork* work, std::string account) : work_(work), account_(std::move(account)) {}
    void finish();

    AccountWork* work_ = nullptr;
    std::string account_;
  };

  // Registers work (what: the job type or task that runs) of the account; ctx is the work's own
  // context. While an end of the account is in progress it is refused with "account NAME is
  // being deleted" (or whatever the end is, kind canceled).
  base::Result<Entry> Enter(const base::Context& ctx, std::string_view account,
                            std::string_view what);

  // Begins an end of the account (why: "deleted", "suspended"): refuses new work, cancels the
  // running work and waits until it has all stopped, at most wait (and no longer than ctx runs).
  // Work that does not stop in time fails the end with "account NAME: gave up waiting for WHAT
  // to stop" (the running work's names, sorted and joined by ", "), and new work is let in again.
  // The returned Ending holds off new work until it goes. Ends of one account may overlap.
  base::Result<Ending> End(const base::Context& ctx, std::string_view account, std::string_view why,
                           std::chrono::nanoseconds wait = kEndWait);

  // The names of the account's running work, sorted.
  std::vector<std::string> Running(std::string_view account) const;

 private:
  struct Slot {
    std::string account;
    std::string what;
    base::Context ctx;
    // Set (under mu_) when an end canceled the work.
    std::string stopped_by;
  };
  struct Account {
    std::vector<std::shared_ptr<Slot>> slots;
    int ending = 0;
    std::string why;
  };

  void leave(const std::shared_ptr<Slot>& slot);
  void finish(const std::string& account);
  // Forgets an account with no work and no end; with mu_ held.
  void tidyLocked(const std::string& account);
  std::string namesLocked(const Account& a) const;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Account, std::less<>> accounts_;
};

}  // namespace quillmar::jobs
