// Live transfers: a registered source server (a running cPanel & WHM server reached over SSH with
// a key of the node's own) and what the node does on it: run a command as root, copy files with
// rsync, route the account's traffic to this node and suspend it there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::sys {
class Env;
}
namespace quillmar::execx {
class Runner;
}

namespace quillmar::cpmove {

// One account of the source as it reports it.
struct SourceAccount {
  std::string user;
  std::string domain;
  std::string plan;
  std::string email;
  std::string ip;
  std::string owner;
  std::string diskused;
  bool suspended = false;
};
BOOST_DESCRIBE_STRUCT(SourceAccount, (), (user, domain, plan, email, ip, owner, diskused, suspended))

// A registered source server, as source.json holds it. Loading also fills in how to reach it
// (env, dir), which is not stored.
struct Source {
  std::string id;
  std::string host;
  int64_t port = 0;
  std::string hostname;
  std::string cpanel_version;
  std::string fingerprint;

  const sys::Env* env = nullptr;
  // The source's directory on this node: its key pair, known host key and record.
  std::string dir;

  // Runs one shell command line as root on the source: its standard output, also beside an error.
  base::Partial<std::string> Run(const base::Context& ctx, std::chrono::seconds limit,
                                 const std::string& command) const;
  // Copies remote (a path on the source) to local with rsync over the key login.
  base::Result<void> Rsync(const base::Context& ctx, const std::string& remote,
                           const std::string& local, const std::vector<std::string>& extra) const;
  base::Result<std::vector<SourceAccount>> Accounts(const base::Context& ctx) const;

  // The cutover's steps on the source.
  base::Result<void> EnableProxy(const base::Context& ctx, const std::string& user,
                                 const std::string& node_ip, const std::vector<std::string>& hosts,
                                 const std::vector<std::string>& mail_domains) const;
  base::Result<void> DisableProxy(const base::Context& ctx, const std::string& user,
                                  const std::vector<std::string>& mail_domains) const;
  base::Result<void> Suspend(const base::Context& ctx, const std::string& user,
                             bool suspend) const;
};
BOOST_DESCRIBE_STRUCT(Source, (), (id, host, port, hostname, cpanel_version, fingerprint))
constexpr auto json_options(const Source*) {
  constexpr unsigned o = json::omitempty;
  return std::array{json::Opt{"hostname", o}, json::Opt{"cpanel_version", o},
                    json::Opt{"fingerprint", o}};
}

// What the cutover did; each key only when it happened.
struct CutoverResult {
  bool proxied = false;
  // What visitors' forwarded HTTPS is exposed to until DNS points here.
  std::string proxy_warning;
  std::string mail_warning;
  std::string suspend_error;
  bool source_suspended = false;
};
BOOST_DESCRIBE_STRUCT(CutoverResult, (),
                      (proxied, proxy_warning, mail_warning, suspend_error, source_suspended))
constexpr auto json_options(const CutoverResult*) {
  constexpr unsigned o = json::omitempty;
  return std::array{json::Opt{"proxied", o}, json::Opt{"proxy_warning", o},
                    json::Opt{"mail_warning", o}, json::Opt{"suspend_error", o},
                    json::Opt{"source_suspended", o}};
}

// What Connect answers: the registered source and its accounts.
struct Connected {
  Source source;
  std::vector<SourceAccount> accounts;
};
BOOST_DESCRIBE_STRUCT(Connected, (), (source, accounts))

namespace internal {

// Whether id is a source id: a lower-case UUID text.
bool ValidSourceID(std::string_view id);
// s in single quotes for a shell, each quote inside written as '\''.
std::string ShellQuote(std::string_view s);
// The words, each shell-quoted.
std::vector<std::string> QuoteAll(const std::vector<std::string>& words);
// The base name of the command line's first word ("ssh" for an empty line).
std::string FirstWord(std::string_view command);
// Whether path may be named on the source: absolute, plain characters, no ".." element.
bool SafeRemotePath(std::string_view path);
// "invalid cPanel username %q" unless user looks like a cPanel user name.
base::Result<void> SourceUserOK(std::string_view user);
// The ssh arguments of key logins to the source.
std::vector<std::string> SSHOpts(const Source& src);
// The remote-shell line that rsync runs.
std::string RShell(const Source& src);

// The Apache include on the source that forwards a host's plain HTTP (or, with ssl, its HTTPS)
// to node_ip.
std::string proxyConf(const std::string& node_ip, bool ssl);
// The body that host answers for path when it is reached at address, over HTTPS first and then
// over plain HTTP (an HTTP error status counts as an answer).
base::Result<std::string> fetchVia(execx::Runner& run, const base::Context& ctx,
                                   const std::string& address, const std::string& host,
                                   const std::string& path);
// host itself when it is an IP address, else its first address; empty when it has none.
std::string resolveIP(const std::string& host);

}  // namespace internal

}  // namespace quillmar::cpmove
