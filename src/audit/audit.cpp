#include "audit/audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "accesslog/logfile.h"
#include "accesslog/logtime.h"
#include "accesslog/text.h"
#include "base/fd.h"
#include "base/strings.h"

namespace quillmar::audit {
namespace {

constexpr std::size_t kMaxText = 300;
constexpr std::size_t kMaxRules = 20;
constexpr std::int64_t kWindow = std::int64_t{8} << 20;

// The white space of the patterns (\s): \t \n \f \r and the blank.
bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "--ID-L--" (mod_security2) or "---ID---L--" (libmodsecurity 3, behind nginx): the section
// letter, or 0.
char boundary(std::string_view line) {
  const std::size_t n = line.size();
  if (n < 7 || line[n - 1] != '-' || line[n - 2] != '-' || line[n - 4] != '-' ||
      line[n - 3] < 'A' || line[n - 3] > 'Z') {
    return 0;
  }
  std::string_view id = line.substr(0, n - 4);
  if (id.size() > 5 && id.starts_with("---") && id.ends_with("--")) {
    id = id.substr(3, id.size() - 5);
  } else if (id.starts_with("--")) {
    id.remove_prefix(2);
  } else {
    return 0;
  }
  if (id.empty()) return 0;
  for (char c : id) {
    if (!isAlnum(c)) return 0;
  }
  return line[n - 3];
}

// Runs of the pattern classes: \s+ or \S+ from i; the end of the run, or npos when empty.
std::size_t spaces(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  while (i < s.size() && isPatternSpace(s[i])) ++i;
  return i == start ? std::string_view::npos : i;
}
std::size_t word(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  while (i < s.size() && !isPatternSpace(s[i])) ++i;
  return i == start ? std::string_view::npos : i;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool isHost(std::string_view name) {
  return name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' &&
         (name[2] | 0x20) == 's' && (name[3] | 0x20) == 't';
}

}  // namespace

bool Parser::line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (const char letter = boundary(line)) {
    bool completed = false;
    section_ = letter;
    if (letter == 'A') {
      if (open_) {
        done_ = std::move(cur_);
        done_at_ = cur_at_;
        completed = true;
      }
      cur_ = Hit{};
      cur_at_ = base::Time();
      open_ = true;
      target_host_ = false;
    } else if (letter == 'B') {
      want_request_ = true;
    }
    return completed;
  }
  if (!open_ || line.empty()) return false;
  switch (section_) {
    case 'A':
      lineA(line);
      break;
    case 'B':
      lineB(line);
      break;
    case 'F':
      lineF(line);
      break;
    case 'H':
      lineH(line);
      break;
    default:
      break;
  }
  return false;
}

// "[time] id client port ...".
void Parser::lineA(std::string_view line) {
  if (line[0] != '[') return;
  const std::size_t rb = line.find(']', 1);
  if (rb == std::string_view::npos || rb == 1) return;
  std::size_t i = spaces(line, rb + 1);
  if (i == std::string_view::npos || (i = word(line, i)) == std::string_view::npos) return;
  if ((i = spaces(line, i)) == std::string_view::npos) return;
  const std::size_t client = i;
  if ((i = word(line, i)) == std::string_view::npos) return;
  const std::size_t client_end = i;
  i = spaces(line, i);
  if (i == std::string_view::npos || i >= line.size() || !isDigit(line[i])) return;
  const std::string_view when = line.substr(1, rb - 1);
  auto t = accesslog::ParseCommonTime(when);
  if (!t) t = accesslog::ParseCtime(when);
  if (t) {
    cur_.time = accesslog::FormatRFC3339Nano(*t);
    cur_at_ = base::Time::from_unix(t->utc, t->nsec);
  }
  cur_.client_ip.assign(line.substr(client, client_end - client));
}

namespace {

// A host as the web server matches it against its sites' names: lower case, without the port
// (a bracketed IPv6 address keeps its port) and without the one final dot of an absolute name.
std::string serverName(std::string_view text) {
  std::string host = lowerAscii(accesslog::TrimSpace(text));
  const std::size_t last = host.rfind(':');
  if (last != std::string::npos && last > 0 && host.find(']') == std::string::npos) {
    host.resize(last);
  }
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

// The host of an absolute request target (http://host/...), which the web server serves the
// request by in place of the Host header; empty for any other target.
std::string_view targetHost(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() <= scheme.size()) continue;
    if (lowerAscii(target.substr(0, scheme.size())) != scheme) continue;
    std::string_view rest = target.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return rest;
  }
  return {};
}

}  // namespace

// The request line, then headers. The hit is filed under the site that served the request.
void Parser::lineB(std::string_view line) {
  if (want_request_) {
    want_request_ = false;
    std::string_view words[2];
    if (accesslog::Words(line, words, 2) == 2) {
      cur_.method.assign(words[0]);
      cur_.uri = base::cut_bytes(words[1], kMaxText);
      if (auto host = targetHost(words[1]); !host.empty()) {
        cur_.host = serverName(host);
        target_host_ = true;
      }
    }
    return;
  }
  const std::size_t colon = line.find(':');
  if (target_host_ || colon == std::string_view::npos ||
      !isHost(accesslog::TrimSpace(line.substr(0, colon)))) {
    return;
  }
  cur_.host = serverName(line.substr(colon + 1));
}

// "HTTP/1.1 403 Forbidden".
void Parser::lineF(std::string_view line) {
  if (!line.starts_with("HTTP/")) return;
  std::size_t i = 5;
  const std::size_t start = i;
  while (i < line.size() && (isDigit(line[i]) || line[i] == '.')) ++i;
  if (i == start || (i = spaces(line, i)) == std::string_view::npos) return;
  if (i + 3 <= line.size() && isDigit(line[i]) && isDigit(line[i + 1]) && isDigit(line[i + 2])) {
    cur_.status.assign(line.substr(i, 3));
  }
}

// One audit message: ModSecurity's text, then its own tags ([file "..."] [line "..."] [id "..."]
// [msg "..."] [severity "..."] ...) to the end of the line. The text before them quotes what the
// client sent (a matched value, an argument's name) and may hold tags of its own making, so the id,
// msg and severity are read only from the run of tags that ends the line: ModSecurity escapes the
// quotes inside its tags' values, so a client's text cannot reach into that run.
void Parser::lineH(std::string_view line) {
  if (line.find("Access denied") != std::string_view::npos ||
      line.find("Intercepted") != std::string_view::npos) {
    cur_.blocked = true;
  }
  std::vector<Tag>& tags = tags_;
  tags.clear();
  const std::size_t n = line.size();
  std::size_t from = 0;
  while (from < n) {
    const void* lb = std::memchr(line.data() + from, '[', n - from);
    if (lb == nullptr) break;
    const std::size_t at = static_cast<const char*>(lb) - line.data();
    from = at + 1;
    std::size_t k = at + 1;
    while (k < n && ((line[k] >= 'a' && line[k] <= 'z') || line[k] == '_')) ++k;
    if (k == at + 1 || k + 1 >= n || line[k] != ' ' || line[k + 1] != '"') continue;
    const std::size_t v = k + 2;
    std::size_t j = v;
    while (j < n && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    if (j >= n || j + 1 >= n || line[j + 1] != ']') continue;
    tags.push_back({at, j + 2, line.substr(at + 1, k - at - 1), line.substr(v, j - v)});
    from = j + 2;
  }
  // The run of tags that ends the line, with nothing but blanks between them.
  auto blank = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (line[i] != ' ' && line[i] != '\t') return false;
    }
    return true;
  };
  std::size_t first = tags.size();
  for (std::size_t end = n; first > 0 && blank(tags[first - 1].end, end);) {
    --first;
    end = tags[first].start;
  }
  std::string_view id, msg, severity;
  for (std::size_t i = first; i < tags.size(); ++i) {
    const Tag& t = tags[i];
    if (t.key == "id") {
      if (id.empty()) id = t.value;
    } else if (t.key == "msg") {
      if (msg.empty()) msg = t.value;
    } else if (t.key == "severity") {
      severity = t.value;
    }
  }
  if (id.empty() || cur_.rules.size() >= kMaxRules) return;
  for (const RuleHit& r : cur_.rules) {
    if (r.id == id) return;
  }
  cur_.rules.push_back(
      RuleHit{std::string(id), base::cut_bytes(msg, kMaxText), std::string(severity)});
}

std::vector<Hit> Parse(std::string_view text) {
  std::vector<Hit> out;
  Parser p;
  auto keep = [&](Hit&& h, base::Time) { out.push_back(std::move(h)); };
  p.Feed(text, keep);
  p.Finish(keep);
  return out;
}

base::Result<std::vector<Hit>> ReadHits(const std::string& path,
                                        const std::vector<std::string>& hosts, int count) {
  std::vector<Hit> out;
  auto fd = accesslog::OpenLog(path);
  if (!fd) {
    if (base::is(fd.error(), base::errc::not_found)) return out;
    return std::move(fd).error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Error::os("stat", path, errno);
  const std::int64_t start = st.st_size > kWindow ? st.st_size - kWindow : 0;
  if (start > 0 && ::lseek(fd->get(), start, SEEK_SET) < 0) {
    return base::Error::os("seek", path, errno);
  }
  if (count < 1) return out;

  std::set<std::string, std::less<>> filter;
  for (const std::string& h : hosts) {
    filter.insert(lowerAscii(h));
    filter.insert("www." + lowerAscii(h));
  }
  // The last count hits that qualify, in a ring.
  struct Kept {
    Hit hit;
    base::Time at;
  };
  std::vector<Kept> ring;
  std::size_t total = 0;
  auto keep = [&](Hit&& h, base::Time at) {
    if (h.rules.empty() || (!filter.empty() && !filter.contains(h.host))) return;
    const std::size_t slot = total++ % static_cast<std::size_t>(count);
    if (slot == ring.size()) {
      ring.push_back(Kept{std::move(h), at});
    } else {
      ring[slot] = Kept{std::move(h), at};
    }
  };

  Parser parser;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const std::size_t want = static_cast<std::size_t>(st.st_size - start);
  std::unique_ptr<char[]> buf(new char[std::min(want, kChunk) + 1]);
  for (std::size_t got = 0; got < want;) {
    const ssize_t n = ::read(fd->get(), buf.get(), std::min(want - got, kChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::os("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    parser.Feed(std::string_view(buf.get(), static_cast<std::size_t>(n)), keep);
  }
  parser.Finish(keep);

  std::vector<Kept> kept;
  kept.reserve(ring.size());
  for (std::size_t k = 0; k < ring.size(); ++k) {
    kept.push_back(std::move(ring[(total - 1 - k) % ring.size()]));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.at > b.at; });
  out.reserve(kept.size());
  for (Kept& k : kept) out.push_back(std::move(k.hit));
  return out;
}

}  // namespace quillmar::audit
