// Evaluation of one parsed .htaccess file into a Dir: the walk over sections and directives, the
// line translators and the access rules.
#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <set>

#include "base/strings.h"
#include "htaccess/htaccess.h"
#include "htaccess/internal.h"

namespace quillmar::htaccess {

using internal::safeLine;

namespace {

constexpr size_t kMaxWarnings = 20;
// Require groups nest at most this deep; deeper nesting is refused (and the scope denied), so
// that the group functions below never recurse without bound.
constexpr int kMaxGroupDepth = 16;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

// Characters of a text as Go counts runes: an invalid byte is one character.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += base::decode_rune(text.substr(i)).width;
  return n;
}

bool fullMatch(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

const RE2& typePattern() {
  static const RE2 re("[a-zA-Z0-9][a-zA-Z0-9.+_-]*/[a-zA-Z0-9*][a-zA-Z0-9.+_*-]*");
  return re;
}
const RE2& headerName() {
  static const RE2 re("[A-Za-z0-9-]{1,64}");
  return re;
}

constexpr std::array<std::string_view, 30> kIgnoredDirectives{"addoutputfilterbytype",
                                                              "addoutputfilter",
                                                              "setoutputfilter",
                                                              "removeoutputfilter",
                                                              "browsermatch",
                                                              "browsermatchnocase",
                                                              "setenvif",
                                                              "setenvifnocase",
                                                              "fileetag",
                                                              "serversignature",
                                                              "limitrequestbody",
                                                              "addencoding",
                                                              "defaultlanguage",
                                                              "addlanguage",
                                                              "addcharset",
                                                              "checkspelling",
                                                              "contentdigest",
                                                              "rewritelog",
                                                              "rewriteloglevel",
                                                              "satisfy",
                                                              "addhandler",
                                                              "sethandler",
                                                              "removehandler",
                                                              "forcetype",
                                                              "authgroupfile",
                                                              "authbasicprovider",
                                                              "deflatecompressionlevel",
                                                              "suphp_configpath",
                                                              "passengerenabled",
                                                              "lsapi_phpini"};

constexpr std::array<std::string_view, 20> kPhpForbidden{
    "disable_functions", "disable_classes",   "open_basedir",         "sendmail_path",
    "extension",         "zend_extension",    "extension_dir",        "doc_root",
    "user_dir",          "upload_tmp_dir",    "sys_temp_dir",         "mail.log",
    "error_log",         "session.save_path", "allow_url_include",    "auto_prepend_file",
    "auto_append_file",  "user_ini.filename", "opcache.restrict_api", "opcache.file_cache"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  for (auto t : table)
    if (t == name) return true;
  return false;
}

// One requirement of a Require line or group.
struct ReqTerm {
  std::optional<bool> all;
  std::vector<std::string> ips;
  std::vector<std::string> notIP;
  std::vector<ReqTerm> group;
  std::string kind;  // "all", "any", or "" for a single line
};

// The access lines of one scope (the file's top level or one file section).
struct AccessBuilder {
  bool any22 = false;
  std::string order;
  std::vector<std::string> allow, deny;
  bool allowAll = false, denyAll = false;
  std::vector<ReqTerm> req;
  bool valid = false;
  std::vector<std::string> users;
  // A refusing line could not be honoured: the scope is denied to everyone.
  bool refuse = false;
  // A granting Require line could not be honoured: when nothing else is left, deny.
  bool lost = false;
};

struct Built {
  std::optional<Decision> decision;
  bool password = false;
};

Decision denyAll() {
  return Decision{{}, false};
}

std::optional<Decision> anyOf(const std::vector<ReqTerm>& terms);

std::optional<Decision> termDecision(const ReqTerm& t) {
  if (t.all) return Decision{{}, *t.all};
  if (!t.ips.empty()) return Decision{{IPRule{t.ips, true}}, false};
  if (t.kind == "any") return anyOf(t.group);
  if (t.kind == "all") {
    Decision d{{}, true};
    const ReqTerm* ip = nullptr;
    for (auto& m : t.group) {
      if (!m.notIP.empty()) {
        d.Rules.push_back(IPRule{m.notIP, false});
      } else if (m.all && !*m.all) {
        return denyAll();
      } else if (m.all) {
      } else if (!m.ips.empty() && m.kind.empty() && ip == nullptr) {
        ip = &m;
      } else {
        return std::nullopt;
      }
    }
    if (ip != nullptr) {
      d.Default = false;
      d.Rules.push_back(IPRule{ip->ips, true});
    }
    return d;
  }
  return std::nullopt;
}

std::optional<Decision> anyOf(const std::vector<ReqTerm>& terms) {
  if (terms.size() == 1) return termDecision(terms[0]);
  Decision out{{}, false};
  for (auto& t : terms) {
    auto d = termDecision(t);
    if (!d) return std::nullopt;
    if (d->Default) return Decision{{}, true};
    for (auto& r : d->Rules) {
      if (!r.Grant) return std::nullopt;
      out.Rules.push_back(r);
    }
  }
  return out;
}

std::string evaluatedName(std::string_view path) {
  std::string s = std::string(path) + "/.htaccess";
  if (s.starts_with('/')) s.erase(0, 1);
  return "/" + s;
}

class Evaluator {
 public:
  Evaluator(std::string_view path, std::string_view home)
      : home_(home), name_(evaluatedName(path)) {
    dir_.Path = std::string(path);
  }

  Dir run(const std::vector<Node>& nodes, const std::vector<int>& unnamed);

 private:
  // A file section being walked.
  struct FileScope {
    const Node* block = nullptr;
    AccessBuilder builder;
    Files record;
  };
  struct Frame {
    const std::vector<Node>* nodes;
    size_t next = 0;
    AccessBuilder* builder;
    FileScope* files;
    std::unique_ptr<FileScope> owned;  // set on the frame of the section's own body
  };

  void warn(int line, std::string msg);
  void walk(const std::vector<Node>& nodes, AccessBuilder& top);
  void block(const Node& n, std::vector<Frame>& stack);
  void directive(const Node& n, AccessBuilder& b);
  void filesDirective(const Node& n, FileScope& fs);
  void endFiles(FileScope& fs);
  bool userFile(std::string_view path) const;

  // access rules
  void add(AccessBuilder& b, const Node& n);
  void group(AccessBuilder& b, const Node& n, int depth);
  void groupBody(AccessBuilder& b, const std::vector<Node>& body, const std::string& kind, int line,
                 int depth);
  // One Require line; sets refuse or lost on b where it cannot be honoured.
  std::optional<ReqTerm> term(AccessBuilder& b, const Node& n, bool not_ok, bool in_all);
  Built build(AccessBuilder& b);
  bool guardsAccess(const std::vector<Node>& body) const;

  // line translators
  std::optional<std::string> rewriteLine(const Node& n);
  std::optional<std::string> header(const Node& n);
  void php(const Node& n);
  std::optional<std::string> redirect(const Node& n);

  Dir dir_;
  std::string home_;
  std::string name_;
  std::string auth_name_;
  std::string auth_user_file_;
  std::set<std::string> issued_;
};

void Evaluator::warn(int line, std::string msg) {
  if (dir_.Warnings.size() >= kMaxWarnings || issued_.contains(msg)) return;
  issued_.insert(msg);
  if (line >= 1) {
    dir_.Warnings.push_back(fmt::format("{} line {}: {}", name_, line, msg));
  } else {
    dir_.Warnings.push_back(fmt::format("{}: {}", name_, msg));
  }
}

Dir Evaluator::run(const std::vector<Node>& nodes, const std::vector<int>& unnamed) {
  for (int line : unnamed) warn(line, "a line without a directive name is ignored");
  AccessBuilder top;
  walk(nodes, top);
  Built r = build(top);
  if (!r.decision && !r.password) return std::move(dir_);
  if (r.password) {
    if (!auth_user_file_.empty()) {
      dir_.Auth = Auth{auth_name_, auth_user_file_, top.users};
    } else {
      warn(0, "Require valid-user without a usable AuthUserFile is ignored");
      dir_.Access = denyAll();  // a password was asked for: never leave the directory open
    }
  } else {
    dir_.Access = r.decision;
  }
  return std::move(dir_);
}

// Sections nest as deep as the file says, so the walk keeps its own stack.
void Evaluator::walk(const std::vector<Node>& nodes, AccessBuilder& top) {
  std::vector<Frame> stack;
  stack.push_back(Frame{&nodes, 0, &top, nullptr, nullptr});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.nodes->size()) {
      std::unique_ptr<FileScope> owned = std::move(f.owned);
      stack.pop_back();
      if (owned) endFiles(*owned);
      continue;
    }
    const Node& n = (*f.nodes)[f.next++];
    if (n.Block) {
      block(n, stack);  // may push: f is not used after this
    } else if (f.files != nullptr) {
      filesDirective(n, *f.files);
    } else {
      directive(n, *f.builder);
    }
  }
}

// Whether a section's body holds access lines (at any depth).
bool Evaluator::guardsAccess(const std::vector<Node>& body) const {
  std::vector<const std::vector<Node>*> todo{&body};
  while (!todo.empty()) {
    const auto* nodes = todo.back();
    todo.pop_back();
    for (auto& n : *nodes) {
      if (n.Name == "order" || n.Name == "allow" || n.Name == "deny" || n.Name == "require" ||
          n.Name == "requireall" || n.Name == "requireany" || n.Name == "requirenone")
        return true;
      if (n.Block) todo.push_back(&n.Body);
    }
  }
  return false;
}

void Evaluator::block(const Node& n, std::vector<Frame>& stack) {
  AccessBuilder* b = stack.back().builder;
  FileScope* fs = stack.back().files;
  auto descend = [&] { stack.push_back(Frame{&n.Body, 0, b, fs, nullptr}); };
  if (n.Name == "ifmodule") {
    if (n.Args.empty()) return;
    std::string_view m = n.Args[0];
    bool negated = m.starts_with('!');
    if (negated) m.remove_prefix(1);
    if (internal::moduleLoaded(m) != negated) descend();
  } else if (n.Name == "ifversion") {
    descend();
  } else if (n.Name == "limit" || n.Name == "limitexcept") {
    bool get = false;
    for (auto& a : n.Args) get = get || iequals(a, "GET");
    if (n.Name == "limit" && get) {
      descend();
    } else if (guardsAccess(n.Body)) {
      // Access limited for some methods only cannot be expressed: deny them all.
      warn(n.Line,
           fmt::format("access rules inside <{}> are not supported; access is denied", n.Name));
      b->refuse = true;
    }
  } else if (n.Name == "requireall" || n.Name == "requireany" || n.Name == "requirenone") {
    group(*b, n, 0);
  } else if (n.Name == "files" || n.Name == "filesmatch") {
    if (fs != nullptr) {
      warn(n.Line, fmt::format("nested <{}> is not supported", n.Name));
      return;
    }
    std::optional<std::string> re;
    if (n.Name == "filesmatch" && n.Args.size() == 1) {
      re = n.Args[0];
    } else if (n.Name == "files" && n.Args.size() == 2 && n.Args[0] == "~") {
      re = n.Args[1];
    } else if (n.Name == "files" && n.Args.size() == 1) {
      re = "^" + internal::wildcard(n.Args[0]) + "$";
    }
    if (re && (!internal::compiles(*re) || re->find_first_of(" \t\"") != std::string::npos ||
               !safeLine(*re)))
      re.reset();
    if (!re) {
      warn(n.Line, fmt::format("<{} {}> is not supported", n.Name, base::join(n.Args, " ")));
      if (guardsAccess(n.Body)) b->refuse = true;  // its files would otherwise be open
      return;
    }
    auto scope = std::make_unique<FileScope>();
    scope->block = &n;
    scope->record.Regex = std::move(*re);
    FileScope* raw = scope.get();
    stack.push_back(Frame{&n.Body, 0, &raw->builder, raw, std::move(scope)});
  } else {
    warn(n.Line, fmt::format("<{}> sections are not supported", n.Name));
  }
}

void Evaluator::endFiles(FileScope& fs) {
  Built r = build(fs.builder);
  if (r.password) {
    warn(fs.block->Line,
         fmt::format("password protection inside <{}> is not supported", fs.block->Name));
    fs.record.Access = denyAll();  // the files stay closed rather than open
  } else {
    fs.record.Access = r.decision;
  }
  if (fs.record.Access || !fs.record.Headers.empty()) dir_.Files.push_back(std::move(fs.record));
}

void Evaluator::filesDirective(const Node& n, FileScope& fs) {
  if (n.Name == "order" || n.Name == "allow" || n.Name == "deny" || n.Name == "require") {
    add(fs.builder, n);
  } else if (n.Name == "header") {
    if (auto line = header(n)) fs.record.Headers.push_back(std::move(*line));
  } else if (listed(kIgnoredDirectives, n.Name)) {
  } else {
    warn(n.Line, fmt::format("{} inside <Files> is not supported", n.Name));
  }
}

bool Evaluator::userFile(std::string_view path) const {
  static const RE2 re("/[A-Za-z0-9._@+~/ -]{1,250}");
  if (home_.empty() || !fullMatch(path, re)) return false;
  if (path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos ||
      path.ends_with("/.."))
    return false;
  std::string_view home = home_;
  while (home.ends_with('/')) home.remove_suffix(1);
  return path.starts_with(std::string(home) + "/");
}

void Evaluator::directive(const Node& n, AccessBuilder& b) {
  const std::string& name = n.Name;
  const auto& args = n.Args;
  auto rewrite = [&]() -> Rewrite& {
    if (!dir_.Rewrite) dir_.Rewrite.emplace();
    return *dir_.Rewrite;
  };
  auto expires = [&]() -> Expires& {
    if (!dir_.Expires) dir_.Expires.emplace();
    return *dir_.Expires;
  };
  if (name == "order" || name == "allow" || name == "deny" || name == "require") {
    add(b, n);
  } else if (name == "header" || name == "requestheader") {
    if (auto line = header(n)) dir_.Headers.push_back(std::move(*line));
  } else if (name == "setenv") {
    warn(n.Line, "SetEnv is not supported");
  } else if (name == "addtype") {
    if (args.size() < 2 || !fullMatch(args[0], typePattern()) ||
        base::to_lower_ascii(args[0]).find("php") != std::string::npos)
      return;
    static const RE2 ext("\\.?[A-Za-z0-9_-]{1,20}");
    std::vector<std::string> taken;
    for (size_t i = 1; i < args.size(); ++i)
      if (fullMatch(args[i], ext)) taken.push_back(args[i][0] == '.' ? args[i].substr(1) : args[i]);
    if (!taken.empty()) dir_.MIME.push_back(args[0] + " " + base::join(taken, " "));
  } else if (name == "options") {
    for (auto& a : args) {
      std::string w = base::to_lower_ascii(a);
      if (w == "all" || w == "indexes" || w == "+indexes") dir_.AutoIndex = true;
      if (w == "none" || w == "-indexes") dir_.AutoIndex = false;
    }
  } else if (name == "php_value" || name == "php_flag") {
    php(n);
  } else if (name == "php_admin_value" || name == "php_admin_flag") {
    warn(n.Line, fmt::format("{} is not allowed in .htaccess", name));
  } else if (name == "redirect" || name == "redirecttemp" || name == "redirectpermanent" ||
             name == "redirectmatch") {
    if (auto line = redirect(n)) dir_.Redirects.push_back(std::move(*line));
  } else if (name == "authname") {
    // The name goes into the virtual host as it is, so it passes the line check too.
    if (args.empty() || characters(args[0]) > 100 || !safeLine(args[0])) return;
    for (unsigned char c : args[0])
      if (c == '"' || c == '\\' || c == '{' || c == '}' || c < 32) return;
    auth_name_ = args[0];
  } else if (name == "authtype") {
    if (!args.empty() && !iequals(args[0], "Basic"))
      warn(n.Line, fmt::format("AuthType {} is not supported", args[0]));
  } else if (name == "authuserfile") {
    if (args.size() == 1 && userFile(args[0])) {
      auth_user_file_ = args[0];
    } else {
      warn(n.Line, "AuthUserFile must be a file inside the account's home directory");
    }
  } else if (name == "rewritebase" || name == "rewritecond" || name == "rewriterule") {
    if (auto line = rewriteLine(n)) rewrite().Lines.push_back(std::move(*line));
  } else if (name == "rewriteengine") {
    rewrite().Engine = !args.empty() && iequals(args[0], "on");
  } else if (name == "rewriteoptions") {
    for (auto& a : args)
      if (base::to_lower_ascii(a).starts_with("inherit")) rewrite().Inherit = true;
  } else if (name == "errordocument") {
    static const RE2 page("/[A-Za-z0-9._~/%-]{0,250}");
    // The code is written into the virtual host as it is: it passes the line check.
    if (args.size() == 2 && characters(args[0]) == 3 && (args[0][0] == '4' || args[0][0] == '5') &&
        safeLine(args[0]) && fullMatch(args[1], page)) {
      dir_.ErrorDocs.emplace_back(args[0], args[1]);
    } else {
      warn(n.Line, "ErrorDocument is only supported with a local page like /404.html");
    }
  } else if (name == "expiresactive") {
    expires().Active = !args.empty() && iequals(args[0], "on");
  } else if (name == "expiresbytype") {
    if (args.size() < 2 || !fullMatch(args[0], typePattern())) {
      warn(n.Line, "ExpiresByType is not understood");
      return;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto v = internal::expiresValue(base::join(rest, " "))) {
      expires().ByType.push_back(base::to_lower_ascii(args[0]) + "=" + *v);
    } else {
      warn(n.Line, "ExpiresByType value is not understood");
    }
  } else if (name == "expiresdefault") {
    if (auto v = internal::expiresValue(base::join(args, " "))) {
      expires().Default = *v;
    } else {
      warn(n.Line, "ExpiresDefault value is not understood");
    }
  } else if (name == "directoryindex") {
    static const RE2 file("[A-Za-z0-9._-]{1,100}");
    std::vector<std::string> taken;
    for (auto& a : args)
      if (fullMatch(a, file) && !iequals(a, "disabled")) taken.push_back(a);
    if (!taken.empty()) dir_.Index = std::move(taken);
  } else if (listed(kIgnoredDirectives, name)) {
  } else {
    warn(n.Line, fmt::format("{} is not supported", name));
  }
}

// ---- line translators ----

std::optional<std::string> Evaluator::rewriteLine(const Node& n) {
  std::string canon = n.Name == "rewritebase"   ? "RewriteBase"
                      : n.Name == "rewritecond" ? "RewriteCond"
                                                : "RewriteRule";
  size_t argc = n.Args.size();
  if (canon == "RewriteBase" ? argc != 1 : (argc < 2 || argc > 3)) {
    warn(n.Line, fmt::format("{} has a wrong number of arguments", canon));
    return std::nullopt;
  }
  std::string line = canon;
  for (auto& a : n.Args) {
    line += ' ';
    if (a.empty()) {
      line += "\"\"";
    } else if (a.find_first_of(" \t") != std::string::npos) {
      if (a.find('"') != std::string::npos) {
        warn(n.Line, fmt::format("{} argument is not supported", canon));
        return std::nullopt;
      }
      line += "\"" + a + "\"";
    } else {
      line += a;
    }
  }
  if (canon == "RewriteRule" && argc == 3) {
    // A proxy flag would let the site reach services that listen on the node's loopback only.
    std::string flags = base::to_lower_ascii(n.Args[2]);
    if (flags.starts_with('[')) flags.erase(0, 1);
    if (flags.ends_with(']')) flags.pop_back();
    for (auto& f : base::split(flags, ",")) {
      std::string t = base::trim_space(f);
      if (t == "p" || t == "proxy") {
        warn(n.Line, "RewriteRule with the P flag is not supported");
        return std::nullopt;
      }
    }
  }
  if (!safeLine(line)) {
    warn(n.Line, fmt::format("{} contains characters that are not allowed", canon));
    return std::nullopt;
  }
  return line;
}

std::optional<std::string> Evaluator::header(const Node& n) {
  std::string name = n.Name == "requestheader" ? "RequestHeader" : "Header";
  std::vector<std::string> parts{name};
  size_t i = 0;
  const auto& args = n.Args;
  if (!args.empty() && (iequals(args[0], "always") || iequals(args[0], "onsuccess"))) {
    parts.push_back(base::to_lower_ascii(args[0]));
    i = 1;
  }
  static const std::set<std::string> actions{"set", "append", "merge",
                                             "add", "unset",  "setifempty"};
  if (args.size() < i + 2 || !actions.contains(base::to_lower_ascii(args[i])) ||
      !fullMatch(args[i + 1], headerName())) {
    warn(n.Line, fmt::format("{} form is not supported", name));
    return std::nullopt;
  }
  std::string action = base::to_lower_ascii(args[i]);
  parts.push_back(action);
  parts.push_back(args[i + 1]);
  i += 2;
  if (action != "unset") {
    if (i >= args.size()) {
      warn(n.Line, fmt::format("{} {} needs a value", name, action));
      return std::nullopt;
    }
    if (args[i].find('"') != std::string::npos) {
      warn(n.Line, "header value with quotes is not supported");
      return std::nullopt;
    }
    parts.push_back("\"" + args[i] + "\"");
    ++i;
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (base::to_lower_ascii(a).starts_with("expr=")) {
      warn(n.Line, fmt::format("{} with expr= is not supported", name));
      return std::nullopt;
    }
    if (a == "early") {
      parts.push_back(a);
    } else if (a.starts_with("env=")) {
      std::string_view v = std::string_view(a).substr(4);
      if (v.starts_with('!')) v.remove_prefix(1);
      if (fullMatch(v, headerName())) parts.push_back(a);
    }
  }
  std::string line = base::join(parts, " ");
  if (!safeLine(line)) return std::nullopt;
  return line;
}

void Evaluator::php(const Node& n) {
  static const RE2 key("[a-zA-Z0-9_.]{1,64}");
  if (n.Args.size() != 2 || !fullMatch(n.Args[0], key)) {
    warn(n.Line, fmt::format("{} is not understood", n.Name));
    return;
  }
  std::string setting = base::to_lower_ascii(n.Args[0]);
  if (listed(kPhpForbidden, setting)) {
    warn(n.Line, fmt::format("{} {} is not allowed", n.Name, setting));
    return;
  }
  std::string value = n.Args[1];
  if (value.find_first_of("\"\\") != std::string::npos || !safeLine(value) || value.size() > 512) {
    warn(n.Line, fmt::format("{} {} value is not allowed", n.Name, setting));
    return;
  }
  if (n.Name == "php_flag") {
    std::string v = base::to_lower_ascii(value);
    if (v == "0" || v == "no" || v == "off" || v == "false") {
      value = "Off";
    } else if (v == "1" || v == "on" || v == "yes" || v == "true") {
      value = "On";
    } else {
      warn(n.Line, fmt::format("php_flag {} needs on or off", setting));
      return;
    }
  }
  dir_.PHP.push_back(fmt::format("{} {} \"{}\"", n.Name, setting, value));
}

std::optional<std::string> Evaluator::redirect(const Node& n) {
  std::vector<std::string> args = n.Args;
  std::string status = "302";
  if (n.Name == "redirectpermanent") {
    status = "301";
  } else if (n.Name == "redirect" || n.Name == "redirectmatch") {
    if (!args.empty()) {
      std::string first = base::to_lower_ascii(args[0]);
      std::optional<std::string> s;
      if (first == "permanent") s = "301";
      if (first == "temp") s = "302";
      if (first == "seeother") s = "303";
      if (first == "gone") s = "410";
      if (first.size() == 3 && first.find_first_not_of("0123456789") == std::string::npos &&
          first >= "300" && first <= "499")
        s = args[0];
      if (s) {
        status = *s;
        args.erase(args.begin());
      }
    }
  }
  if (args.empty()) {
    warn(n.Line, fmt::format("{} is not understood", n.Name));
    return std::nullopt;
  }
  std::string target;
  if (status != "410") {
    if (args.size() != 2) {
      warn(n.Line, fmt::format("{} is not understood", n.Name));
      return std::nullopt;
    }
    if (args[1].find_first_of(" \t\"") != std::string::npos || !safeLine(args[1])) {
      warn(n.Line, fmt::format("{} target is not supported", n.Name));
      return std::nullopt;
    }
    for (char c : args[1]) {
      if (c == '%') target += '\\';
      target += c;
    }
  }
  std::string pattern;
  if (n.Name == "redirectmatch") {
    if (!internal::compiles(args[0]) || args[0].find_first_of(" \t") != std::string::npos) {
      warn(n.Line, "RedirectMatch pattern is not supported");
      return std::nullopt;
    }
    pattern = args[0];
  } else {
    if (!args[0].starts_with('/') || args[0].find_first_of(" \t") != std::string::npos) {
      warn(n.Line, fmt::format("{} path must start with /", n.Name));
      return std::nullopt;
    }
    std::string p = args[0];
    while (p.ends_with('/')) p.pop_back();
    while (target.ends_with('/')) target.pop_back();
    if (!p.empty()) {
      pattern = "^" + internal::escapeRegex(p) + "(/.*)?$";
      target += "$1";
    } else {
      pattern = "^/(.*)$";
      target += "/$1";
    }
  }
  // The gone form is checked too: its path may hold control characters like any other line.
  std::string line = status == "410"
                         ? "RewriteRule " + pattern + " - [G,L]"
                         : "RewriteRule " + pattern + " " + target + " [R=" + status + ",L]";
  if (!safeLine(line)) return std::nullopt;
  return line;
}

// ---- access rules ----

void Evaluator::add(AccessBuilder& b, const Node& n) {
  if (n.Name == "require") {
    if (auto t = term(b, n, false, false)) b.req.push_back(std::move(*t));
    return;
  }
  if (n.Name == "order") {
    if (n.Args.empty()) return;
    b.any22 = true;
    std::string joined;
    for (auto& a : n.Args)
      for (char c : a)
        if (c != ' ' && c != '\t') joined += c;
    b.order = base::to_lower_ascii(joined);
    return;
  }
  bool allow = n.Name == "allow";
  if (n.Args.size() < 2 || !iequals(n.Args[0], "from")) {
    warn(n.Line, fmt::format("{} is not understood", n.Name));
    if (!allow) b.refuse = true;  // an unread Deny must not leave the scope open
    return;
  }
  b.any22 = true;
  for (size_t i = 1; i < n.Args.size(); ++i) {
    const std::string& a = n.Args[i];
    if (iequals(a, "all")) {
      (allow ? b.allowAll : b.denyAll) = true;
    } else if (auto net = internal::cidr(a)) {
      (allow ? b.allow : b.deny).push_back(*net);
    } else {
      warn(n.Line,
           fmt::format("{} from {} is not supported (only IP addresses and networks)", n.Name, a));
      if (!allow) b.refuse = true;  // a host-name Deny cannot be honoured: deny everyone
    }
  }
}

std::optional<ReqTerm> Evaluator::term(AccessBuilder& b, const Node& n, bool not_ok, bool in_all) {
  const auto& args = n.Args;
  if (args.empty()) return std::nullopt;
  size_t i = 0;
  bool negated = false;
  if (iequals(args[0], "not")) {
    if (!not_ok) {
      warn(n.Line, "Require not outside <RequireAll> is ignored");
      b.refuse = true;  // the line meant to keep someone out
      return std::nullopt;
    }
    negated = true;
    i = 1;
    if (i >= args.size()) return std::nullopt;
  }
  // A requirement that cannot be honoured: a negated one or one inside RequireAll would have
  // narrowed access, so the scope is denied; a granting one only widened it.
  auto unsupported = [&] {
    if (negated || in_all) {
      b.refuse = true;
    } else {
      b.lost = true;
    }
  };
  std::string kind = base::to_lower_ascii(args[i]);
  if (kind == "ip") {
    ReqTerm t;
    auto& nets = negated ? t.notIP : t.ips;
    bool refused = false;
    for (size_t j = i + 1; j < args.size(); ++j) {
      if (auto net = internal::cidr(args[j])) {
        nets.push_back(*net);
      } else {
        warn(n.Line, fmt::format("Require ip {} is not supported", args[j]));
        refused = true;
      }
    }
    if (refused && (negated || in_all)) b.refuse = true;
    if (nets.empty()) {
      if (refused) unsupported();
      return std::nullopt;
    }
    return t;
  }
  if (kind == "all") {
    if (!negated && args.size() == i + 2) {
      ReqTerm t;
      t.all = iequals(args[i + 1], "granted");
      return t;
    }
    // A form that is not understood but means to keep everyone out closes the scope.
    bool closes = false;
    for (size_t j = i + 1; j < args.size(); ++j)
      closes = closes || iequals(args[j], negated ? "granted" : "denied");
    if (closes) {
      warn(n.Line,
           fmt::format("Require {} is not supported; access is denied", base::join(args, " ")));
      b.refuse = true;
    }
    return std::nullopt;
  }
  if (kind == "user") {
    static const RE2 user("[A-Za-z0-9._@-]{1,64}");
    for (size_t j = i + 1; j < args.size(); ++j)
      if (fullMatch(args[j], user)) b.users.push_back(args[j]);
    b.valid = true;
    return std::nullopt;
  }
  if (kind == "valid-user") {
    b.valid = true;
    return std::nullopt;
  }
  warn(n.Line, fmt::format("Require {} is not supported", args[i]));
  unsupported();
  return std::nullopt;
}

void Evaluator::group(AccessBuilder& b, const Node& n, int depth) {
  if (n.Name == "requirenone") {
    warn(n.Line, "<RequireNone> is not supported");
    b.refuse = true;  // it keeps someone out
    return;
  }
  groupBody(b, n.Body, n.Name == "requireall" ? "all" : "any", n.Line, depth);
}

void Evaluator::groupBody(AccessBuilder& b, const std::vector<Node>& body, const std::string& kind,
                          int line, int depth) {
  if (depth >= kMaxGroupDepth) {
    warn(line, "Require groups nested this deep are not supported; access is denied");
    b.refuse = true;
    return;
  }
  ReqTerm g;
  g.kind = kind;
  bool in_all = kind == "all";
  for (auto& c : body) {
    if (!c.Block) {
      if (c.Name == "require") {
        if (auto t = term(b, c, in_all, in_all)) g.group.push_back(std::move(*t));
      }
      continue;
    }
    if (c.Name == "requireall" || c.Name == "requireany") {
      AccessBuilder fresh;
      group(fresh, c, depth + 1);
      if (fresh.req.size() == 1) g.group.push_back(std::move(fresh.req[0]));
      b.valid = b.valid || fresh.valid;
      b.users.insert(b.users.end(), fresh.users.begin(), fresh.users.end());
      b.refuse = b.refuse || fresh.refuse || (in_all && fresh.lost);
      b.lost = b.lost || fresh.lost;
    } else if (c.Name == "ifmodule" && !c.Args.empty()) {
      std::string_view m = c.Args[0];
      bool negated = m.starts_with('!');
      if (negated) m.remove_prefix(1);
      if (internal::moduleLoaded(m) != negated) groupBody(b, c.Body, kind, c.Line, depth + 1);
    } else if (c.Name == "requirenone") {
      warn(c.Line, "<RequireNone> is not supported");
      b.refuse = true;
    }
  }
  if (!g.group.empty()) b.req.push_back(std::move(g));
}

Built Evaluator::build(AccessBuilder& b) {
  // A scope already refused is denied whatever else it says, but its Require lines still give
  // their warnings.
  if (!b.req.empty() || b.valid) {
    if (b.valid) {
      if (!b.req.empty())
        warn(0,
             "combining Require valid-user with IP rules is not supported; only the password is "
             "required");
      if (b.refuse) return Built{denyAll(), false};
      return Built{std::nullopt, true};
    }
    auto d = anyOf(b.req);
    if (!d) warn(0, "this combination of Require rules is not supported");
    if (!d || b.refuse) return Built{denyAll(), false};
    return Built{std::move(d), false};
  }
  if (b.refuse || b.lost) return Built{denyAll(), false};
  if (!b.any22) return Built{};
  Decision d;
  std::string order = b.order.empty() ? "deny,allow" : b.order;
  if (order == "deny,allow") {
    if (b.allowAll || (!b.denyAll && b.deny.empty())) return Built{Decision{{}, true}, false};
    d.Default = !b.denyAll;
    if (!b.allow.empty()) d.Rules.push_back(IPRule{b.allow, true});
    if (!b.denyAll && !b.deny.empty()) d.Rules.push_back(IPRule{b.deny, false});
  } else {
    if (b.denyAll) return Built{denyAll(), false};
    d.Default = b.allowAll;
    if (!b.deny.empty()) d.Rules.push_back(IPRule{b.deny, false});
    if (!b.allowAll && !b.allow.empty()) d.Rules.push_back(IPRule{b.allow, true});
  }
  return Built{std::move(d), false};
}

}  // namespace

Dir Evaluate(std::string_view path, const std::vector<Node>& nodes, std::string_view home,
             const std::vector<int>& unnamed) {
  Evaluator e(path, home);
  return e.run(nodes, unnamed);
}

}  // namespace quillmar::htaccess
