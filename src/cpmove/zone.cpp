// Zone files in BIND master-file syntax, read into the records the hosting side manages.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "cpmove/manifest.h"

namespace quillmar::cpmove {
namespace {

// One word or quoted string of a line. quoted keeps a string such as "300" from being taken for a
// TTL, and indent can be true only on a line's first token, where it means the owner name was left
// out.
struct Tok {
  std::string s;
  bool quoted = false;
  bool indent = false;
};

// Records of other types, SOA among them, are dropped in ParseZone. A type added here also needs a
// branch in rdata, which refuses types it does not know.
constexpr std::array<std::string_view, 8> kZoneTypes = {"A",   "AAAA", "CNAME", "MX",
                                                        "TXT", "SRV",  "CAA",   "NS"};

// Compared whole with an owner name that is already lower case and cut down to its relative part,
// so entries must be lower case and carry no trailing dot.
constexpr std::array<std::string_view, 12> kSkipLabels = {
    "cpanel",          "whm",
    "webdisk",         "cpcalendars",
    "cpcontacts",      "_cpanel-dcv-test-record",
    "_acme-challenge", "_caldav._tcp",
    "_caldavs._tcp",   "_carddav._tcp",
    "_carddavs._tcp",  "_autodiscover._tcp"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

bool endsPlain(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '(' || c == ')' ||
         c == '"';
}

// The logical lines of a zone file, each a list of tokens.
std::vector<std::vector<Tok>> zoneLines(std::string_view text) {
  std::vector<std::vector<Tok>> lines;
  std::vector<Tok> cur;
  std::size_t depth = 0;
  bool line_start = true;
  // Whether the physical line on which the current logical line began starts with a blank.
  bool mark = false;
  const std::size_t n = text.size();
  auto push = [&](Tok t) {
    t.indent = cur.empty() && mark;
    cur.push_back(std::move(t));
  };
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (line_start && depth == 0 && cur.empty()) mark = c == ' ' || c == '\t';
    if (isSeparator(c)) {
      line_start = false;
      ++i;
    } else if (c == '\n') {
      // Inside parentheses a line break is only a separator, so a record spread over several lines
      // stays one list. Blank and comment-only lines push nothing, which is why ParseZone may read
      // line[0] unchecked.
      if (depth == 0 && !cur.empty()) lines.push_back(std::exchange(cur, {}));
      line_start = true;
      ++i;
    } else if (c == '(' || c == ')') {
      if (c == '(') {
        ++depth;
      } else if (depth > 0) {
        // A stray closing parenthesis is ignored; depth is unsigned and would wrap to a huge
        // value, after which no line break would end a line.
        --depth;
      }
      line_start = false;
      ++i;
    } else if (c == ';') {
      const std::size_t nl = text.find('\n', i);
      // Stops on the line break, not after it, so that the next pass still ends the logical line.
      i = nl == std::string_view::npos ? n : nl;
      line_start = false;
    } else if (c == '"') {
      Tok t;
      t.quoted = true;
      std::size_t j = i + 1;
      while (j < n) {
        const char d = text[j];
        // An escaped quote loses its backslash and does not end the string. Other escapes keep
        // both characters, so \; arrives in rdata as written.
        if (d == '\\') {
          if (j + 1 == n) {
            t.s += '\\';
            ++j;
          } else if (text[j + 1] == '"') {
            t.s += '"';
            j += 2;
          } else {
            t.s += text.substr(j, 2);
            j += 2;
          }
        } else if (d == '"') {
          ++j;
          break;
        } else if (d == '\n') {
          // An unclosed string ends with its line; the break stays unread for the outer loop.
          break;
        } else {
          t.s += d;
          ++j;
        }
      }
      push(std::move(t));
      i = j;
    } else {
      std::size_t j = i;
      while (j < n && !endsPlain(text[j])) ++j;
      push(Tok{std::string(text.substr(i, j - i))});
      i = j;
    }
  }
  // Picks up a last line without a line break, or one whose parenthesis was not closed.
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::string absName(std::string_view name, std::string_view origin) {
  std::string n = base::to_lower_ascii(name);
  if (n == "@") return std::string(origin);
  if (n.ends_with('.')) return n;
  n += '.';
  n += origin;
  return n;
}

// The record data in its normal form; false when the tokens do not make a usable record.
bool rdata(std::string_view type, const std::vector<Tok>& t, std::string_view origin,
           std::string& out) {
  // Checks the least number of tokens; apart from TXT, which takes all of them, tokens beyond that
  // are ignored.
  auto need = [&](std::size_t k) { return t.size() >= k; };
  if (type == "A" || type == "AAAA") {
    if (!need(1)) return false;
    out = t[0].s;
  } else if (type == "CNAME" || type == "NS") {
    if (!need(1)) return false;
    out = absName(t[0].s, origin);
  } else if (type == "MX") {
    if (!need(2)) return false;
    out = t[0].s + " " + absName(t[1].s, origin);
  } else if (type == "SRV") {
    if (!need(4)) return false;
    out = t[0].s + " " + t[1].s + " " + t[2].s + " " + absName(t[3].s, origin);
  } else if (type == "CAA") {
    if (!need(3)) return false;
    out = t[0].s + " " + t[1].s + " \"" + t[2].s + "\"";
  } else if (type == "TXT") {
    if (!need(1)) return false;
    out.clear();
    // Each token becomes its own quoted string, parted by a space. The quote escape that the
    // tokenizer removed is put back, and \; is written as a plain semicolon: "v=DMARC1\; p=none"
    // comes out as "v=DMARC1; p=none".
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i > 0) out += ' ';
      out += '"';
      const std::string& s = t[i].s;
      for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == ';') {
          out += ';';
          ++k;
        } else if (s[k] == '"') {
          out += "\\\"";
        } else {
          out += s[k];
        }
      }
      out += '"';
    }
  } else {
    return false;
  }
  // A line break can reach the data through an escape inside quotes; written out again, it
  // would start a record of its own.
  return out.find_first_of("\r\n") == std::string::npos;
}

// rel has no trailing dot. The prefix tests also catch names below the label, such as
// _acme-challenge.www, which the exact list would miss.
bool skipped(std::string_view rel) {
  if (std::find(kSkipLabels.begin(), kSkipLabels.end(), rel) != kSkipLabels.end()) return true;
  return rel.starts_with("_acme-challenge.") || rel.starts_with("_cpanel-dcv-test-record");
}

}  // namespace

std::vector<Record> ParseZone(std::string_view text, std::string_view zone) {
  // "Example.com" and "example.com." both become "example.com."; absName and the suffix tests
  // below rely on that final dot.
  std::string origin = base::to_lower_ascii(zone);
  if (origin.ends_with('.')) origin.pop_back();
  origin += '.';
  // The zone's own name: what cPanel makes for its services and the zone's delegation are
  // dropped relative to it as well as relative to the current origin, whatever $ORIGIN says.
  const std::string apex = origin;
  int64_t default_ttl = 14400;
  std::string last = origin;
  std::vector<Record> out;
  for (auto& line : zoneLines(text)) {
    const std::string first = upper(line[0].s);
    if (first == "$TTL") {
      if (line.size() >= 2) {
        // A value that parse_int refuses leaves the earlier default in force.
        if (auto v = base::parse_int(line[1].s); v.ok()) default_ttl = *v;
      }
      continue;
    }
    if (first == "$ORIGIN") {
      // A relative name is resolved against the current origin, so "$ORIGIN sub" under
      // example.com. gives sub.example.com.
      if (line.size() >= 2) origin = absName(line[1].s, origin);
      continue;
    }
    if (first == "$INCLUDE" || first == "$GENERATE") continue;

    std::size_t at = 0;
    std::string owner;
    if (line[0].indent) {
      owner = last;
    } else {
      owner = absName(line[0].s, origin);
      at = 1;
    }
    // Set before any filter runs, so an indented line inherits the right owner even when the
    // record above it is dropped, as with NS lines that follow an SOA.
    last = owner;

    int64_t ttl = default_ttl;
    std::string type;
    bool have_type = false;
    // TTL and class may come in either order: "300 IN A" and "IN 300 A" read the same. The first
    // token that is neither is taken as the type, and at is left on the first data token.
    for (; at < line.size(); ++at) {
      const Tok& t = line[at];
      if (!t.quoted) {
        if (auto v = base::parse_int(t.s); v.ok()) {
          ttl = *v;
          continue;
        }
      }
      const std::string u = upper(t.s);
      if (u == "IN" || u == "CH" || u == "HS") continue;
      type = u;
      have_type = true;
      ++at;
      break;
    }
    if (!have_type) continue;
    if (std::find(kZoneTypes.begin(), kZoneTypes.end(), type) == kZoneTypes.end()) continue;
    if (at >= line.size()) continue;

    // With owner "cpanel.example.com." and to "example.com." this yields "cpanel"; for the zone's
    // own name it yields an empty view. The view points into owner, so it must not be used once
    // owner has been moved into the Record.
    auto relative = [&](const std::string& to) {
      std::string_view rel = owner;
      if (rel.ends_with(to)) rel.remove_suffix(to.size());
      if (rel.ends_with('.')) rel.remove_suffix(1);
      return rel;
    };
    if (skipped(relative(origin)) || skipped(relative(apex))) continue;
    // NS records of other names stay, since they delegate a child zone.
    if (type == "NS" && (owner == origin || owner == apex)) continue;

    std::vector<Tok> rest(std::make_move_iterator(line.begin() + static_cast<std::ptrdiff_t>(at)),
                          std::make_move_iterator(line.end()));
    std::string content;
    if (!rdata(type, rest, origin, content)) continue;
    out.push_back(Record{std::move(owner), std::move(type), ttl, std::move(content)});
  }
  return out;
}

}  // namespace quillmar::cpmove
