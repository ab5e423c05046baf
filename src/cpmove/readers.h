// The readers behind Parse, one per file format of the archive, and the file access they share.
// The text readers take what a file holds, so that tests and fuzzers reach them without a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cpmove/manifest.h"
#include "sys/beneath.h"

namespace quillmar::cpmove::internal {

// The longest line the line readers take; a longer one is passed over.
inline constexpr std::size_t kLineMax = std::size_t{1} << 20;
// The largest metadata file read (account files, mail and FTP lists, cron, zones, PEM, SQL); a
// larger one counts as unreadable.
inline constexpr std::size_t kFileCap = std::size_t{16} << 20;
// The deepest directory that the size of a tree takes in (one open handle per level).
inline constexpr int kMaxDepth = 256;

// The unpacked tree, reached only beneath its root handle: no link is followed anywhere on a
// path, only regular files are read and directories listed.
class Tree {
 public:
  explicit Tree(sys::Beneath root) : root_(std::move(root)) {}
  const sys::Beneath& Root() const { return root_; }

  // The content of the regular file rel; nullopt when it is missing, not a regular file,
  // unreadable or longer than cap.
  std::optional<std::string> Read(const std::string& rel, std::size_t cap = kFileCap) const;

  struct Entry {
    std::string name;
    bool dir = false;
    bool regular = false;
    int64_t size = 0;
  };
  // The entries of the directory rel in byte order of their names (links seen as links);
  // nullopt when it cannot be listed.
  std::optional<std::vector<Entry>> List(const std::string& rel) const;
  // Whether something (a link included) is at rel.
  bool Exists(const std::string& rel) const;
  // Bytes of the regular files below rel, links not followed; 0 when it is missing.
  int64_t DirSize(const std::string& rel) const;

 private:
  sys::Beneath root_;
};

// The regular file rel beneath root, opened without following any link; nullopt when it is
// missing, of another type, unreadable or longer than cap.
std::optional<std::string> ReadFile(const sys::Beneath& root, const std::string& rel,
                                    std::size_t cap);
// Whether a name from the archive can stand as one file name: not empty, no "/" or NUL, neither
// "." nor "..".
bool OneComponent(std::string_view name);

// The lines of text: split at line feeds, one trailing carriage return dropped, lines longer
// than kLineMax left out.
std::vector<std::string_view> Lines(std::string_view text);
// One matching pair of single or double quotes removed; "~" reads as empty.
std::string Unquote(std::string_view v);

// key=value and key: value lines.
std::map<std::string, std::string> ParseKV(std::string_view text);
// name:value lines, names lower-cased.
std::map<std::string, std::string> ParseColon(std::string_view text);

struct UserdataMain {
  std::string main_domain;
  std::map<std::string, std::string> addons;  // addon domain -> the subdomain serving it
  std::vector<std::string> parked;
  std::vector<std::string> subdomains;
};
UserdataMain ParseUserdataMain(std::string_view text);

// The home list: /home/<user>, then the other non-empty lines of homedir_paths.
std::vector<std::string> HomeList(std::string_view user, std::string_view homedir_paths);
// A document root as written in the archive made relative to the first home that holds it, or
// def.
std::string RelDocroot(std::string_view path, const std::vector<std::string>& homes,
                       std::string_view def);
// "ea-php81", "alt-php74" or "php80" as "8.1", "7.4", "8.0"; anything else empty.
std::string PHPVersion(std::string_view v);

// A SHA-512 crypt text ("$6$…") that can stand as one field of a line-based password file: no
// blank, control character or ":".
bool SHA512Crypt(std::string_view h);
// The account password from the first line of shadow.
void ReadShadow(Manifest& m, std::string_view text);
// Database users from mysql.sql-auth.json and the GRANT lines of mysql.sql, limited to the
// manifest's databases.
void ReadDBUsers(Manifest& m, std::string_view auth_json, std::string_view grants_sql);
// The mailboxes of one domain's passwd, with its shadow and quota files; bytes gives the size of
// a mailbox's mail directory.
void ReadMailboxes(Manifest& m, MailDomain& d, std::string_view passwd,
                   const std::map<std::string, std::string>& shadow,
                   const std::map<std::string, std::string>& quota,
                   const std::function<int64_t(const std::string&)>& bytes);
// The forwarders and catch-all of one domain's va/ file.
void ReadForwarders(Manifest& m, MailDomain& d, std::string_view text);
// The additional FTP logins of proftpdpasswd.
void ReadFTP(Manifest& m, std::string_view text, const std::vector<std::string>& homes);
// The jobs and MAILTO of the account's crontab.
void ReadCron(Manifest& m, std::string_view text);
// The source's PHP binaries in a command replaced by this node's.
std::string RewritePHPBinaries(std::string_view command);
// The leaf certificate, chain and key of a PEM file; covers tells whether it is one of domain.
std::optional<CertFiles> CertFromPEM(std::string_view pem, std::string_view domain);

// The section readers of Parse, in the order it calls them after the databases.
void ParseMail(Manifest& m, const Tree& tree);
void ParseFTP(Manifest& m, const Tree& tree, const std::vector<std::string>& homes);
void ParseCron(Manifest& m, const Tree& tree);
void ParseDNS(Manifest& m, const Tree& tree);
void ParseSSL(Manifest& m, const Tree& tree);
void ParseDKIM(Manifest& m, const Tree& tree);

}  // namespace quillmar::cpmove::internal
