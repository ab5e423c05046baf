// The panel front's side of phpMyAdmin and webmail: which host serves them, and how their
// cookies and redirects pass between the browser and the site.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::pma {

// The phpMyAdmin host named by pma.json, with whether it has a certificate; the file and the
// certificate store are looked at again at most every 10 seconds.
class HostResolver {
 public:
  HostResolver(std::string state_file, std::string cert_dir = "/etc/quillmar/ssl")
      : state_(std::move(state_file)), cert_dir_(std::move(cert_dir)) {}
  struct Host {
    std::string name;  // empty: phpMyAdmin is not installed
    bool https = false;
  };
  Host Get();

 private:
  std::string state_, cert_dir_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point at_{};
  bool read_ = false;
  Host host_;
};

// Whether webmail.json names a version; looked at again at most every 10 seconds.
class WebmailResolver {
 public:
  explicit WebmailResolver(std::string state_file) : state_(std::move(state_file)) {}
  bool Installed();

 private:
  std::string state_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point at_{};
  bool read_ = false;
  bool ok_ = false;
};

// The one Cookie header for phpMyAdmin: this listener's tagged session cookies untagged, and the
// preference cookies; everything else stays in the browser.
std::string ForwardCookies(const std::vector<std::string>& values, std::string_view tag);
// phpMyAdmin's Set-Cookie for the browser: session cookies tagged, the path under /pma/, Secure.
std::string RewriteSetCookie(std::string_view value, std::string_view tag);
// The one Cookie header for Roundcube: its own cookies only.
std::string WebmailCookies(const std::vector<std::string>& values);
// Roundcube's Set-Cookie for the browser: the path under /webmail/, Secure.
std::string WebmailSetCookie(std::string_view value);
// Whether a request is phpMyAdmin's log-out (path as cleaned, raw query).
bool IsPMALogout(std::string_view path, std::string_view query);

}  // namespace quillmar::pma
