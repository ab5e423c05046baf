#include <algorithm>
#include <optional>
#include <string>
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

// A script name in s: where "." and an extension PHP runs scripts with (php with or without a
// version, php5, php7, ...; phtml, pht or phar; in any case) end, with the "." before it.
struct ScriptName {
  size_t dot = 0;
  size_t end = 0;
};

// Every script name in s. A .php name is read as a string, whatever follows it ("index.phpadmin",
// "index.php5x") and whatever stands before it: a front controller of that name may take
// everything up to its end as its base. Another script (phtml, pht, phar) is no front controller;
// PHP hands it what follows its segment only ("a.phtml/x", "a.phar"), not the rest of a name
// such as "shop.pharmacy".
std::vector<ScriptName> scriptNames(std::string_view s) {
  std::vector<ScriptName> out;
  const auto segment_end = [&](size_t end) { return end >= s.size() || s[end] == '/'; };
  for (size_t dot = s.find('.'); dot != std::string_view::npos; dot = s.find('.', dot + 1)) {
    const std::string ext = base::to_lower_ascii(s.substr(dot + 1, 5));
    if (ext.starts_with("phtml") && segment_end(dot + 6)) out.push_back({dot, dot + 6});
    if (ext.starts_with("pht") && segment_end(dot + 4)) out.push_back({dot, dot + 4});
    if (ext.starts_with("phar") && segment_end(dot + 5)) out.push_back({dot, dot + 5});
    if (ext.starts_with("php")) {
      size_t end = dot + 4;
      out.push_back({dot, end});
      for (; end < s.size() && s[end] >= '0' && s[end] <= '9'; ++end) out.push_back({dot, end + 1});
    }
  }
  return out;
}

// Whether s holds ".php" (in any case) after at least one character: a front controller's name.
bool holdsPHPName(std::string_view s) {
  for (size_t dot = s.find('.', 1); dot != std::string_view::npos; dot = s.find('.', dot + 1)) {
    if (base::to_lower_ascii(s.substr(dot + 1, 3)) == "php") return true;
  }
  return false;
}

bool publicSegment(std::string_view seg) {
  return base::to_lower_ascii(seg) == "public";
}

// The spellings of one path a framework may route on, and the readings made of them, at most:
// past either the request is refused. A path needs a few; only one made to hide a staff route
// behind layers of encoding or bases comes near.
constexpr size_t kMaxSpellings = 16;
constexpr size_t kMaxReadings = 64;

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
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skipped
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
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
  std::vector<std::string> spellings{std::string(path)};
  for (size_t n = 0; n < spellings.size(); ++n) {
    if (!routable(spellings[n])) return std::nullopt;
    const std::string& s = spellings[n];
    std::string next[3] = {percentDecoded(s), ascii(s) ? s : folded(s, Fold::Letters),
                           ascii(s) ? s : folded(s, Fold::Compat)};
    for (std::string& p : next) {
      if (std::find(spellings.begin(), spellings.end(), p) != spellings.end()) continue;
      if (spellings.size() == kMaxSpellings) return std::nullopt;
      spellings.push_back(std::move(p));
    }
  }

  std::vector<std::string> readings;
  const auto add = [&](std::string_view p) {
    if (p.empty()) p = "/";
    if (std::find(readings.begin(), readings.end(), p) != readings.end()) return true;
    if (readings.size() == kMaxReadings) return false;
    readings.emplace_back(p);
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
  const auto read = [&](std::string_view p) {
    const auto [out, trimmed] = cleaned(p);
    return add_with_bases(out) && add_with_bases(trimmed);
  };
  // The front controller takes as its base the request up to its own name wherever that stands
  // and as a string, not a segment: to /index.php, /index.php/admin, /index.phpadmin and
  // /x/public/index.phpadmin are all /admin (it puts a "/" before what is left). PHP hands what
  // follows any script to it as PATH_INFO the same way. Every such cut, in the path as sent and
  // as cleaned, is read again as a path of its own.
  std::vector<std::string> tails;
  for (const std::string& spelling : spellings) {
    const auto [out, trimmed] = cleaned(spelling);
    if (!add_with_bases(out) || !add_with_bases(trimmed)) return std::nullopt;
    for (const std::string_view form :
         {std::string_view(spelling), std::string_view(out), std::string_view(trimmed)}) {
      for (const ScriptName& name : scriptNames(form)) {
        const std::string_view tail = form.substr(name.end);
        if (std::find(tails.begin(), tails.end(), tail) != tails.end()) continue;
        if (tails.size() == kMaxReadings) return std::nullopt;
        tails.emplace_back(tail);
        if (!read("/" + std::string(tail))) return std::nullopt;
      }
    }
  }
  // A front controller under public/ that finds its file name in the path but not its full name
  // (/public/index.php) in the request keeps that full name as its base all the same and cuts as
  // many bytes off the path: /index.php.admin is "/" to it, /api/index.phpapi/admin is /admin.
  // Where the cut falls depends on a name and depth this front cannot know, and wherever it falls
  // "/" is among what it may leave. So "/" is a reading of every path that holds a script name:
  // it keeps such a path from a client outside the allow-list and off the customer and admin
  // listeners, wherever the cut falls. (Where it finds its full name in the query, it reads "/"
  // too, and only where the path holds its file name.) A front controller is a .php file: other
  // script names (a.phtml, a domain under .pharmacy) are no front controller's base.
  if (std::ranges::any_of(spellings, [](const std::string& s) { return holdsPHPName(s); }) &&
      !add("/")) {
    return std::nullopt;
  }
  return readings;
}

bool StaffPath(std::string_view path) {
  const std::string p = reduce(path);
  // A router may take whatever follows a staff route as its parameter (/login/{provider}).
  return p == "/" || under(p, "/login") || under(p, "/logout") || under(p, "/admin");
}

}  // namespace quillmar::panelproxy
