// The site list (sites.json, written by the agent) and the following of every listed access log
// and of the ModSecurity audit log, turned into observations for the detection engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/time.h"

namespace quillmar::shield {

inline constexpr const char* kSitesPath = "/etc/quillmar-shield/sites.json";
inline constexpr const char* kAuditLogPath = "/var/log/quillmar/modsec/audit.log";

struct Site {
  std::string vhost{};
  std::vector<std::string> names{};
  std::string access_log{};
  std::string account{};
  friend bool operator==(const Site&, const Site&) = default;
};
BOOST_DESCRIBE_STRUCT(Site, (), (vhost, names, access_log, account))
constexpr auto json_options(const Site*) {
  return std::array{json::Opt{"account", json::omitempty}};
}

struct SitesConfig {
  std::string web_server{};
  std::vector<Site> sites{};
};
BOOST_DESCRIBE_STRUCT(SitesConfig, (), (web_server, sites))

// Reads the site list; a missing file gives an empty one.
base::Result<SitesConfig> LoadSites(const std::string& path = kSitesPath);

// One web request of an access log. The texts point into the poll's buffer and last only for the
// handler's call.
struct Request {
  base::Time time{};                     // the poll's time
  base::IPAddr ip{};                     // IPv4-mapped addresses are IPv4
  std::string_view vhost, method, path;  // path: the target before its first "?"
  int status = 0;
  std::int64_t size = 0;
  std::string_view user_agent;
};

// The canonical text of an address (IPv4-mapped as IPv4, IPv6 in its shortest form); none for
// anything that is not a plain address (a zone included).
std::optional<std::string> CanonIP(std::string_view text);
// The same as an address value.
std::optional<base::IPAddr> CanonAddr(std::string_view text);

// The end of the last complete audit record in text: the offset after the newline of the last
// complete line that begins with "--" and ends with "-Z--" (at least 4 bytes).
std::optional<std::size_t> LastZ(std::string_view text);

// Follows the listed access logs and the audit log. Used by one task only.
class Tailer {
 public:
  // A line handler's view of one parsed request.
  class RequestHandler {
   public:
    virtual void OnRequest(const Request& r) = 0;
    // Several requests of one file in their order; the texts last for the call only.
    virtual void OnRequests(std::span<const Request> rs) {
      for (const Request& r : rs) OnRequest(r);
    }

   protected:
    ~RequestHandler() = default;
  };
  class WAFHandler {
   public:
    virtual void OnWAF(base::Time t, const std::string& ip, const std::string& host,
                       const std::vector<std::string>& rules) = 0;

   protected:
    ~WAFHandler() = default;
  };

  explicit Tailer(std::string audit_path = kAuditLogPath);
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  // Follows exactly the access logs of sites (empty and /dev/null logs are not followed).
  void SetSites(const std::vector<Site>& sites);
  // Reads what was appended to every followed file since the last poll, access logs first.
  void Poll(base::Time now, RequestHandler& on_request, WAFHandler& on_waf);

  // How many access logs are followed.
  std::size_t Followed() const;

 private:
  struct Follower;
  // on_piece runs after the lines of each piece read, before the buffer is reused.
  template <class OnLine, class OnPiece>
  void pollOne(Follower& f, OnLine&& on_line, OnPiece&& on_piece);
  // Reads what was appended to the open file; the bytes read.
  template <class OnLine, class OnPiece>
  std::size_t readAppended(Follower& f, OnLine&& on_line, OnPiece&& on_piece);

  std::vector<std::unique_ptr<Follower>> files_;
  std::unique_ptr<Follower> audit_;
  std::string abuf_;
  std::unique_ptr<char[]> buf_;  // one read buffer for every file
  std::size_t buf_cap_ = 0;
};

}  // namespace quillmar::shield
