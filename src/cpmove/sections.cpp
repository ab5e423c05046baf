// The section readers of an unpacked cPanel archive: mail, FTP logins, cron jobs, DNS zones,
// certificates and DKIM keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include "base/fd.h"
#include "base/strings.h"
#include "cpmove/manifest.h"
#include "cpmove/readers.h"
#include "sys/beneath.h"
#include "validate/validate.h"

namespace quillmar::cpmove {
namespace internal {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr std::size_t kRegularCap = 1048576;

const RE2& localPartRE() {
  static const RE2 re(R"(^[a-z0-9]([a-z0-9_+-]|\.[a-z0-9_+-]){0,63}$)");
  return re;
}
const RE2& cronVarRE() {
  static const RE2 re(R"(^([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$)");
  return re;
}
const RE2& cronFieldRE() {
  static const RE2 re(R"(^[0-9*/,\-]{1,64}$)");
  return re;
}
const RE2& phpBinaryRE() {
  static const RE2 re(
      R"((?:/opt/cpanel/ea-php(\d)(\d)/root/usr/bin/php(?:-cgi)?|/usr/local/bin/ea-php(\d)(\d)|/opt/alt/php(\d)(\d)/usr/bin/php)\b)");
  return re;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCronShortcuts = {{
    {"@hourly", "0 * * * *"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"},
    {"@monthly", "0 0 1 * *"},
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
}};

bool localPartOK(std::string_view s) {
  return RE2::FullMatch(s, localPartRE());
}

// The quota in MiB, rounded up; 0 for none or for what is not a positive number.
int64_t quotaMB(const std::string& value) {
  auto v = base::parse_int(value);
  if (!v.ok() || *v <= 0) return 0;
  return *v / kMiB + (*v % kMiB != 0 ? 1 : 0);
}

std::string cronLine(std::string_view line) {
  return base::cut_bytes(line, 80);
}

// The rest of a crontab line after its five schedule fields.
std::string afterFiveFields(std::string_view line) {
  std::size_t i = 0;
  for (int k = 0; k < 5; ++k) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  return base::trim_space(line.substr(i));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

struct PemBlock {
  std::string type;
  std::string der;
  std::string pem;
};

// The PEM blocks of text in order; text between blocks and blocks that do not decode are passed
// over.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  if (text.size() > kFileCap) return out;
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return out;
  for (;;) {
    const long before = BIO_pending(in.get());
    if (before <= 0) break;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      if (BIO_pending(in.get()) >= before) break;
      continue;
    }
    std::unique_ptr<char, OpenSSLFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSSLFree> d(data);
    PemBlock b;
    b.type = name;
    b.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    std::unique_ptr<BIO, BioFree> o(BIO_new(BIO_s_mem()));
    if (o && PEM_write_bio(o.get(), name, header, data, len) > 0) {
      char* p = nullptr;
      long k = BIO_get_mem_data(o.get(), &p);
      b.pem.assign(p, static_cast<std::size_t>(k));
    }
    out.push_back(std::move(b));
  }
  ERR_clear_error();
  return out;
}

std::string nameEntry(X509_NAME* n, int nid, bool last) {
  int idx = -1, found = -1;
  while ((idx = X509_NAME_get_index_by_NID(n, nid, idx)) >= 0) {
    found = idx;
    if (!last) break;
  }
  if (found < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, found));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::optional<std::string> ReadFile(const sys::Beneath& root, const std::string& rel,
                                    std::size_t cap) {
  // A device or FIFO is never opened: opening one can have effects of its own.
  auto lst = root.Lstat(rel);
  if (!lst.ok() || !S_ISREG(lst->st_mode)) return std::nullopt;
  base::unique_fd fd(sys::OpenBeneath(root.Fd(), rel, O_RDONLY, 0, sys::Links::Refuse));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > static_cast<off_t>(cap)) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool SHA512Crypt(std::string_view h) {
  return h.starts_with("$6$") && std::none_of(h.begin(), h.end(), [](char c) {
           auto u = static_cast<unsigned char>(c);
           return u <= ' ' || u == 0x7f || c == ':';
         });
}

std::map<std::string, std::string> ParseColon(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view raw : Lines(text)) {
    const std::string line = base::trim_space(raw);
    const std::size_t a = line.find(':');
    if (a == std::string::npos || a == 0) continue;
    const std::size_t b = line.find(':', a + 1);
    out[base::to_lower_ascii(line.substr(0, a))] =
        line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  }
  return out;
}

void ReadMailboxes(Manifest& m, MailDomain& d, std::string_view passwd,
                   const std::map<std::string, std::string>& shadow,
                   const std::map<std::string, std::string>& quota,
                   const std::function<int64_t(const std::string&)>& bytes) {
  for (std::string_view line : Lines(passwd)) {
    const std::string local =
        base::to_lower_ascii(base::trim_space(line.substr(0, line.find(':'))));
    if (local.empty()) continue;
    if (!localPartOK(local)) {
      m.warn("Skipped mailbox {}@{} (unsupported name).", local, d.domain);
      continue;
    }
    Mailbox mb;
    mb.user = local;
    auto sh = shadow.find(local);
    const std::string hash = sh == shadow.end() ? std::string() : sh->second;
    if (hash.starts_with("$5$") || hash.starts_with("$1$")) {
      m.warn("Mailbox {}@{} uses an older password hash; set a new password.", local, d.domain);
    } else if (!SHA512Crypt(hash)) {
      m.warn("Mailbox {}@{} has no usable password hash; set a new password.", local, d.domain);
    } else {
      mb.password_hash = hash;
    }
    if (auto q = quota.find(local); q != quota.end()) mb.quota_mb = quotaMB(q->second);
    mb.bytes = bytes(local);
    d.mailboxes.push_back(std::move(mb));
  }
}

void ReadForwarders(Manifest& m, MailDomain& d, std::string_view text) {
  for (std::string_view raw : Lines(text)) {
    const std::string line = base::trim_space(raw);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.starts_with('#')) continue;
    std::string key = base::to_lower_ascii(base::trim_space(line.substr(0, colon)));
    const std::string value = base::trim_space(line.substr(colon + 1));
    if (const std::size_t at = key.find('@'); at != std::string::npos && at > 0) {
      if (key.substr(at + 1) != d.domain) continue;
      key.resize(at);
    }
    if (key == "*") {
      if (value.starts_with(":blackhole:")) {
        d.default_ = ":blackhole:";
      } else if (value.find('@') != std::string::npos &&
                 value.find_first_of(", |\"") == std::string::npos) {
        d.default_ = base::to_lower_ascii(value);
      }
      continue;
    }
    if (!localPartOK(key)) {
      m.warn("Skipped forwarder {}@{} (unsupported name).", key, d.domain);
      continue;
    }
    Forwarder f;
    f.source = key;
    for (const std::string& piece : base::split(value, ",")) {
      std::string item = base::trim_space(piece);
      if (item.empty()) continue;
      if (item.starts_with(":fail:")) {
        f.dest.emplace_back(":fail:");
      } else if (item.starts_with(":blackhole:")) {
        f.dest.emplace_back(":blackhole:");
      } else if (item.starts_with('|') || item.starts_with("\"|")) {
        m.warn("Skipped pipe-to-program forwarder {}@{}.", key, d.domain);
      } else if (item.find('@') == std::string::npos) {
        m.warn("Skipped forwarder {}@{} to local user {}.", key, d.domain, base::quote(item));
      } else {
        const std::size_t b = item.find_first_not_of('"');
        const std::size_t e = item.find_last_not_of('"');
        f.dest.push_back(base::to_lower_ascii(item.substr(b, e - b + 1)));
      }
    }
    if (!f.dest.empty()) d.forwarders.push_back(std::move(f));
  }
}

void ReadFTP(Manifest& m, std::string_view text, const std::vector<std::string>& homes) {
  for (std::string_view raw : Lines(text)) {
    const std::vector<std::string> f = base::split(base::trim_space(raw), ":");
    if (f.size() < 6) continue;
    const std::string& login = f[0];
    if (login == m.username || login == m.username + "_logs" || login == "ftp" ||
        login == "anonymous") {
      continue;
    }
    if (!validate::FTPLogin(login).ok()) {
      m.warn("Skipped FTP account {} (unsupported name).", base::quote(login));
      continue;
    }
    const std::string dir = f[5] == homes.front() ? "." : RelDocroot(f[5], homes, "");
    if (dir.empty()) {
      m.warn("Skipped FTP account {}: its directory is outside the home directory.", login);
      continue;
    }
    FTPLogin l{login, dir, {}};
    if (SHA512Crypt(f[1])) {
      l.hash = f[1];
    } else {
      m.warn("FTP account {} has no usable password hash; set a new password.", login);
    }
    m.ftp.push_back(std::move(l));
  }
}

std::string RewritePHPBinaries(std::string_view command) {
  std::string out(command);
  RE2::GlobalReplace(&out, phpBinaryRE(), R"(/usr/bin/php\1\2\3\4\5\6)");
  return out;
}

void ReadCron(Manifest& m, std::string_view text) {
  for (std::string_view raw : Lines(text)) {
    const std::string line = base::trim_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    std::string var, val;
    if (RE2::FullMatch(line, cronVarRE(), &var, &val)) {
      if (var == "MAILTO") {
        std::string v = base::trim_space(val);
        const std::size_t b = v.find_first_not_of("'\"");
        v = b == std::string::npos ? std::string() : v.substr(b, v.find_last_not_of("'\"") - b + 1);
        if (!v.empty() && v.find_first_of(" '\"") == std::string::npos) m.cron_email = v;
      }
      continue;
    }
    std::string schedule, command;
    if (line.starts_with('@')) {
      const std::size_t sp = line.find_first_of(" \t");
      const std::string shortcut = line.substr(0, sp);
      auto it = std::find_if(kCronShortcuts.begin(), kCronShortcuts.end(),
                             [&](const auto& s) { return s.first == shortcut; });
      if (it == kCronShortcuts.end()) {
        m.warn("Skipped cron job {} ({} is not supported).", base::quote(cronLine(line)), shortcut);
        continue;
      }
      schedule = it->second;
      command = sp == std::string::npos ? std::string() : base::trim_space(line.substr(sp));
    } else {
      const std::vector<std::string> f = base::fields(line);
      if (f.size() < 6) continue;
      if (!std::all_of(f.begin(), f.begin() + 5,
                       [](const std::string& s) { return RE2::FullMatch(s, cronFieldRE()); })) {
        m.warn("Skipped cron job {} (unsupported schedule).", base::quote(cronLine(line)));
        continue;
      }
      schedule = fmt::format("{} {} {} {} {}", f[0], f[1], f[2], f[3], f[4]);
      command = afterFiveFields(line);
    }
    if (command.empty() || command.size() > 1000) continue;
    std::string rewritten = RewritePHPBinaries(command);
    if (rewritten != command) {
      m.warn("Cron job PHP path changed for Quillmar: {}", base::cut_bytes(rewritten, 120));
    }
    m.cron.push_back(CronEntry{std::move(schedule), std::move(rewritten)});
  }
}

std::optional<CertFiles> CertFromPEM(std::string_view pem, std::string_view domain) {
  std::vector<PemBlock> certs;
  std::optional<PemBlock> key;
  for (auto& b : pemBlocks(pem)) {
    if (b.type == "CERTIFICATE") {
      certs.push_back(std::move(b));
    } else if (!key && b.type.ends_with("PRIVATE KEY")) {
      key = std::move(b);
    }
  }
  if (certs.empty() || !key) return std::nullopt;
  std::unique_ptr<X509, X509Free> leaf;
  std::size_t leaf_at = 0;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(certs[i].der.data());
    std::unique_ptr<X509, X509Free> x(
        d2i_X509(nullptr, &p, static_cast<long>(certs[i].der.size())));
    if (!x) continue;
    if ((X509_get_extension_flags(x.get()) & EXFLAG_CA) != 0) continue;
    leaf = std::move(x);
    leaf_at = i;
    break;
  }
  ERR_clear_error();
  if (!leaf) return std::nullopt;

  CertFiles out;
  out.chain = certs[leaf_at].pem;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (i != leaf_at) out.chain += certs[i].pem;
  }
  out.key = key->pem;
  X509_NAME* issuer = X509_get_issuer_name(leaf.get());
  out.issuer = nameEntry(issuer, NID_commonName, true);
  if (out.issuer.empty()) out.issuer = nameEntry(issuer, NID_organizationName, false);
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &tm) == 1) {
    out.expires_at = base::Time::from_unix(timegm(&tm));
  }
  const std::string host(domain);
  out.covers =
      X509_check_host(leaf.get(), host.data(), host.size(),
                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                      nullptr) == 1;
  ERR_clear_error();
  return out;
}

void ParseMail(Manifest& m, const Tree& tree) {
  std::map<std::string, MailDomain> domains;
  auto domain_of = [&](const std::string& lower) -> MailDomain& {
    MailDomain& d = domains[lower];
    d.domain = lower;
    return d;
  };
  if (auto entries = tree.List("homedir/etc")) {
    for (const auto& e : *entries) {
      const std::string lower = base::to_lower_ascii(e.name);
      if (!e.dir || !validate::Domain(lower).ok()) continue;
      const std::string dir = "homedir/etc/" + e.name + "/";
      auto passwd = tree.Read(dir + "passwd");
      if (!passwd) continue;
      const auto shadow = ParseColon(tree.Read(dir + "shadow").value_or(""));
      const auto quota = ParseColon(tree.Read(dir + "quota").value_or(""));
      const std::string maildir = "homedir/mail/" + e.name + "/";
      ReadMailboxes(m, domain_of(lower), *passwd, shadow, quota,
                    [&](const std::string& local) { return tree.DirSize(maildir + local); });
    }
  }
  if (auto entries = tree.List("va")) {
    for (const auto& e : *entries) {
      const std::string lower = base::to_lower_ascii(e.name);
      if (e.dir || !validate::Domain(lower).ok()) continue;
      auto text = tree.Read("va/" + e.name);
      if (!text) continue;
      ReadForwarders(m, domain_of(lower), *text);
    }
  }
  for (auto& [name, d] : domains) {
    if (d.mailboxes.empty() && d.forwarders.empty() && d.default_.empty()) continue;
    std::stable_sort(d.mailboxes.begin(), d.mailboxes.end(),
                     [](const Mailbox& a, const Mailbox& b) { return a.user < b.user; });
    std::stable_sort(d.forwarders.begin(), d.forwarders.end(),
                     [](const Forwarder& a, const Forwarder& b) { return a.source < b.source; });
    m.mail.push_back(std::move(d));
  }
}

void ParseFTP(Manifest& m, const Tree& tree, const std::vector<std::string>& homes) {
  if (auto text = tree.Read("proftpdpasswd")) ReadFTP(m, *text, homes);
}

void ParseCron(Manifest& m, const Tree& tree) {
  if (auto text = tree.Read("cron/" + m.username)) ReadCron(m, *text);
}

void ParseDNS(Manifest& m, const Tree& tree) {
  auto entries = tree.List("dnszones");
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string lower = base::to_lower_ascii(e.name);
    if (e.dir || !lower.ends_with(".db")) continue;
    const std::string domain = lower.substr(0, lower.size() - 3);
    if (!validate::Domain(domain).ok()) continue;
    auto text = tree.Read("dnszones/" + e.name);
    if (!text) continue;
    std::vector<Record> records = ParseZone(*text, domain);
    if (!records.empty()) m.dns.push_back(Zone{domain, std::move(records)});
  }
}

void ParseSSL(Manifest& m, const Tree& tree) {
  const base::Time now = base::Time::now();
  for (const Site& s : m.sites) {
    auto c = ReadCert(tree.Root(), s.domain);
    if (!c || !c->covers) continue;
    m.ssl.push_back(Cert{s.domain, c->issuer, c->expires_at, now > c->expires_at});
  }
}

void ParseDKIM(Manifest& m, const Tree& tree) {
  for (const MailDomain& d : m.mail) {
    auto st = tree.Root().Lstat("domainkeys/private/" + d.domain);
    if (st.ok() && S_ISREG(st->st_mode)) m.dkim.push_back(d.domain);
  }
}

}  // namespace internal

std::optional<CertFiles> ReadCert(const sys::Beneath& root, std::string_view domain) {
  if (!internal::OneComponent(domain)) return std::nullopt;
  auto text = internal::ReadFile(root, "apache_tls/" + std::string(domain), internal::kFileCap);
  if (!text) return std::nullopt;
  return internal::CertFromPEM(*text, domain);
}

base::Result<std::string> ReadRegular(const sys::Beneath& root, const std::string& rel) {
  base::unique_fd fd(sys::OpenBeneath(root.Fd(), rel, O_RDONLY, 0, sys::Links::Refuse));
  if (!fd) return base::Error::os("open", root.Show(rel), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", root.Show(rel), errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Error(fmt::format("open {}: not a regular file", root.Show(rel)));
  }
  std::string out;
  char buf[65536];
  while (out.size() < internal::kRegularCap) {
    const std::size_t want = std::min(sizeof buf, internal::kRegularCap - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::os("read", root.Show(rel), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quillmar::cpmove
