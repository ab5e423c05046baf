// The file of the node's account uids, kept current as accounts change.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "accounts/accounts.h"
#include "base/log.h"
#include "state/account_uids.h"

namespace quillmar::accounts {

// Writes the uids of the stored accounts (state/account_uids.h) after every sync, removal and
// rebuild; a failure is only logged. The agent calls Refresh once at start, so that the file
// follows the store from the first moment, whatever happened while it was not running.
class AccountUIDs final : public Subscriber {
 public:
  AccountUIDs(const sys::Env& env, const state::Store& store, const base::Logger* log,
              std::string path = std::string(state::kAccountUIDsFile))
      : env_(env), store_(store), log_(log), path_(std::move(path)) {}

  // Takes the uids of every stored account again and writes the file.
  void Refresh();
  void OnSynced(const base::Context& ctx, const model::Account& acct) override;
  void OnDeleted(const base::Context& ctx, std::string_view username) override;
  void OnRebuilt(const base::Context& ctx) override;

 private:
  void load();
  void write();

  const sys::Env& env_;
  const state::Store& store_;
  const base::Logger* log_;
  std::string path_;
  std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, std::int64_t, std::less<>> uids_;
};

}  // namespace quillmar::accounts
