/*
 * Turns an account into the directory layout of a cPanel account archive, and reads database users
 * out of an SQL users dump. Write first maps the sites onto cPanel's domain model, then builds the
 * text of each part from that mapping and hands it to a Writer. The Writer remembers its first
 * error and skips later writes, so Write makes its calls unchecked and looks at the error once at
 * the end. Things cPanel cannot represent are gathered as notes on the way and end up in the
 * README, which therefore has to be written after the other parts. Mailbox account files go to a
 * second root, home_extra.
 */
#include "pkgacct/pkgacct.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "sys/files.h"

namespace quillmar::pkgacct {

using base::Error;

// ---- users dumps ----

namespace {

// Captures the user name and the rest of the statement, where the password clause is. Users of
// hosts other than localhost do not match and are passed over.
const RE2& userLine() {
  static const RE2 re(
      R"((?i)^CREATE (?:OR REPLACE )?USER [`']([^`']+)[`']@[`']localhost[`'](.*)$)");
  return re;
}
// The capture includes the star, which Write later uses to recognise this kind of hash.
const RE2& hashExpr() {
  static const RE2 re(R"((?i)IDENTIFIED BY PASSWORD '(\*[0-9A-F]{40})')");
  return re;
}
// MariaDB writes VIA and MySQL writes WITH before the plugin name. IDENTIFIED BY PASSWORD does not
// match, so the two password forms stay apart.
const RE2& pluginExpr() {
  static const RE2 re(R"((?i)IDENTIFIED (?:VIA|WITH) (\w+))");
  return re;
}
// Captures privileges, database and user. The name must be followed by .* so grants on a single
// table do not match, while a global grant yields the database "*".
const RE2& grantLine() {
  static const RE2 re(R"((?i)^GRANT (.+?) ON (\S+)\.\* TO [`']([^`']+)[`']@[`']localhost[`'])");
  return re;
}

// Changes ASCII letters alone and so does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// "\_" and "\%" back to "_" and "%", in one pass.
std::string unescapeDB(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash before another character, or at the very end, is kept: a\_b becomes a_b, but a\b
    // stays as it is.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '_' || s[i + 1] == '%')) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Works line by line and creates a user at the first CREATE USER or GRANT that names it, so either
// kind may come first and the result keeps the order of first appearance. Lines of other kinds are
// ignored.
std::vector<DBUser> ParseUsers(std::string_view dump) {
  std::vector<DBUser> users;
  // The returned reference points into the vector and is good until the next call adds a user;
  // each line therefore calls this once.
  auto find = [&](const std::string& name) -> DBUser& {
    for (auto& u : users) {
      if (u.Name == name) return u;
    }
    users.push_back(DBUser{.Name = name});
    return users.back();
  };
  for (const auto& raw : base::split(dump, "\n")) {
    std::string line = base::trim_space(raw);
    if (line.ends_with(';')) line.pop_back();
    std::string name, rest, privs, db, hash, plugin;
    if (RE2::FullMatch(line, userLine(), &name, &rest)) {
      DBUser& u = find(name);
      if (RE2::PartialMatch(rest, hashExpr(), &hash)) u.Hash = upper(hash);
      // A plugin is recorded just for users without a hash; for those with one the plugin name is
      // filled in at the end.
      if (RE2::PartialMatch(rest, pluginExpr(), &plugin) && u.Hash.empty()) {
        u.Plugin = base::to_lower_ascii(plugin);
      }
    } else if (RE2::PartialMatch(line, grantLine(), &privs, &db, &name)) {
      DBUser& u = find(name);
      // Read before the global grant is skipped below, because GRANT USAGE ON *.* is a line that
      // can carry the hash. A hash already known is kept.
      if (u.Hash.empty() && RE2::PartialMatch(line, hashExpr(), &hash)) u.Hash = upper(hash);
      std::string_view d = db;
      while (!d.empty() && (d.front() == '`' || d.front() == '\'')) d.remove_prefix(1);
      while (!d.empty() && (d.back() == '`' || d.back() == '\'')) d.remove_suffix(1);
      // A global grant belongs to no database, so it adds nothing to Grants.
      if (d == "*") continue;
      std::string dbname = unescapeDB(d);
      std::string p = upper(base::trim_space(privs));
      if (p == "USAGE") continue;
      // An empty list stands for all privileges; Write turns it back into ALL PRIVILEGES.
      if (p == "ALL PRIVILEGES" || p == "ALL") {
        u.Grants[dbname] = {};
        continue;
      }
      std::vector<std::string> list;
      // "SELECT, INSERT" becomes the two entries SELECT and INSERT.
      for (const auto& item : base::split(p, ",")) {
        std::string t = base::trim_space(item);
        if (!t.empty()) list.push_back(std::move(t));
      }
      u.Grants[dbname] = std::move(list);
    }
  }
  for (auto& u : users) {
    // A hash of the starred form is what mysql_native_password stores, so the plugin follows from
    // it.
    if (!u.Hash.empty() && u.Plugin.empty()) u.Plugin = "mysql_native_password";
  }
  return users;
}

// ---- the writer ----

namespace {

// Keeps a value on one line in files where a line break would start a new entry, such as the cp
// file, the crontab and the zones.
std::string sanitizeLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns plain text bare and wraps the rest in single quotes, where YAML's only escape is a
// doubled quote: it's becomes 'it''s'.
std::string yamlStr(std::string_view s) {
  // An empty value has to be quoted, since YAML reads a bare nothing as null; outer spaces would
  // be dropped, and a leading dash could start a list item.
  bool quote = s.empty() || s.find_first_of(":#{}[],&*?|<>=!%@`'\"\n") != std::string_view::npos ||
               s.front() == '-' || isSpace(s.front()) || isSpace(s.back());
  if (!quote) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The reverse of unescapeDB, for database names in GRANT, where _ and % are wildcards: a_b becomes
// a\_b.
std::string cpEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '_' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

bool startsWithWWW(std::string_view s) {
  return s.starts_with("www.");
}

// The public key of a PEM private key (PKCS #1 RSA or PKCS #8 of a key that can sign), as a PEM
// "PUBLIC KEY" block; empty when none can be derived.
std::string publicKey(std::string_view pem) {
  // The BIO reads straight from pem without copying it, so pem must outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!in) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Just the first PEM block is read. Its type name is not used; the key format is found by trying
  // to decode the bytes.
  if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) return {};
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(
      data, [](unsigned char* p) { OPENSSL_free(p); });
  EVP_PKEY* key = nullptr;
  const unsigned char* p = der.get();
  key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);  // PKCS #1
  if (key == nullptr) {
    // Decoding may have moved p, so it goes back to the start before the second attempt.
    p = der.get();
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len); info != nullptr) {
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      // Refuses key types made for key exchange alone, such as X25519, which could not have signed
      // mail.
      if (key != nullptr && EVP_PKEY_can_sign(key) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
      }
    }
  }
  if (key == nullptr) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  unsigned char* spki = nullptr;
  // With a null spki, OpenSSL allocates the buffer itself, and the caller has to release it with
  // OPENSSL_free.
  int n = i2d_PUBKEY(key, &spki);
  if (n <= 0) return {};
  std::string raw(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(n));
  OPENSSL_free(spki);
  std::string b64 = base::base64_encode(raw);
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  // PEM bodies are broken at 64 characters: the 392 characters of a 2048-bit RSA key give six full
  // lines and one of 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END PUBLIC KEY-----\n";
}

// Writes the files of the layout beneath root; keeps the first failure and skips every write after
// it.
class Writer {
 public:
  explicit Writer(std::string root) : root_(std::move(root)) {}

  // Used for directories that must be there even when no file goes into them.
  void dir(std::string_view rel) {
    if (err_) return;
    auto path = target(rel);
    if (!path) return record(std::move(path).error());
    if (auto r = sys::MkdirAll(*path, 0700, 0700); !r) record(std::move(r).error());
  }

  // Creates the parent directories as needed and replaces the content of an existing file, so the
  // last write to a path wins.
  void file(std::string_view rel, std::string_view text) {
    if (err_) return;
    auto target_path = target(rel);
    if (!target_path) return record(std::move(target_path).error());
    const std::string& path = *target_path;
    if (auto r = sys::MkdirAll(sys::DirOf(path), 0700, 0700); !r) {
      record(std::move(r).error());
      return;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
    // is not written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      record(Error::os("open", path, errno));
      return;
    }
    auto fail = [&](std::string_view op) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      record(Error::os(op, path, e));
    };
    // The mode given to open is used just for a file it creates, and the umask narrows it; this
    // sets it for an existing file too. The files include password hashes and private keys.
    if (::fchmod(fd, 0600) != 0) return fail("chmod");
    // One write may take just part of the text, so the loop drops what was written and goes on. A
    // call interrupted by a signal is repeated.
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write");
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write no earlier than here.
    if (::close(fd) != 0) record(Error::os("close", path, errno));
  }

  // Later errors are dropped, so the caller sees the original cause. Write also uses this to hand
  // over an error from its second Writer.
  void record(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const std::optional<Error>& err() const { return err_; }
  std::vector<std::string> notes;

 private:
  // A name from the account (a domain, a zone) never leads out of the root.
  base::Result<std::string> target(std::string_view rel) const {
    // Checked part by part: "va/../x" fails at "..", and "a//b" or a leading slash fails at the
    // empty part.
    for (const auto& part : base::split(rel, "/")) {
      if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
        return Error(fmt::format("invalid path in the account layout: {}", base::quote(rel)));
      }
    }
    return root_ + "/" + std::string(rel);
  }

  std::string root_;
  std::optional<Error> err_;
};

// For an addon domain, name is the cPanel subdomain made for it and the domain itself is the first
// alias.
struct Vhost {
  std::string name;
  std::string docroot;  // relative to the home
  std::vector<std::string> aliases;
  std::string php;
};

// The subdomains include those made for addon domains, and dnsDomains holds the names besides the
// main domain that get a DNS entry of their own.
struct DomainLayout {
  std::vector<Vhost> vhosts;
  std::map<std::string, std::string> addons;  // addon domain -> its cPanel subdomain
  std::vector<std::string> parked;
  std::vector<std::string> subdomains;
  std::vector<std::string> notes;
  std::vector<std::string> dnsDomains;
};

// 8.2 becomes ea-php82. An empty version stays empty, and Write then leaves the phpversion line
// out.
std::string phpLabel(const std::string& version) {
  std::string v;
  for (char c : version) {
    if (c != '.') v += c;
  }
  return v.empty() ? std::string() : "ea-php" + v;
}

// Maps the account's sites onto cPanel's one main domain with parked, addon and sub domains.
DomainLayout layout(const std::string& primary, const model::Account& acct, const Manifest& mf) {
  DomainLayout out;
  std::map<std::string, std::string> types;
  // A type from the manifest takes precedence over the guess from the name made below.
  for (const auto& s : mf.sites) types[base::to_lower_ascii(s.domain)] = s.type;
  // Holds the main domain and each real site, so that a subdomain made up for an addon cannot take
  // a name already in use.
  std::set<std::string> taken = {primary};
  for (const auto& s : acct.sites) taken.insert(base::to_lower_ascii(s.domain));

  std::vector<model::Site> sites = acct.sites;
  // Brings the main domain to the front and leaves the other sites in their order.
  std::stable_partition(sites.begin(), sites.end(),
                        [&](const model::Site& s) { return s.domain == primary; });
  for (const auto& site : sites) {
    const std::string d = base::to_lower_ascii(site.domain);
    std::string kind;
    // An empty type counts as none. With main domain main.test, blog.main.test is then a subdomain
    // and shop.test an addon; the dot in the comparison keeps xmain.test from passing as a
    // subdomain.
    if (auto it = types.find(d); it != types.end() && !it->second.empty()) {
      kind = it->second;
    } else if (d == primary) {
      kind = "primary";
    } else if (d.ends_with("." + primary)) {
      kind = "subdomain";
    } else {
      kind = "addon";
    }
    const std::string php =
        phpLabel(site.php_version.empty() ? acct.php_version : site.php_version);
    const std::string docroot = acct.SiteFor(site).docroot;
    std::vector<std::string> other_aliases;
    for (const auto& a : site.aliases) {
      // Aliases with www are left out of the notes, because the vhosts get a www name anyway.
      if (!startsWithWWW(a)) other_aliases.push_back(a);
    }
    if (kind == "primary") {
      out.vhosts.push_back({d, docroot, site.aliases, php});
      // The main domain's aliases stay on its vhost and are listed as parked domains as well,
      // except for www names.
      for (const auto& a : site.aliases) {
        std::string la = base::to_lower_ascii(a);
        if (startsWithWWW(la)) continue;
        out.parked.push_back(la);
        out.dnsDomains.push_back(la);
      }
    } else if (kind == "subdomain") {
      out.vhosts.push_back({d, docroot, {}, php});
      out.subdomains.push_back(d);
      if (!other_aliases.empty()) {
        out.notes.push_back(
            fmt::format("aliases of the subdomain {} ({}): cPanel has no aliases for subdomains", d,
                        base::join(other_aliases, ", ")));
      }
    } else {
      // Builds the subdomain label from the letters and digits before the first dot: my-shop.test
      // gives myshop.
      std::string label;
      for (char c : d.substr(0, d.find('.'))) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) label += c;
      }
      if (label.empty()) label = "addon";
      std::string sub;
      // Tries the bare label first and then adds numbers: shop.main.test, shop1.main.test,
      // shop2.main.test. It ends because the set of taken names is finite.
      for (int n = 0;; ++n) {
        sub = (n == 0 ? label : label + std::to_string(n)) + "." + primary;
        if (!taken.contains(sub)) break;
      }
      // Reserved at once, so that a later addon with the same label gets the next number.
      taken.insert(sub);
      out.addons[d] = sub;
      out.subdomains.push_back(sub);
      out.dnsDomains.push_back(d);
      // The vhost is named after the made-up subdomain, so the real domain has to be an alias to
      // be served. A www name repeated in the site's own aliases is dropped by serverAliases.
      std::vector<std::string> aliases = {d, "www." + d};
      aliases.insert(aliases.end(), site.aliases.begin(), site.aliases.end());
      out.vhosts.push_back({sub, docroot, std::move(aliases), php});
      if (!other_aliases.empty()) {
        out.notes.push_back(fmt::format(
            "aliases of the addon domain {} ({}): cPanel parks domains on the main domain only", d,
            base::join(other_aliases, ", ")));
      }
    }
  }
  return out;
}

// The names a vhost answers to besides its own.
std::string serverAliases(const Vhost& v, const std::string& primary) {
  std::vector<std::string> list = {"www." + v.name};
  if (v.name == primary) list.push_back("mail." + primary);
  for (const auto& a : v.aliases) {
    // Skips names already listed and so keeps the first place of each.
    if (a == "www." + v.name || std::find(list.begin(), list.end(), a) != list.end()) continue;
    list.push_back(a);
  }
  return base::join(list, " ");
}

// The key cPanel names a subdomain by: the longest owner-domain ending replaced by "_" and it.
class SubKeys {
 public:
  SubKeys(const std::string& primary, const DomainLayout& l) {
    owners_.push_back(primary);
    for (const auto& [d, _] : l.addons) owners_.push_back(d);
    owners_.insert(owners_.end(), l.parked.begin(), l.parked.end());
    // Longest first, so the closest owner wins: with owners main.test and b.main.test,
    // a.b.main.test becomes a_b.main.test and not a.b_main.test.
    std::stable_sort(owners_.begin(), owners_.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }
  std::string operator()(const std::string& n) const {
    for (const auto& o : owners_) {
      // Needs at least one character before the dot, so an owner domain itself comes back
      // unchanged. For blog.main.test the first 4 characters are kept, giving blog_main.test.
      if (n.size() > o.size() + 1 && n.ends_with("." + o)) {
        return n.substr(0, n.size() - o.size() - 1) + "_" + o;
      }
    }
    return n;
  }

 private:
  std::vector<std::string> owners_;
};

// One login in the authentication JSON. Write fills pass_hash with the hex form of the hash text,
// so the leading star appears as 2a.
struct AuthEntry {
  std::string auth_plugin;
  std::string pass_hash;
};
BOOST_DESCRIBE_STRUCT(AuthEntry, (), (auth_plugin, pass_hash))

std::int64_t daysSinceEpoch() {
  // Whole days in UTC, the unit of the last-change field in a shadow line.
  return base::Time::now().unix_seconds() / 86400;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Fills stage, and home_extra if it is not empty. A failure does not remove files already written,
// so after an error the caller is left with a partial tree.
base::Result<void> Write(const std::string& stage, const std::string& home_extra,
                         const PackInput& in) {
  const model::Account& acct = in.Account;
  const Manifest& mf = in.Manifest;
  // One time serves the cp file, the zone headers and the README, so they agree with each other.
  const base::Time t = in.Time.is_zero() ? base::Time::now() : in.Time;
  const std::int64_t secs = t.unix_seconds();

  // The manifest decides, then the account's first site. With neither, Write fails before it has
  // created anything.
  std::string primary = base::to_lower_ascii(mf.primary_domain);
  if (primary.empty() && !acct.sites.empty()) primary = acct.sites.front().domain;
  if (primary.empty()) {
    return Error(fmt::format("account {} has no primary domain", acct.username));
  }
  // The layout comes first because SubKeys takes the addon and parked domains from it as owners.
  const DomainLayout l = layout(primary, acct, mf);
  const SubKeys key(primary, l);
  const std::string& user = acct.username;
  const std::string uid = std::to_string(acct.uid);

  Writer w(stage);
  w.file("version", "pkgacct version: 10\narchive version: 4\n");
  w.file("homedir_paths", acct.home + "\n");
  w.file("meta/hostname", in.Hostname + "\n");
  w.file("meta/homedir_paths", acct.home + "\n");
  w.file("shadow", acct.password_hash + "\n");

  // cp/<user>
  {
    // A list of pairs and not a map, so the keys are written in the order given here.
    std::vector<std::pair<std::string, std::string>> kv = {{"BWLIMIT", "unlimited"},
                                                           {"CONTACTEMAIL", mf.contact_email},
                                                           {"CONTACTEMAIL2", ""},
                                                           {"DEMO", "0"},
                                                           {"DNS", primary}};
    // The main domain has the plain DNS key, so two further domains become DNS1 and DNS2.
    for (std::size_t i = 0; i < l.dnsDomains.size(); ++i) {
      kv.emplace_back("DNS" + std::to_string(i + 1), l.dnsDomains[i]);
    }
    kv.insert(kv.end(), {{"FEATURELIST", "default"},
                         {"HASCGI", "1"},
                         {"HASDKIM", "1"},
                         {"HASSPF", "1"},
                         {"IP", mf.ip},
                         {"LANG", "en"},
                         {"LOCALE", "en"}});
    for (const char* k :
         {"MAXADDON", "MAXFTP", "MAXLST", "MAXPARK", "MAXPOP", "MAXSQL", "MAXSUB"}) {
      kv.emplace_back(k, "unlimited");
    }
    kv.insert(kv.end(), {{"MTIME", std::to_string(secs)},
                         {"OWNER", "root"},
                         {"PLAN", mf.package.empty() ? std::string("default") : mf.package},
                         {"RS", "jupiter"},
                         {"STARTDATE", std::to_string(secs)},
                         {"USER", user},
                         {"UTF8MAILBOX", "1"}});
    std::string text;
    for (const auto& [k, v] : kv) text += k + "=" + sanitizeLine(v) + "\n";
    w.file("cp/" + user, text);
  }

  // userdata/main and one file per vhost
  {
    std::string text = "---\n";
    // Empty collections are written as {} or [], because a key with nothing after it would read as
    // null in YAML.
    if (l.addons.empty()) {
      text += "addon_domains: {}\n";
    } else {
      text += "addon_domains:\n";
      for (const auto& [d, sub] : l.addons) text += "  " + d + ": " + sub + "\n";
    }
    text += "cp_php_magic_include_path.conf: 0\nmain_domain: " + primary + "\n";
    if (l.parked.empty()) {
      text += "parked_domains: []\n";
    } else {
      text += "parked_domains:\n";
      for (const auto& d : l.parked) text += "  - " + d + "\n";
    }
    if (l.subdomains.empty()) {
      text += "sub_domains: []\n";
    } else {
      text += "sub_domains:\n";
      for (const auto& d : l.subdomains) text += "  - " + d + "\n";
    }
    w.file("userdata/main", text);
  }
  // Each file is named after its vhost, so an addon domain is described under its subdomain.
  for (const auto& v : l.vhosts) {
    std::string text =
        "---\ncustomlog:\n  - format: combined\n    target: /etc/apache2/logs/domlogs/" + v.name +
        "\n";
    text += "documentroot: " + yamlStr(base::paths::join({acct.home, v.docroot})) + "\n";
    text += "group: " + user + "\nhascgi: 1\nhomedir: " + acct.home + "\nip: " + yamlStr(mf.ip) +
            "\nowner: root\nphpopenbasedirprotect: 1\n";
    if (!v.php.empty()) text += "phpversion: " + v.php + "\n";
    text += "port: 80\nserveradmin: webmaster@" + v.name +
            "\nserveralias: " + serverAliases(v, primary) + "\nservername: " + v.name + "\n";
    // Off is quoted because YAML 1.1 parsers read the bare word as a boolean.
    text += "usecanonicalname: 'Off'\nuser: " + user + "\n";
    w.file("userdata/" + v.name, text);
  }

  // sds, sds2, pds, addons
  {
    std::string sds, sds2;
    // Both files list the subdomains in the same order; sds2 adds the document root, as in
    // blog_main.test=public_html/blog.
    for (const auto& sub : l.subdomains) {
      sds += key(sub) + "\n";
      std::string docroot;
      // layout adds a vhost of the same name for each subdomain it lists, so this search finds
      // one.
      for (const auto& v : l.vhosts) {
        if (v.name == sub) {
          docroot = v.docroot;
          break;
        }
      }
      sds2 += key(sub) + "=" + docroot + "\n";
    }
    w.file("sds", sds);
    w.file("sds2", sds2);
    w.file("pds", joinLines(l.parked));
    std::vector<std::string> addon_lines;
    // Ties an addon domain to the key of its subdomain: shop.test=shop_main.test.
    for (const auto& [d, sub] : l.addons) addon_lines.push_back(d + "=" + key(sub));
    std::sort(addon_lines.begin(), addon_lines.end());
    w.file("addons", joinLines(addon_lines));
  }

  // databases
  {
    for (const auto& db : in.Databases) {
      w.file("mysql/" + db + ".create", "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `" + db +
                                            "` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n");
    }
    std::string sql;
    std::map<std::string, std::map<std::string, AuthEntry>> auth;
    for (const auto& u : in.DBUsers) {
      const std::string who = "'" + u.Name + "'@'localhost'";
      // Just a hash with the leading star can be carried over as a password. Other users are still
      // written, but without one, and get a note.
      const bool native = !u.Hash.empty() && u.Hash.front() == '*';
      if (native) {
        // USAGE gives no privilege by itself; the line is there for the login and its password,
        // and comes before the user's database grants.
        sql += "GRANT USAGE ON *.* TO " + who + " IDENTIFIED BY PASSWORD '" + u.Hash + "';\n";
        auth[u.Name]["localhost"] = {u.Plugin.empty() ? "mysql_native_password" : u.Plugin,
                                     base::hex_encode(u.Hash)};
      } else {
        sql += "GRANT USAGE ON *.* TO " + who + ";\n";
        w.notes.push_back("the password of database user " + u.Name +
                          " (it does not use mysql_native_password): set it again on cPanel");
      }
      // An empty privilege list means all of them, as ParseUsers stores it. The name is escaped so
      // that the underscore in alice_db matches itself and not any one character.
      for (const auto& [db, privs] : u.Grants) {
        sql += "GRANT " +
               (privs.empty() ? std::string("ALL PRIVILEGES") : base::join(privs, ", ")) + " ON `" +
               cpEscape(db) + "`.* TO " + who + ";\n";
      }
    }
    w.file("mysql.sql", sql);
    w.file("mysql.sql-auth.json", json::encode(auth) + "\n");
  }

  // mail
  if (acct.mail) {
    const bool account_filters = !acct.mail->filters.empty();
    const std::int64_t days = daysSinceEpoch();
    for (const auto& md : acct.mail->domains) {
      const std::string dom = base::to_lower_ascii(md.domain);
      // Without home_extra there is nowhere to put mailbox accounts, so they are skipped;
      // forwarders and the catch-all below are written regardless.
      if (!md.mailboxes.empty() && !home_extra.empty()) {
        std::string passwd, shadow, quota;
        for (const auto& mb : md.mailboxes) {
          // The mailboxes share the account's uid, which is used as the group id too; their
          // directories are under mail/<domain>/<mailbox> in the home.
          passwd += fmt::format("{}:x:{}:{}::{}/mail/{}/{}:{}\n", mb.user, acct.uid, acct.uid,
                                acct.home, dom, mb.user, acct.home);
          shadow += fmt::format("{}:{}:{}::::::\n", mb.user, mb.password_hash, days);
          // Megabytes become bytes: 250 gives 262144000. A mailbox with a quota of 0 gets no line.
          if (mb.quota_mb > 0) quota += fmt::format("{}:{}\n", mb.user, mb.quota_mb * 1048576);
        }
        Writer extra(home_extra);
        extra.file("etc/" + dom + "/passwd", passwd);
        extra.file("etc/" + dom + "/shadow", shadow);
        extra.file("etc/" + dom + "/quota", quota);
        // Passing the error on stops the main Writer as well, so Write cannot report success with
        // mailbox files missing.
        if (extra.err()) w.record(*extra.err());
      }
      std::string va;
      for (const auto& f : md.forwarders) {
        va += f.source + "@" + dom + ": " + base::join(f.dest, ",") + "\n";
      }
      // The order of these cases matters: forwarding the whole domain overrides the default
      // address, and a default without an @, including an empty one, rejects unknown recipients.
      if (!md.forward_to.empty()) {
        va += "*: *@" + md.forward_to + "\n";
      } else if (md.default_ == ":blackhole:") {
        va += "*: :blackhole:\n";
      } else if (md.default_.find('@') == std::string::npos) {
        va += "*: :fail: No Such User Here\n";
      } else {
        va += "*: " + md.default_ + "\n";
      }
      w.file("va/" + dom, va);
      w.file("vf/" + dom, "");
      // Gathers the filters of the account and of the domain's mailboxes into one flag, so a
      // domain gets at most one note.
      bool filters = account_filters;
      for (const auto& mb : md.mailboxes) filters = filters || !mb.filters.empty() || mb.vacation;
      if (filters) {
        w.notes.push_back("email filters and autoresponders of " + dom +
                          " (Quillmar uses Sieve): set them up again in cPanel");
      }
    }
  }

  // FTP logins
  {
    // Trailing slashes go, so that the comparison with home + "/" below works.
    std::string home = acct.home;
    while (home.size() > 1 && home.ends_with('/')) home.pop_back();
    std::string text =
        fmt::format("{}:{}:{}:{}::{}:/bin/ftpsh\n", user, acct.password_hash, uid, uid, acct.home);
    for (const auto& line : base::split(in.FTPPasswd, "\n")) {
      auto f = base::split(line, ":");
      // The directory is the sixth field, so shorter lines, empty ones among them, are passed
      // over. The account's own login was written above and must not appear twice.
      if (f.size() < 6 || f[0].empty() || f[0] == user) continue;
      std::string dir = f[5];
      // The /./ marks where the login's root ends: /home/alice/./site becomes /home/alice/site.
      if (auto p = dir.find("/./"); p != std::string::npos) dir.replace(p, 3, "/");
      if (dir.ends_with('/')) dir.pop_back();
      // Keeps just directories at or below the home. The slash matters: without it /home/alice2
      // would pass for /home/alice.
      if (dir != home && !dir.starts_with(home + "/")) continue;
      // Name, password hash and directory are kept, while the ids are replaced with the account's
      // uid.
      text += fmt::format("{}:{}:{}:{}:{}:{}:/bin/ftpsh\n", f[0], f[1], uid, uid, user, dir);
    }
    w.file("proftpdpasswd", text);
  }

  // cron
  if (!mf.cron.empty()) {
    std::string text;
    if (!mf.cron_email.empty()) text += "MAILTO=\"" + sanitizeLine(mf.cron_email) + "\"\n";
    // Variables come before the jobs, because cron applies a setting to the lines that follow it.
    text += "SHELL=\"/bin/bash\"\n";
    for (const auto& c : mf.cron) {
      text += sanitizeLine(c.schedule) + " " + sanitizeLine(c.command) + "\n";
    }
    w.file("cron/" + user, text);
  }

  // DNS zones
  for (const auto& z : mf.dns) {
    std::string name = base::to_lower_ascii(z.zone);
    if (name.ends_with('.')) name.pop_back();
    // The zone name becomes a file name, so one with a slash or a space is skipped, as is the root
    // zone, which is empty once its dot is gone.
    if (name.empty() || name.find_first_of("/ ") != std::string::npos) continue;
    std::string text = fmt::format(
        "; cPanel first:11.0 (update_time):{} Cpanel::ZoneFile::VERSION:1.3 hostname:{}\n", secs,
        in.Hostname);
    text += "; Zone file for " + name + " (Quillmar)\n$TTL 14400\n";
    std::vector<const Record*> recs;
    // Two passes put the SOA record first, where a zone file needs it, and keep the other records
    // in their order. The pointers refer to the manifest's records, which do not change meanwhile.
    for (const auto& r : z.records) {
      if (r.type == "SOA") recs.push_back(&r);
    }
    for (const auto& r : z.records) {
      if (r.type != "SOA") recs.push_back(&r);
    }
    for (const Record* r : recs) {
      std::string owner = r->name.ends_with('.') ? r->name : r->name + ".";
      // A TTL below 1 falls back to 14400, the same value as the $TTL line above.
      text += fmt::format("{}\t{}\tIN\t{}\t{}\n", owner, r->ttl < 1 ? 14400 : r->ttl,
                          upper(r->type), sanitizeLine(r->content));
    }
    w.file("dnszones/" + name + ".db", text);
  }

  // certificates
  if (in.Certs != nullptr) {
    for (const auto& s : acct.sites) {
      // Sites without a certificate are skipped. Key and chain share one file, with the key first.
      if (auto c = in.Certs->Cert(s.domain)) {
        w.file("apache_tls/" + base::to_lower_ascii(s.domain), c->key + "\n" + c->chain);
      }
    }
  }

  // DKIM keys
  if (in.DKIM != nullptr && acct.mail) {
    for (const auto& md : acct.mail->domains) {
      // Both must hold: signing is enabled for the domain and a key is found.
      if (!md.dkim) continue;
      auto k = in.DKIM->DKIMKey(md.domain);
      if (!k) continue;
      const std::string dom = base::to_lower_ascii(md.domain);
      w.file("domainkeys/private/" + dom, *k);
      // The public half is derived from the private key; when that fails, the private key is still
      // written and the public file is left out.
      if (std::string pub = publicKey(*k); !pub.empty()) w.file("domainkeys/public/" + dom, pub);
    }
  }

  // Makes sure these directories exist even when nothing above wrote into them, as for an account
  // without mail or databases.
  for (const char* d : {"va", "vf", "vad", "mm", "mms", "psql", "logs", "ssl", "sslkeys",
                        "sslcerts", "suspended", "bandwidth", "counters", "cron", "dnszones",
                        "domainkeys/private", "domainkeys/public", "mysql", "apache_tls"}) {
    w.dir(d);
  }

  // Quillmar's own data travels along in its own directory. The manifest and the users dump are
  // left out when empty, while the account record is written each time.
  if (!in.ManifestJSON.empty()) w.file("quillmar/manifest.json", in.ManifestJSON);
  w.file("quillmar/account.json", json::encode(acct, {.indent = " "}) + "\n");
  if (!in.UsersSQL.empty()) w.file("quillmar/users.sql", in.UsersSQL);

  // Read after the last part that can add a note; one added later would be missing from the
  // README.
  std::vector<std::string> notes = w.notes;
  notes.insert(notes.end(), l.notes.begin(), l.notes.end());
  std::string readme =
      "Quillmar account backup in cPanel format, made " +
      base::format_rfc3339_nano(t.truncate(std::chrono::seconds(1))) + " on " + in.Hostname +
      ".\nRestore on cPanel & WHM with: /scripts/restorepkg cpmove-" + user + ".tar.gz\n";
  if (!notes.empty())
    readme += "\nNot carried over to cPanel:\n- " + base::join(notes, "\n- ") + "\n";
  w.file("quillmar/README.txt", readme);

  // The only look at the Writer's error, which is the first one recorded by the calls above.
  if (w.err()) return *w.err();
  return base::ok();
}

}  // namespace quillmar::pkgacct
