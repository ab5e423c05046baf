// The uids of the node's hosting accounts in a file of their own, for the node's processes that
// judge a local peer by its owner and have no state store of their own (the panel front): one
// decimal uid a line, in ascending order.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::state {

inline constexpr std::string_view kAccountUIDsFile = "/var/lib/quillmar/account-uids";

std::string FormatAccountUIDs(const std::set<uid_t>& uids);

// Fails on a line that is no uid: "account uids: line N: ..." (blank lines are skipped).
base::Result<std::set<uid_t>> ParseAccountUIDs(std::string_view text);

}  // namespace quillmar::state
