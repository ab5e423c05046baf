// The panel front's configuration record and its staff allow-list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace quillmar::panelproxy {

struct Config {
  std::string Listen;
  std::string Backend;
  std::string IP;
  std::string CertFile;
  std::string KeyFile;
  std::string FallbackDir;
  // Networks allowed to reach staff pages; empty allows all.
  std::vector<base::IPNet> AdminAllow;
  // "customer", "admin", "webmail" or "both".
  std::string Role;
  std::string PMAState;
  std::string WebmailState;
  std::string RspamdSSODir;
  std::string RspamdSock;
  std::string TerminalAddr;
  std::string PMAAddr;
  // The agent's list of the node's account uids (state/account_uids.h); a backend listener that
  // an account owns never gets the panel's requests. Without a readable list every listener of a
  // uid from 1000 up is refused.
  std::string AccountUIDs;
};

// Parses a comma-separated list of addresses and networks. A bare address is one host (/32 for
// IPv4, also when written IPv4-mapped; /128 for IPv6); empty entries are skipped. An empty text
// is an empty list; a text of only separators and blanks is an error.
base::Result<std::vector<base::IPNet>> ParseAllow(std::string_view text);

}  // namespace quillmar::panelproxy
