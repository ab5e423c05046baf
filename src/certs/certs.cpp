// The certificate manager: the store, certbot runs and the private certbot of IP certificates.
#include "certs/certs.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"
#include "certs/internal.h"
#include "model/model.h"
#include "osinfo/osinfo.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::certs {

using namespace std::chrono_literals;
using base::Error;
using base::Result;

namespace {

// Compiled on the first call and shared afterwards. The pattern is not anchored, so the first
// triple is found inside a longer text: "certbot 5.4.0" gives 5, 4 and 0.
const re2::RE2& versionRE() {
  static const re2::RE2 re(R"((\d+)\.(\d+)\.(\d+))");
  return re;
}

// Matches one problem of certbot's report. The Domain and Type lines are optional as a group, so a
// bare Detail line matches too and leaves the domain empty.
const re2::RE2& problemRE() {
  static const re2::RE2 re(R"((?m)^\s*(Domain: (\S+)\s*\n\s*Type:\s*(\S+)\s*\n\s*)?Detail: (.+)$)");
  return re;
}

std::string dirOf(std::string_view name) {
  return fmt::format("{}/{}", kStoreDir, name);
}
// The marker's existence is what makes a name custom. It lies outside the store directory, away
// from the pair that the servers read.
std::string markerOf(std::string_view name) {
  return fmt::format("{}/{}", kCustomDir, name);
}

// Eight random bytes become 16 hex digits, enough to keep the backup names of separate writes
// apart.
Result<std::string> randomSuffix() {
  return base::hex_encode(QM_TRY(base::random_bytes(8)));
}

// The system resolver's look-up with a time limit: glibc's asynchronous getaddrinfo, waited on
// in short slices so that the context's end is seen too.
Result<std::vector<std::string>> systemLookup(const base::Context& ctx, const std::string& name) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct gaicb req {};
  req.ar_name = name.c_str();
  req.ar_request = &hints;
  struct gaicb* list[1] = {&req};
  // GAI_NOWAIT returns at once while the look-up goes on in the background. It keeps using req,
  // hints and the name's characters, so this function must not return while the request is in
  // progress.
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return Error(fmt::format("lookup {}: {}", name, ::gai_strerror(rc)));
  }
  // A steady clock keeps the limit at 8 seconds even when the system time is changed.
  auto until = std::chrono::steady_clock::now() + 8s;
  bool timed_out = false;
  while (::gai_error(&req) == EAI_INPROGRESS) {
    if (ctx.done() || std::chrono::steady_clock::now() >= until) {
      timed_out = true;
      // Only a request that has not been started can be cancelled. One that is already running has
      // to be waited for, so the call can last longer than its limit.
      if (::gai_cancel(&req) == EAI_CANCELED) break;
      // The request is still running and refers to this frame: wait for it to end.
      while (::gai_error(&req) == EAI_INPROGRESS) {
        struct timespec ts {
          0, 50'000'000
        };
        const struct gaicb* const wait_list[1] = {&req};
        (void)::gai_suspend(wait_list, 1, &ts);
      }
      break;
    }
    // Each wait lasts at most 100 ms, so a cancelled context is noticed within about that time.
    struct timespec ts {
      0, 100'000'000
    };
    const struct gaicb* const wait_list[1] = {&req};
    (void)::gai_suspend(wait_list, 1, &ts);
  }
  int rc = ::gai_error(&req);
  // A look-up that succeeded during the extra wait has rc 0 and its addresses are still used. Only
  // one that was cancelled or failed is reported as a timeout.
  if (timed_out && rc != 0) {
    if (req.ar_result != nullptr) ::freeaddrinfo(req.ar_result);
    return Error(ErrLookupTimeout, fmt::format("lookup {}: i/o timeout", name));
  }
  if (rc != 0) {
    // Errors other than these two stay without a kind, and DNSReason then words them as "lookup
    // failed". EAI_AGAIN, a temporary failure, is counted as a timeout.
    const base::ErrorKind* kind = nullptr;
    if (rc == EAI_NONAME) kind = &ErrNoSuchHost;
    if (rc == EAI_AGAIN) kind = &ErrLookupTimeout;
    std::string msg = rc == EAI_NONAME ? fmt::format("lookup {}: no such host", name)
                                       : fmt::format("lookup {}: {}", name, ::gai_strerror(rc));
    return kind ? Error(*kind, msg) : Error(msg);
  }
  std::vector<std::string> addrs;
  for (auto* ai = req.ar_result; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST only formats the address as text, so no reverse look-up can add to the time.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      // Keeps the first occurrence of an address and the resolver's order.
      if (std::find(addrs.begin(), addrs.end(), host) == addrs.end()) addrs.emplace_back(host);
    }
  }
  ::freeaddrinfo(req.ar_result);
  return addrs;
}

// One look-up of the preflight with its own 8 seconds; no address counts as a failure.
Result<void> lookupOnce(const base::Context& ctx, const Resolver& dns, const std::string& name) {
  // The limit is derived anew for each name, so one slow name does not use up the time of the
  // next. With two further names a preflight can take about 24 seconds.
  auto sub = ctx.with_timeout(8s);
  auto r = dns.LookupHost(sub, name);
  if (!r) return std::move(r).error();
  // This error carries no kind, so the user reads "lookup failed".
  if (r->empty()) return Error("no address");
  return base::ok();
}

// Reads the first x.y.z of text into out. On false, out is left unset and must not be read.
bool parseTriple(std::string_view text, unsigned long long out[3]) {
  std::string a, b, c;
  if (!re2::RE2::PartialMatch(text, versionRE(), &a, &b, &c)) return false;
  const std::string* parts[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(parts[i]->data(), parts[i]->data() + parts[i]->size(), out[i]);
    // from_chars leaves its target untouched on overflow. The largest value stands in, so a number
    // too long for the type still compares as a very high version.
    if (ec == std::errc::result_out_of_range) out[i] = ~0ULL;
  }
  return true;
}

}  // namespace

namespace internal {

std::string DNSReason(const Error& err) {
  if (base::is(err, ErrNoSuchHost)) return "the name does not exist";
  // The deadline kind covers a resolver that passes on the context's own timeout instead of
  // ErrLookupTimeout.
  if (base::is(err, ErrLookupTimeout) || base::is(err, base::errc::deadline)) {
    return "DNS lookup timed out";
  }
  return "lookup failed";
}

}  // namespace internal

// The certificate path comes first and the key path second. Callers rely on that order, through
// .first or by unpacking the pair.
std::pair<std::string, std::string> StorePaths(std::string_view name) {
  return {fmt::format("{}/{}/fullchain.pem", kStoreDir, name),
          fmt::format("{}/{}/privkey.pem", kStoreDir, name)};
}

std::string DeployHook(std::string_view name) {
  return fmt::format("{} ssl-renewed {}", kCtlTool, name);
}

std::vector<std::string> CertbotArgs(const std::string& email, const std::string& name,
                                     bool staging, const std::vector<std::string>& further,
                                     bool force, const std::string& deploy_hook) {
  std::vector<std::string> args = {"certonly",
                                   "--webroot",
                                   "-w",
                                   std::string(kACMEWebroot),
                                   "--cert-name",
                                   name,
                                   "--non-interactive",
                                   "--agree-tos",
                                   "--keep-until-expiring",
                                   "--expand",
                                   "--key-type",
                                   "ecdsa"};
  // certbot runs without a terminal here and cannot ask for an address, so it is either given one
  // or told to register without.
  if (!email.empty()) {
    args.insert(args.end(), {"-m", email});
  } else {
    args.emplace_back("--register-unsafely-without-email");
  }
  if (staging) args.emplace_back("--staging");
  // The two flags contradict each other, so forcing replaces one with the other. The erase relies
  // on the flag being in the list above: erasing at end() would be undefined behaviour.
  if (force) {
    args.erase(std::find(args.begin(), args.end(), "--keep-until-expiring"));
    args.emplace_back("--force-renewal");
  }
  // The main name is the first -d, followed by the further names in the caller's order.
  args.insert(args.end(), {"-d", name});
  for (const auto& n : further) args.insert(args.end(), {"-d", n});
  // The hook is a single argument even though it contains spaces, because certbot hands the whole
  // text to a shell.
  if (!deploy_hook.empty()) args.insert(args.end(), {"--deploy-hook", deploy_hook});
  return args;
}

// Directories of its own keep this certbot's accounts, certificates and lock files apart from
// those of the system's certbot. The renewal service must name the same three. The address is
// passed with --ip-address in place of -d, and the deploy hook is always set.
std::vector<std::string> IPCertbotArgs(const std::string& email, const std::string& ip) {
  std::vector<std::string> args = {"certonly",
                                   "--non-interactive",
                                   "--agree-tos",
                                   "--config-dir",
                                   std::string(kIPConfigDir),
                                   "--work-dir",
                                   std::string(kIPWorkDir),
                                   "--logs-dir",
                                   std::string(kIPLogsDir),
                                   "--webroot",
                                   "-w",
                                   std::string(kACMEWebroot),
                                   "--cert-name",
                                   ip,
                                   "--ip-address",
                                   ip,
                                   "--preferred-profile",
                                   "shortlived",
                                   "--key-type",
                                   "ecdsa",
                                   "--keep-until-expiring",
                                   "--deploy-hook",
                                   DeployHook(ip)};
  if (!email.empty()) {
    args.insert(args.end(), {"-m", email});
  } else {
    args.emplace_back("--register-unsafely-without-email");
  }
  return args;
}

// The checks run from general to specific: rate limit, a second certbot, then the problems of
// single domains. The first two compare in lower case, while the problem patterns look at the
// output as it was written.
Error Friendly(std::string_view output, Error err) {
  std::string lower = base::to_lower_ascii(output);
  if (lower.find("too many certificates") != std::string::npos ||
      lower.find("ratelimited") != std::string::npos ||
      lower.find("rate limit") != std::string::npos) {
    return Error(
        "Let's Encrypt rate limit reached for this domain. Please try again later (limits reset "
        "within a week)");
  }
  if (lower.find("another instance of certbot is already running") != std::string::npos) {
    return Error(
        "another certificate request is running on this server. Please try again in a "
        "minute");
  }
  std::vector<std::string> problems;
  re2::StringPiece in(output.data(), output.size());
  std::string whole, domain, type, detail;
  // Each match moves the input forward, so every problem is collected. Domain "a.example" with
  // Detail "NXDOMAIN looking up A" becomes "a.example: NXDOMAIN looking up A (add an A record for
  // it)".
  while (re2::RE2::FindAndConsume(&in, problemRE(), &whole, &domain, &type, &detail)) {
    std::string text = base::trim_space(detail);
    if (!domain.empty()) text = domain + ": " + text;
    auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
    // At most one hint is added, by the first pattern that fits. A detail that fits none is passed
    // on without a hint.
    if (has("NXDOMAIN")) {
      text += " (add an A record for it)";
    } else if (has("Invalid response") || has("404")) {
      text +=
          " (the domain may point to another server, or a proxy/redirect blocks "
          "/.well-known/acme-challenge/)";
    } else if (has("Timeout") || has("Connection refused")) {
      text += " (port 80 must be reachable from the internet)";
    } else if (has("CAA record")) {
      text += " (a CAA record forbids Let's Encrypt)";
    }
    problems.push_back(std::move(text));
  }
  if (!problems.empty()) {
    return Error(
        fmt::format("Let's Encrypt could not verify the domain: {}", fmt::join(problems, "; ")));
  }
  return err;
}

// An output without a version counts as too old, which makes ensureIPCertbot install again. A
// wanted text without a version is met by any version.
bool VersionAtLeast(std::string_view output, std::string_view want) {
  unsigned long long have[3], need[3];
  if (!parseTriple(output, have)) return false;
  if (!parseTriple(want, need)) return true;
  for (int i = 0; i < 3; ++i) {
    // The leftmost difference decides, and the parts compare as numbers: 5.10.0 is at least 5.4.0
    // because 10 is greater than 4. Equal triples fall through to true.
    if (have[i] != need[i]) return have[i] > need[i];
  }
  return true;
}

std::string WithRenewBefore(std::string_view conf) {
  // certbot reads the file with configobj: the setting is a key line before the first section.
  // certbot's own file names it in a comment ("# renew_before_expiry = 30 days"), which sets
  // nothing. The line goes in before the first section, at a line's start.
  std::size_t insert_at = 0;
  for (std::size_t at = 0; at < conf.size();) {
    const std::size_t nl = conf.find('\n', at);
    // The last line may lack a newline and then ends at the end of the text.
    const std::size_t end = nl == std::string_view::npos ? conf.size() : nl;
    const std::string line = base::trim_space(conf.substr(at, end - at));
    // Keys after this line belong to the section, so the search stops here. A file without a
    // section leaves insert_at at 0 and gets the setting as its first line.
    if (line.starts_with('[')) {
      insert_at = at;
      break;
    }
    // The key is 19 characters long. An equals sign must follow it after optional spaces, so a
    // longer key with the same beginning does not count. A setting with any value is kept as it
    // is.
    if (line.starts_with("renew_before_expiry") &&
        base::trim_space(std::string_view(line).substr(19)).starts_with('=')) {
      return std::string(conf);
    }
    at = end + 1;
  }
  std::string text(conf);
  // With "version = 5" as the only line before "[renewalparams]", insert_at is 12 and the setting
  // lands between the two. A second pass finds it and changes nothing.
  text.insert(insert_at, "renew_before_expiry = 3 days\n");
  return text;
}

// The three directories match those of IPCertbotArgs, otherwise renew would not find the IP
// certificate. The unit has no Install section because the timer starts it.
std::string RenewServiceUnit(std::string_view certbot) {
  return fmt::format(
      "[Unit]\nDescription=Renew Quillmar IP address certificates\nAfter=network-online.target\n"
      "\n[Service]\nType=oneshot\nExecStart={} renew --quiet --config-dir {} --work-dir {} "
      "--logs-dir {}\n",
      certbot, kIPConfigDir, kIPWorkDir, kIPLogsDir);
}

// Runs start at midnight and noon, each delayed by up to three hours at random. Persistent makes
// up for a run missed while the machine was off. With renewal allowed in the last 3 days, about
// six runs fall into that window.
std::string RenewTimerUnit() {
  return "[Unit]\nDescription=Renew Quillmar IP address certificates twice a day\n\n[Timer]\n"
         "OnCalendar=*-*-* 00,12:00:00\nRandomizedDelaySec=3h\nPersistent=true\n\n[Install]\n"
         "WantedBy=timers.target\n";
}

// The static object lives as long as the program, so a Manager can hold its address as the default
// DNS.
const Resolver& SystemResolver() {
  struct System final : Resolver {
    Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                const std::string& name) const override {
      return systemLookup(ctx, name);
    }
  };
  static const System resolver;
  return resolver;
}

// --- the manager ---

Result<std::pair<std::vector<std::string>, std::vector<Skipped>>> Manager::Preflight(
    const base::Context& ctx, const std::string& name,
    const std::vector<std::string>& further) const {
  // The main name is looked up first, so a failure ends the preflight before time is spent on the
  // further names.
  if (auto r = lookupOnce(ctx, *DNS, name); !r) {
    return Error(fmt::format(
        "{} has no DNS A/AAAA record yet ({}). Point the domain to this server, wait for DNS to "
        "update, then try again",
        name, internal::DNSReason(r.error())));
  }
  std::vector<std::string> ok;
  std::vector<Skipped> skipped;
  // The look-ups run one after another, and both lists keep the order of further.
  for (const auto& n : further) {
    if (auto r = lookupOnce(ctx, *DNS, n); !r) {
      skipped.push_back({n, "no DNS record (" + internal::DNSReason(r.error()) + ")"});
    } else {
      ok.push_back(n);
    }
  }
  return std::make_pair(std::move(ok), std::move(skipped));
}

Result<void> Manager::IssueOpts(const base::Context& ctx, const std::string& name, bool staging,
                                const std::vector<std::string>& further, bool force) const {
  QM_CHECK(validate::Domain(name));
  for (const auto& n : further) QM_CHECK(validate::Domain(n));
  // certbot runs the hook through its shell; the names passed Domain, so it sees no special
  // characters. certbot refuses to run with a hook whose program is missing, so a node without
  // the control tool issues without one (its renewals then reach the store at the next issue).
  std::string hook = Env->Exists(std::string(kCtlTool)) ? DeployHook(name) : std::string();
  execx::Cmd cmd{.Name = "certbot",
                 .Args = CertbotArgs(Email, name, staging, further, force, hook),
                 .Timeout = 300s};
  auto o = Env->Run.Run(ctx, cmd);
  if (!o.ok()) {
    // The newline between the streams lets the line-based problem pattern match at the start of
    // stderr even when stdout does not end in one.
    return Friendly(o.value.Stdout + "\n" + o.value.Stderr, std::move(*o.error));
  }
  (void)Env->Remove(markerOf(name));
  // The copy cannot be left to the deploy hook. The hook runs inside certbot, while the custom
  // marker may still exist and make Renewed skip the name, and it does not run when certbot keeps
  // a valid certificate. The marker goes only after certbot succeeded, so a failed issue leaves an
  // uploaded certificate in force.
  return SyncFromLetsEncrypt(name);
}

Result<void> Manager::Renewed(const std::string& name) const {
  QM_CHECK(validate::SiteHost(name));
  // certbot may go on renewing a name that was given an uploaded certificate later. That pair must
  // not be overwritten, and success is returned so that the hook does not fail.
  if (IsCustom(name)) return base::ok();
  return SyncFromLetsEncrypt(name);
}

Result<void> Manager::SyncFromLetsEncrypt(const std::string& name) const {
  QM_CHECK(validate::SiteHost(name));
  // IP certificates come from the private certbot, which keeps its live directory under its own
  // configuration directory.
  std::string src = validate::IsIP(name) ? fmt::format("{}/live/{}", kIPConfigDir, name)
                                         : fmt::format("/etc/letsencrypt/live/{}", name);
  // Both files are read in full before the store is touched, so a missing one leaves the installed
  // pair as it was.
  auto cert = sys::ReadFile(src + "/fullchain.pem", sys::kTextFileCap);
  if (!cert) return std::move(cert).error();
  auto key = sys::ReadFile(src + "/privkey.pem", sys::kTextFileCap);
  if (!key) return std::move(key).error();
  return write(name, *cert, *key);
}

Result<void> Manager::write(const std::string& name, std::string_view cert,
                            std::string_view key) const {
  // A cheap check that catches an empty or foreign text. Whether the key belongs to the
  // certificate is not tested here: Install does that through Check beforehand.
  if (cert.find("BEGIN CERTIFICATE") == std::string_view::npos) {
    return Error("invalid certificate");
  }
  const std::string dir = dirOf(name);
  auto [cert_path, key_path] = StorePaths(name);
  {
    auto old_cert = sys::ReadFile(cert_path, sys::kTextFileCap);
    auto old_key = sys::ReadFile(key_path, sys::kTextFileCap);
    struct stat kst {
    }, cst{};
    // An identical pair with the right modes is left alone, so repeated copies do not replace the
    // files. A wrong mode alone is enough to write both again, which restores 0600 for the key and
    // 0644 for the certificate.
    if (old_cert && old_key && *old_cert == cert && *old_key == key &&
        ::stat(key_path.c_str(), &kst) == 0 && (kst.st_mode & 07777) == 0600 &&
        ::stat(cert_path.c_str(), &cst) == 0 && (cst.st_mode & 07777) == 0644) {
      return base::ok();
    }
  }
  QM_CHECK(sys::MkdirAll(dir, 0755));
  auto content = [](std::string_view text) -> sys::FileWriter {
    return [text](int fd, const std::string& tmp) { return base::write_all(fd, text, tmp); };
  };
  // Both texts are staged before either is renamed, so a full disk shows up while the old pair is
  // still in place.
  sys::Staged staged_key =
      QM_TRY(sys::Stage(key_path, content(key), {.mode = 0600, .make_dirs = false}));
  sys::Staged staged_cert =
      QM_TRY(sys::Stage(cert_path, content(cert), {.mode = 0644, .make_dirs = false}));
  // The old key stays reachable under a second name until the certificate is in place.
  std::string backup;
  // A first install has no key to save, and the empty backup name records that for the rollback.
  if (::access(key_path.c_str(), F_OK) == 0) {
    const std::string suffix = QM_TRY(randomSuffix());
    backup = fmt::format("{}/{}{}", dir, sys::kTempPrefix, suffix);
    // A hard link keeps the old key's file alive when the rename below gives its name to the new
    // key, without copying key material.
    if (::link(key_path.c_str(), backup.c_str()) != 0) return Error::os("link", key_path, errno);
  }
  // Runs on every way out from here. After a rollback the backup name has already been renamed
  // away and the unlink finds nothing.
  auto remove_backup = base::defer([&] {
    if (!backup.empty()) ::unlink(backup.c_str());
  });
  // The key goes first because it can be put back through the backup. If this step fails, neither
  // file has been replaced.
  QM_CHECK(staged_key.Commit());
  // The new key must not stay beside the old certificate. The old key is renamed back over it, or
  // the new key is deleted when there was none before.
  if (auto committed = staged_cert.Commit(); !committed) {
    if (!backup.empty()) {
      (void)sys::Rename(backup, key_path);
    } else {
      ::unlink(key_path.c_str());
    }
    (void)sys::SyncDir(dir);
    return committed;
  }
  (void)sys::SyncDir(dir);
  return base::ok();
}

Result<Leaf> Manager::Install(const std::string& name, std::string_view cert,
                              std::string_view key) const {
  QM_CHECK(validate::Domain(name));
  // One instant serves both as the time of the validity check and as the text of the marker.
  base::Time now = base::Time::now();
  auto leaf = Check(name, cert, key, now);
  if (!leaf) return std::move(leaf).error();
  QM_CHECK(write(name, cert, key));
  // Written only once the pair is in place, so a failed write does not mark the name as custom.
  // IsCustom looks only at the file's existence, not at the time in it.
  auto w = Env->WriteFile(markerOf(name), base::format_rfc3339_nano(now) + "\n", 0600);
  if (!w) return std::move(w).error();
  return leaf;
}

Result<void> Manager::Remove(const std::string& name) const {
  QM_CHECK(validate::SiteHost(name));
  (void)Env->Remove(markerOf(name));
  auto [cert_path, key_path] = StorePaths(name);
  // The first failure ends the loop, so the key stays when the certificate cannot be deleted. The
  // name's directory is left in place.
  for (const auto& p : {cert_path, key_path}) {
    auto r = Env->Remove(p);
    if (!r) return std::move(r).error();
  }
  return base::ok();
}

Result<base::Time> Manager::Expiry(const std::string& name) const {
  auto text = sys::ReadFile(StorePaths(name).first, sys::kTextFileCap);
  if (!text) return std::move(text).error();
  auto blocks = internal::PemBlocks(*text);
  // A full chain starts with the site's own certificate, followed by those of its issuers, so the
  // first block holds the date asked for.
  if (blocks.empty()) return Error("invalid certificate");
  auto leaf = internal::ParseCertificate(blocks.front().der);
  if (!leaf) return std::move(leaf).error();
  return leaf->NotAfter;
}

Result<std::vector<std::string>> SiteNames(const model::Account& acct, const std::string& domain) {
  for (const auto& site : acct.sites) {
    // Only a primary domain matches. Asking with one of the site's aliases ends in the error
    // below.
    if (site.domain != domain) continue;
    std::vector<std::string> names;
    if (!domain.starts_with("www.")) names.push_back("www." + domain);
    names.insert(names.end(), site.aliases.begin(), site.aliases.end());
    return names;
  }
  return Error(fmt::format("site {} not found", domain));
}

std::map<std::string, Info> Manager::DescribeSites(const model::Account& acct,
                                                   const std::vector<std::string>& domains) const {
  std::map<std::string, Info> out;
  for (const auto& d : domains) {
    // Serves only as the test that the account has this site; the returned names are not used.
    if (!SiteNames(acct, d)) continue;
    if (auto info = Describe(d)) out[d] = std::move(*info);
  }
  return out;
}

Result<Info> Manager::Describe(const std::string& name) const {
  QM_CHECK(validate::SiteHost(name));
  auto text = sys::ReadFile(StorePaths(name).first, sys::kTextFileCap);
  if (!text) return std::move(text).error();
  int chain = 0;
  std::optional<Leaf> first;
  for (const auto& b : internal::PemBlocks(*text)) {
    if (b.type != "CERTIFICATE") continue;
    // Every certificate block is counted but only the first is parsed. A site certificate with one
    // intermediate gives a chain of 2, and a damaged intermediate goes unnoticed here.
    if (chain++ == 0) {
      auto leaf = internal::ParseCertificate(b.der);
      if (!leaf) return std::move(leaf).error();
      first = std::move(*leaf);
    }
  }
  if (!first) return Error("invalid certificate");
  // The values follow the field order of Info, so a field added or moved there must be matched
  // here.
  return Info{first->Subject,  first->Issuer, first->Names,   first->NotBefore,
              first->NotAfter, chain,         IsCustom(name), first->KeyType};
}

bool Manager::IsCustom(const std::string& name) const {
  struct stat st {};
  // Any failure of lstat, not just a missing file, reads as not custom.
  return ::lstat(markerOf(name).c_str(), &st) == 0;
}

// --- the IP certificate ---

Result<std::string> Manager::ensureIPCertbot(const base::Context& ctx) const {
  const std::string certbot(kIPCertbot);
  // Used before and after the installation. Both output streams are searched, so it does not
  // matter which one certbot prints its version to.
  auto version = [&]() -> bool {
    auto o = Env->Run.Run(ctx, {.Name = certbot, .Args = {"--version"}, .Timeout = 60s});
    return o.ok() && VersionAtLeast(o.value.Stdout + o.value.Stderr, kIPCertbotMinVersion);
  };
  // The existence test avoids starting a missing program. A current installation returns here
  // without touching dnf or pip.
  if (Env->Exists(certbot) && version()) return certbot;
  std::string major = osinfo::Major();
  std::string python = "python3", pkgs[2] = {"python3", "python3-pip"};
  // An unknown release is treated like release 9 and gets the python3.12 packages. The interpreter
  // name has to change along with them because it creates the environment below.
  if (major.empty() || major == "9") {
    python = "python3.12";
    pkgs[0] = "python3.12";
    pkgs[1] = "python3.12-pip";
  }
  if (auto o = Env->Run.Run(
          ctx, {.Name = "dnf", .Args = {"-y", "install", pkgs[0], pkgs[1]}, .Timeout = 600s});
      !o.ok()) {
    return base::wrap(fmt::format("install {}", python), std::move(*o.error));
  }
  // With --clear, leftovers of an older or half-finished installation are emptied out first. The
  // requirements file lies inside this directory, so it can only be written after this step.
  if (auto o = Env->Run.Run(ctx, {.Name = python,
                                  .Args = {"-m", "venv", "--clear", std::string(kIPCertbotVenv)},
                                  .Timeout = 300s});
      !o.ok()) {
    return base::wrap("create certbot venv", std::move(*o.error));
  }
  // certbot and everything it pulls in come from the pinned list shipped with the agent; pip
  // refuses any file whose hash is not listed there.
  const std::string install_ctx = fmt::format("install certbot {}+", kIPCertbotMinVersion);
  if (auto w = Env->WriteFile(std::string(kIPCertbotRequirements), CertbotRequirements(), 0644);
      !w) {
    return base::wrap(install_ctx, std::move(w).error());
  }
  // With --no-deps nothing outside the list is fetched, so the list has to name each dependency
  // itself. Allowing only binary packages means that no build step runs during the installation.
  if (auto o = Env->Run.Run(
          ctx, {.Name = std::string(kIPCertbotPip),
                .Args = {"install", "--quiet", "--no-deps", "--require-hashes", "--only-binary",
                         ":all:", "-r", std::string(kIPCertbotRequirements)},
                .Timeout = 600s});
      !o.ok()) {
    return base::wrap(install_ctx, std::move(*o.error));
  }
  // Asking the new program for its version also proves that it starts.
  if (version()) return certbot;
  return Error(
      fmt::format("certbot {} or newer is required for IP certificates", kIPCertbotMinVersion));
}

Result<void> Manager::installRenewTimer(const base::Context& ctx,
                                        const std::string& certbot) const {
  if (auto w = Env->WriteFile(std::string(kRenewService), RenewServiceUnit(certbot), 0644); !w) {
    return std::move(w).error();
  }
  if (auto w = Env->WriteFile(std::string(kRenewTimer), RenewTimerUnit(), 0644); !w) {
    return std::move(w).error();
  }
  // The reload must come first so that systemd reads the unit files just written. With --now the
  // timer starts at once instead of at the next boot, and a failed reload leaves it unenabled.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"daemon-reload"},
        std::vector<std::string>{"enable", "--now", "quillmar-certbot-renew.timer"}}) {
    auto o = Env->Run.Run(ctx, {.Name = "systemctl", .Args = std::move(args), .Timeout = 60s});
    if (!o.ok()) return std::move(*o.error);
  }
  return base::ok();
}

Result<void> Manager::IssueIP(const base::Context& ctx, const std::string& ip) const {
  QM_CHECK(validate::PublicIPv4(ip));
  auto certbot = ensureIPCertbot(ctx);
  if (!certbot) return std::move(certbot).error();
  auto o = Env->Run.Run(ctx, {.Name = *certbot, .Args = IPCertbotArgs(Email, ip), .Timeout = 300s});
  if (!o.ok()) return std::move(*o.error);
  // certbot writes this file when it issues the certificate, so the setting can only be added
  // after the run. If the file cannot be read, this step is passed over and the issue goes on.
  const std::string renewal = fmt::format("{}/renewal/{}.conf", kIPConfigDir, ip);
  if (auto conf = sys::ReadFile(renewal, sys::kTextFileCap)) {
    // Written only when the text changed, so repeated issues leave the file alone.
    if (const std::string with = WithRenewBefore(*conf); with != *conf) {
      if (auto w = Env->WriteFile(renewal, with, 0644); !w) return std::move(w).error();
    }
  }
  QM_CHECK(installRenewTimer(ctx, *certbot));
  // Needed even with the deploy hook set, since certbot does not run it when it keeps a
  // certificate that is not yet due.
  return SyncFromLetsEncrypt(ip);
}

}  // namespace quillmar::certs
