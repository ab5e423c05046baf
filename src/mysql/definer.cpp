// The DEFINER filter of dump imports: a reader of the dump's statements, as the mariadb client
// splits them and the server reads them, that takes the DEFINER clauses out of the openings of
// definitions.
//
// What decides whether a text is code: strings in single or double quotes (backslash escapes, a
// doubled quote stays inside), names in backquotes, comments, versioned comments ("/*!", "/*M!":
// their text is code; one the server may skip for its version is code too, but does not end an
// opening; MariaDB skips MySQL's of 5.7 and later; one inside another is refused), and what the
// client does before the server sees anything. The client leaves out "#" to the end of the line,
// "--" followed by a blank or the end of the line, "--" that begins a statement whatever follows
// it, and "/* */" (the lines inside included, also those that begin with "#" or "--"); its
// delimiter ends a statement before quotes and comments are looked at. The client runs in binary
// mode: of its commands it knows the delimiter command (a line that begins with "delimiter", where
// no statement is held and the line begins outside comments and quotes), "\C" and "\-" (sandbox
// mode, on mariadb-dump's first line), and stops at any other; of the rest of a line after a
// backslash and NUL it reads nothing. The import needs none but the delimiter line and "\-": every
// other command is refused by name wherever the client would read one (also the named ones that a
// client in its usual mode runs: "edit" on a line of its own, or a statement that is one), and so
// is a delimiter command that a statement ends. The client drops a byte-order mark at the start of
// its input. The server also reads "--" followed by a control byte as a comment to the end of the
// line, which the client sends on while it goes on reading quotes, commands and its delimiter in
// it. Where the two would read the dump differently in a way the filter cannot follow (a quote in
// such a comment left open past its line, a client command that joins the text around it, a
// string in a comment the server may skip that holds the comment's end, a name in brackets under
// sql_mode MSSQL, a byte above 0x7f outside quotes in a character set other than utf8), the dump
// is refused.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "mysql/import.h"

namespace quillmar::mysql {

using base::Error;
using base::Result;

namespace {

// The longest opening of a definition that is held.
constexpr std::size_t kHeadMax = std::size_t{1} << 20;
// The longest line the client takes as one of its own commands that is read whole.
constexpr std::size_t kLineMax = std::size_t{1} << 20;
// The client reads the argument of its delimiter command from this much of the command's line.
constexpr std::size_t kCommandLineMax = 255;
// How far the reader looks ahead of a token: markers, "delimiter ", the delimiter (at most 15).
constexpr std::size_t kLook = 32;
// The client keeps at most this much of a new delimiter.
constexpr std::size_t kDelimiterMax = 15;
// How much of a statement is kept to see whether it is one of the client's commands.
constexpr std::size_t kSaidMax = 4096;
// The most DEFINER words an opening may hold (a dump's own has one clause, and "SQL SECURITY
// DEFINER"): each clause taken out is looked for again in what is left.
constexpr std::size_t kHeadDefiners = 8;

bool wordByte(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || c == '$' || c >= 0x80;
}
// The server reads an unquoted host name after "@" as letters, digits, ".", "_" and "$" (no "-"
// or "%": those end it).
bool hostByte(unsigned char c) {
  return wordByte(c) || c == '.';
}
bool spaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// After "--", a byte that makes a comment for the server but not for the client.
bool controlByte(unsigned char c) {
  return ((c >= 0x01 && c < 0x20) || c == 0x7f) && !spaceByte(c);
}

constexpr std::string_view kUnreadable =
    "the dump holds text that the client and the server would read differently";

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Words that may stand in the opening of a definition, before the kind of object.
constexpr std::array<std::string_view, 13> kHeading = {
    "OR",  "REPLACE",  "ALGORITHM", "UNDEFINED", "MERGE",        "TEMPTABLE",   "DEFINER",
    "SQL", "SECURITY", "INVOKER",   "AGGREGATE", "CURRENT_USER", "CURRENT_ROLE"};
// The first words of statements whose SET sets no variable of the session now: definitions (a
// body runs later, in a routine that restores the session's modes and character set when it
// ends) and statements on data (SET of columns; a routine or trigger they run restores them too).
constexpr std::array<std::string_view, 8> kRunsNoSet = {"CREATE",  "ALTER",  "UPDATE", "INSERT",
                                                        "REPLACE", "SELECT", "DELETE", "LOAD"};
// The client's commands: the long name and the letter after a backslash.
struct ClientCommand {
  std::string_view name;
  char letter;
};
constexpr std::array<ClientCommand, 25> kClientCommands = {{
    {"help", 'h'},    {"?", '?'},       {"clear", 'c'},   {"connect", 'r'},  {"delimiter", 'd'},
    {"edit", 'e'},    {"ego", 'G'},     {"quit", 'q'},    {"exit", 'q'},     {"go", 'g'},
    {"nopager", 'n'}, {"notee", 't'},   {"pager", 'P'},   {"print", 'p'},    {"prompt", 'R'},
    {"rehash", '#'},  {"sandbox", '-'}, {"source", '.'},  {"status", 's'},   {"system", '!'},
    {"tee", 'T'},     {"use", 'u'},     {"charset", 'C'}, {"warnings", 'W'}, {"nowarning", 'w'},
}};

std::string refusedCommand(std::string_view name) {
  return fmt::format("the dump holds the client command {}", name);
}
// The refusal of "\" and the byte after it.
std::string refusedLetter(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) {
    return fmt::format("the dump holds a client command: a backslash and the byte {:#04x}", c);
  }
  for (const ClientCommand& cmd : kClientCommands) {
    if (cmd.letter == static_cast<char>(c)) {
      return refusedCommand(fmt::format("\\{} ({})", static_cast<char>(c), cmd.name));
    }
  }
  return refusedCommand(fmt::format("\\{}", static_cast<char>(c)));
}
// The client's named command that a word is (the client's usual mode compares the whole word), or
// none; "use" and "delimiter" are left to the caller.
const ClientCommand* namedCommand(std::string_view word) {
  for (const ClientCommand& cmd : kClientCommands) {
    if (equalFold(word, cmd.name)) return &cmd;
  }
  return nullptr;
}

// Whether a text (its leading white space skipped) is the client's delimiter command: the client
// compares its first nine bytes with "delimiter" without regard to case or accents (latin1), so
// that a byte above 0x7f may stand for a letter. Maybe: such a byte stands in them.
enum class Delimiter { No, Yes, Maybe };
Delimiter delimiterCommand(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && spaceByte(static_cast<unsigned char>(text[i]))) ++i;
  constexpr std::string_view kName = "DELIMITER";
  if (text.size() - i < kName.size()) return Delimiter::No;
  bool high = false;
  for (std::size_t k = 0; k < kName.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (std::toupper(c) == kName[k]) continue;
    if (c < 0x80) return Delimiter::No;
    high = true;
  }
  return high ? Delimiter::Maybe : Delimiter::Yes;
}

bool heading(std::string_view word) {
  for (std::string_view h : kHeading) {
    if (equalFold(word, h)) return true;
  }
  return false;
}

// The new delimiter of the client's delimiter command, read as the client reads it from the
// command's line (at most its first 255 bytes, up to a NUL): white space skipped, the command's
// word (up to white space), white space, then a text in quotes (a backslash before the quote, or
// the quote doubled, stands for the quote) or a run of bytes up to a space; at most 15 bytes of
// it. None (the delimiter stays) when that is empty, an open quote or holds a backslash.
std::optional<std::string> delimiterArg(std::string_view line) {
  line = line.substr(0, std::min({line.size(), kCommandLineMax, line.find('\0')}));
  auto space = [&](std::size_t i) { return spaceByte(static_cast<unsigned char>(line[i])); };
  std::size_t i = 0;
  while (i < line.size() && space(i)) ++i;
  while (i < line.size() && !space(i)) ++i;
  while (i < line.size() && space(i)) ++i;
  char q = 0;
  if (i < line.size() && (line[i] == '\'' || line[i] == '"' || line[i] == '`')) q = line[i++];
  std::string arg;
  bool closed = q == 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (q != 0 && (c == '\\' || c == q) && i + 1 < line.size() && line[i + 1] == q) {
      arg += q;
      ++i;
      continue;
    }
    if (c == (q != 0 ? q : ' ')) {
      closed = true;
      break;
    }
    arg += c;
  }
  if (!closed || arg.empty() || arg.find('\\') != std::string::npos) return std::nullopt;
  if (arg.size() > kDelimiterMax) arg.resize(kDelimiterMax);
  return arg;
}

// Whether every MariaDB server runs the text of a versioned comment as code: one without a version,
// a MariaDB one ("/*M!") with five digits, a MySQL one below 5.7 (MariaDB skips those of MySQL 5.7
// and later), or one with six digits up to 10.0. A later version, or a number of fewer than five
// digits (code for the server), may be skipped as far as the filter knows.
bool versionRuns(bool mariadb, std::size_t digits, long version) {
  if (digits == 0) return true;
  if (digits == 5) return mariadb || version < 50700;
  return digits == 6 && version <= 100000;
}

// A token of a SET statement as the server reads it.
struct SetToken {
  enum Kind { Word, String, Name, Punct } kind;
  std::string text;
};

// The tokens of a statement as the client sent it (blanks run together), read with the session's
// quoting; none where it holds what the filter does not take apart (a backslash in a string, a
// comment a server may skip, an open quote).
std::optional<std::vector<SetToken>> setTokens(std::string_view s, bool ansi_quotes,
                                               bool no_backslash_escapes) {
  std::vector<SetToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::string_view r = s.substr(i);
    if (spaceByte(c)) {
      ++i;
      continue;
    }
    if (r.starts_with("/*!") || r.starts_with("/*M!")) {
      i += r[2] == '!' ? 3 : 4;
      std::size_t digits = 0;
      long version = 0;
      while (digits < 6 && i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) {
        version = version * 10 + (s[i] - '0');
        ++i;
        ++digits;
      }
      if (!versionRuns(r[2] == 'M', digits, version)) return std::nullopt;
      continue;
    }
    if (r.starts_with("*/")) {
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      const bool name = c == '`' || (c == '"' && ansi_quotes);
      std::string text;
      std::size_t k = i + 1;
      for (;; ++k) {
        if (k >= s.size()) return std::nullopt;
        if (s[k] == '\\' && !name && !no_backslash_escapes) return std::nullopt;
        if (s[k] == static_cast<char>(c)) {
          if (k + 1 < s.size() && s[k + 1] == static_cast<char>(c)) {
            text += s[k++];
            continue;
          }
          break;
        }
        text += s[k];
      }
      out.push_back({name ? SetToken::Name : SetToken::String, std::move(text)});
      i = k + 1;
      continue;
    }
    if (wordByte(c)) {
      std::size_t k = i;
      while (k < s.size() && wordByte(static_cast<unsigned char>(s[k]))) ++k;
      out.push_back({SetToken::Word, std::string(s.substr(i, k - i))});
      i = k;
      continue;
    }
    if (r.starts_with(":=")) {
      out.push_back({SetToken::Punct, "="});
      i += 2;
      continue;
    }
    out.push_back({SetToken::Punct, std::string(1, static_cast<char>(c))});
    ++i;
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// A statement that fails with the message between its head and its tail when the session reads
// strings otherwise than with these modes, or in a character set in which the last byte of a
// character may be a backslash or a quote; where multibyte, in one other than utf8mb3 and utf8mb4.
// It reads alike in every mode (no backslash, no double quote, no bracket), and changes nothing
// where it passes.
std::string checkHead(bool ansi_quotes, bool no_backslash_escapes, bool mssql, bool multibyte) {
  return fmt::format(
      "SET @@session.sql_mode = CASE WHEN FIND_IN_SET('ANSI_QUOTES', @@session.sql_mode) {} 0 "
      "OR FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@session.sql_mode) {} 0 OR "
      "FIND_IN_SET('MSSQL', @@session.sql_mode) {} 0 OR @@session.character_set_client {} THEN '",
      ansi_quotes ? "=" : ">", no_backslash_escapes ? "=" : ">", mssql ? "=" : ">",
      multibyte ? "NOT IN ('utf8mb3', 'utf8mb4')" : "IN ('big5', 'cp932', 'gbk', 'sjis')");
}
constexpr std::string_view kCheckTail = "' ELSE @@session.sql_mode END";

// The sql_mode names that make double quotes name quotes (the combined modes among them).
constexpr std::array<std::string_view, 7> kAnsiQuotesModes = {
    "ANSI_QUOTES", "ANSI", "ORACLE", "MSSQL", "DB2", "POSTGRESQL", "MAXDB"};

}  // namespace

DefinerFilter::Modes DefinerFilter::modesAfter(std::string_view said) {
  const Modes before = modes_;
  // What the filter does not take apart leaves its belief as it was: the server's check decides.
  if (said.size() > kSaidMax) return before;
  const auto tokens = setTokens(said, before.ansi_quotes, before.no_backslash_escapes);
  if (!tokens || tokens->empty()) return before;
  const std::vector<SetToken>& t = *tokens;
  auto punct = [&](std::size_t i, char ch) {
    return i < t.size() && t[i].kind == SetToken::Punct && t[i].text[0] == ch;
  };
  auto word = [&](std::size_t i, std::string_view w) {
    return i < t.size() && t[i].kind == SetToken::Word && equalFold(t[i].text, w);
  };
  auto named = [&](std::size_t i) {
    return i < t.size() && (t[i].kind == SetToken::Word || t[i].kind == SetToken::Name);
  };
  auto scope = [&](std::size_t i) {
    return word(i, "GLOBAL") || word(i, "SESSION") || word(i, "LOCAL");
  };
  // A variable of the session as a value: @@name, @@session.name, @@local.name.
  auto session_value = [&](std::size_t i, std::size_t n, std::string_view var) {
    if (n == 3)
      return punct(i, '@') && punct(i + 1, '@') && named(i + 2) && equalFold(t[i + 2].text, var);
    return n == 5 && punct(i, '@') && punct(i + 1, '@') && scope(i + 2) && !word(i + 2, "GLOBAL") &&
           punct(i + 3, '.') && named(i + 4) && equalFold(t[i + 4].text, var);
  };
  auto session_mode = [&](std::size_t i, std::size_t n) { return session_value(i, n, "SQL_MODE"); };
  // A character set by its name: whether it is utf8mb3 or utf8mb4 (DEFAULT, the server's, is not
  // known here).
  auto multibyte = [&](std::size_t i) {
    return i < t.size() && t[i].kind != SetToken::Punct &&
           (equalFold(t[i].text, "utf8") || equalFold(t[i].text, "utf8mb3") ||
            equalFold(t[i].text, "utf8mb4"));
  };
  // What sql_mode sets: the character set stays.
  bool now_multibyte = before.multibyte;
  auto mode_list = [&](std::string_view text) {
    Modes m;
    m.multibyte = now_multibyte;
    while (!text.empty()) {
      const std::size_t comma = std::min(text.find(','), text.size());
      std::string_view name = text.substr(0, comma);
      text.remove_prefix(std::min(comma + 1, text.size()));
      while (!name.empty() && spaceByte(static_cast<unsigned char>(name.front()))) {
        name.remove_prefix(1);
      }
      while (!name.empty() && spaceByte(static_cast<unsigned char>(name.back()))) {
        name.remove_suffix(1);
      }
      for (std::string_view a : kAnsiQuotesModes) {
        if (equalFold(name, a)) m.ansi_quotes = true;
      }
      if (equalFold(name, "NO_BACKSLASH_ESCAPES")) m.no_backslash_escapes = true;
      if (equalFold(name, "MSSQL")) m.mssql = true;
    }
    return m;
  };

  if (!word(0, "SET")) return before;
  Modes now = before;
  std::size_t i = 1;
  for (;;) {
    now_multibyte = now.multibyte;
    // NAMES, CHARACTER SET or CHARSET and a character set (NAMES with its collation).
    if (word(i, "NAMES") || word(i, "CHARSET") || (word(i, "CHARACTER") && word(i + 1, "SET"))) {
      const bool names = word(i, "NAMES");
      i += word(i, "CHARACTER") ? 2 : 1;
      if (i >= t.size() || t[i].kind == SetToken::Punct) return before;
      now.multibyte = multibyte(i);
      ++i;
      if (names && word(i, "COLLATE")) {
        if (i + 1 >= t.size() || t[i + 1].kind == SetToken::Punct) return before;
        i += 2;
      }
      if (i >= t.size()) return now;
      if (!punct(i, ',')) return before;
      ++i;
      continue;
    }
    // The variable: @name, @@[scope.]name or [scope] name.
    bool user = false;
    bool global = false;
    if (punct(i, '@') && punct(i + 1, '@')) {
      i += 2;
      if (scope(i) && punct(i + 1, '.')) {
        global = word(i, "GLOBAL");
        i += 2;
      }
    } else if (punct(i, '@')) {
      user = true;
      ++i;
    } else if (scope(i) && named(i + 1)) {
      global = word(i, "GLOBAL");
      ++i;
    }
    if (!named(i) && !(user && i < t.size() && t[i].kind == SetToken::String)) return before;
    const std::string name = upper(t[i].text);
    ++i;
    if (!punct(i, '=')) return before;
    ++i;
    // The value: up to a "," outside parentheses.
    const std::size_t from = i;
    int depth = 0;
    for (; i < t.size() && !(depth == 0 && punct(i, ',')); ++i) {
      if (punct(i, '(')) ++depth;
      if (punct(i, ')')) --depth;
    }
    const std::size_t n = i - from;
    const bool saved = n == 2 && punct(from, '@') && named(from + 1);
    if (user) {
      saved_modes_.erase(name);
      saved_charsets_.erase(name);
      if (saved_modes_.size() + saved_charsets_.size() < 64) {
        if (session_mode(from, n)) saved_modes_[name] = now;
        if (session_value(from, n, "CHARACTER_SET_CLIENT")) saved_charsets_[name] = now.multibyte;
      }
    } else if (name == "SQL_MODE" && !global) {
      if (n == 1 && t[from].kind != SetToken::Punct) {
        now = t[from].kind == SetToken::Word && equalFold(t[from].text, "DEFAULT")
                  ? mode_list("")
                  : mode_list(t[from].text);
      } else if (saved && saved_modes_.contains(upper(t[from + 1].text))) {
        const bool charset = now.multibyte;
        now = saved_modes_.at(upper(t[from + 1].text));
        now.multibyte = charset;
      } else if (!session_mode(from, n)) {
        return before;
      }
    } else if (name == "CHARACTER_SET_CLIENT" && !global) {
      if (n == 1) {
        now.multibyte = multibyte(from);
      } else if (saved && saved_charsets_.contains(upper(t[from + 1].text))) {
        now.multibyte = saved_charsets_.at(upper(t[from + 1].text));
      } else if (!session_value(from, n, "CHARACTER_SET_CLIENT")) {
        return before;
      }
    }
    if (i >= t.size()) return now;
    ++i;  // ","
  }
}

std::string DefinerFilter::StartCheck() {
  return fmt::format(
      "{}the server reads strings in a way the import cannot follow (its sql_mode "
      "or the character set of the client){}",
      checkHead(false, false, false, true), kCheckTail);
}

Result<std::string> DefinerFilter::modeCheck(std::string_view said) const {
  // The statement as the refusal names it: only bytes that every reading of a quoted string
  // takes as they are, and no comma (the server's message ends the value there).
  std::string excerpt;
  for (char c : said.substr(0, std::min<std::size_t>(said.size(), 100))) {
    const auto b = static_cast<unsigned char>(c);
    excerpt += b < 0x20 || b >= 0x7f || c == '\'' || c == '\\' || c == ',' ? '?' : c;
  }
  while (excerpt.ends_with(' ')) excerpt.pop_back();
  if (said.size() > 100) excerpt += "...";
  const std::string head =
      checkHead(modes_.ansi_quotes, modes_.no_backslash_escapes, modes_.mssql, modes_.multibyte);
  const std::string message = fmt::format(
      "the dump changes how strings are read in a way the import cannot follow: {}", excerpt);
  const std::string_view tail = kCheckTail;
  // The client must find no delimiter in the check but at its end: it looks for one everywhere
  // but inside the quoted text.
  const std::string check = fmt::format("{}{}{}", head, message, tail);
  for (std::size_t p = 0; p < check.size(); ++p) {
    if (p == head.size()) p += message.size() + 1;
    if (check.compare(p, delimiter_.size(), delimiter_) == 0) {
      return Error(fmt::format(
          "the dump's delimiter {} leaves no room for the check of how strings are read",
          base::quote(delimiter_)));
    }
  }
  return check + delimiter_;
}

void DefinerFilter::say(std::string_view text) {
  for (char c : text) {
    if (said_.size() > kSaidMax) return;
    if (spaceByte(static_cast<unsigned char>(c))) {
      if (said_.empty() || said_.back() == ' ') continue;
      c = ' ';
    }
    said_ += c;
  }
}

Result<void> DefinerFilter::endStatement(std::string& out) {
  // A statement that is one of the client's commands (its first word the command's name) is run
  // by the client instead of being sent: none is let through ("use" is a statement of the server's
  // too), nor a delimiter command that a statement ends.
  std::string said = std::move(said_);
  said_.clear();
  statement_empty_ = true;
  version_ = 0;
  words_ = 0;
  const bool may_change_modes = std::exchange(may_change_modes_, false);
  switch (delimiterCommand(said)) {
    case Delimiter::Yes:
      return Error("the dump holds a delimiter command that is not on a line of its own");
    case Delimiter::Maybe:
      return Error(std::string(kUnreadable));
    case Delimiter::No:
      break;
  }
  const ClientCommand* cmd = namedCommand(std::string_view(said).substr(0, said.find(' ')));
  if (cmd != nullptr && cmd->name != "use") return Error(refusedCommand(cmd->name));
  // The client reads what follows as the server's answer says; the filter as it believes, which
  // the server is asked to confirm before the client reads on.
  if (may_change_modes) {
    modes_ = modesAfter(said);
    out += QM_TRY(modeCheck(said));
    ++checks_;
  }
  return base::ok();
}

std::size_t DefinerFilter::lineEnd(std::size_t from) const {
  return in_.find('\n', from);
}

bool DefinerFilter::continuesHead(Kind kind, std::string_view text) const {
  switch (kind) {
    case Kind::End:
      return false;
    case Kind::Space:
    case Kind::Mark:
    case Kind::Text:
    case Kind::At:
    case Kind::AtHost:
      return true;
    case Kind::Punct:
      if (version_ == 2) return true;
      return text == "=" || text == "(" || text == ")";
    case Kind::Word:
      break;
  }
  if (version_ == 2 || heading(text)) return true;
  // A name after "=" or "@": a user, a host or the value of a heading word, as every server reads
  // the opening and as one that runs what it may skip reads it.
  auto after = [&](bool with_uncertain) {
    for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) {
      if (it->gone || (it->uncertain && !with_uncertain)) continue;
      const std::string_view prev(held_.data() + it->begin, it->end - it->begin);
      return (it->kind == Kind::Punct && prev == "=") || it->kind == Kind::At;
    }
    return false;
  };
  return after(false) || after(true);
}

void DefinerFilter::reduceHead() {
  auto text = [&](std::size_t i) {
    return std::string_view(held_.data() + tokens_[i].begin, tokens_[i].end - tokens_[i].begin);
  };
  auto is = [&](std::size_t i, Kind k, std::string_view t = {}) {
    return tokens_[i].kind == k && (t.empty() || text(i) == t);
  };
  auto name = [&](std::size_t i) { return is(i, Kind::Word) || is(i, Kind::Text); };
  // Clauses are taken out until none is left, in the text as every server reads it and in the
  // text without what a server may skip: taking one out may make another of what was around it.
  for (bool changed = true; changed;) {
    changed = false;
    for (bool with_uncertain : {true, false}) {
      std::vector<std::size_t> seq;
      for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (!tokens_[i].gone && (with_uncertain || !tokens_[i].uncertain)) seq.push_back(i);
      }
      for (std::size_t k = 0; k + 2 < seq.size() && !changed; ++k) {
        if (!is(seq[k], Kind::Word) || !equalFold(text(seq[k]), "DEFINER")) continue;
        if (!is(seq[k + 1], Kind::Punct, "=") || !name(seq[k + 2])) continue;
        std::size_t last = k + 2;
        if (last + 1 < seq.size() && is(seq[last + 1], Kind::AtHost)) {
          last += 1;
        } else if (last + 2 < seq.size() && is(seq[last + 1], Kind::At) && name(seq[last + 2])) {
          last += 2;
        } else if (last + 2 < seq.size() && is(seq[last + 1], Kind::Punct, "(") &&
                   is(seq[last + 2], Kind::Punct, ")")) {
          last += 2;
        }
        for (std::size_t j = k; j <= last; ++j) tokens_[seq[j]].gone = true;
        ++removed_;
        changed = true;
      }
      if (changed) break;
    }
  }
}

Result<void> DefinerFilter::flushHead(std::string& out) {
  reduceHead();
  // A name taken out must not change how the client reads the lines around it: one that spans
  // lines, or holds the delimiter or a backslash, is refused rather than taken out.
  for (const Token& t : tokens_) {
    if (!t.gone || t.kind != Kind::Text) continue;
    const std::string_view name(held_.data() + t.begin, t.end - t.begin);
    if (name.find_first_of("\n\\") != std::string_view::npos ||
        name.find(delimiter_) != std::string_view::npos) {
      return Error("the dump names a definer the import cannot take out");
    }
  }
  // Each word of a clause becomes a blank, so that what stood around it stays apart; the blanks
  // and comments between them stay as they were.
  std::size_t at = 0;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (!tokens_[i].gone) continue;
    out.append(held_, at, tokens_[i].begin - at);
    // "--" and a blank would begin a comment that hides the rest of the line.
    if (out.ends_with("--")) return Error("the dump names a definer the import cannot take out");
    out += ' ';
    at = tokens_[i].end;
  }
  out.append(held_, at, std::string::npos);
  held_.clear();
  tokens_.clear();
  head_definers_ = 0;
  holding_ = false;
  return base::ok();
}

Result<void> DefinerFilter::take(Kind kind, std::size_t n, std::string& out) {
  const std::string_view text(in_.data() + pos_, n);
  // In a character set other than utf8 the server may read a byte above 0x7f as a blank or a
  // sign: none is taken outside quotes and comments (the delimiter never reaches the server).
  if (!modes_.multibyte && state_ == State::Code && !server_comment_ && kind != Kind::End &&
      std::any_of(text.begin(), text.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
    return Error(
        "the dump holds a byte above 0x7f outside quotes in a character set other than utf8, "
        "where the server may read it as a blank or a sign");
  }
  const char before = prev_;
  if (n > 0) prev_ = text.back();
  // What the client sends: code (its own commands left out); a comment it leaves out is a blank.
  if (state_ != State::Code) {
    say(" ");
  } else if (kind != Kind::End && !text.starts_with('\\')) {
    say(text);
  }
  // What the server reads as a comment is no part of an opening; the end of the statement ends it.
  if (server_comment_) {
    if (kind == Kind::End) {
      server_comment_ = false;
    } else {
      kind = Kind::Space;
    }
  }
  // What may change how the session reads strings: SET, EXECUTE and an assignment (":=", which
  // sets a variable in a block of the ORACLE mode), but in a definition or a statement on data.
  // The server's statements are told apart at ";" (a statement the client sends may hold
  // several); a first word that a server may skip does not count.
  if (kind == Kind::Word) {
    if (!in_word_) {
      word_.clear();
      if (words_++ == 0) runs_no_set_ = false;
    }
    if (word_.size() < 16) word_.append(text.substr(0, 16 - word_.size()));
    if (words_ == 1 && version_ != 2) {
      runs_no_set_ = std::any_of(kRunsNoSet.begin(), kRunsNoSet.end(),
                                 [&](std::string_view w) { return equalFold(word_, w); });
    }
    if (!runs_no_set_ && (equalFold(word_, "SET") || equalFold(word_, "EXECUTE"))) {
      may_change_modes_ = true;
    }
  } else if (kind == Kind::Punct && text == ";") {
    words_ = 0;
  } else if (kind == Kind::Punct && text == "=" && before == ':' && !runs_no_set_) {
    may_change_modes_ = true;
  }
  // A definition's opening ends with its statement, or at the first word that cannot stand in it.
  if (holding_ && state_ == State::Code && kind != Kind::Space && kind != Kind::Mark &&
      !continuesHead(kind, text)) {
    // Whether the opening goes on is decided on what is left of it once its clauses are out,
    // as the server reads it.
    reduceHead();
    if (!continuesHead(kind, text)) QM_CHECK(flushHead(out));
  }
  // CREATE or ALTER opens a definition wherever it stands: the client's and the server's idea of
  // where a statement begins need not be the same.
  const bool opens =
      kind == Kind::Word && !in_word_ && (equalFold(text, "CREATE") || equalFold(text, "ALTER"));
  if (opens && !holding_) holding_ = true;
  if (holding_) {
    const bool significant = kind != Kind::Space && kind != Kind::Mark && kind != Kind::End;
    if (significant) tokens_.push_back({kind, held_.size(), held_.size() + n, version_ == 2});
    if (kind == Kind::Word && equalFold(text, "DEFINER") && ++head_definers_ > kHeadDefiners) {
      return Error(
          fmt::format("the dump holds a definition whose opening names DEFINER more than {} times",
                      kHeadDefiners));
    }
    held_.append(text);
    if (held_.size() > kHeadMax) {
      return Error(fmt::format("the dump holds a definition whose opening is longer than {} bytes",
                               kHeadMax));
    }
  } else {
    out.append(text);
  }
  pos_ += n;
  return base::ok();
}

Result<std::size_t> DefinerFilter::lineCommand(bool final, bool& need_more) {
  need_more = false;
  // The client skips any white space before a command's name.
  std::size_t i = pos_;
  while (i < in_.size() && in_[i] != '\n' && spaceByte(static_cast<unsigned char>(in_[i]))) ++i;
  // The name decides: the first word, up to white space (no name is longer than nine bytes).
  std::size_t j = i;
  while (j < in_.size() && j - i <= 9 && !spaceByte(static_cast<unsigned char>(in_[j]))) ++j;
  if (j == in_.size() && !final) {
    if (in_.size() - pos_ >= kLineMax) return Error(std::string(kUnreadable));
    need_more = true;
    return 0;
  }
  const std::string_view word(in_.data() + i, j - i);
  switch (delimiterCommand(word)) {
    case Delimiter::Maybe:
      return Error(std::string(kUnreadable));
    case Delimiter::No: {
      // The names a client in its usual mode runs on a line of their own; "use" is a statement of
      // the server's too.
      const ClientCommand* cmd = namedCommand(word);
      if (cmd != nullptr && cmd->name != "use") return Error(refusedCommand(cmd->name));
      return 0;
    }
    case Delimiter::Yes:
      break;
  }
  // The delimiter command takes its whole line.
  std::size_t end = lineEnd(i);
  if (end == std::string::npos) {
    if (in_.size() - pos_ >= kLineMax) return Error(std::string(kUnreadable));
    if (!final) {
      need_more = true;
      return 0;
    }
    end = in_.size();
  }
  if (auto arg = delimiterArg(std::string_view(in_.data() + pos_, end - pos_))) {
    delimiter_ = std::move(*arg);
  }
  return end - pos_ + (end < in_.size() ? 1 : 0);
}

Result<bool> DefinerFilter::step(std::string& out, bool final) {
  const std::size_t avail = in_.size() - pos_;
  if (avail == 0) return false;
  const std::string_view rest(in_.data() + pos_, avail);

  switch (state_) {
    case State::String: {
      std::size_t k = 0;
      for (; k < avail; ++k) {
        const char c = rest[k];
        // A quote opened in what the server reads as a comment: the server reads the next line as
        // code while the client still reads a string.
        if (c == '\n' && server_comment_) return Error(std::string(kUnreadable));
        if (c == '\n') client_versioned_ = false;
        // A server that skips the versioned comment ends it inside this string.
        if (c == '*' && version_ == 2) {
          if (k + 1 >= avail && !final) break;
          if (k + 1 < avail && rest[k + 1] == '/') return Error(std::string(kUnreadable));
        }
        // The session's sql_mode decides whether a backslash escapes: never in a name, nor in
        // a string under NO_BACKSLASH_ESCAPES, nor in double quotes under ANSI_QUOTES (a name).
        const bool escapes =
            quote_ != '`' && !modes_.no_backslash_escapes && !(quote_ == '"' && modes_.ansi_quotes);
        if (c == '\\' && escapes) {
          if (k + 1 >= avail && !final) break;
          ++k;
          continue;
        }
        if (c == quote_) {
          // A doubled quote stays inside.
          if (k + 1 >= avail && !final) break;
          if (k + 1 < avail && rest[k + 1] == quote_) {
            ++k;
            continue;
          }
          ++k;
          state_ = State::Code;
          break;
        }
      }
      k = std::min(k, avail);
      if (k > 0) prev_ = rest[k - 1];
      say(rest.substr(0, k));
      if (holding_) {
        held_.append(rest.substr(0, k));
        if (string_token_) tokens_.back().end = held_.size();
        if (held_.size() > kHeadMax) {
          return Error(fmt::format(
              "the dump holds a definition whose opening is longer than {} bytes", kHeadMax));
        }
      } else {
        out.append(rest.substr(0, k));
      }
      pos_ += k;
      return k > 0;
    }
    case State::LineComment:
    case State::BlockComment: {
      std::size_t k = 0;
      if (state_ == State::LineComment) {
        const std::size_t nl = rest.find('\n');
        k = nl == std::string_view::npos ? avail : nl + 1;
        if (nl != std::string_view::npos) {
          // The client sends the line's end: it ends what the server reads as a comment too.
          state_ = State::Code;
          line_start_ = true;
          server_comment_ = false;
          client_versioned_ = false;
        }
      } else {
        // The client does not send the line ends inside the comment. Where a "/*!" was opened
        // earlier on the line, the first "*/" ends only that mark. A "/*" inside takes its "*"
        // with it: it cannot begin the end. A line that begins inside the comment is no line of
        // the client's commands, also where the comment ends on it.
        while (k < avail) {
          if (k + 4 > avail && !final) break;  // what follows decides
          const std::string_view r = rest.substr(k);
          if (r[0] == '\n') {
            k += 1;
            client_versioned_ = false;
            break;
          }
          if (r.starts_with("*/")) {
            k += 2;
            if (client_versioned_) {
              client_versioned_ = false;
            } else {
              state_ = State::Code;
            }
            break;
          }
          if (r.starts_with("/*!")) {
            k += 3;
            client_versioned_ = true;
            continue;
          }
          k += r.starts_with("/*") && !r.starts_with("/*M!") ? 2 : 1;
        }
      }
      (holding_ ? held_ : out).append(rest.substr(0, k));
      if (k > 0) prev_ = rest[k - 1];
      pos_ += k;
      if (holding_ && held_.size() > kHeadMax) {
        return Error(fmt::format(
            "the dump holds a definition whose opening is longer than {} bytes", kHeadMax));
      }
      return k > 0;
    }
    case State::Code:
      break;
  }

  if (avail < kLook && !final) return false;
  // The client drops a byte-order mark at the start of its input: it joins nothing.
  if (!started_) {
    started_ = true;
    if (rest.starts_with("\xEF\xBB\xBF")) {
      out.append(rest.substr(0, 3));
      pos_ += 3;
      return true;
    }
  }
  auto at = [&](std::size_t k) -> unsigned char {
    return k < avail ? static_cast<unsigned char>(rest[k]) : 0;
  };
  const unsigned char c = at(0);
  const bool line_start = line_start_;
  line_start_ = false;
  const bool in_word = in_word_;
  in_word_ = false;
  const bool in_host = in_host_;
  in_host_ = false;
  // More of the dump is needed before this token: as if nothing had been read.
  auto wait = [&] {
    line_start_ = line_start;
    in_word_ = in_word;
    in_host_ = in_host;
    return false;
  };

  // The client's named commands on a line of their own.
  if (line_start) {
    if (statement_empty_ && version_ == 0) {
      bool need_more = false;
      if (const std::size_t n = QM_TRY(lineCommand(final, need_more)); n > 0) {
        QM_CHECK(take(Kind::End, n, out));
        line_start_ = in_[pos_ - 1] == '\n';
        statement_empty_ = true;
        said_.clear();
        return true;
      }
      if (need_more) return wait();
    }
  }

  // The client's commands: "\" and the byte after it. None but the sandbox mode of mariadb-dump's
  // first line is let through. "\N" is NULL; a backslash at the end of a line is dropped.
  if (c == '\\') {
    // The client takes the command out of the line and joins what stood on either side of it;
    // after "-" what follows may make "--" a comment.
    auto joins = [&](std::size_t after) {
      const unsigned char next = at(after);
      return prev_ == '-' ||
             (!spaceByte(static_cast<unsigned char>(prev_)) && next != 0 && !spaceByte(next));
    };
    if (avail == 1 || at(1) == '\n') {
      if (prev_ == '-') return Error(std::string(kUnreadable));
      QM_CHECK(take(Kind::Mark, 1, out));
      return true;
    }
    const unsigned char n1 = at(1);
    if (n1 == 'N') {
      statement_empty_ = false;
      QM_CHECK(take(Kind::Punct, 2, out));
      return true;
    }
    if (n1 != '-') return Error(refusedLetter(n1));
    if (joins(2)) return Error(std::string(kUnreadable));
    QM_CHECK(take(Kind::Mark, 2, out));
    return true;
  }

  // The delimiter ends the statement before anything else is looked at.
  if (rest.starts_with(delimiter_)) {
    QM_CHECK(take(Kind::End, delimiter_.size(), out));
    QM_CHECK(endStatement(out));
    return true;
  }

  // "--" is the client's comment at the start of a statement, or with a blank or the end after
  // it; with a control byte after it, the server's only.
  const bool dashes = c == '-' && at(1) == '-';
  // A comment the client leaves out right after "-": the server may read the "--" before it and
  // the blank or line end that takes its place as a comment of its own.
  const bool client_comment =
      c == '#' || (dashes && (statement_empty_ || at(2) == 0 || spaceByte(at(2)))) ||
      (c == '/' && at(1) == '*' && at(2) != '!' && !(at(2) == 'M' && at(3) == '!'));
  if (client_comment && prev_ == '-' && !server_comment_) return Error(std::string(kUnreadable));
  if (c == '#' || (dashes && (statement_empty_ || at(2) == 0 || spaceByte(at(2))))) {
    state_ = State::LineComment;
    QM_CHECK(take(Kind::Space, c == '#' ? 1 : 2, out));
    return true;
  }
  if (dashes && controlByte(at(2))) {
    statement_empty_ = false;
    server_comment_ = true;
    QM_CHECK(take(Kind::Space, 2, out));
    return true;
  }
  if (c == '/' && at(1) == '*') {
    std::size_t i = at(2) == '!' ? 3 : (at(2) == 'M' && at(3) == '!') ? 4 : 0;
    if (i == 0) {
      state_ = State::BlockComment;
      QM_CHECK(take(Kind::Space, 2, out));
      return true;
    }
    if (i == 3) client_versioned_ = true;
    const bool mariadb = i == 4;
    std::size_t digits = 0;
    long version = 0;
    while (digits < 6 && std::isdigit(at(i)) != 0) {
      version = version * 10 + (at(i) - '0');
      ++i;
      ++digits;
    }
    const bool certain = versionRuns(mariadb, digits, version);
    statement_empty_ = false;
    // Inside what the server reads as a comment, the marker opens nothing for it.
    if (server_comment_) {
      QM_CHECK(take(Kind::Space, i, out));
      return true;
    }
    // The server decides on each versioned comment inside another for itself, and skips one
    // together with a comment inside it; the first "*/" ends all that it runs.
    if (version_ != 0) return Error("the dump holds a versioned comment inside another");
    QM_CHECK(take(Kind::Mark, i, out));
    version_ = certain ? 1 : 2;
    return true;
  }
  if (c == '*' && at(1) == '/' && (version_ != 0 || client_versioned_)) {
    // Without its mark the client reads "*/" byte by byte: "*/*" opens a comment it leaves out.
    if (!client_versioned_ && !server_comment_ && at(2) == '*') {
      return Error(std::string(kUnreadable));
    }
    client_versioned_ = false;
    if (server_comment_) {
      QM_CHECK(take(Kind::Punct, 2, out));
      return true;
    }
    // The client's mark of a "/*!" whose statement ended on this line: the client takes "*/" as
    // one, the server reads "*" and then "/" with what follows.
    if (version_ == 0) return Error(std::string(kUnreadable));
    QM_CHECK(take(Kind::Mark, 2, out));
    version_ = 0;
    return true;
  }
  if (c == '\'' || c == '"' || c == '`') {
    statement_empty_ = false;
    string_token_ = holding_ && !server_comment_;
    QM_CHECK(take(Kind::Text, 1, out));
    state_ = State::String;
    quote_ = static_cast<char>(c);
    return true;
  }
  if (spaceByte(c)) {
    QM_CHECK(take(Kind::Space, 1, out));
    line_start_ = c == '\n';
    if (c == '\n') {
      server_comment_ = false;
      client_versioned_ = false;
    }
    return true;
  }
  // Where the client sees something else begin inside a run of name bytes: the delimiter, its
  // delimiter command, or a comment ("--" and a blank or a control byte).
  auto stops = [&](std::size_t j) {
    const std::string_view r = rest.substr(j);
    return r.starts_with(delimiter_) ||
           (r.starts_with("--") &&
            (r.size() < 3 || spaceByte(r[2]) || controlByte(static_cast<unsigned char>(r[2]))));
  };
  // Words and host names are read up to where the lookahead still sees a delimiter whole.
  const std::size_t limit = final ? avail : avail - kLook / 2;
  if (in_host && hostByte(c)) {
    std::size_t j = 1;
    while (j < limit && hostByte(at(j)) && !stops(j)) ++j;
    QM_CHECK(take(Kind::AtHost, j, out));
    in_host_ = j == limit && !final;
    return true;
  }
  if (wordByte(c)) {
    std::size_t j = 1;
    while (j < limit && wordByte(at(j)) && !stops(j)) ++j;
    const bool more = j == limit && !final;
    // A word that goes on past what is here: held whole inside an opening; elsewhere passed on in
    // pieces, none of which opens a definition.
    if (more && holding_ && avail < kHeadMax) {
      return wait();
    }
    statement_empty_ = false;
    in_word_ = in_word;
    QM_CHECK(take(Kind::Word, j, out));
    in_word_ = more;
    return true;
  }
  if (c == '@') {
    std::size_t j = 1;
    while (j < limit && hostByte(at(j)) && !stops(j)) ++j;
    if (j == limit && !final && holding_ && avail < kHeadMax) {
      return wait();
    }
    statement_empty_ = false;
    QM_CHECK(take(j > 1 ? Kind::AtHost : Kind::At, j, out));
    in_host_ = j == limit && !final;
    return true;
  }
  // Under sql_mode MSSQL the server reads a name in brackets, in which the client reads quotes.
  if (c == '[' && modes_.mssql && !server_comment_) {
    return Error(
        "the dump holds a name in brackets, which the client reads otherwise than the "
        "server under sql_mode MSSQL");
  }
  statement_empty_ = false;
  QM_CHECK(take(Kind::Punct, 1, out));
  return true;
}

Result<void> DefinerFilter::Feed(std::string_view piece, std::string& out) {
  in_.append(piece);
  for (;;) {
    const bool progressed = QM_TRY(step(out, false));
    if (!progressed) break;
  }
  in_.erase(0, pos_);
  pos_ = 0;
  return base::ok();
}

Result<void> DefinerFilter::Finish(std::string& out) {
  for (;;) {
    const bool progressed = QM_TRY(step(out, true));
    if (!progressed) break;
  }
  if (holding_) QM_CHECK(flushHead(out));
  in_.clear();
  pos_ = 0;
  return base::ok();
}

namespace internal {

Result<std::string> WithoutDefiners(std::string_view dump, std::size_t* removed,
                                    std::size_t* checks) {
  DefinerFilter f;
  std::string out;
  QM_CHECK(f.Feed(dump, out));
  QM_CHECK(f.Finish(out));
  if (removed != nullptr) *removed = f.Removed();
  if (checks != nullptr) *checks = f.Checks();
  return out;
}

}  // namespace internal

}  // namespace quillmar::mysql
