// The panel front: routing by listener role, the routes it serves itself, the certificate with its
// self-signed fallback, and the server's run loop.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpserver/server.h"
#include "panelproxy/config.h"

namespace quillmar::panelproxy {

// The suffix of the cookie names this listener keeps for itself: "_p" and the port when Listen
// ends in digits after its last ":", else "_" and the role, else "_panel".
std::string CookieTag(const Config& cfg);

// The path cleaned lexically (repeated slashes folded, "." removed, ".." resolved, never above
// the root), keeping one trailing slash when the path had one.
std::string CanonicalPath(std::string_view path);

// Whether the role's route table passes the path to the control panel, or where it redirects.
struct Route {
  bool pass = false;
  std::string redirect;
};
Route RouteFor(std::string_view role, std::string_view path);

// "/", and "/login", "/logout", "/admin" and everything under each of them (any case, one
// trailing slash ignored).
bool StaffPath(std::string_view path);

// The paths the control panel may read the path as, for the route table and the staff guard;
// the first is the path as the request names it (cut at a "?" or "#", parameters dropped,
// cleaned). Its spellings: the path, percent-decoded again as long as that changes it, and with
// the characters that fold to ASCII look-alikes folded (letters by their case mappings alone, and
// every character by compatibility and case folding), each of these applied to every spelling in
// turn. Of each spelling: the path cut at a "?" or "#", each segment's parameters (";...") and
// surrounding blanks dropped, backslashes taken as slashes, then cleaned; the same with each
// segment's trailing dots and blanks dropped too; for each script name in the spelling as it is
// and in those two, wherever it stands ("." and php, php and a version, phtml, pht or phar, in
// any case, as a string: "index.phpadmin" and "index.pharadmin" hold one), "/" and what follows
// it, read in the same two ways, as a front controller of that name or PHP's PATH_INFO takes it;
// "/" when any spelling holds a script name with a name before it, as a front controller under
// public/ may cut the path; and of every reading that begins with "/public" segments (any case),
// what follows each of them ("/" when nothing does), as the front controller of a project root
// rewritten into public/ reads it. None (the request is refused) when a spelling holds a control
// character or is not well-formed UTF-8 (overlong forms among them), or when the spellings, the
// cuts after script names (in count, or in bytes: a few times the path's) or the readings are
// more than any path but one built to hide a route or to be costly needs.
std::optional<std::vector<std::string>> GuardPaths(std::string_view path);

// The routes of phpMyAdmin and webmail. Called on the serving thread: they answer or pass the
// request on without blocking for long.
class AppRoutes {
 public:
  virtual ~AppRoutes() = default;
  // The phpMyAdmin host; empty when phpMyAdmin is not installed.
  virtual std::string PMAHost() = 0;
  virtual bool WebmailInstalled() = 0;
  // The request (its path cleaned, under /pma/ or /webmail/) passed on to the site, or an answer.
  virtual httpserver::Outcome ServePMA(const httpserver::Request& req) = 0;
  virtual httpserver::Outcome ServeWebmail(const httpserver::Request& req) = 0;
};

// phpMyAdmin and webmail as sites of the node's own web server, found through cfg.PMAState and
// cfg.WebmailState (a certificate for the host in cert_dir, the certificate store, tells whether
// the site is reached over TLS).
std::unique_ptr<AppRoutes> NodeSiteRoutes(const Config& cfg,
                                          std::string cert_dir = "/etc/quillmar/ssl");

// The request handler of one listener, built once from its configuration.
class Router {
 public:
  // Fails when cfg.Backend is not an http URL or its host cannot be resolved. apps may be null;
  // log (may be null) hears of a backend listener refused because a hosting account owns it.
  static base::Result<std::unique_ptr<Router>> Make(const Config& cfg, AppRoutes* apps = nullptr,
                                                    const base::Logger* log = nullptr);
  ~Router();

  // Routes a request without blocking (the server's dispatch): an answer, the request passed on
  // to the backend, the terminal, the spam filter, phpMyAdmin or webmail, or monostate for
  // redeeming a sign-on token, which Serve answers on a handler thread.
  httpserver::Outcome Dispatch(const httpserver::Request& req);
  httpserver::Response Serve(const base::Context& ctx, const httpserver::Request& req);

  struct Impl;

 private:
  explicit Router(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The listener's certificate: the store's pair while it is valid, else the self-signed fallback.
// The store's files are looked at again at most once a minute and reloaded when they changed.
class CertLoader {
 public:
  explicit CertLoader(Config cfg, const base::Clock& clock = base::real_clock())
      : cfg_(std::move(cfg)), clock_(clock) {}
  base::Result<std::shared_ptr<const httpserver::TlsCertificate>> Get();

 private:
  std::time_t now() const { return base::Clock::System::to_time_t(clock_.wall()); }

  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  Config cfg_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<const httpserver::TlsCertificate> cert_;
  std::time_t not_after_ = 0;
  std::optional<std::pair<FileStamp, FileStamp>> stamp_;
  std::time_t checked_ = 0;
  std::shared_ptr<const httpserver::TlsCertificate> fallback_;
  std::time_t fallback_not_after_ = 0;
};

// The self-signed pair in dir (selfsigned.crt 0644, selfsigned.key 0600, dir 0700): the one there
// while it loads and has not expired, else a new P-256 one for "Quillmar <ip>", valid for five
// years. The second value is its NotAfter.
base::Result<std::pair<std::shared_ptr<const httpserver::TlsCertificate>, std::time_t>> SelfSigned(
    const std::string& dir, const std::string& ip);

// Serves the listener until ctx ends (then drains for up to 10 seconds and returns success).
base::Result<void> Run(const base::Context& ctx, const base::Logger& log, const Config& cfg);

// Run, with the port bound reported once listening (port 0 in Listen picks one).
base::Result<void> Run(const base::Context& ctx, const base::Logger& log, const Config& cfg,
                       const std::function<void(int port)>& listening);

}  // namespace quillmar::panelproxy
