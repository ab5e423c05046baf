// The settings' checks, the rules-text checks and the texts of every rendered file.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/strings.h"
#include "fetch/fetch.h"
#include "modsec/modsec.h"

namespace quillmar::modsec {

namespace {

constexpr std::int64_t kMaxCustomRules = 262144;

// Directives that only set up rules.
constexpr std::array<std::string_view, 11> kRuleDirectives = {
    "secrule",
    "secaction",
    "secmarker",
    "secdefaultaction",
    "secruleremovebyid",
    "secruleremovebymsg",
    "secruleremovebytag",
    "secruleupdateactionbyid",
    "secruleupdatetargetbyid",
    "secruleupdatetargetbymsg",
    "secruleupdatetargetbytag",
};
// What custom rules may not set: where the server writes or reads files (logs, data, uploads,
// databases, remote rules, a chroot), programs and scripts it runs (Lua rules, the guardian log's
// pipe), and what names the server to the world. Any other ModSecurity directive may be set,
// engine and body limits included; directives of the web server itself are refused.
constexpr std::array<std::string_view, 3> kCustomRefusedPrefixes = {"secauditlog", "secdebuglog",
                                                                    "secremoterules"};
constexpr std::array<std::string_view, 11> kCustomRefused = {
    "secdatadir",     "sectmpdir",          "secuploaddir",  "secgeolookupdb",
    "secwebappid",    "secserversignature", "secrulescript", "secchrootdir",
    "secguardianlog", "secunicodemapfile",  "secgsblookupdb"};

bool customAllowed(std::string_view lower) {
  if (!lower.starts_with("sec")) return false;
  for (std::string_view p : kCustomRefusedPrefixes) {
    if (lower.starts_with(p)) return false;
  }
  return std::find(kCustomRefused.begin(), kCustomRefused.end(), lower) == kCustomRefused.end();
}

// Harmless settings of published rule sets (the Core Rule Set names its version and sets the
// collections' lifetime).
constexpr std::array<std::string_view, 2> kVendorSettings = {"seccomponentsignature",
                                                             "seccollectiontimeout"};

// Actions and operators that run outside programs.
const RE2& execRE() {
  static const RE2 re(R"((?i)(\bexec\s*:))");
  return re;
}
const RE2& inspectRE() {
  static const RE2 re(R"((?i)(@inspectFile\b))");
  return re;
}

bool contains(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// One directive of a rules text: the physical lines joined where a line ends with a backslash.
struct Directive {
  std::string text;
  std::string tight;      // the lines joined without a blank, as Apache joins them
  bool comment = false;   // blank or "#" line
  std::size_t lines = 0;  // physical lines
};

std::vector<Directive> directives(std::string_view text) {
  std::vector<Directive> out;
  std::string cur, tight;
  std::size_t lines = 0;
  bool open = false;
  while (true) {
    ++lines;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view body = line;
    // A comment ends at its line: parsers differ on whether its backslash continues it, so the
    // next line is checked as a directive of its own.
    const bool comment_line = !open && base::trim_space(body).starts_with('#');
    const bool cont = !comment_line && !body.empty() && body.back() == '\\';
    if (cont) body.remove_suffix(1);
    if (open) cur.push_back(' ');
    cur.append(body);
    tight.append(body);
    open = cont;
    if (!open) {
      const std::string trimmed = base::trim_space(cur);
      out.push_back({cur, tight, trimmed.empty() || trimmed.front() == '#', lines});
      cur.clear();
      tight.clear();
      lines = 0;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (open) out.push_back({cur, tight, false, lines});
  return out;
}

std::string firstWord(std::string_view s) {
  const auto f = base::fields(s);
  return f.empty() ? std::string() : f.front();
}

// The first text of the rules that may not load: a directive outside the allowed ones, or a
// program-running action or operator. includes gets the include targets (vendor files), else
// includes are refused like any other directive.
std::optional<std::string> refused(std::string_view text, bool vendor,
                                   std::vector<std::string>* includes) {
  for (const Directive& d : directives(text)) {
    if (!d.comment) {
      const std::string word = firstWord(d.text);
      const std::string lower = base::to_lower_ascii(word);
      bool ok = contains(kRuleDirectives, lower) || (vendor && contains(kVendorSettings, lower));
      if (!vendor) {
        // A directive name cut by a line continuation is read as the server reads it too.
        const std::string tight_word = firstWord(d.tight);
        if (!customAllowed(lower)) return word;
        if (!customAllowed(base::to_lower_ascii(tight_word))) return tight_word;
        ok = true;
      }
      if (!ok && vendor && includes != nullptr && lower.starts_with("include")) {
        const auto f = base::fields(d.text);
        std::string target = f.size() > 1 ? f[1] : std::string();
        while (!target.empty() && (target.front() == '"' || target.front() == '\'')) {
          target.erase(0, 1);
        }
        while (!target.empty() && (target.back() == '"' || target.back() == '\'')) {
          target.pop_back();
        }
        includes->push_back(target);
        ok = true;
      }
      if (!ok) return word;
    }
    re2::StringPiece m;
    for (const std::string* t : {&d.text, &d.tight}) {
      if (RE2::PartialMatch(*t, execRE(), &m) || RE2::PartialMatch(*t, inspectRE(), &m)) {
        return base::trim_space(std::string_view(m.data(), m.size()));
      }
    }
  }
  return std::nullopt;
}

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool pathByte(char c) {
  return nameByte(c) || c == '/' || c == '.' || c == '-' || c == '*' || c == ':';
}

// ModSecurity 3, the library of the nginx connector, does not read its rules line by line but as
// one stream of tokens: a directive begins wherever the one before it ends (after "On", after the
// closing quote of an action list, with or without a blank), and a line that begins with "#" is
// rule text when a rule above left a list or a quoted text open. Where a directive begins depends
// on its whole lexer; so the custom rules may not hold a refused directive name anywhere, comments
// and quoted texts included, nor "include" with a path after blanks, its include. The first such
// text, as written, or nothing. Vendor files may include files of their own archive, so there
// only an include of a path outside it counts (as for an Include directive, see VendorConfOK).
std::optional<std::string> refusedAnywhere(std::string_view text, bool vendor = false) {
  const std::string lower = base::to_lower_ascii(text);
  std::size_t first = std::string::npos;
  for (std::string_view name : kCustomRefusedPrefixes) first = std::min(first, lower.find(name));
  for (std::string_view name : kCustomRefused) first = std::min(first, lower.find(name));
  for (std::size_t at = lower.find("include"); at < first; at = lower.find("include", at + 1)) {
    std::size_t i = at + 7;
    const std::size_t blanks = i;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (i == blanks) continue;
    if (i < lower.size() && lower[i] == '"') ++i;
    if (i >= lower.size() || !(pathByte(lower[i]) || lower[i] == '~')) continue;
    if (vendor) {
      std::size_t end = i;
      while (end < lower.size() &&
             std::string_view(" \t\r\n\"").find(lower[end]) == std::string_view::npos)
        ++end;
      const std::string_view target = std::string_view(lower).substr(i, end - i);
      if (target.front() != '/' && target.front() != '~' &&
          target.find("..") == std::string_view::npos)
        continue;
    } else if (!pathByte(lower[i])) {
      continue;
    }
    first = at;
    break;
  }
  if (first == std::string::npos) return std::nullopt;
  std::size_t end = first;
  while (end < text.size() && nameByte(text[end])) ++end;
  return std::string(text.substr(first, end - first));
}

// Whether ModSecurity 3 has read the whole of a rule directive where its line ends, so that a "#"
// line after it is a comment: each argument a plain word or a closed quoted text (a backslash
// escapes the byte after it) followed by a blank or the end, and as many arguments as the
// directive takes at most (a rule's variables, operator and actions). A directive with a list of
// any length, or any other, is never taken as whole.
bool wholeDirective(std::string_view text) {
  std::vector<std::string_view> args;
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) {
    return at >= text.size() || text[at] == ' ' || text[at] == '\t' || text[at] == '\r';
  };
  while (true) {
    while (i < text.size() && blank(i)) ++i;
    if (i >= text.size()) break;
    const std::size_t start = i;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return false;
      ++i;
      if (!blank(i)) return false;
    } else {
      while (!blank(i)) {
        if (text[i] == '"') return false;
        ++i;
      }
    }
    args.push_back(text.substr(start, i - start));
  }
  if (args.empty()) return false;
  const std::string name = base::to_lower_ascii(args.front());
  std::size_t most = 1;
  if (name == "secrule" || name.starts_with("secruleupdatetargetby")) {
    most = 3;
  } else if (name == "secruleupdateactionbyid") {
    most = 2;
  } else if (name == "secruleremovebyid") {
    return false;
  }
  return args.size() == most + 1;
}

// The vendor text with its comments blanked (offsets kept): the "#" lines that follow a whole
// directive, or nothing but comments, and that ModSecurity 3 therefore reads as comments too.
std::string vendorCode(std::string_view text) {
  std::string out(text);
  std::size_t at = 0;
  bool whole = true;
  for (const Directive& d : directives(text)) {
    const std::size_t begin = at;
    for (std::size_t n = 0; n < d.lines && at < out.size(); ++n) {
      const std::size_t nl = out.find('\n', at);
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    if (!d.comment) {
      whole = wholeDirective(d.text);
    } else if (whole) {
      for (std::size_t i = begin; i < at; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    }
  }
  return out;
}

const RE2& vendorIDRE() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,31}$");
  return re;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

base::Result<void> CheckCustomRules(std::string_view text) {
  // Apache ends a line at a NUL: it would not join the next line to a rule whose backslash
  // follows the NUL, and would read that line as a directive of its own.
  if (text.find('\0') != std::string_view::npos) {
    return base::Error("custom rules may not contain a NUL byte");
  }
  auto bad = refused(text, false, nullptr);
  if (!bad) bad = refusedAnywhere(text);
  if (bad) return base::Error("custom rules may not use " + base::quote(*bad));
  return base::ok();
}

base::Result<void> VendorConfOK(std::string_view name, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return base::Error(fmt::format("vendor rule {} contains a NUL byte", name));
  }
  const auto will_not_load = [&](std::string_view bad) {
    return base::Error(
        fmt::format("vendor rule {} contains a directive this agent will not load ({})", name,
                    base::quote(bad)));
  };
  std::vector<std::string> includes;
  if (auto bad = refused(text, true, &includes)) return will_not_load(*bad);
  for (const std::string& t : includes) {
    if (t.empty() || t.front() == '/' || t.front() == '~' || t.find("..") != std::string::npos) {
      return base::Error(
          fmt::format("vendor rule {} includes {}, outside its own archive", name, base::quote(t)));
    }
  }
  // As in custom rules: a refused name outside a comment, or an include of a path outside the
  // archive, wherever ModSecurity 3 may begin a directive.
  if (auto bad = refusedAnywhere(vendorCode(text), true)) return will_not_load(*bad);
  return base::ok();
}

base::Result<void> Validate(Config& c) {
  if (c.engine.empty()) c.engine = "On";
  if (c.engine != "On" && c.engine != "DetectionOnly") {
    return base::Error("engine must be On or DetectionOnly");
  }
  if (c.request_body_limit_mb < 0 || c.request_body_limit_mb > 1024) {
    return base::Error("request body limit must be 0-1024 MB");
  }
  std::set<std::string> seen;
  for (const Vendor& v : c.vendors) {
    if (!RE2::FullMatch(v.id, vendorIDRE())) {
      return base::Error("invalid vendor id " + base::quote(v.id));
    }
    if (!seen.insert(v.id).second) return base::Error("duplicate vendor " + base::quote(v.id));
    QM_CHECK(fetch::CheckURL(v.url));
    if (v.name.find_first_of("\r\n") != std::string::npos || v.name.size() > 120) {
      return base::Error("invalid vendor name");
    }
    for (const std::string& d : v.disabled_configs) {
      if (d.find("..") != std::string::npos || d.find_first_of("\r\n\"") != std::string::npos) {
        return base::Error("invalid config name " + base::quote(d));
      }
    }
    if (!v.sha256.empty() && !isHex64(v.sha256)) {
      return base::Error("invalid sha256 for vendor " + base::quote(v.id));
    }
  }
  if (static_cast<std::int64_t>(c.custom_rules.size()) > kMaxCustomRules) {
    return base::Error("custom rules are larger than 256 KB");
  }
  QM_CHECK(CheckCustomRules(c.custom_rules));
  for (std::int64_t id : c.disabled_rule_ids) {
    if (id < 1 || id > 99999999) return base::Error(fmt::format("invalid rule id {}", id));
  }
  return base::ok();
}

std::string RenderMain(const std::vector<std::string>& includes, const Config& c) {
  std::string b(kHeader);
  const std::string engine = c.engine.empty() ? "On" : c.engine;
  b += fmt::format("SecRuleEngine {}\n", c.enabled ? engine : "Off");
  b += "SecRequestBodyAccess On\n";
  const std::int64_t mb = c.request_body_limit_mb <= 0 ? 128 : c.request_body_limit_mb;
  b += fmt::format("SecRequestBodyLimit {}\n", mb * 1048576);
  b += "SecRequestBodyNoFilesLimit 1048576\n";
  b += "SecRequestBodyLimitAction Reject\n";
  b += "SecResponseBodyAccess Off\n";
  b += fmt::format("SecTmpDir {}/tmp\n", kDataRoot);
  b += fmt::format("SecDataDir {}/data\n", kDataRoot);
  b += "SecArgumentSeparator &\n";
  b += "SecCookieFormat 0\n";
  if (c.audit_log) {
    b += "SecAuditEngine RelevantOnly\n";
    b += "SecAuditLogRelevantStatus \"^(?:5|4(?!04))\"\n";
    b += "SecAuditLogParts ABFHZ\n";
    b += "SecAuditLogType Serial\n";
    b += fmt::format("SecAuditLog {}\n", kAuditLog);
  } else {
    b += "SecAuditEngine Off\n";
  }
  if (c.enabled) {
    for (const std::string& inc : includes) b += fmt::format("Include {}\n", inc);
    b += fmt::format("Include {}\n", kCustomFile);
    std::vector<std::int64_t> ids = c.disabled_rule_ids;
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); i += 50) {
      const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + 50));
      b += fmt::format("SecRuleRemoveById {}\n",
                       fmt::join(ids.begin() + static_cast<std::ptrdiff_t>(i), end, " "));
    }
  }
  return b;
}

std::string RenderApache(const Config& c) {
  std::string b(kHeader);
  b += "<IfModule mod_security2.c>\n";
  if (c.enabled) {
    b += fmt::format("    Include {}\n", kMainFile);
  } else {
    b += "    SecRuleEngine Off\n";
  }
  b += "</IfModule>\n";
  return b;
}

std::string RenderCustom(const Config& c) {
  std::string b(kHeader);
  b += "# Rules added in the admin panel (ModSecurity > Custom rules).\n";
  b += c.custom_rules;
  b += "\n";
  return b;
}

std::string RenderNginx(const Config& c, std::string_view web_server) {
  std::string b(kHeader);
  if (c.enabled && web_server != "nginx-apache") {
    b += "modsecurity on;\n";
    b += fmt::format("modsecurity_rules_file {};\n", kMainFile);
  } else {
    b += "modsecurity off;\n";
  }
  return b;
}

std::string RenderOLS(const Config& c, bool module_present) {
  std::string b(kHeader);
  if (!module_present) {
    b += "# mod_security is not installed for OpenLiteSpeed\n";
  } else if (c.enabled) {
    b += "module mod_security {\n  modsecurity on\n";
    b += fmt::format("  modsecurity_rules_file {}\n", kMainFile);
    b += "  ls_enabled 1\n}\n";
  } else {
    b += "module mod_security {\n  modsecurity off\n  ls_enabled 0\n}\n";
  }
  return b;
}

std::string RenderPackageNote() {
  std::string b(kHeader);
  b += fmt::format("# The mod_security package config is replaced by {}.\n", kApacheFile);
  return b;
}

std::string RenderLogrotate(std::string_view web_group) {
  // The log directory is writable by the web group, so logrotate only rotates in it as that
  // owner ("parent directory has insecure permissions" otherwise).
  std::string b = fmt::format("{} {{\n", kAuditLog);
  if (!web_group.empty()) b += fmt::format("    su root {}\n", web_group);
  for (std::string_view d : {"weekly", "rotate 4", "compress", "missingok", "notifempty",
                             "copytruncate", "maxsize 200M"}) {
    b += fmt::format("    {}\n", d);
  }
  b += "}\n";
  return b;
}

std::string WebGroup(std::string_view web_server) {
  if (web_server == "nginx") return "nginx";
  if (web_server == "apache" || web_server == "nginx-apache") return "apache";
  return "nobody";
}

}  // namespace quillmar::modsec
