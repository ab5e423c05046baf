// .htaccess files of a site served by OpenLiteSpeed: read beneath the document root, parsed,
// evaluated into per-directory settings, and translated into virtual-host pieces. Everything read
// here is written by an account owner: nothing in it can make the reader block, recurse without
// bound or open up a directory that the file protects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "htaccess/parse.h"

namespace quillmar::htaccess {

// One rule of an IP decision: networks in normalised form ("192.0.2.0/24", "2001:db8::1/128").
struct IPRule {
  std::vector<std::string> IPs;
  bool Grant = false;
  bool operator==(const IPRule&) const = default;
};

// The first rule whose networks hold the client decides; without one, Default (true: allowed).
struct Decision {
  std::vector<IPRule> Rules;
  bool Default = false;
  bool operator==(const Decision&) const = default;
};

struct Auth {
  std::string Name;                // AuthName; may be empty
  std::string UserFile;            // absolute, inside the password-file directory
  std::vector<std::string> Users;  // empty: any user of the file
};

// A <Files> or <FilesMatch> section that limits access or sets headers.
struct Files {
  std::string Regex;  // RE2, matched against the requested file's base name
  std::optional<Decision> Access;
  std::vector<std::string> Headers;
};

struct Rewrite {
  std::optional<bool> Engine;
  bool Inherit = false;
  std::vector<std::string> Lines;  // RewriteBase, RewriteCond, RewriteRule lines
};

struct Expires {
  std::optional<bool> Active;
  std::string Default;              // "A<seconds>" or "M<seconds>"
  std::vector<std::string> ByType;  // "type=A<seconds>"
};

// The evaluated settings of one .htaccess file.
struct Dir {
  std::string Path;  // relative to the document root, "" for the root itself
  std::optional<Decision> Access;
  std::optional<htaccess::Auth> Auth;
  std::vector<htaccess::Files> Files;
  std::optional<htaccess::Rewrite> Rewrite;
  std::vector<std::string> Headers;
  std::optional<htaccess::Expires> Expires;
  std::vector<std::string> PHP;
  std::vector<std::string> Index;
  std::optional<bool> AutoIndex;
  std::vector<std::pair<std::string, std::string>> ErrorDocs;
  std::vector<std::string> Redirects;
  std::vector<std::string> MIME;
  std::vector<std::string> Warnings;  // at most 20
};

// The evaluated .htaccess files beneath docroot (which must lie inside home by text), sorted by
// path; password files must lie inside passwordDir. A .htaccess that is not read (a link, a
// special file, an oversized or unreadable file, one inside a skipped directory such as
// node_modules, .git, .svn or .hg, or below the depth limit) gives a record that denies its
// directory to everyone, with a warning that says why; so does a directory that cannot be looked
// into. A missing document root gives an empty list.
base::Result<std::vector<Dir>> Read(const std::string& home, const std::string& docroot,
                                    const std::string& password_dir);

// Evaluates the parsed file of the directory path (relative to the document root). Password files
// must lie inside home. Never fails: what cannot be honoured becomes a warning, and a directory or
// file section whose protection cannot be honoured is denied to everyone. unnamed: the lines the
// parser left out for want of a name, each given a warning.
Dir Evaluate(std::string_view path, const std::vector<Node>& nodes, std::string_view home,
             const std::vector<int>& unnamed = {});

// The pieces of an OpenLiteSpeed virtual host made from a site's .htaccess files.
struct OLS {
  std::vector<std::string> Rules;       // rewrite lines
  std::vector<std::string> Realms;      // realm blocks, each ending in a line break
  std::vector<std::string> Contexts;    // context blocks
  std::vector<std::string> ErrorPages;  // errorPage blocks
  bool ContextAC = false;               // some context carries access control
  std::vector<std::string> Warnings;
};

// Translates the evaluated files of one site (any order); realm names are realmBase_1, _2, ...
// Never fails. A directory or file section that is protected but cannot be expressed is denied.
OLS TranslateOLS(const std::vector<Dir>& dirs, std::string_view realm_base);

}  // namespace quillmar::htaccess
