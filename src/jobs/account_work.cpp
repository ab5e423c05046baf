#include "jobs/account_work.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quillmar::jobs {

namespace {

std::string endText(std::string_view account, std::string_view why) {
  return fmt::format("account {} is being {}", account, why);
}

}  // namespace

AccountWork::Entry::Entry(Entry&& o) noexcept
    : work_(std::exchange(o.work_, nullptr)), slot_(std::move(o.slot_)) {}

AccountWork::Entry& AccountWork::Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    leave();
    work_ = std::exchange(o.work_, nullptr);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

AccountWork::Entry::~Entry() {
  leave();
}

void AccountWork::Entry::leave() {
  if (work_ != nullptr && slot_) work_->leave(slot_);
  work_ = nullptr;
  slot_.reset();
}

const base::Context& AccountWork::Entry::ctx() const {
  return slot_->ctx;
}

std::optional<base::Error> AccountWork::Entry::stopped() const {
  if (work_ == nullptr || !slot_) return std::nullopt;
  std::lock_guard lk(work_->mu_);
  if (slot_->stopped_by.empty()) return std::nullopt;
  return base::Error(base::errc::canceled, endText(slot_->account, slot_->stopped_by));
}

AccountWork::Ending::Ending(Ending&& o) noexcept
    : work_(std::exchange(o.work_, nullptr)), account_(std::move(o.account_)) {}

AccountWork::Ending& AccountWork::Ending::operator=(Ending&& o) noexcept {
  if (this != &o) {
    finish();
    work_ = std::exchange(o.work_, nullptr);
    account_ = std::move(o.account_);
  }
  return *this;
}

AccountWork::Ending::~Ending() {
  finish();
}

void AccountWork::Ending::finish() {
  if (work_ != nullptr) work_->finish(account_);
  work_ = nullptr;
}

base::Result<AccountWork::Entry> AccountWork::Enter(const base::Context& ctx,
                                                    std::string_view account,
                                                    std::string_view what) {
  std::lock_guard lk(mu_);
  auto it = accounts_.find(account);
  if (it != accounts_.end() && it->second.ending > 0) {
    return base::Error(base::errc::canceled, endText(account, it->second.why));
  }
  if (it == accounts_.end()) it = accounts_.emplace(std::string(account), Account{}).first;
  auto slot = std::make_shared<Slot>(
      Slot{.account = std::string(account), .what = std::string(what), .ctx = ctx.with_cancel()});
  it->second.slots.push_back(slot);
  return Entry(this, std::move(slot));
}

base::Result<AccountWork::Ending> AccountWork::End(const base::Context& ctx,
                                                   std::string_view account, std::string_view why,
                                                   std::chrono::nanoseconds wait) {
  const std::string name(account);
  std::vector<base::Context> running;
  {
    std::lock_guard lk(mu_);
    Account& a = accounts_[name];
    ++a.ending;
    a.why = std::string(why);
    for (auto& s : a.slots) {
      if (s->stopped_by.empty()) s->stopped_by = std::string(why);
      running.push_back(s->ctx);
    }
  }
  // Canceled without the lock: what a context's end wakes may come back here.
  for (const auto& c : running) c.cancel();
  Ending ending(this, name);
  std::unique_lock lk(mu_);
  Account& a = accounts_[name];
  const auto until = std::chrono::steady_clock::now() + wait;
  if (!ctx.wait_until(lk, cv_, until, [&] { return a.slots.empty(); })) {
    std::string names = namesLocked(a);
    lk.unlock();
    ending = Ending();
    if (auto err = ctx.err()) return *std::move(err);
    return base::Error(fmt::format("account {}: gave up waiting for {} to stop", name, names));
  }
  return ending;
}

std::vector<std::string> AccountWork::Running(std::string_view account) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (auto it = accounts_.find(account); it != accounts_.end()) {
    for (const auto& s : it->second.slots) out.push_back(s->what);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void AccountWork::leave(const std::shared_ptr<Slot>& slot) {
  {
    std::lock_guard lk(mu_);
    auto it = accounts_.find(slot->account);
    if (it != accounts_.end()) {
      std::erase(it->second.slots, slot);
      tidyLocked(slot->account);
    }
  }
  cv_.notify_all();
}

void AccountWork::finish(const std::string& account) {
  std::lock_guard lk(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  if (--it->second.ending <= 0) {
    it->second.ending = 0;
    it->second.why.clear();
  }
  tidyLocked(account);
}

void AccountWork::tidyLocked(const std::string& account) {
  auto it = accounts_.find(account);
  if (it != accounts_.end() && it->second.slots.empty() && it->second.ending == 0) {
    accounts_.erase(it);
  }
}

std::string AccountWork::namesLocked(const Account& a) const {
  std::vector<std::string> names;
  for (const auto& s : a.slots) names.push_back(s->what);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace quillmar::jobs
