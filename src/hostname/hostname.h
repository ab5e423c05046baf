// The node's host name: reading it, and changing it in /etc/hosts and through hostnamectl.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sys/sys.h"

namespace quillmar::hostname {

// The host name as the kernel reports it, trimmed and lower-cased; "" when it cannot be read.
std::string Current();

// A host name must be a valid domain: "hostname: <reason>".
base::Result<void> Validate(std::string_view name);

// Sets the host name: /etc/hosts gets the agent's line for it (mode 0644, written only when it
// changes), then hostnamectl sets it. ip may be empty (127.0.1.1 is used); previous is the name
// being replaced. The hosts file keeps its new content when hostnamectl fails.
base::Result<void> Set(const base::Context& ctx, const sys::Env& env, std::string_view name,
                       std::string_view ip, std::string_view previous);

// What Change did: the name set and the name it replaced.
struct Changed {
  std::string name;
  std::string previous;
};

// Changes the host name to requested, read leniently (surrounding spaces and a trailing dot go,
// letters are lower-cased), with Set: the current name is the one replaced.
base::Result<Changed> Change(const base::Context& ctx, const sys::Env& env,
                             std::string_view requested, std::string_view ip);

// The new text of /etc/hosts: every mention of the previous and the new name (and their short
// forms) removed from the other lines, older agent lines dropped, and the agent's line appended.
std::string RewriteHosts(std::string_view content, std::string_view name, std::string_view ip,
                         std::string_view previous);

}  // namespace quillmar::hostname
