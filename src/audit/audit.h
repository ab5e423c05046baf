// The reader of ModSecurity's audit log in its native Serial format
// (/var/log/quillmar/modsec/audit.log): one Hit per logged transaction, and the newest hits that
// matched rules. The shield daemon feeds the text it follows through the same Parser.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quillmar::audit {

// One matched rule.
struct RuleHit {
  std::string id;
  std::string msg;       // at most 300 bytes plus "…"
  std::string severity;  // as logged
  friend bool operator==(const RuleHit&, const RuleHit&) = default;
};
BOOST_DESCRIBE_STRUCT(RuleHit, (), (id, msg, severity))
constexpr auto json_options(const RuleHit*) {
  return std::array{json::Opt{"severity", json::omitempty}};
}

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// One logged transaction.
struct Hit {
  // When it was logged, RFC 3339 in the logged zone with the fraction it has; kZeroTime when
  // section A held no readable time.
  std::string time = std::string(kZeroTime);
  std::string client_ip;
  // The site that served the request: the host of an absolute request line, else the Host header;
  // lower case, without the port and the final dot of an absolute name.
  std::string host;
  std::string method;
  std::string uri;     // at most 300 bytes plus "…"
  std::string status;  // three digits from section F
  bool blocked = false;
  std::vector<RuleHit> rules;  // at most 20, each id once
  friend bool operator==(const Hit&, const Hit&) = default;
};
BOOST_DESCRIBE_STRUCT(Hit, (), (time, client_ip, host, method, uri, status, blocked, rules))
constexpr auto json_options(const Hit*) {
  return std::array{json::Opt{"status", json::omitempty}, json::Opt{"rules", json::nullempty}};
}

// Reads audit-log text line by line, in as many pieces as it comes. A transaction is handed over
// when the next one begins or the text ends, with the instant it was logged (the zero time when
// unreadable).
class Parser {
 public:
  // Takes the next piece of text; a line cut at the end of the piece waits for the next one.
  template <class OnHit>
  void Feed(std::string_view text, OnHit&& on_hit) {
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(text);
        return;
      }
      std::string_view line = text.substr(0, nl);
      if (!carry_.empty()) {
        carry_.append(line);
        line = carry_;
      }
      if (this->line(line)) on_hit(std::move(done_), done_at_);
      carry_.clear();
      text.remove_prefix(nl + 1);
    }
  }
  // Ends the text: the cut last line counts as a line, and the open transaction is handed over.
  template <class OnHit>
  void Finish(OnHit&& on_hit) {
    if (!carry_.empty()) {
      if (line(carry_)) on_hit(std::move(done_), done_at_);
      carry_.clear();
    }
    if (open_) {
      open_ = false;
      on_hit(std::move(cur_), cur_at_);
    }
  }

 private:
  // One line without its LF; true when it began a transaction and so completed one (in done_).
  bool line(std::string_view line);
  void lineA(std::string_view line);
  void lineB(std::string_view line);
  void lineF(std::string_view line);
  void lineH(std::string_view line);

  // One [key "value"] of an audit message: where it starts, one past its end, its parts.
  struct Tag {
    std::size_t start, end;
    std::string_view key, value;
  };
  std::string carry_;
  std::vector<Tag> tags_;  // of the current H line, kept for its capacity
  bool open_ = false;
  char section_ = 0;
  bool want_request_ = false;
  bool target_host_ = false;  // the request line named the host
  Hit cur_, done_;
  base::Time cur_at_, done_at_;
};

// The hits of the text, in its order.
std::vector<Hit> Parse(std::string_view text);

// The newest count hits that matched rules, from the last 8 MiB of the log at path, newest first;
// with hosts, only hits whose Host is one of them or "www." and one of them (any case). A missing
// log gives an empty list.
base::Result<std::vector<Hit>> ReadHits(const std::string& path,
                                        const std::vector<std::string>& hosts, int count);

}  // namespace quillmar::audit
