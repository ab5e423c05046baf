#include "validate/validate.h"

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include <fmt/core.h>

#include "base/netaddr.h"
#include "base/strings.h"

namespace quillmar::validate {

namespace {

using base::Error;
using base::quote;
using base::Result;

Error invalid(std::string message) {
  return Error(base::errc::invalid, std::move(message));
}

bool matches(std::string_view s, const re2::RE2& re) {
  return re2::RE2::PartialMatch(s, re);
}

constexpr std::array<std::string_view, 33> kReservedNames = {
    "root",     "bin",   "daemon", "adm",     "lp",    "sync",   "shutdown", "halt",  "mail",
    "operator", "games", "ftp",    "nobody",  "nginx", "apache", "mysql",    "named", "postfix",
    "dovecot",  "exim",  "lsadm",  "systemd", "sshd",  "chrony", "polkitd",  "redis", "valkey",
    "quillmar", "admin", "test",   "www",     "web",   "pdns",
};

// True when name is unchanged by Unicode lower-casing. Invalid UTF-8 counts as changed, since
// lower-casing replaces each invalid byte with U+FFFD.
bool isLower(std::string_view name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  while (!name.empty()) {
    base::DecodedRune d = base::decode_rune(name);
    name.remove_prefix(d.width);
    if (d.rune == base::kRuneError && d.width == 1) return false;
    if (d.rune < 0x80) {
      if (d.rune >= 'A' && d.rune <= 'Z') return false;
    } else if (utf8 != locale_t{} &&
               ::towlower_l(static_cast<wint_t>(d.rune), utf8) != static_cast<wint_t>(d.rune)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> Username(std::string_view name) {
  static const re2::RE2 re("^[a-z][a-z0-9]{1,15}$");
  if (!matches(name, re)) {
    return invalid(fmt::format(
        "invalid username {}: 2-16 chars, lowercase letters and digits, must start with a letter",
        quote(name)));
  }
  if (name.starts_with("systemd") ||
      std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end()) {
    return invalid(fmt::format("username {} is reserved", quote(name)));
  }
  return base::ok();
}

Result<void> Domain(std::string_view name) {
  static const re2::RE2 label_re("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  if (name.size() < 3 || name.size() > 253) {
    return invalid(fmt::format("invalid domain {}: length", quote(name)));
  }
  if (!isLower(name)) {
    return invalid(fmt::format("invalid domain {}: must be lowercase", quote(name)));
  }
  if (IsIP(name)) {
    return invalid(fmt::format("invalid domain {}: IP address not allowed", quote(name)));
  }
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) {
    return invalid(fmt::format("invalid domain {}: needs at least two labels", quote(name)));
  }
  for (std::string_view label : labels) {
    if (!matches(label, label_re)) {
      return invalid(fmt::format("invalid domain {}: bad label {}", quote(name), quote(label)));
    }
  }
  std::string_view tld = labels.back();
  if (std::none_of(tld.begin(), tld.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return invalid(fmt::format("invalid domain {}: bad TLD", quote(name)));
  }
  return base::ok();
}

Result<void> PHPVersion(std::string_view version) {
  static const re2::RE2 re(R"(^[5-9]\.[0-9]$)");
  if (!matches(version, re)) {
    return invalid(
        fmt::format("invalid php version {}: give major.minor from 5.0 to 9.9, such as \"8.3\"",
                    quote(version)));
  }
  return base::ok();
}

Result<void> DBName(std::string_view owner, std::string_view name) {
  static const re2::RE2 suffix_re("^[a-z0-9_]{1,48}$");
  QM_CHECK(Username(owner));
  std::string prefix = std::string(owner) + "_";
  if (!name.starts_with(prefix)) {
    return invalid(
        fmt::format("database object {} must start with {}", quote(name), quote(prefix)));
  }
  if (!matches(name.substr(prefix.size()), suffix_re)) {
    return invalid(fmt::format("invalid database object name {}", quote(name)));
  }
  if (name.size() > 64) {
    return invalid(fmt::format("database object name {} too long (max 64)", quote(name)));
  }
  return base::ok();
}

Result<void> Service(std::string_view unit) {
  static const re2::RE2 re("^[a-z0-9][a-z0-9@._-]{0,63}$");
  if (!matches(unit, re)) return invalid(fmt::format("invalid service name {}", quote(unit)));
  return base::ok();
}

Result<void> FTPLogin(std::string_view login) {
  static const re2::RE2 re("^[a-zA-Z0-9._%+-]{1,64}$");
  std::size_t at = login.find('@');
  // A leading "-" would read as an option to the tools that take the name.
  if (!matches(login.substr(0, at), re) || login.starts_with('-')) {
    return invalid(fmt::format("invalid ftp login {}", quote(login)));
  }
  if (at != std::string_view::npos) QM_CHECK(Domain(login.substr(at + 1)));
  return base::ok();
}

Result<std::string> RelPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return invalid("invalid path: NUL byte");
  // Clean as if the path began at a root, so ".." can never climb above it.
  std::vector<std::string_view> elems;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    std::string_view elem = path.substr(start, slash - start);
    start = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(elem);
  }
  if (elems.empty()) return std::string(".");
  std::string out;
  for (std::string_view elem : elems) {
    if (!out.empty()) out += '/';
    out += elem;
  }
  return out;
}

Result<std::string> DocRoot(std::string_view path) {
  std::string clean = QM_TRY(RelPath(path));
  constexpr std::string_view kConfigChars = ";{}$\\#\"";
  for (unsigned char c : clean) {
    if (c < 32 || c == 127 || kConfigChars.find(static_cast<char>(c)) != std::string_view::npos) {
      return invalid(fmt::format(
          "invalid document root {}: contains a control or configuration character", quote(path)));
    }
  }
  return clean;
}

Result<std::string> SiteDocRoot(std::string_view path) {
  Result<std::string> root = DocRoot(path);
  if (!root.ok()) return std::move(root).error();
  const std::string& clean = root.value();
  // The home holds mailboxes, logs, PHP sessions, password files and the tools' private state:
  // none of it may be served, and the web server's group must never be given it.
  if (clean == ".") {
    return invalid(
        fmt::format("invalid document root {}: the home itself cannot be served", quote(path)));
  }
  const std::string_view first = std::string_view(clean).substr(0, clean.find('/'));
  if (first.starts_with('.') || first == "mail" || first == "logs" || first == "tmp" ||
      first == "etc") {
    return invalid(fmt::format("invalid document root {}: the home's {} directory cannot be served",
                               quote(path), first));
  }
  return clean;
}

Result<void> NoNewlines(std::string_view field, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return invalid(fmt::format("invalid {}: contains newline or NUL", field));
  }
  return base::ok();
}

std::string SQLString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

std::string SQLIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string PHPShort(std::string_view version) {
  std::string out;
  std::copy_if(version.begin(), version.end(), std::back_inserter(out),
               [](char c) { return c != '.'; });
  return out;
}

Result<void> PublicIPv4(std::string_view address) {
  auto ip = base::parse_ip(address);
  if (!ip || !ip->is4 || base::to_string(*ip) != address) {
    return invalid(fmt::format("invalid IPv4 address {}", quote(address)));
  }
  if (base::is_loopback(*ip) || base::is_unspecified(*ip) || base::is_multicast(*ip) ||
      base::is_link_local_unicast(*ip) || *ip == base::IPAddr::v4(255, 255, 255, 255)) {
    return invalid(fmt::format("IPv4 address {} is not usable", quote(address)));
  }
  return base::ok();
}

Result<void> SiteHost(std::string_view host) {
  if (IsIP(host)) return PublicIPv4(host);
  return Domain(host);
}

bool IsIP(std::string_view text) {
  return base::parse_ip(text).has_value();
}

}  // namespace quillmar::validate
