#include "base/url.h"

#include <algorithm>

#include "base/internal.h"
#include "base/strings.h"

namespace quillmar::base {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) {
  return internal::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
  if (internal::is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Mode { path, host, zone, userinfo };

// Go's shouldEscape, reduced to what unescape needs for hosts.
bool host_char_ok(char c) {
  if (is_alpha(c) || internal::is_digit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

struct Failure {
  std::string reason;
};

// Go's unescape: %XX decoding with the per-mode rules of invalid escapes and host characters.
std::optional<Failure> unescape(std::string_view s, Mode mode, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return Failure{"invalid URL escape " + quote(s.substr(i, 3))};
      }
      char v = static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      // In hosts, only %25 and non-ASCII bytes may be escaped (Go keeps zone escapes apart).
      if (mode == Mode::host && static_cast<unsigned char>(v) < 0x80 && s.substr(i, 3) != "%25") {
        return Failure{"invalid URL escape " + quote(s.substr(i, 3))};
      }
      out += v;
      i += 2;
      continue;
    }
    if ((mode == Mode::host || mode == Mode::zone) && !host_char_ok(c)) {
      return Failure{"invalid character " + quote(std::string_view(&c, 1)) + " in host name"};
    }
    out += c;
  }
  return std::nullopt;
}

bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), internal::is_digit);
}

bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alpha(c) || internal::is_digit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<Failure> parse_host(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Failure{"missing ']' in host"};
    std::string_view port = host.substr(close + 1);
    if (!valid_optional_port(port)) return Failure{"invalid port " + quote(port) + " after host"};
    // Zone identifiers ("%25eth0") are unescaped on their own.
    std::string_view inside = host.substr(0, close + 1);
    size_t zone = inside.find("%25");
    std::string a, b;
    if (zone != std::string_view::npos) {
      if (auto f = unescape(inside.substr(0, zone), Mode::host, a)) return f;
      if (auto f = unescape(inside.substr(zone), Mode::zone, b)) return f;
      out = a + b;
    } else if (auto f = unescape(inside, Mode::host, a)) {
      return f;
    } else {
      out = a;
    }
    out += port;
    return std::nullopt;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!valid_optional_port(port)) return Failure{"invalid port " + quote(port) + " after host"};
  }
  return unescape(host, Mode::host, out);
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : "";
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

Result<URL> parse_url(std::string_view raw) {
  auto fail = [&](std::string reason) {
    return wrap("parse " + quote(raw), Error(std::move(reason)));
  };
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string frag;
    if (auto f = unescape(rest.substr(hash + 1), Mode::path, frag)) return fail(f->reason);
    u.fragment = frag;
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (rest.empty()) return u;
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    if (internal::is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view after;
    if (slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return fail("net/url: invalid userinfo");
      std::string_view name = userinfo.substr(0, userinfo.find(':'));
      std::string decoded;
      if (auto f = unescape(name, Mode::userinfo, decoded)) return fail(f->reason);
      u.has_user = true;
      u.user = decoded;
      host = authority.substr(at + 1);
    }
    if (auto f = parse_host(host, u.host)) return fail(f->reason);
    rest = after;
  }
  std::string path;
  if (auto f = unescape(rest, Mode::path, path)) return fail(f->reason);
  u.path = path;
  return u;
}

}  // namespace quillmar::base
