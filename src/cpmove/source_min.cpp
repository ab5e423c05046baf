// Stand-in for source.cpp until it lands: delete this file when source.cpp is merged. A bare key
// login to the source, the shell quoting and the source record's loading, enough for the cutover.
#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace quillmar::cpmove {

// Reaches a source server over ssh with the key pair in its own directory and turns a failed
// command into one short error line. loadSource rebuilds a Source from its stored record and sets
// env and dir, which Run needs, so a Source must be loaded before a command is run on it. quoteAll
// and sourceUserOK prepare and check words meant for command lines.
std::vector<std::string> quoteAll(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    std::string q = "'";
    for (char c : w) {
      // A single-quoted shell string cannot hold a quote, so it is closed, an escaped quote is
      // added and it is opened again: it's becomes 'it'\''s'.
      if (c == '\'') {
        q += "'\\''";
      } else {
        q += c;
      }
    }
    out.push_back(q + "'");
  }
  return out;
}

// Accepts 1 to 16 characters, a lower-case letter first and then lower-case letters or digits.
base::Result<void> sourceUserOK(std::string_view user) {
  static const RE2 re("^[a-z][a-z0-9]{0,15}$");
  if (!RE2::FullMatch(user, re)) {
    return base::Error(fmt::format("invalid cPanel username {}", base::quote(user)));
  }
  return {};
}

base::Partial<std::string> Source::Run(const base::Context& ctx, std::chrono::seconds limit,
                                       const std::string& command) const {
  const base::Context c = ctx.with_timeout(limit);
  execx::Cmd cmd{.Name = "ssh",
                 .Args = {"-i",           dir + "/id_ed25519",
                          "-p",           std::to_string(port),
                          "-o",           "UserKnownHostsFile=" + dir + "/known_hosts",
                          "-o",           "StrictHostKeyChecking=accept-new",
                          "-o",           "BatchMode=yes",
                          "-o",           "IdentitiesOnly=yes",
                          "-o",           "ConnectTimeout=20",
                          "-o",           "ServerAliveInterval=30",
                          "-o",           "ServerAliveCountMax=6",
                          "-o",           "LogLevel=ERROR",
                          "root@" + host, command},
                 .Timeout = limit};
  auto out = env->Run.Run(c, cmd);
  if (out.ok()) return std::move(out.value.Stdout);
  // Standard error explains a failure best; standard output stands in when it is empty.
  std::string text = base::trim_space(out.value.Stderr);
  if (text.empty()) text = base::trim_space(out.value.Stdout);
  if (c.done() && c.err() && base::is(*c.err(), base::errc::deadline)) text = "timed out: " + text;
  const auto words = base::fields(command);
  // Names the error after the program without its path: "/usr/bin/du -s" gives "du".
  std::string first = words.empty() ? "ssh" : words.front();
  if (auto slash = first.rfind('/'); slash != std::string::npos) first = first.substr(slash + 1);
  return {std::move(out.value.Stdout),
          base::Error(fmt::format("{}: {}", first, internal::LastLine(text, *out.error)))};
}

base::Result<Source> Manager::Impl::loadSource(const std::string& id) const {
  // The id becomes part of a path below, so its form is checked first.
  if (!ValidTaskID(id)) return base::Error("invalid source id");
  const std::string dir = "/var/lib/quillmar/transfer/" + id;
  auto text = sys::ReadFile(dir + "/source.json", 1 << 20);
  if (!text) return base::Error(fmt::format("source server {} is not connected on this node", id));
  Source s;
  QM_CHECK(json::decode(*text, s));
  s.env = opts.env;
  s.dir = dir;
  return s;
}

}  // namespace quillmar::cpmove
