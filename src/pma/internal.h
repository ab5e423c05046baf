// Helpers of the pma package: work beneath the system account's home and the carried texts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "pma/pma.h"
#include "sys/beneath.h"
#include "sys/sys.h"

namespace quillmar::pma::internal {

// Removes rel beneath dir with everything in it, never following a link; a missing rel is no
// error.
base::Result<void> removeTree(const sys::Beneath& dir, const std::string& rel);
// Gives rel beneath dir and everything in it to uid:gid, children before their directory, never
// following a link.
base::Result<void> chownTree(const sys::Beneath& dir, const std::string& rel, uid_t uid, gid_t gid);
// Writes a new file rel beneath dir: a fresh temporary file (O_EXCL, never a link) gets the
// content, its owner and mode by descriptor and is flushed, then renamed over rel. owner -1 keeps
// root's.
base::Result<void> writeFile(const sys::Beneath& dir, const std::string& rel,
                             std::string_view content, mode_t mode, uid_t uid = -1, gid_t gid = -1);
// The content of the regular file rel beneath dir (capped), never through a link.
base::Result<std::string> readFile(const sys::Beneath& dir, const std::string& rel);
// Whether rel exists beneath dir (a link counts as itself).
bool exists(const sys::Beneath& dir, const std::string& rel);
// Gives the regular file rel beneath dir to uid:gid with mode 0640 when it has other owners or
// bits; never through a link.
base::Result<void> pagePerms(const sys::Beneath& dir, const std::string& rel, uid_t uid, gid_t gid);
// The group of the site folder public_html in home, which the account sync gives to the web
// server's group; fallback while the folder is not the account's (uid) own.
inline gid_t webGroup(const sys::Beneath& home, uid_t uid, gid_t fallback) {
  auto st = home.Lstat("public_html");
  if (st && S_ISDIR(st->st_mode) && st->st_uid == uid) return st->st_gid;
  return fallback;
}
// Removes the entries of dir last changed more than age ago; failures are passed over.
void removeOlder(const sys::Beneath& dir, std::chrono::seconds age);

// SHA-256 of text in lower-case hex.
// Hands port 2096 to the webmail front's socket unit (unit_changed: its unit files were just
// written, and a front that bound the port itself is stopped first) while only root may bind the
// port, ending an account's listeners there first. A note for the operator when a listener was
// ended or the unit did not start; "" otherwise.
std::string holdWebmailPort(const base::Context& ctx, const sys::Env& env, bool unit_changed);

std::string sha256Hex(std::string_view text);
// n random bytes as hex, or in URL-safe Base64 without padding.
base::Result<std::string> randHex(size_t n);
base::Result<std::string> randToken(size_t n);
// Whether a version is three dot-separated decimal parts of one to three characters.
bool regexpVersion(std::string_view version);
// Trimmed, cut before its first newline, at most 200 bytes.
std::string firstLine(std::string_view text);

// ---- Carried texts ----

// phpMyAdmin's configuration for the secret (32 hex digits), the panel URL and the home.
std::string pmaConfig(std::string_view secret, std::string_view panel_url, std::string_view home);
extern const std::string_view kSSOPage;
extern const std::string_view kLogoutPage;
// Roundcube's configuration for the session key and the home.
std::string webmailConfig(std::string_view des_key, std::string_view home);
extern const std::string_view kSSOPlugin;
// The skin's files, relative to its directory, with their content.
const std::vector<std::pair<std::string_view, std::string_view>>& skinFiles();
// Elastic's layout with the skin's block; exists(rel) answers for paths beneath skins/elastic.
base::Result<std::string> skinLayout(std::string layout,
                                     const std::function<bool(const std::string&)>& exists);

}  // namespace quillmar::pma::internal

namespace quillmar::pma {

// The system account as stored and its home, opened.
struct Manager::Home {
  model::Account acct;
  sys::Beneath dir;
  uid_t uid;
  gid_t gid;

  base::Result<void> chown(const sys::Beneath& at, const std::string& rel) const {
    return at.Chown(rel, uid, gid);
  }
};

}  // namespace quillmar::pma
