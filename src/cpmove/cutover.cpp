// The cutover of a live transfer and its release. The source's Apache forwards the account's web
// hosts to this node and its mail server delivers the account's mail domains here; a request
// sent to the source for a file that only this node has proves the forwarding before the account
// is suspended there. Once DNS points at this node, Release takes the routes off the source.
//
// Every value that goes into a command line for the source is shell-quoted, and host names, mail
// domains and the source user are checked before they are used.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
#include "model/model.h"
#include "sys/beneath.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Limits for the scripts run on the source: a proxy set-up or removal gets 300 seconds, a
// suspension 180, and the port 25 probe 30.
constexpr auto kCutoverScriptLimit = 300s;
constexpr auto kCutoverSuspendLimit = 180s;
constexpr auto kCutoverProbeLimit = 30s;
// Covers one curl run. It stays above curl's own --max-time of 25 seconds, so a slow transfer ends
// with curl's error before the runner's limit is reached.
constexpr auto kCutoverFetchLimit = 30s;
constexpr int kCutoverCheckAttempts = 5;
constexpr auto kCutoverCheckPause = 3s;

// cPanel generates the Apache configuration, so include files added or removed under userdata have
// no effect until this script has run and Apache has been reloaded.
constexpr std::string_view kCutoverRebuildHttpd =
    "/usr/local/cpanel/scripts/rebuildhttpdconf >/dev/null\n";

constexpr std::string_view kCutoverMailWarning =
    "The old server cannot reach this server on port 25 (blocked by a firewall or the network): "
    "email it receives waits in its queue and is delivered once port 25 is open (exim retries for "
    "days). Web traffic is not affected.";
constexpr std::string_view kCutoverSuspendPage =
    "the suspension page replaced the proxy on this cPanel server, so the account was "
    "unsuspended; lock it manually after the DNS switch";
// The old server forwards HTTPS to this node's address, where no certificate for the account's
// names can be expected before DNS points here, so it cannot check the certificate it gets.
constexpr std::string_view kCutoverProxyRisk =
    "Until DNS points at this server, HTTPS visitors of the old server are forwarded here without "
    "checking this server's certificate, so their traffic could be read or changed on the network "
    "between the two servers: switch DNS and release the proxy soon.";

// QuoteAll takes a list, so the single value is wrapped in one and the first entry is taken back
// out.
std::string cutoverQuote(std::string_view s) {
  return internal::QuoteAll({std::string(s)}).front();
}

// A backslash before each character that is special in a regular expression.
std::string cutoverRegexQuote(std::string_view s) {
  constexpr std::string_view special = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The sed command that drops a domain's manual-MX line.
std::string cutoverManualMXDrop(const std::string& domain) {
  // For example.com the sed address is /^example\.com:/. The anchor and the colon keep the match
  // to that domain's own line, so entries for sub.example.com and example.com.au stay. An
  // unescaped dot would match any character there.
  return "sed -i " + cutoverQuote("/^" + cutoverRegexQuote(domain) + ":/d") + " /etc/manualmx";
}

// For kind ssl, user alice and host example.com this gives
// /etc/apache2/conf.d/userdata/ssl/2_4/alice/example.com. DisableProxy spells out the same layout
// with a wildcard for the host, so the two must change together.
std::string cutoverIncludeDir(std::string_view kind, const std::string& user,
                              const std::string& host) {
  return fmt::format("/etc/apache2/conf.d/userdata/{}/2_4/{}/{}", kind, user, host);
}

// The part of whmapi1's JSON reply that Suspend reads: result tells whether the call worked and
// reason says why it did not.
struct CutoverSuspendAnswer {
  WhmapiMetadata metadata;
};
BOOST_DESCRIBE_STRUCT(CutoverSuspendAnswer, (), (metadata))

// Removes a file beneath a root when it goes out of scope.
class CutoverFileGuard {
 public:
  // The guard keeps a reference to root, so root must be declared before it and outlive it.
  // Copying is deleted because a second guard for the same path would remove the file while it is
  // still needed.
  CutoverFileGuard(const sys::Beneath& root, std::string rel) : root_(root), rel_(std::move(rel)) {}
  ~CutoverFileGuard() { (void)root_.Remove(rel_); }
  CutoverFileGuard(const CutoverFileGuard&) = delete;
  CutoverFileGuard& operator=(const CutoverFileGuard&) = delete;

 private:
  const sys::Beneath& root_;
  std::string rel_;
};

// Proves that the source forwards main_domain to this node: a file that only this node has is
// asked for at the source's address. home is the account's home, which holds docroot.
Result<void> cutoverCheck(const base::Context& ctx, const base::Clock& clock, const Source& src,
                          const std::string& home, const std::string& docroot,
                          const std::string& main_domain) {
  QM_CHECK(validate::Domain(main_domain));
  // With home /home/alice and docroot /home/alice/public_html, rel is public_html. The added slash
  // keeps /home/alice2 from passing as a folder inside /home/alice; a docroot that is not below
  // home leaves rel empty.
  const std::string rel = docroot.starts_with(home + "/") ? docroot.substr(home.size() + 1) : "";
  if (!sys::IsLocal(rel)) {
    return Error(fmt::format("document root {} is not inside {}", docroot, home));
  }
  // 18 random bytes become 36 hex characters. The file name shows just the first 12, while the
  // body must equal all 36, so a page that merely echoes the requested path cannot pass the check.
  const std::string token = base::hex_encode(QM_TRY(base::random_bytes(18)));
  const std::string name = "quillmar-transfer-" + token.substr(0, 12) + ".txt";

  // Nothing below the home is followed: a link there fails the check.
  const sys::Beneath root = QM_TRY(sys::Beneath::Open(home, sys::Links::Refuse));
  const std::string well_known = rel + "/.well-known";
  // A folder made for the check belongs to the owner of the document root (the account), so that
  // no folder of root's stays behind in the site.
  if (root.Mkdir(well_known, 0755)) {
    if (auto docroot_st = root.Lstat(rel)) {
      (void)root.Chown(well_known, docroot_st->st_uid, docroot_st->st_gid);
    }
  }
  const std::string file = well_known + "/" + name;
  {
    // The inner block closes the descriptor before the file is requested over the network. Mode
    // 0644 lets a web server running under another user read it.
    base::unique_fd fd =
        QM_TRY(root.Create(file, 0644, sys::Beneath::Existing::Fail, sys::Perm::Exact));
    // The guard does not exist yet at this point, so a failed write has to remove the file itself.
    if (auto w = base::write_all(fd.get(), token, root.Show(file)); !w) {
      (void)root.Remove(file);
      return std::move(w).error();
    }
  }
  // From here on each return, whether success or failure, removes the check file.
  const CutoverFileGuard remove_file(root, file);

  const std::string address = internal::resolveIP(src.host);
  if (address.empty()) return Error(fmt::format("cannot resolve {}", src.host));
  std::optional<Error> last;
  // Up to five attempts, three seconds apart, give a freshly reloaded Apache on the source time to
  // start forwarding.
  for (int attempt = 0; attempt < kCutoverCheckAttempts; ++attempt) {
    auto body = internal::fetchVia(src.env->Run, ctx, address, main_domain, "/.well-known/" + name);
    if (body && base::trim_space(*body) == token) return {};
    // A reply with the wrong body clears the earlier error. The final message therefore reflects
    // the last attempt: either the fetch error or the source serving its own content.
    last = body ? std::nullopt : std::optional<Error>(body.error());
    if (!clock.sleep(ctx, kCutoverCheckPause)) break;
  }
  if (last) return std::move(*last);
  return Error("the source answered with its own content, not this server's");
}

}  // namespace

namespace internal {

std::string proxyConf(const std::string& node_ip, bool ssl) {
  const std::string address =
      node_ip.find(':') != std::string::npos ? "[" + node_ip + "]" : node_ip;
  const std::string target = fmt::format("{}://{}/", ssl ? "https" : "http", address);
  // The IfModule wrapper lets Apache load its configuration even without mod_proxy_http. Nothing
  // is forwarded in that case, and cutoverCheck then fails because the source answers by itself.
  std::string text =
      "# quillmar-transfer: this account moved to Quillmar; traffic is proxied until DNS points to "
      "the new server.\n"
      "<IfModule mod_proxy_http.c>\n";
  if (ssl) {
    text +=
        "    SSLProxyEngine On\n"
        "    SSLProxyVerify none\n"
        "    SSLProxyCheckPeerCN off\n"
        "    SSLProxyCheckPeerName off\n"
        "    SSLProxyCheckPeerExpire off\n";
  }
  text += "    ProxyRequests Off\n";
  // The visitor's Host header is passed on, so this node can pick the right site although the
  // proxy target is a bare IP address.
  text += "    ProxyPreserveHost On\n";
  // With retry=0 Apache tries this node again at once after a failed connection, instead of
  // answering with errors for its default waiting period.
  text += "    ProxyPass / " + target + " timeout=300 retry=0\n";
  text += "    ProxyPassReverse / " + target + "\n";
  text += "</IfModule>\n";
  return text;
}

// Fetches path for host from a given address, HTTPS first and HTTP if curl fails. The --resolve
// option pins the host name to the address, so DNS plays no part while the Host header and TLS
// server name stay those of the site.
Result<std::string> fetchVia(execx::Runner& run, const base::Context& ctx,
                             const std::string& address, const std::string& host,
                             const std::string& path) {
  std::optional<Error> last;
  for (auto [scheme, port] : {std::pair{"https", 443}, std::pair{"http", 80}}) {
    const base::Context c = ctx.with_timeout(kCutoverFetchLimit);
    execx::Cmd cmd{.Name = "curl",
                   .Args = {"-sk", "--max-time", "25", "--resolve",
                            fmt::format("{}:{}:{}", host, port, address),
                            fmt::format("{}://{}{}", scheme, host, path)},
                   .Timeout = kCutoverFetchLimit};
    auto out = run.Run(c, cmd);
    // curl runs without --fail, so an HTTP error page also counts as output and ends the loop. The
    // caller has to judge the body.
    if (out.ok()) return std::move(out.value.Stdout);
    last = std::move(out.error);
  }
  // Reached after both schemes failed, and each failure sets last, so it holds a value here.
  return std::move(*last);
}

// Returns an IP literal unchanged, otherwise the first address the resolver gives, in numeric
// form. An empty string means the lookup failed, which cutoverCheck turns into an error.
std::string resolveIP(const std::string& host) {
  if (base::parse_ip(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  char text[NI_MAXHOST] = {};
  // getnameinfo reads memory owned by res, so the list is freed after this call.
  const int rc =
      ::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  return rc == 0 ? std::string(text) : std::string();
}

}  // namespace internal

// Builds one shell script for all hosts and mail domains and runs it in a single call. Names that
// fail validation are skipped without an error. A failure can leave part of the set-up in place;
// cutover undoes that with DisableProxy.
Result<void> Source::EnableProxy(const base::Context& ctx, const std::string& user,
                                 const std::string& node_ip, const std::vector<std::string>& hosts,
                                 const std::vector<std::string>& mail_domains) const {
  QM_CHECK(internal::SourceUserOK(user));
  if (!base::parse_ip(node_ip)) {
    return Error(fmt::format("node IP {} is not an IP address", base::quote(node_ip)));
  }
  // Stops the script at the first failing command, so mail is not rerouted when the web part could
  // not be set up.
  std::string script = "set -e\n";
  for (const auto& host : hosts) {
    if (!validate::Domain(host)) continue;
    for (std::string_view kind : {"std", "ssl"}) {
      const std::string dir = cutoverQuote(cutoverIncludeDir(kind, user, host));
      // printf '%s' writes the configuration literally, and the redirection overwrites an earlier
      // file, so a repeated run is harmless. DisableProxy finds these files by the same
      // quillmar-transfer.conf name.
      script += fmt::format("mkdir -p {}\nprintf '%s' {} > {}/{}.conf\n", dir,
                            cutoverQuote(internal::proxyConf(node_ip, kind == "ssl")), dir,
                            "quillmar-transfer");
    }
  }
  script += kCutoverRebuildHttpd;
  // The restart must follow the rebuild to load the new includes. A full restart is the fallback
  // when the graceful one fails; if both fail, set -e ends the script.
  script +=
      "/usr/local/cpanel/scripts/restartsrv_httpd --graceful >/dev/null 2>&1 || "
      "/usr/local/cpanel/scripts/restartsrv_httpd >/dev/null\n";
  for (const auto& domain : mail_domains) {
    if (!validate::Domain(domain)) continue;
    // uapi can report a failure in its JSON while exiting with 0, so the reply is searched for
    // "remote":1. The remote setting stops the source from treating the domain's mail as local.
    // Doubled braces are fmt's escape for the shell's single ones.
    script += fmt::format(
        "/usr/local/cpanel/bin/uapi --user={} --output=json Email set_always_accept domain={} "
        "mxcheck=remote | grep -q '\"remote\":1' || {{ echo {} >&2; exit 1; }}\n",
        cutoverQuote(user), cutoverQuote(domain),
        cutoverQuote("could not set " + domain + " to a remote mail exchanger"));
    // touch makes sure sed has a file to edit. Dropping the old line before appending keeps one
    // entry per domain, even when the address changed since an earlier run.
    script += fmt::format("touch /etc/manualmx; {}; echo {} >> /etc/manualmx\n",
                          cutoverManualMXDrop(domain), cutoverQuote(domain + ": " + node_ip));
  }
  auto ran = Run(ctx, kCutoverScriptLimit, script);
  if (ran.error) return std::move(*ran.error);
  return {};
}

// Takes the web includes and manual-MX lines off the source. It also works when little or nothing
// was set up, which matters because cutover calls it after a partly failed EnableProxy.
Result<void> Source::DisableProxy(const base::Context& ctx, const std::string& user,
                                  const std::vector<std::string>& mail_domains) const {
  QM_CHECK(internal::SourceUserOK(user));
  const std::string u = cutoverQuote(user);
  // The wildcard stands outside the quoted user, so the shell expands it over all of the account's
  // hosts and no host list is needed. find then deletes the folders left empty, deepest first.
  std::string script = fmt::format(
      "rm -f /etc/apache2/conf.d/userdata/std/2_4/{0}/*/{1}.conf "
      "/etc/apache2/conf.d/userdata/ssl/2_4/{0}/*/{1}.conf\n"
      "find /etc/apache2/conf.d/userdata/std/2_4/{0} /etc/apache2/conf.d/userdata/ssl/2_4/{0} "
      "-type d -empty -delete 2>/dev/null || true\n",
      u, "quillmar-transfer");
  script += kCutoverRebuildHttpd;
  script += "/usr/local/cpanel/scripts/restartsrv_httpd --graceful >/dev/null 2>&1 || true\n";
  for (const auto& domain : mail_domains) {
    if (!validate::Domain(domain)) continue;
    script += "test -f /etc/manualmx && " + cutoverManualMXDrop(domain) + "\n";
  }
  // Without this, a missing /etc/manualmx would make the last test, and with it the whole script,
  // end with a failure status.
  script += "true\n";
  auto ran = Run(ctx, kCutoverScriptLimit, script);
  if (ran.error) return std::move(*ran.error);
  return {};
}

// Suspends or unsuspends the account through whmapi1. With disallowun=1 the suspension is locked,
// so a reseller cannot lift it.
Result<void> Source::Suspend(const base::Context& ctx, const std::string& user,
                             bool suspend) const {
  QM_CHECK(internal::SourceUserOK(user));
  const std::string command =
      suspend
          ? fmt::format(
                "/usr/local/cpanel/bin/whmapi1 --output=json suspendacct user={} reason={} "
                "disallowun=1",
                cutoverQuote(user), cutoverQuote("Moved to Quillmar"))
          : "/usr/local/cpanel/bin/whmapi1 --output=json unsuspendacct user=" + cutoverQuote(user);
  auto ran = Run(ctx, kCutoverSuspendLimit, command);
  if (ran.error) return std::move(*ran.error);
  CutoverSuspendAnswer answer;
  // An API call can fail although the command itself ran, so the result field is checked too;
  // anything other than 1 becomes an error carrying cPanel's reason.
  if (json::decode(ran.value, answer) && answer.metadata.result != 1) {
    return Error(answer.metadata.reason);
  }
  return {};
}

// Runs in a fixed order: set up the proxy, prove it, probe mail, suspend, prove it again. A
// failure up to the first proof removes the routes and returns an error. Later problems are
// recorded in the result and the log, and the forwarding stays in place.
Result<CutoverResult> Manager::Impl::cutover(const base::Context& ctx, const std::string& id,
                                             const std::string& source_user,
                                             const std::string& node_ip, const Source& src,
                                             const std::string& docroot,
                                             const std::string& main_domain,
                                             const std::vector<std::string>& vhosts,
                                             const std::vector<std::string>& mail_domains) {
  step(id, "Proxying web and mail traffic on the source to this server", 96);
  // The script may have stopped halfway, so the routes are taken off before the error is returned.
  if (auto enabled = src.EnableProxy(ctx, source_user, node_ip, vhosts, mail_domains); !enabled) {
    (void)src.DisableProxy(ctx, source_user, mail_domains);
    return base::wrap("setting up the proxy on the source", std::move(enabled).error());
  }

  // The account's home, in which the check file is made without following links.
  std::string owner;
  {
    // The lock is held just long enough to copy the owner, not during the slow remote calls that
    // follow.
    std::lock_guard lock(mu);
    loadLocked();
    if (auto it = tasks.find(id); it != tasks.end()) owner = it->second.owner;
  }
  const Result<model::Account> account = this->account(owner);
  const base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::real_clock();
  // Used before and after the suspension. A failed account lookup surfaces here, so it takes the
  // same path as a failed request and the proxy is removed.
  auto check = [&]() -> Result<void> {
    if (!account) return account.error();
    return cutoverCheck(ctx, clock, src, account->home, docroot, main_domain);
  };

  if (auto checked = check(); !checked) {
    (void)src.DisableProxy(ctx, source_user, mail_domains);
    return Error(fmt::format(
        "a request for {} through the source did not reach this server ({}); the proxy was "
        "removed and the source account left active",
        main_domain, checked.error().message()));
  }
  CutoverResult result;
  result.proxied = true;
  // Stored before the suspension is tried, because the routes exist from now on whatever its
  // outcome; Release clears the flag.
  update(id, [](Task& t) { t.proxied = true; });
  // Every forwarding carries this risk: a note in the result and the log, not a warning that
  // something went wrong.
  result.proxy_warning = kCutoverProxyRisk;
  logf(id, "Note: " + result.proxy_warning);

  if (!mail_domains.empty()) {
    // bash opens a TCP connection from the source to port 25 here. The command prints open or
    // closed instead of failing, and a probe that cannot run at all is treated like a closed port.
    auto probe = src.Run(ctx, kCutoverProbeLimit,
                         "timeout 10 bash -c " + cutoverQuote("</dev/tcp/" + node_ip + "/25") +
                             " 2>/dev/null && echo open || echo closed");
    if (probe.ok() && base::trim_space(probe.value) == "open") {
      logf(id, fmt::format("Mail for {} received by the old server is relayed here",
                           base::join(mail_domains, ", ")));
    } else {
      result.mail_warning = kCutoverMailWarning;
      logf(id, "Warning: " + result.mail_warning);
    }
  }
  logf(id, fmt::format("Verified: requests to the old server for {} are served by this server",
                       main_domain));

  step(id, "Suspending the account on the source", 98);
  // Suspending has three outcomes: the call fails and is logged; it works but requests no longer
  // arrive here, so the account is unsuspended again; or it works and forwarding still holds. Just
  // the last sets source_suspended.
  if (auto suspended = src.Suspend(ctx, source_user, true); !suspended) {
    result.suspend_error = suspended.error().message();
    logf(id, fmt::format("Warning: could not suspend {} on the source: {}", source_user,
                         result.suspend_error));
  } else if (!check()) {
    (void)src.Suspend(ctx, source_user, false);
    result.suspend_error = kCutoverSuspendPage;
    logf(id, "Warning: " + result.suspend_error);
  } else {
    result.source_suspended = true;
    logf(id, fmt::format("Suspended {} on the source", source_user));
  }
  return result;
}

// Undoes the forwarding for a finished cutover. The source account's suspension is left as it is.
Result<void> Manager::Release(const std::string& id) {
  Task task;
  {
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    auto it = impl_->tasks.find(id);
    if (it == impl_->tasks.end() || it->second.source_id.empty()) {
      return Error(fmt::format("unknown transfer {}", id));
    }
    // A copy lets the remote work run without the lock. update and logf are called after the block
    // has released it.
    task = it->second;
  }
  const Source src = QM_TRY(impl_->loadSource(task.source_id));
  // On failure this returns before proxied is cleared, so the task still shows the routes as
  // present and Release can be called again.
  QM_CHECK(src.DisableProxy(base::Context::background(), task.source_user, task.mail_domains));
  impl_->update(id, [](Task& t) { t.proxied = false; });
  impl_->logf(id, "Removed the proxy and mail routes from the source");
  return {};
}

}  // namespace quillmar::cpmove
