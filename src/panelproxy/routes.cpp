#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/strings.h"
#include "panelproxy/proxy.h"

namespace quillmar::panelproxy {

namespace {

// One trailing "/" removed (unless the path is "/"), lower-cased.
std::string reduce(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return base::to_lower_ascii(path);
}

bool under(std::string_view p, std::string_view prefix) {
  return p == prefix ||
         (p.starts_with(prefix) && p.size() > prefix.size() && p[prefix.size()] == '/');
}

// Whether CanonicalPath gives path back as it is: "/" or segments that are neither empty, "."
// nor "..", with at most a trailing "/".
bool canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  std::string_view rest = path.substr(1);
  if (rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

char lowerASCIIChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether s[i...] begins with word (lower case) in any case.
bool startsWithLower(std::string_view s, size_t i, std::string_view word) {
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lowerASCIIChar(s[i + k]) != word[k]) return false;
  }
  return true;
}

// Calls cut(dot, end) for every script name in s, in order, until it returns false (then so does
// this): where "." and an extension PHP runs scripts with (php with or without a version, php5,
// php7, ...; phtml, pht or phar; in any case) end, with the "." at dot. A name is read as a
// string, whatever follows it ("index.phpadmin", "index.pharx") and whatever stands before it: a
// front controller of any of these names may take everything up to its end as its base, and PHP
// hands what follows a script's segment to it.
template <typename Cut>
bool eachScriptName(std::string_view s, Cut&& cut) {
  for (size_t dot = s.find('.'); dot != std::string_view::npos; dot = s.find('.', dot + 1)) {
    const size_t ext = dot + 1;
    if (!startsWithLower(s, ext, "ph")) continue;
    if (startsWithLower(s, ext, "phtml") && !cut(dot, dot + 6)) return false;
    if (startsWithLower(s, ext, "pht") && !cut(dot, dot + 4)) return false;
    if (startsWithLower(s, ext, "phar") && !cut(dot, dot + 5)) return false;
    if (startsWithLower(s, ext, "php")) {
      size_t end = dot + 4;
      if (!cut(dot, end)) return false;
      for (; end < s.size() && s[end] >= '0' && s[end] <= '9'; ++end) {
        if (!cut(dot, end + 1)) return false;
      }
    }
  }
  return true;
}

bool publicSegment(std::string_view seg) {
  return base::to_lower_ascii(seg) == "public";
}

// The spellings of one path a framework may route on, and the readings made of them, at most:
// past either the request is refused. A path needs a few; only one made to hide a staff route
// behind layers of encoding or bases comes near.
constexpr size_t kMaxSpellings = 16;
constexpr size_t kMaxReadings = 64;
// What follows the script names of a path, summed over its cuts, at most: so many bytes for each
// of the path's and a few kilobytes more. Any path but one built to be costly stays well inside.
constexpr size_t kCutBytesPerByte = 8;
constexpr size_t kCutBytes = 64 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass of percent-decoding as PHP's rawurldecode makes it: "%" and two hex digits is that
// byte, any other "%" stays as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size()) {
      hi = hexValue(s[i + 1]);
      lo = hexValue(s[i + 2]);
    }
    if (hi < 0 || lo < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Whether a spelling may be routed at all: well-formed UTF-8 (no overlong forms, no surrogates),
// no control characters.
bool routable(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, len, c);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

enum class Fold {
  // Case mappings of letters alone (dotless i, dotted capital I, long s, the Kelvin sign), as a
  // router that compares in any case takes them.
  Letters,
  // Compatibility and case folding of every character (fullwidth forms, fullwidth "/" and "."
  // among them, mathematical and circled letters, a soft hyphen that goes away).
  Compat,
};

// c's ASCII look-alike under fold, or none.
std::optional<std::string> asciiFold(UChar32 c, Fold fold) {
  if (fold == Fold::Letters) {
    for (const UChar32 m :
         {u_foldCase(c, U_FOLD_CASE_DEFAULT), u_tolower(c), u_tolower(u_toupper(c))}) {
      if (m < 0x80 && ((m >= 'a' && m <= 'z') || (m >= 'A' && m <= 'Z'))) {
        return std::string(1, static_cast<char>(m));
      }
    }
    return std::nullopt;
  }
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc_cf = icu::Normalizer2::getNFKCCasefoldInstance(err);
  if (U_FAILURE(err)) return std::nullopt;
  for (const UChar32 m : {c, u_toupper(c), u_tolower(c)}) {
    const icu::UnicodeString folded = nfkc_cf->normalize(icu::UnicodeString(m), err);
    if (U_FAILURE(err)) return std::nullopt;
    std::string out;
    bool ascii = true;
    for (int32_t i = 0; ascii && i < folded.length(); ++i) {
      const char16_t u = folded.charAt(i);
      ascii = u < 0x80;
      out += static_cast<char>(u);
    }
    if (ascii) return out;
  }
  return std::nullopt;
}

// s (well-formed UTF-8) with each character that folds to ASCII replaced by what it folds to.
std::string folded(std::string_view s, Fold fold) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, len, c);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (auto ascii = c < 0 ? std::nullopt : asciiFold(c, fold)) {
      out += *ascii;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The path as written, and with each segment's trailing dots and blanks dropped as a server may
// drop them (/admin. and /admin%20. are /admin there); "." and ".." stay what they are. Both cut
// at a "?" or "#", with each segment's parameters (";...") and surrounding blanks dropped and
// backslashes taken as slashes.
std::pair<std::string, std::string> segmentReadings(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string out, trimmed;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    elem = elem.substr(0, elem.find(';'));
    while (!elem.empty() && elem.front() == ' ') elem.remove_prefix(1);
    while (!elem.empty() && elem.back() == ' ') elem.remove_suffix(1);
    std::string_view bare = elem;
    if (bare != "." && bare != "..") {
      while (!bare.empty() && (bare.back() == '.' || bare.back() == ' ')) bare.remove_suffix(1);
    }
    if (i > 0) {
      out += '/';
      trimmed += '/';
    }
    out += elem;
    trimmed += bare;
    i = j + 1;
  }
  return {std::move(out), std::move(trimmed)};
}

}  // namespace

std::string CookieTag(const Config& cfg) {
  std::string_view listen = cfg.Listen;
  size_t colon = listen.rfind(':');
  std::string_view port = colon == std::string_view::npos ? listen : listen.substr(colon + 1);
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) return "_p" + std::string(port);
  if (!cfg.Role.empty()) return "_" + cfg.Role;
  return "_panel";
}

std::string CanonicalPath(std::string_view path) {
  if (canonical(path)) return std::string(path);
  const bool trailing = path.size() > 1 && path.back() == '/';
  // Built in place: ".." drops the last segment written.
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skipped
    } else if (elem == "..") {
      out.resize(std::min(out.size(), out.rfind('/')));
    } else {
      out += '/';
      out += elem;
    }
    i = j + 1;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

Route RouteFor(std::string_view role, std::string_view path) {
  const std::string p = reduce(path);
  for (std::string_view shared : {"/build", "/assets", "/storage", "/api"}) {
    if (under(p, shared)) return {true, ""};
  }
  if (p == "/up" || p == "/favicon.ico" || p == "/robots.txt") return {true, ""};
  if (role == "admin") {
    if (under(p, "/admin") || p == "/login" || p == "/logout") return {true, ""};
    return {false, "/admin"};
  }
  if (role == "customer") {
    if (under(p, "/panel")) return {true, ""};
    return {false, "/panel"};
  }
  return {true, ""};
}

std::optional<std::vector<std::string>> GuardPaths(std::string_view path) {
  // Every spelling a framework may route on: the path decoded again, and its letters folded to
  // their ASCII look-alikes, in any order and as often as that changes anything.
  std::vector<std::string> spellings;
  spellings.reserve(kMaxSpellings);
  std::unordered_set<std::string_view> spelled;
  spellings.emplace_back(path);
  spelled.insert(spellings.back());
  for (size_t n = 0; n < spellings.size(); ++n) {
    if (!routable(spellings[n])) return std::nullopt;
    const std::string& s = spellings[n];
    std::string next[3] = {percentDecoded(s), ascii(s) ? s : folded(s, Fold::Letters),
                           ascii(s) ? s : folded(s, Fold::Compat)};
    for (std::string& p : next) {
      if (spelled.contains(p)) continue;
      if (spellings.size() == kMaxSpellings) return std::nullopt;
      spellings.push_back(std::move(p));
      spelled.insert(spellings.back());
    }
  }

  // Readings are kept in place (never moved, so the set may point into them).
  std::vector<std::string> readings;
  readings.reserve(kMaxReadings);
  std::unordered_set<std::string_view> read_set;
  const auto add = [&](std::string_view p) {
    if (p.empty()) p = "/";
    if (read_set.contains(p)) return true;
    if (readings.size() == kMaxReadings) return false;
    readings.emplace_back(p);
    read_set.insert(readings.back());
    return true;
  };
  // The panel's project root may be served with a rewrite into its public/ folder, where the front
  // controller takes /public as its base and routes /public/admin as /admin; nested rewrites
  // strip one such base each.
  const auto add_with_bases = [&](std::string_view p) {
    for (;;) {
      if (!add(p)) return false;
      const size_t end = p.find('/', 1);
      if (p.size() < 2 ||
          !publicSegment(p.substr(1, end == std::string_view::npos ? end : end - 1))) {
        return true;
      }
      p = end == std::string_view::npos ? std::string_view() : p.substr(end);
    }
  };
  // A path as a server and the front controller clean it: cut at "?" or "#", parameters, blanks
  // and (in the second form) trailing dots dropped, then cleaned.
  const auto cleaned = [](std::string_view p) {
    const auto [out, trimmed] = segmentReadings(p);
    return std::pair{CanonicalPath(out), CanonicalPath(trimmed)};
  };
  // The path as the request names it comes first.
  const auto [own, own_trimmed] = cleaned(spellings.front());
  if (!add_with_bases(own) || !add_with_bases(own_trimmed)) return std::nullopt;

  // The front controller takes as its base the request up to its own name wherever that stands
  // and as a string, not a segment: to /index.php, /index.php/admin, /index.phpadmin and
  // /x/public/index.phpadmin are all /admin (it puts a "/" before what is left). PHP hands what
  // follows any script to it as PATH_INFO the same way. Every such cut, in the path as sent and
  // as cleaned, is read again as a path of its own. Each cut is read once; what follows the cuts,
  // summed, may be a few times the path and no more, so a long path of many script names costs
  // what a path of a few does (and is refused at the first cut past that).
  std::vector<std::string> tails;
  tails.reserve(kMaxReadings);
  std::unordered_set<std::string_view> cut_set;
  const size_t cut_budget = kCutBytesPerByte * path.size() + kCutBytes;
  size_t cut_bytes = 0;
  bool ok = true;
  const auto read_cut = [&](std::string_view form, size_t end) {
    const std::string_view tail = form.substr(end);
    cut_bytes += tail.size();
    if (cut_bytes > cut_budget) return ok = false;
    if (cut_set.contains(tail)) return true;
    if (tails.size() == kMaxReadings) return ok = false;
    tails.emplace_back(tail);
    cut_set.insert(tails.back());
    std::string rooted = "/" + tails.back();
    const auto [out, trimmed] = cleaned(rooted);
    return ok = add_with_bases(out) && add_with_bases(trimmed);
  };
  for (size_t n = 0; n < spellings.size(); ++n) {
    const std::string& spelling = spellings[n];
    std::string out, trimmed;
    if (n == 0) {
      out = own;
      trimmed = own_trimmed;
    } else {
      std::tie(out, trimmed) = cleaned(spelling);
      if (!add_with_bases(out) || !add_with_bases(trimmed)) return std::nullopt;
    }
    for (const std::string_view form :
         {std::string_view(spelling), std::string_view(out), std::string_view(trimmed)}) {
      if (!eachScriptName(form, [&](size_t, size_t end) { return read_cut(form, end); }) || !ok) {
        return std::nullopt;
      }
    }
  }
  // A front controller under public/ that finds its file name in the path but not its full name
  // (/public/index.php) in the request keeps that full name as its base all the same and cuts as
  // many bytes off the path: /index.php.admin is "/" to it, /api/index.phpapi/admin is /admin.
  // Where the cut falls depends on a name and depth this front cannot know, and wherever it falls
  // "/" is among what it may leave. So "/" is a reading of every path that holds a script name
  // with a name before it: it keeps such a path from a client outside the allow-list and off the
  // customer listener, wherever the cut falls. (Where it finds its full name in the query, it
  // reads "/" too, and only where the path holds its file name.) A segment that only begins with
  // the extension (/api/files/.php-version) holds no front controller's file name.
  const auto names_script = [](const std::string& s) {
    return !eachScriptName(s, [&](size_t dot, size_t) { return dot == 0 || s[dot - 1] == '/'; });
  };
  if (std::ranges::any_of(spellings, names_script) && !add("/")) return std::nullopt;
  return readings;
}

bool StaffPath(std::string_view path) {
  const std::string p = reduce(path);
  // A router may take whatever follows a staff route as its parameter (/login/{provider}).
  return p == "/" || under(p, "/login") || under(p, "/logout") || under(p, "/admin");
}

}  // namespace quillmar::panelproxy
