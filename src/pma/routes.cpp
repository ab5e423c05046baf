#include "pma/routes.h"

#include <unistd.h>

#include <re2/re2.h>
#include <boost/describe/class.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "httpserver/handler.h"
#include "sys/files.h"

namespace quillmar::pma {

namespace {

constexpr auto kRecheck = std::chrono::seconds(10);

struct HostField {
  std::string host;
};
BOOST_DESCRIBE_STRUCT(HostField, (), (host))

struct VersionField {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(VersionField, (), (version))

bool fileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The name without one leading "__Secure-" or "__Host-".
std::string_view bare(std::string_view name) {
  for (std::string_view p : {"__Secure-", "__Host-"}) {
    if (name.starts_with(p)) return name.substr(p.size());
  }
  return name;
}

bool sessionCookie(std::string_view name) {
  std::string_view b = bare(name);
  return b.starts_with("phpMyAdmin") || b == "QuillmarSSO";
}

bool preferenceCookie(std::string_view name) {
  return bare(name).starts_with("pma");
}

// The pieces of Cookie header values, trimmed, that hold "=" after a non-empty name.
std::vector<std::pair<std::string, std::string>> cookiePairs(
    const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& v : values) {
    for (const std::string& piece : base::split(v, ";")) {
      std::string p = base::trim_space(piece);
      size_t eq = p.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      out.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace

HostResolver::Host HostResolver::Get() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (read_ && now - at_ < kRecheck) return host_;
  read_ = true;
  at_ = now;
  host_ = {};
  auto text = sys::ReadFile(state_, 1 << 20);
  if (!text) return host_;
  HostField f;
  if (!json::decode(*text, f)) return host_;
  static const RE2 valid("[A-Za-z0-9.-]{1,253}");
  if (!RE2::FullMatch(f.host, valid)) return host_;
  const std::string dir = cert_dir_ + "/" + f.host;
  host_ = {f.host, fileExists(dir + "/fullchain.pem") && fileExists(dir + "/privkey.pem")};
  return host_;
}

bool WebmailResolver::Installed() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (read_ && now - at_ < kRecheck) return ok_;
  read_ = true;
  at_ = now;
  ok_ = false;
  auto text = sys::ReadFile(state_, 1 << 20);
  if (!text) return ok_;
  VersionField f;
  ok_ = json::decode(*text, f).ok() && !f.version.empty();
  return ok_;
}

std::string ForwardCookies(const std::vector<std::string>& values, std::string_view tag) {
  std::vector<std::string> pass;
  for (const auto& [name, value] : cookiePairs(values)) {
    if (!tag.empty() && name.size() > tag.size() && name.ends_with(tag) &&
        sessionCookie(std::string_view(name).substr(0, name.size() - tag.size()))) {
      pass.push_back(name.substr(0, name.size() - tag.size()) + "=" + value);
    } else if (preferenceCookie(name) && !sessionCookie(name)) {
      pass.push_back(name + "=" + value);
    }
  }
  return base::join(pass, "; ");
}

std::string RewriteSetCookie(std::string_view value, std::string_view tag) {
  std::vector<std::string> pieces = base::split(value, ";");
  std::string first = base::trim_space(pieces.empty() ? "" : pieces[0]);
  size_t eq = first.find('=');
  std::string name = first.substr(0, eq);
  std::string val = eq == std::string::npos ? "" : first.substr(eq + 1);
  if (sessionCookie(name)) name += tag;
  std::vector<std::string> out = {name + "=" + val};
  std::string path;
  bool have_path = false, secure = false;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string p = base::trim_space(pieces[i]);
    std::string attr = base::to_lower_ascii(base::trim_space(p.substr(0, p.find('='))));
    if (attr.empty()) continue;
    if (attr == "path") {
      size_t e = p.find('=');
      path = e == std::string::npos ? "" : base::trim_space(p.substr(e + 1));
      have_path = true;
      continue;
    }
    if (attr == "domain") continue;
    if (attr == "secure") secure = true;
    out.push_back(p);
  }
  // A path that is not absolute is no path to a browser: the cookie gets the folder.
  if (!have_path || !path.starts_with('/') || path == "/") {
    path = "/pma/";
  } else if (!(path.starts_with("/pma/") || path == "/pma")) {
    path = "/pma" + path;
  }
  out.push_back("Path=" + path);
  if (!secure) out.emplace_back("Secure");
  return base::join(out, "; ");
}

std::string WebmailCookies(const std::vector<std::string>& values) {
  std::vector<std::string> pass;
  for (const auto& [name, value] : cookiePairs(values)) {
    if (name.starts_with("roundcube_")) pass.push_back(name + "=" + value);
  }
  return base::join(pass, "; ");
}

std::string WebmailSetCookie(std::string_view value) {
  std::vector<std::string> pieces = base::split(value, ";");
  std::vector<std::string> out = {base::trim_space(pieces.empty() ? "" : pieces[0])};
  std::string path;
  bool secure = false;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string p = base::trim_space(pieces[i]);
    std::string attr = base::to_lower_ascii(base::trim_space(p.substr(0, p.find('='))));
    if (attr.empty()) continue;
    if (attr == "path") {
      size_t e = p.find('=');
      std::string v = e == std::string::npos ? "" : base::trim_space(p.substr(e + 1));
      // The last Path is the one a browser keeps; one outside the folder gives the folder.
      path = v.starts_with("/webmail/") ? v : "";
      continue;
    }
    if (attr == "domain") continue;
    if (attr == "secure") secure = true;
    out.push_back(p);
  }
  out.push_back("Path=" + (path.empty() ? std::string("/webmail/") : path));
  if (!secure) out.emplace_back("Secure");
  return base::join(out, "; ");
}

bool IsPMALogout(std::string_view path, std::string_view query) {
  if (path == "/pma/logout.php") return true;
  if (path != "/pma/" && path != "/pma/index.php") return false;
  return httpserver::QueryValue(query, "route") == "/logout";
}

}  // namespace quillmar::pma
