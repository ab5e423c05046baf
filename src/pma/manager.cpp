// The phpMyAdmin and webmail manager: state files, installations and the skin refresh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "accounts/accounts.h"
#include "archive/archive.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "fetch/fetch.h"
#include "pma/internal.h"
#include "pma/pma.h"
#include "state/store.h"
#include "sys/files.h"
#include "sys/ports.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::pma {

using namespace internal;
using namespace std::chrono_literals;

const Digests& BuiltinPMADigests() {
  // The digests of the release archives are built in once checked against the project's
  // published sums; a version without one is checked against the sum the release publishes
  // beside its archive.
  static const Digests d = {{std::string(kDefaultPMAVersion), ""}};
  return d;
}

const Digests& BuiltinWebmailDigests() {
  // As for phpMyAdmin; Roundcube publishes no digest file beside its archives, so a version
  // without one here is installed with the digest the job names.
  static const Digests d = {{std::string(kDefaultWebmailVersion), ""}};
  return d;
}

base::Result<model::Account> AccountsSync::Sync(const base::Context& ctx, model::Account acct) {
  return m_.Sync(ctx, std::move(acct));
}

Manager::Manager(const sys::Env& env, state::Store& store, SystemAccount& accounts,
                 const mysql::Manager& db, const mail::Manager& mail, Options opts)
    : env_(env), store_(store), accounts_(accounts), db_(db), mail_(mail), opts_(std::move(opts)) {}

base::Result<State> Manager::load() const {
  State st;
  auto text = sys::ReadFile(opts_.StateFile, sys::kTextFileCap);
  if (!text) {
    if (base::is(text.error(), base::errc::not_found)) return st;
    return std::move(text).error();
  }
  QM_CHECK(json::decode(*text, st));
  return st;
}

base::Result<void> Manager::save(const State& st) const {
  json::EncodeOptions o;
  o.indent = "  ";
  auto r = env_.WriteFile(opts_.StateFile, json::encode(st, o), 0600);
  if (!r) return std::move(r).error();
  return base::ok();
}

base::Result<Manager::Home> Manager::home() const {
  auto acct = store_.Account(kUser);
  if (!acct || acct->home.empty() || acct->uid < 1000) {
    return base::Error(
        fmt::format("the {} system account is missing; reinstall phpMyAdmin", kUser));
  }
  sys::Beneath dir = QM_TRY(sys::Beneath::Open(acct->home));
  uid_t uid = static_cast<uid_t>(acct->uid);
  auto gid = sys::GroupID(std::string(kUser));
  return Home{*acct, std::move(dir), uid, gid ? *gid : static_cast<gid_t>(uid)};
}

std::string Manager::BaseURL(const std::string& host) const {
  if (host.empty()) return "";
  const std::string dir = opts_.CertDir + "/" + host;
  if (env_.Exists(dir + "/fullchain.pem") && env_.Exists(dir + "/privkey.pem")) {
    return "https://" + host;
  }
  return "http://" + host;
}

model::Account Manager::systemRecord(const std::string& host) const {
  model::Account a;
  a.username = std::string(kUser);
  if (auto stored = store_.Account(kUser)) {
    a.uid = stored->uid;
    a.php_version = stored->php_version;
  }
  if (a.php_version.empty()) a.php_version = store_.Settings().default_php;
  a.package = "system";
  a.limits.php_workers = 10;
  a.limits.entry_procs = 20;
  model::Site site;
  site.domain = host;
  site.docroot = "public_html";
  site.ssl = env_.Exists(opts_.CertDir + "/" + host + "/fullchain.pem");
  site.force_https = site.ssl;
  site.modsec_off = true;
  a.sites = {site};
  return a;
}

namespace {

// The webmail front's port.
constexpr int kWebmailPort = 2096;

// The member's path below the archive's top folder; "" for the top folder itself.
base::Result<std::string> belowTop(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view rest = name.substr(slash + 1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::string();
  std::string rel = base::paths::clean(rest);
  if (!sys::IsLocal(rel)) return base::Error(fmt::format("unsafe path {}", base::quote(name)));
  return rel;
}

// Unpacks the tar.gz file rel of dir into the folder to, dropping the top folder of its members.
base::Result<void> unpack(const sys::Beneath& dir, const std::string& rel, const sys::Beneath& to) {
  base::unique_fd in = QM_TRY(dir.Open(rel, O_RDONLY, sys::FileType::Regular));
  auto reader = QM_TRY(archive::Reader::Open(in.get(), archive::Format::TarGz));
  // The same folder as to, never found again by its path: links in the archive may point
  // anywhere beneath it.
  base::unique_fd dup(::fcntl(to.Fd(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return base::Error::os("open", to.Path(), errno);
  sys::Beneath root(std::move(dup), to.Path(), sys::Links::Beneath);
  archive::Options o;
  o.place = belowTop;
  o.links = archive::Links::Create;
  o.modes = archive::Modes::FromArchive;
  o.max_bytes = std::int64_t{1} << 30;
  o.max_count = 200000;
  o.count = archive::Count::Members;
  return reader.Extract(root, o);
}

}  // namespace

// Downloads url into a new file rel beneath dir and returns the body's SHA-256.
static base::Result<std::string> fetchInto(const base::Context& ctx,
                                           const fetch::Transport& transport,
                                           const std::string& url, const sys::Beneath& dir,
                                           const std::string& rel, std::string_view what) {
  auto wrapped = [&](base::Error e) {
    return base::wrap(fmt::format("download {}", what), std::move(e));
  };
  if (auto c = fetch::CheckURL(url); !c) return wrapped(std::move(c).error());
  auto fd = dir.Create(rel, 0600, sys::Beneath::Existing::Fail);
  if (!fd) return wrapped(std::move(fd).error());
  fetch::Client client(fetch::ClientOptions{transport, std::chrono::minutes(10), 10, true});
  std::optional<base::Error> failure;
  auto resp = client.Do(
      ctx, url,
      [&](std::string_view chunk) {
        if (auto w = base::write_all(fd->get(), chunk, dir.Show(rel)); !w) {
          failure = std::move(w).error();
          return false;
        }
        return true;
      },
      fetch::BodyOptions{size_t{1} << 30, true});
  if (!resp) return wrapped(std::move(resp).error());
  if (failure) return wrapped(*failure);
  if (resp->status != 200) {
    return wrapped(base::Error(fmt::format("download {}: HTTP {}", url, resp->status)));
  }
  if (resp->capped || resp->body_error) {
    return wrapped(resp->body_error ? *resp->body_error : base::Error("archive is too large"));
  }
  return resp->sha256;
}

// Refuses a named digest that is not 64 hex digits, and a named URL that is not HTTPS.
static base::Result<void> checkSource(const ReleaseSource& source) {
  if (!source.sha256.empty() &&
      (source.sha256.size() != 64 ||
       source.sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)) {
    return base::Error(fmt::format("invalid sha256 {}", base::quote(source.sha256)));
  }
  if (!source.url.empty() && !source.url.starts_with("https://")) {
    return base::Error(fmt::format("invalid release URL {}", base::quote(source.url)));
  }
  return base::ok();
}

// The digest the release publishes beside its archive: the first field of URL + ".sha256",
// fetched over HTTPS.
static base::Result<std::string> companionDigest(const base::Context& ctx,
                                                 const fetch::Transport& transport,
                                                 const std::string& url) {
  fetch::Client client(fetch::ClientOptions{transport, std::chrono::seconds(60), 10, true});
  auto text = client.Get(ctx, url + ".sha256", 64 << 10);
  if (!text) return base::wrap("download checksum", std::move(text).error());
  const auto fields = base::fields(*text);
  if (fields.empty() || fields.front().size() != 64 ||
      fields.front().find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return base::Error("unexpected checksum file");
  }
  return fields.front();
}

// The digest a release archive must have, settled before anything is downloaded: the one built in
// for the version, else the one the job names, else, for a project that publishes one beside each
// archive, that companion file's (url + ".sha256"). Without any, the refusal says how to name one.
static base::Result<std::string> releaseDigest(const base::Context& ctx,
                                               const fetch::Transport& transport,
                                               const Digests& table, std::string_view product,
                                               const std::string& version,
                                               const ReleaseSource& source, const std::string& url,
                                               bool companion) {
  if (auto it = table.find(version); it != table.end() && it->second.size() == 64) {
    return it->second;
  }
  if (!source.sha256.empty()) return source.sha256;
  if (companion) return companionDigest(ctx, transport, url);
  return base::Error(fmt::format(
      "no release digest is built in for {0} {1}: name the SHA-256 of the {0} {1} release archive "
      "(as the project publishes it with the release) in the job's \"sha256\"",
      product, version));
}

// Refuses an archive whose digest is not the one settled for it.
static base::Result<void> checkDigest(std::string_view product, const std::string& version,
                                      const std::string& want, const std::string& got) {
  if (base::to_lower_ascii(want) != base::to_lower_ascii(got)) {
    return base::Error(fmt::format("checksum mismatch for {} {} (got {})", product, version, got));
  }
  return base::ok();
}

base::Result<InstallResult> Manager::Install(const base::Context& ctx, const std::string& host,
                                             const std::string& panel_url, std::string version,
                                             bool ssl, const ReleaseSource& source) {
  std::lock_guard lock(mu_);
  QM_CHECK(validate::SiteHost(host));
  if (!(panel_url.starts_with("https://") || panel_url.starts_with("http://")) ||
      panel_url.find_first_of(std::string_view("\r\n\0'\\", 5)) != std::string::npos) {
    return base::Error("invalid panel URL");
  }
  if (version.empty()) version = std::string(kDefaultPMAVersion);
  if (!regexpVersion(version)) {
    return base::Error(fmt::format("invalid phpMyAdmin version {}", base::quote(version)));
  }
  QM_CHECK(checkSource(source));
  const std::string url = !source.url.empty()
                              ? source.url
                              : fmt::format("{}/phpMyAdmin/{}/phpMyAdmin-{}-all-languages.tar.gz",
                                            opts_.PMAReleases, version, version);
  // phpMyAdmin publishes each archive's digest beside it.
  const std::string want = QM_TRY(releaseDigest(ctx, opts_.Transport, opts_.PMADigests,
                                                "phpMyAdmin", version, source, url, true));
  model::Account rec = systemRecord(host);
  if (auto s = accounts_.Sync(ctx, rec); !s) {
    return base::wrap(fmt::format("create {} account", kUser), std::move(s).error());
  }
  Home h = QM_TRY(home());

  // Staging: root's own 0700 folder, which the account cannot enter until the tree is its own.
  QM_CHECK(removeTree(h.dir, ".install"));
  sys::Beneath src = QM_TRY(h.dir.MkdirAll(".install/src", 0700));
  sys::Beneath staging = QM_TRY(h.dir.Dir(".install"));
  const std::string sum =
      QM_TRY(fetchInto(ctx, opts_.Transport, url, staging, "pma.tar.gz", "phpMyAdmin"));
  QM_CHECK(checkDigest("phpMyAdmin", version, want, sum));
  QM_CHECK(unpack(staging, "pma.tar.gz", src));
  for (const char* gone : {"setup", "examples", "config.sample.inc.php"}) {
    (void)removeTree(src, gone);
  }
  const std::string secret = QM_TRY(randHex(16));
  QM_CHECK(writeFile(src, "config.inc.php", pmaConfig(secret, panel_url, h.acct.home), 0640, h.uid,
                     h.gid));
  QM_CHECK(writeFile(src, "quillmar-sso.php", kSSOPage, 0640, h.uid, h.gid));
  QM_CHECK(writeFile(src, "quillmar-logout.php", kLogoutPage, 0640, h.uid, h.gid));
  // The tree becomes the account's while it is still out of its reach.
  QM_CHECK(chownTree(staging, "src", h.uid, h.gid));

  (void)removeTree(h.dir, "public_html.old");
  if (auto r = h.dir.Rename("public_html", h.dir, "public_html.old");
      !r && !base::is(r.error(), base::errc::not_found)) {
    return std::move(r).error();
  }
  QM_CHECK(staging.Rename("src", h.dir, "public_html"));
  if (exists(h.dir, "public_html.old/webmail/index.php")) {
    if (auto pub = h.dir.Dir("public_html")) {
      if (auto old = h.dir.Dir("public_html.old")) (void)old->Rename("webmail", *pub, "webmail");
    }
  }
  (void)removeTree(h.dir, "public_html.old");
  (void)removeTree(h.dir, ".install");

  QM_CHECK(h.dir.MkdirAll("sso", 0700));
  QM_CHECK(h.chown(h.dir, "sso"));
  QM_CHECK(h.dir.Chmod("sso", 0700));

  rec = systemRecord(host);
  QM_CHECK(accounts_.Sync(ctx, rec));
  // The web server opens the sign-on pages itself (its owner check of links): they take the
  // group the account sync gave the site folder, as the account sites' files do.
  if (auto pub = h.dir.Dir("public_html")) {
    const gid_t web = webGroup(h.dir, h.uid, h.gid);
    QM_CHECK(pagePerms(*pub, "quillmar-sso.php", h.uid, web));
    QM_CHECK(pagePerms(*pub, "quillmar-logout.php", h.uid, web));
  }

  std::string note;
  if (ssl && !env_.Exists(opts_.CertDir + "/" + host + "/fullchain.pem") && issuer_ != nullptr) {
    if (auto r = issuer_->Issue(ctx, host); !r) {
      note = "SSL not issued (" + firstLine(r.error().message()) +
             "); phpMyAdmin works over HTTP for now. Reinstall to try again.";
    } else {
      rec.sites[0].ssl = rec.sites[0].force_https = true;
      QM_CHECK(accounts_.Sync(ctx, rec));
    }
  }

  State st;
  if (auto cur = load()) st = std::move(*cur);
  st.host = host;
  st.panel_url = panel_url;
  st.version = version;
  st.installed = base::Time::now();
  QM_CHECK(save(st));
  return InstallResult{host, version, BaseURL(host), note};
}

base::Result<pma::Status> Manager::GetStatus() const {
  State st = QM_TRY(load());
  pma::Status s;
  s.host = st.host;
  s.version = st.version;
  s.url = BaseURL(st.host);
  s.active_sessions = static_cast<std::int64_t>(st.users.size());
  if (!st.host.empty()) {
    if (auto h = home()) s.installed = exists(h->dir, "public_html/quillmar-sso.php");
  }
  return s;
}

// ---- Webmail ------------------------------------------------------------------------------

bool Manager::webmailInstalled(WebmailInfo* info) const {
  WebmailInfo wi;
  auto text = sys::ReadFile(opts_.WebmailFile, sys::kTextFileCap);
  if (!text || !json::decode(*text, wi)) return false;
  if (info != nullptr) *info = wi;
  if (wi.version.empty()) return false;
  auto h = home();
  return h && exists(h->dir, "public_html/webmail/index.php") &&
         exists(h->dir, "roundcube/config/config.inc.php");
}

pma::WebmailStatus Manager::GetWebmailStatus() const {
  pma::WebmailStatus s;
  WebmailInfo wi;
  s.installed = webmailInstalled(&wi);
  s.version = wi.version;
  s.port = wi.port;
  if (auto st = load()) s.host = st->host;
  s.pma_installed = !s.host.empty();
  for (const auto& [v, _] : opts_.WebmailDigests) s.versions.push_back(v);
  return s;
}

std::string Manager::phpCLI(const base::Context& ctx, const std::string& version) const {
  std::string v;
  for (char c : version) {
    if (c != '.') v += c;
  }
  for (const std::string& pattern : opts_.PHPCandidates) {
    std::string cand = pattern;
    if (size_t at = cand.find('V'); at != std::string::npos) cand.replace(at, 1, v);
    if (!env_.Exists(cand)) continue;
    auto r = env_.Run.Run(ctx, {.Name = cand, .Args = {"-m"}, .Timeout = 30s});
    if (!r.ok()) continue;
    const std::string mods = base::to_lower_ascii(r.value.Stdout);
    if (mods.find("pdo_sqlite") != std::string::npos &&
        mods.find("mbstring") != std::string::npos && mods.find("dom") != std::string::npos) {
      return cand;
    }
  }
  return "";
}

namespace internal {

std::string holdWebmailPort(const base::Context& ctx, const sys::Env& env, bool unit_changed) {
  auto run = [&](std::vector<std::string> args, std::chrono::seconds limit) {
    return env.Run.Run(ctx, {.Name = "systemctl", .Args = std::move(args), .Timeout = limit});
  };
  const bool managed = run({"daemon-reload"}, 30s).ok();
  auto held = run({"is-active", "quillmar-proxy-webmail.socket"}, 10s);
  if (!unit_changed && held.ok() && base::trim_space(held.value.Stdout) == "active") return "";
  // A service that bound the port itself lets go of it before the socket takes it; meanwhile only
  // root may bind the port (where a service manager answers at all). An account that took the
  // port while nothing held it would keep the socket from starting: its listeners end.
  const sys::PortHandoverGuard guard(ctx, env, managed ? kWebmailPort : 0);
  if (unit_changed) (void)run({"stop", "quillmar-proxy-webmail"}, 30s);
  auto start = [&]() -> base::Result<void> {
    auto started = run({"enable", "--now", "quillmar-proxy-webmail.socket"}, 30s);
    if (!started.ok()) return std::move(*started.error);
    return base::ok();
  };
  if (!managed) {
    (void)start();
    return "";
  }
  // Whatever of an account's keeps the socket from starting (a listener, a connection, a bare
  // bind, a closed connection's TIME-WAIT) is cleared, and the start tried again until it holds.
  auto cleared = sys::HoldPortFromAccounts(ctx, env, kWebmailPort, {"::"}, start);
  if (!cleared) return "Port 2096 listener not started: " + cleared.error().message();
  if (!cleared->empty()) {
    return "An account's listener on port 2096 was ended: " + base::join(*cleared, ", ");
  }
  return "";
}

}  // namespace internal

std::string Manager::ensureWebmailListener(const base::Context& ctx) const {
  auto unit = sys::ReadFile(opts_.UnitDir + "/quillmar-proxy-customer.service", 1 << 20);
  if (!unit) {
    return "Webmail is available at /webmail/ on the customer panel. (No customer panel listener "
           "was found, so port 2096 was not set up.)";
  }
  std::string text = *unit;
  RE2::GlobalReplace(&text, R"(--listen :[0-9]+)", "--listen :2096");
  RE2::GlobalReplace(&text, R"(--role [a-z]+)", "--role webmail");
  RE2::GlobalReplace(&text, R"( --admin-allow \S+)", "");
  RE2::GlobalReplace(&text, R"((?m)^Description=.*$)", "Description=Quillmar webmail (HTTPS)");
  auto changed = env_.WriteFile(opts_.UnitDir + "/quillmar-proxy-webmail.service", text, 0644);
  if (!changed) return "Port 2096 listener not written: " + changed.error().message();
  // systemd holds the port and hands it to the service at every start: it stays taken while the
  // service restarts, so no account can bind it in between, on either family whatever the host's
  // net.ipv6.bindv6only says.
  auto socket =
      env_.WriteFile(opts_.UnitDir + "/quillmar-proxy-webmail.socket",
                     "[Unit]\nDescription=Quillmar webmail (HTTPS) port\n\n[Socket]\n"
                     "ListenStream=2096\nBindIPv6Only=both\n\n[Install]\nWantedBy=sockets.target\n",
                     0644);
  if (!socket) return "Port 2096 listener not written: " + socket.error().message();
  auto run = [&](std::vector<std::string> args, std::chrono::seconds limit) {
    return env_.Run.Run(ctx, {.Name = "systemctl", .Args = std::move(args), .Timeout = limit});
  };
  std::string note = internal::holdWebmailPort(ctx, env_, *socket);
  if (*changed || *socket) {
    (void)run({"enable", "quillmar-proxy-webmail"}, 30s);
    (void)run({"restart", "quillmar-proxy-webmail"}, 30s);
  } else {
    (void)run({"enable", "--now", "quillmar-proxy-webmail"}, 30s);
  }
  auto active = run({"is-active", "firewalld"}, 10s);
  if (active.ok() && base::trim_space(active.value.Stdout) == "active") {
    (void)env_.Run.Run(ctx, {.Name = "firewall-cmd",
                             .Args = {"-q", "--permanent", "--add-port=2096/tcp"},
                             .Timeout = 30s});
    (void)env_.Run.Run(ctx, {.Name = "firewall-cmd", .Args = {"-q", "--reload"}, .Timeout = 30s});
  }
  return note;
}

namespace {

// Writes the skin into the Roundcube tree rc (skins/outlook365), owned by uid:gid.
base::Result<void> installSkin(const sys::Beneath& rc, uid_t uid, gid_t gid) {
  auto layout = readFile(rc, "skins/elastic/templates/includes/layout.html");
  if (!layout)
    return base::wrap("webmail skin: Elastic layout not found", std::move(layout).error());
  std::string out = QM_TRY(skinLayout(
      std::move(*layout), [&](const std::string& p) { return exists(rc, "skins/elastic" + p); }));
  (void)removeTree(rc, "skins/outlook365.new");
  sys::Beneath t = QM_TRY(rc.MkdirAll("skins/outlook365.new/templates/includes", 0755));
  sys::Beneath top = QM_TRY(rc.Dir("skins/outlook365.new"));
  for (const auto& [rel, content] : skinFiles()) {
    std::string r(rel);
    if (std::string dir = sys::DirOf(r); dir != ".") QM_CHECK(top.MkdirAll(dir, 0755));
    QM_CHECK(writeFile(top, r, content, 0644, uid, gid));
  }
  QM_CHECK(writeFile(t, "layout.html", out, 0644, uid, gid));
  QM_CHECK(chownTree(rc, "skins/outlook365.new", uid, gid));
  (void)removeTree(rc, "skins/outlook365");
  sys::Beneath skins = QM_TRY(rc.Dir("skins"));
  return skins.Rename("outlook365.new", skins, "outlook365");
}

constexpr std::string_view kIndexAnchor =
    "require_once __DIR__ . '/../program/include/iniset.php';";
constexpr std::string_view kStaticAnchor =
    "define('INSTALL_PATH', realpath(__DIR__ . '/..') . '/');";

}  // namespace

base::Result<WebmailInstallResult> Manager::InstallWebmail(const base::Context& ctx,
                                                           std::string version,
                                                           const ReleaseSource& source) {
  std::lock_guard lock(mu_);
  if (version.empty()) version = std::string(kDefaultWebmailVersion);
  if (!opts_.WebmailDigests.contains(version)) {
    return base::Error(fmt::format("Roundcube {} is not a supported version", version));
  }
  QM_CHECK(checkSource(source));
  State st = QM_TRY(load());
  if (st.host.empty()) {
    return base::Error("install phpMyAdmin first: webmail is served from the same system site");
  }
  auto stored = store_.Account(kUser);
  if (!stored) {
    return base::Error(
        fmt::format("the {} system account is missing; reinstall phpMyAdmin", kUser));
  }
  model::Account acct = *stored;
  const std::string url =
      !source.url.empty()
          ? source.url
          : fmt::format(
                "{}/roundcube/roundcubemail/releases/download/{}/roundcubemail-{}-complete.tar.gz",
                opts_.WebmailReleases, version, version);
  // Roundcube lists its archives' digests in the release notes, not in files beside them.
  const std::string want = QM_TRY(releaseDigest(ctx, opts_.Transport, opts_.WebmailDigests,
                                                "Roundcube", version, source, url, false));
  bool changed = false;
  for (auto& s : acct.sites) {
    if (!s.modsec_off) s.modsec_off = changed = true;
  }
  if (changed) QM_CHECK(accounts_.Sync(ctx, acct));
  std::string php = phpCLI(ctx, acct.php_version);
  if (php.empty()) {
    return base::Error(fmt::format("no PHP {} command line with pdo_sqlite, mbstring and dom found",
                                   acct.php_version));
  }
  Home h = QM_TRY(home());
  const std::string& base = h.acct.home;

  QM_CHECK(removeTree(h.dir, ".rcinstall"));
  sys::Beneath src = QM_TRY(h.dir.MkdirAll(".rcinstall/src", 0700));
  sys::Beneath staging = QM_TRY(h.dir.Dir(".rcinstall"));
  const std::string sum =
      QM_TRY(fetchInto(ctx, opts_.Transport, url, staging, "rc.tar.gz", "Roundcube"));
  QM_CHECK(checkDigest("Roundcube", version, want, sum));
  QM_CHECK(unpack(staging, "rc.tar.gz", src));
  for (const char* gone : {"installer", "public_html/installer.php", "logs", "temp"}) {
    (void)removeTree(src, gone);
  }
  std::string key = QM_TRY(randToken(18));
  if (auto live = readFile(h.dir, "roundcube/config/config.inc.php")) {
    static const RE2 re(R"(\$config\['des_key'\] = '([A-Za-z0-9_-]{24})';)");
    std::string old;
    if (RE2::PartialMatch(*live, re, &old)) key = old;
  }
  QM_CHECK(src.MkdirAll("config", 0755));
  QM_CHECK(writeFile(src, "config/config.inc.php", webmailConfig(key, base), 0640, h.uid, h.gid));
  QM_CHECK(installSkin(src, h.uid, h.gid));
  QM_CHECK(src.MkdirAll("plugins/quillmar_sso", 0750));
  QM_CHECK(writeFile(src, "plugins/quillmar_sso/quillmar_sso.php", kSSOPlugin, 0640, h.uid, h.gid));

  sys::Beneath web = QM_TRY(staging.MkdirAll("web", 0750));
  for (auto [file, anchor, repl] :
       {std::tuple{"index.php", kIndexAnchor,
                   "require_once '" + base + "/roundcube/program/include/iniset.php';"},
        std::tuple{"static.php", kStaticAnchor,
                   "define('INSTALL_PATH', '" + base + "/roundcube/');"}}) {
    std::string text = QM_TRY(readFile(src, std::string("public_html/") + file));
    size_t at = text.find(anchor);
    if (at == std::string::npos) {
      return base::Error(fmt::format("unexpected Roundcube {} layout ({})", version, file));
    }
    text.replace(at, anchor.size(), repl);
    QM_CHECK(writeFile(web, file, text, 0640, h.uid, h.gid));
  }
  for (const char* d :
       {"roundcube-data", "roundcube-data/logs", "roundcube-data/temp", "roundcube-sso"}) {
    QM_CHECK(h.dir.MkdirAll(d, 0700));
    QM_CHECK(h.chown(h.dir, d));
  }
  QM_CHECK(chownTree(staging, "src", h.uid, h.gid));
  QM_CHECK(chownTree(staging, "web", h.uid, h.gid));

  (void)removeTree(h.dir, "roundcube.old");
  if (auto r = h.dir.Rename("roundcube", h.dir, "roundcube.old");
      !r && !base::is(r.error(), base::errc::not_found)) {
    return std::move(r).error();
  }
  QM_CHECK(staging.Rename("src", h.dir, "roundcube"));
  (void)removeTree(h.dir, "roundcube.old");
  (void)h.dir.Chmod("roundcube", 0750);

  const bool upgrade = exists(h.dir, "roundcube-data/roundcube.db");
  execx::Cmd cmd{.Name = "runuser"};
  if (upgrade) {
    cmd.Args = {"-u",
                std::string(kUser),
                "--",
                php,
                base + "/roundcube/bin/updatedb.sh",
                "--package=roundcube",
                "--dir=" + base + "/roundcube/SQL"};
    cmd.Timeout = 5min;
  } else {
    cmd.Args = {"-u",
                std::string(kUser),
                "--",
                php,
                "-r",
                "$db = new PDO('sqlite:' . $argv[1]); "
                "$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION); "
                "$db->exec(file_get_contents($argv[2]));",
                "--",
                base + "/roundcube-data/roundcube.db",
                base + "/roundcube/SQL/sqlite.initial.sql"};
    cmd.Timeout = 2min;
  }
  if (auto r = env_.Run.Run(ctx, cmd); !r.ok()) {
    std::string detail = firstLine(r.value.Stderr + (upgrade ? r.value.Stdout : ""));
    return base::Error(fmt::format("{} the webmail database: {} {}", upgrade ? "upgrade" : "create",
                                   r.error->message(), detail));
  }
  (void)h.dir.Chmod("roundcube-data/roundcube.db", 0600);

  sys::Beneath pub = QM_TRY(h.dir.Dir("public_html"));
  (void)removeTree(pub, ".webmail.old");
  if (auto r = pub.Rename("webmail", pub, ".webmail.old");
      !r && !base::is(r.error(), base::errc::not_found)) {
    return std::move(r).error();
  }
  QM_CHECK(staging.Rename("web", pub, "webmail"));
  (void)removeTree(pub, ".webmail.old");
  (void)removeTree(h.dir, ".rcinstall");
  (void)pub.Chmod("webmail", 0755);
  (void)pub.Chmod("webmail/index.php", 0644);
  (void)pub.Chmod("webmail/static.php", 0644);

  QM_CHECK(accounts_.Sync(ctx, acct));
  std::string note = ensureWebmailListener(ctx);
  WebmailInfo wi{version, base::Time::now(), "2096"};
  json::EncodeOptions o;
  o.indent = "  ";
  if (auto w = env_.WriteFile(opts_.WebmailFile, json::encode(wi, o), 0644); !w) {
    return std::move(w).error();
  }
  return WebmailInstallResult{version, "/webmail/", "2096", note};
}

base::Result<void> Manager::EnsureWebmailSkin(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!webmailInstalled(nullptr)) return base::ok();
  Home h = QM_TRY(home());
  sys::Beneath rc = QM_TRY(h.dir.Dir("roundcube"));
  QM_CHECK(installSkin(rc, h.uid, h.gid));
  std::string text = QM_TRY(readFile(rc, "config/config.inc.php"));
  std::string next = text;
  RE2::GlobalReplace(&next, R"(\$config\['skin'\] = '[a-z0-9_-]+';)",
                     "$config['skin'] = 'outlook365';");
  // Dovecot's filter service left port 4190 for a port that only root binds.
  RE2::GlobalReplace(&next, R"(\$config\['managesieve_host'\] = 'tls://127\.0\.0\.1:4190';)",
                     "$config['managesieve_host'] = 'tls://127.0.0.1:220';");
  if (next != text) QM_CHECK(writeFile(rc, "config/config.inc.php", next, 0640, h.uid, h.gid));
  return base::ok();
}

}  // namespace quillmar::pma
