// The DEFINER filter of dump imports. Properties: what comes out holds no DEFINER clause when it
// is read as the mariadb client (--batch --binary-mode) and a MariaDB 10.11 server read it (a
// reader of its own here, written apart from the filter's); a second pass takes nothing out (and
// changes nothing where the first added no check); a dump it takes nothing out of passes byte for
// byte; and the output does not depend on how the dump is cut into pieces. The first byte of the
// input chooses the size of the pieces. The checks the filter adds after statements that may change
// how strings are read are not taken for a change of the dump: the reader here takes what each
// says (the sql_mode's ANSI_QUOTES, NO_BACKSLASH_ESCAPES and MSSQL, and whether the client's
// character set is utf8) as the session's from where the client sent it, as the server's check
// ends the import where it is not. The rest of a statement the client sends after a statement of
// the server's that may change them is left to the server's own checks.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/import.h"
#include "property.h"

namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isWord(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// How the session reads strings and names.
struct Modes {
  bool ansi_quotes = false;
  bool no_backslash_escapes = false;
  bool mssql = false;
  bool utf8 = true;  // the client's character set; else one of one byte a character
};

// The filter's check, as the client sends it: what the session's modes are where it passes.
constexpr std::string_view kCheckHead = "SET @@session.sql_mode = CASE WHEN FIND_IN_SET(";
constexpr std::string_view kCheckTail = "' ELSE @@session.sql_mode END";
std::optional<Modes> checked(std::string_view statement) {
  if (!statement.starts_with(kCheckHead) || !statement.ends_with(kCheckTail)) return std::nullopt;
  const std::string_view head = statement.substr(0, statement.find(" THEN '"));
  auto holds = [&](std::string_view s) { return head.find(s) != std::string_view::npos; };
  return Modes{
      .ansi_quotes = holds("FIND_IN_SET('ANSI_QUOTES', @@session.sql_mode) = 0"),
      .no_backslash_escapes = holds("FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@session.sql_mode) = 0"),
      .mssql = holds("FIND_IN_SET('MSSQL', @@session.sql_mode) = 0"),
      .utf8 = holds("@@session.character_set_client NOT IN ('utf8mb3', 'utf8mb4')")};
}

// A statement the client sends, and the modes it is read in.
struct Sent {
  std::string text;
  Modes modes;
};

// The statements the client sends, read line by line as it reads them: comments it leaves out,
// its commands, its delimiter; backslashes in quotes as the session's modes say. Reading stops
// where the client gives up.
std::vector<Sent> clientStatements(std::string_view dump) {
  std::vector<Sent> sent;
  std::string buffer, delimiter = ";";
  char quote = 0;
  bool ml = false;
  Modes modes;
  auto blank = [](std::string_view s) {
    for (char c : s) {
      if (!isSpace(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  auto send = [&] {
    if (!blank(buffer)) sent.push_back({buffer, modes});
    // The client reads on in the modes the server's answer names.
    if (auto m = checked(buffer)) modes = *m;
    buffer.clear();
  };
  // The delimiter command: the client reads its argument from the command's line (or the
  // statement that is one), at most 255 bytes of it up to a NUL: the command's word and the white
  // space around it skipped, then a quoted text (a backslash before the quote, or the quote
  // doubled, stands for it) or a run up to a space. An empty, open or backslashed one changes
  // nothing; at most 15 bytes are kept.
  auto setDelimiter = [&](std::string_view line) {
    line = line.substr(0, std::min({line.size(), std::size_t{255}, line.find('\0')}));
    std::size_t i = 0;
    while (i < line.size() && isSpace(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && !isSpace(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && isSpace(static_cast<unsigned char>(line[i]))) ++i;
    char q = 0;
    if (i < line.size() && (line[i] == '\'' || line[i] == '"' || line[i] == '`')) q = line[i++];
    std::string d;
    bool open = q != 0;
    for (; i < line.size(); ++i) {
      if (q != 0 && (line[i] == '\\' || line[i] == q) && i + 1 < line.size() && line[i + 1] == q) {
        d += line[++i];
        continue;
      }
      if (line[i] == (q != 0 ? q : ' ')) {
        open = false;
        break;
      }
      d += line[i];
    }
    if (!open && !d.empty() && d.find('\\') == std::string::npos) delimiter = d.substr(0, 15);
  };
  // Whether a text begins (after white space) with "delimiter": in binary mode the client's one
  // named command, whatever follows the nine letters. Nullopt where a byte above 0x7f stands in
  // them (the client compares them as latin1 letters without accents).
  auto delimiterCommand = [](std::string_view text) -> std::optional<bool> {
    std::size_t i = 0;
    while (i < text.size() && isSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (text.size() - i < 9) return false;
    bool high = false;
    for (std::size_t k = 0; k < 9; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (std::toupper(c) == "DELIMITER"[k]) continue;
      if (c < 0x80) return false;
      high = true;
    }
    if (high) return std::nullopt;
    return true;
  };
  // At its delimiter a statement that is a delimiter command changes the delimiter instead of
  // being sent (the client looks at it up to a NUL). False where the reading stops.
  auto sendOrCommand = [&] {
    const std::string_view text = std::string_view(buffer).substr(0, buffer.find('\0'));
    const auto command = delimiterCommand(text);
    if (!command) return false;
    if (*command) {
      setDelimiter(text);
      buffer.clear();
    } else {
      send();
    }
    return true;
  };
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t nl = dump.find('\n', at);
    std::string_view line = dump.substr(at, nl == std::string_view::npos ? nl : nl - at);
    // The client drops a byte-order mark at the start of its input.
    if (at == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    at = nl == std::string_view::npos ? dump.size() : nl + 1;
    // The delimiter command on a line of its own, at the start of a statement (the client looks
    // at the line up to a NUL).
    if (blank(buffer) && !ml && quote == 0) {
      const std::string_view text = line.substr(0, line.find('\0'));
      const auto command = delimiterCommand(text);
      if (!command) return sent;
      if (*command) {
        setDelimiter(text);
        buffer.clear();
        continue;
      }
    }
    std::string out;
    bool ss = false, need_space = false;
    auto flush = [&] {
      buffer += out;
      out.clear();
    };
    for (std::size_t p = 0; p < line.size(); ++p) {
      const char c = line[p];
      const char n1 = p + 1 < line.size() ? line[p + 1] : 0;
      const char n2 = p + 2 < line.size() ? line[p + 2] : 0;
      if (isSpace(static_cast<unsigned char>(c)) && out.empty() && blank(buffer)) continue;
      if (!ml && c == '\\' && quote != '`' && !(quote == '"' && modes.ansi_quotes) &&
          !(quote != 0 && modes.no_backslash_escapes)) {
        // At the end of the line the backslash goes, but in a string, where the client keeps it
        // and a NUL after it; outside a string a NUL after it ends the line.
        if (p + 1 == line.size() && quote != 0) {
          out += "\\";
          out += '\0';
          break;
        }
        if (p + 1 == line.size() || (n1 == 0 && quote == 0)) break;
        if (quote != 0 || n1 == 'N') {
          out += c;
          out += n1;
          ++p;
          continue;
        }
        // In binary mode the client knows "\C" (charset, with an argument) and "\-" (sandbox);
        // any other stops it.
        if (n1 != 'C' && n1 != '-') return sent;
        flush();
        ++p;
        if (n1 == 'C') {
          std::size_t end = ss ? line.find("*/", p + 1) : line.find(delimiter, p + 1);
          if (end == std::string_view::npos) {
            p = line.size();
          } else {
            p = ss ? end - 1 : end + delimiter.size() - 1;
          }
        }
        continue;
      }
      if (!ml && quote == 0 && line.substr(p).starts_with(delimiter)) {
        flush();
        p += delimiter.size() - 1;  // the delimiter that ended it, not a new one
        if (!sendOrCommand()) return sent;
        continue;
      }
      if (!ml && quote == 0 &&
          (c == '#' || (c == '-' && n1 == '-' &&
                        (n2 == 0 || isSpace(static_cast<unsigned char>(n2)) ||
                         (out.empty() && blank(buffer)))))) {
        break;
      }
      if (quote == 0 && c == '/' && n1 == '*' &&
          !(n2 == '!' || (n2 == 'M' && p + 3 < line.size() && line[p + 3] == '!'))) {
        ++p;
        ml = true;
        flush();
        continue;
      }
      if (ml && !ss && c == '*' && n1 == '/') {
        ++p;
        ml = false;
        flush();
        need_space = true;
        continue;
      }
      char ch = c;
      if (quote == 0 && c == '/' && n1 == '*' && n2 == '!') {
        ss = true;
      } else if (quote == 0 && ss && c == '*' && n1 == '/') {
        ss = false;
        if (!ml) out += '*';
        ch = '/';
        ++p;
      }
      if (ch == quote) {
        quote = 0;
      } else if (!ml && quote == 0 && (ch == '\'' || ch == '"' || ch == '`')) {
        quote = ch;
      }
      if (!ml) {
        if (need_space && !isSpace(static_cast<unsigned char>(ch))) out += ' ';
        need_space = false;
        out += ch;
      }
    }
    if (!ml) {
      flush();
      if (!buffer.empty()) buffer += '\n';
    }
    if (blank(buffer)) buffer.clear();
  }
  send();
  return sent;
}

// The server's tokens of one statement that are code: words, quoted names and strings, "@", "=",
// "(", ")" and single other bytes; comments and blanks are left out, versioned comments read as
// MariaDB 10.11 reads them (each decided for itself; one it skips takes a comment inside it along;
// the first "*/" ends all that it runs). Where the client's character set has one byte a
// character, bytes above 0x7f are read as blanks when high_blank is set (as letters otherwise).
// Reading stops after a statement of the server's that may change the modes.
struct Tok {
  enum Kind { Word, Quoted, Other } kind;
  std::string text;
};

std::vector<Tok> serverTokens(std::string_view q, const Modes& modes, bool high_blank) {
  constexpr long kVersion = 101119;
  std::vector<Tok> toks;
  std::size_t statement = 0;  // where the server's current statement begins in toks
  bool in_exec = false;
  std::size_t i = 0;
  auto blank = [&](unsigned char c) { return isSpace(c) || (high_blank && c >= 0x80); };
  auto word = [&](unsigned char c) { return isWord(c) && !(high_blank && c >= 0x80); };
  auto skipTo = [&](std::string_view end) {
    const std::size_t e = q.find(end, i);
    i = e == std::string_view::npos ? q.size() : e + end.size();
  };
  // A statement that may change how the rest is read: SET of a mode or a character set, EXECUTE,
  // an assignment.
  auto changes = [&](std::size_t from) {
    if (from >= toks.size()) return false;
    const std::string& first = toks[from].text;
    if (toks[from].kind == Tok::Word && first == "EXECUTE") return true;
    for (std::size_t k = from; k < toks.size(); ++k) {
      if (toks[k].kind == Tok::Other && toks[k].text == ":") return true;
      if (toks[from].kind == Tok::Word && first == "SET" && toks[k].kind == Tok::Word &&
          (toks[k].text.find("MODE") != std::string::npos ||
           toks[k].text.find("NAMES") != std::string::npos ||
           toks[k].text.find("CHAR") != std::string::npos)) {
        return true;
      }
    }
    return false;
  };
  while (i < q.size()) {
    const unsigned char c = static_cast<unsigned char>(q[i]);
    const unsigned char n1 = i + 1 < q.size() ? static_cast<unsigned char>(q[i + 1]) : 0;
    const unsigned char n2 = i + 2 < q.size() ? static_cast<unsigned char>(q[i + 2]) : 0;
    if (blank(c)) {
      ++i;
    } else if (c == '#' || (c == '-' && n1 == '-' && (n2 < 0x20 || n2 == 0x7f || blank(n2)))) {
      // To the end of the line, or to a NUL, which the server then reads as a byte of its own.
      i += 2;
      while (i < q.size() && q[i] != '\n' && q[i] != '\0') ++i;
    } else if (c == '/' && n1 == '*') {
      std::size_t j = i + 2;
      const bool mariadb = j + 1 < q.size() && q[j] == 'M' && q[j + 1] == '!';
      if (n2 != '!' && !mariadb) {
        i += 2;
        skipTo("*/");
        continue;
      }
      j += mariadb ? 2 : 1;
      std::size_t digits = 0;
      long version = 0;
      while (digits < 6 && j < q.size() && q[j] >= '0' && q[j] <= '9') {
        version = version * 10 + (q[j] - '0');
        ++j;
        ++digits;
      }
      // Fewer than five digits are no version: they are code. MySQL's versions from 5.7 on are
      // MariaDB's to skip.
      if (digits != 5 && digits != 6) j -= digits;
      const bool runs = (digits != 5 && digits != 6) ||
                        (version <= kVersion && (version < 50700 || version > 99999 || mariadb));
      i = j;
      if (runs) {
        in_exec = true;
      } else {
        // To its end, a comment inside it taken along.
        while (i < q.size() && !q.substr(i).starts_with("*/")) {
          if (q.substr(i).starts_with("/*")) {
            i += 2;
            skipTo("*/");
          } else {
            ++i;
          }
        }
        i = std::min(i + 2, q.size());
      }
    } else if (in_exec && c == '*' && n1 == '/') {
      in_exec = false;
      i += 2;
    } else if (c == '\'' || c == '"' || c == '`' || (c == '[' && modes.mssql)) {
      const bool name = c == '`' || c == '[' || (c == '"' && modes.ansi_quotes);
      const bool escapes = !name && !modes.no_backslash_escapes;
      const unsigned char close = c == '[' ? ']' : c;
      std::size_t j = i + 1;
      std::string text;
      for (; j < q.size(); ++j) {
        if (q[j] == '\\' && escapes && j + 1 < q.size()) {
          text += q[++j];
          continue;
        }
        if (name && q[j] == '\0') break;  // the server fails on it
        if (static_cast<unsigned char>(q[j]) == close) {
          if (j + 1 < q.size() && static_cast<unsigned char>(q[j + 1]) == close) {
            text += q[++j];
            continue;
          }
          break;
        }
        text += q[j];
      }
      if (j >= q.size() || static_cast<unsigned char>(q[j]) != close) {
        // An unclosed quote: the server refuses the statement it stands in.
        toks.resize(statement);
        return toks;
      }
      toks.push_back({Tok::Quoted, text});
      i = j + 1;
    } else if (c == '@') {
      // After "@" a host name: letters, digits, ".", "_", "$"; never a keyword.
      toks.push_back({Tok::Other, "@"});
      std::size_t j = i + 1;
      while (j < q.size() && (word(static_cast<unsigned char>(q[j])) || q[j] == '.')) ++j;
      if (j > i + 1) toks.push_back({Tok::Quoted, std::string(q.substr(i + 1, j - i - 1))});
      i = j;
    } else if (word(c)) {
      std::size_t j = i;
      while (j < q.size() && word(static_cast<unsigned char>(q[j]))) ++j;
      toks.push_back({Tok::Word, upper(q.substr(i, j - i))});
      i = j;
    } else if (c == 0) {
      // A NUL ends the text where only white space follows it (the server drops that); anywhere
      // else the server refuses the statement it stands in.
      while (++i < q.size() && isSpace(static_cast<unsigned char>(q[i]))) {
      }
      if (i < q.size()) toks.resize(statement);
      return toks;
    } else {
      toks.push_back({Tok::Other, std::string(1, static_cast<char>(c))});
      if (c == ';' && !in_exec) {
        if (changes(statement)) return toks;
        statement = toks.size();
      }
      ++i;
    }
  }
  return toks;
}

// Whether the word toks[i] is a number to the server, which no name is: digits; "0x" and hex
// digits; "0b" and binary digits; digits, "e" and a digit, or digits and "e" before a sign and a
// digit (the server reads "1e+5" whole).
bool number(const std::vector<Tok>& toks, std::size_t i) {
  const std::string& w = toks[i].text;  // upper-cased
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto all = [&](std::size_t from, auto in) {
    if (from >= w.size()) return false;
    for (std::size_t k = from; k < w.size(); ++k) {
      if (!in(w[k])) return false;
    }
    return true;
  };
  if (w.empty() || !digit(w[0])) return false;
  if (all(0, digit)) return true;
  if (w.starts_with("0X") && all(2, [](char c) { return std::isxdigit(c) != 0; })) return true;
  if (w.starts_with("0B") && all(2, [](char c) { return c == '0' || c == '1'; })) return true;
  std::size_t d = 0;
  while (d < w.size() && digit(w[d])) ++d;
  if (w[d] != 'E') return false;
  if (d + 1 < w.size()) return digit(w[d + 1]);
  return i + 2 < toks.size() && toks[i + 1].kind == Tok::Other &&
         (toks[i + 1].text == "+" || toks[i + 1].text == "-") && toks[i + 2].kind == Tok::Word &&
         digit(toks[i + 2].text[0]);
}

// Whether the opening of a definition (CREATE or ALTER up to the kind of object) holds DEFINER,
// "=" and a name.
bool definerClause(const std::vector<Tok>& toks) {
  static const std::string_view kHeading[] = {
      "OR",  "REPLACE",  "ALGORITHM", "UNDEFINED", "MERGE",        "TEMPTABLE",   "DEFINER",
      "SQL", "SECURITY", "INVOKER",   "AGGREGATE", "CURRENT_USER", "CURRENT_ROLE"};
  auto heading = [](const std::string& w) {
    for (auto h : kHeading) {
      if (w == h) return true;
    }
    return false;
  };
  for (std::size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind != Tok::Word || (toks[k].text != "CREATE" && toks[k].text != "ALTER")) {
      continue;
    }
    for (std::size_t j = k + 1; j < toks.size(); ++j) {
      const Tok& t = toks[j];
      const Tok* prev = j > k + 1 ? &toks[j - 1] : nullptr;
      const bool value =
          prev != nullptr && prev->kind == Tok::Other && (prev->text == "=" || prev->text == "@");
      // Only a name can follow: anything else (a number too) is a statement the server refuses.
      if (t.kind == Tok::Word && t.text == "DEFINER" && j + 2 < toks.size() &&
          toks[j + 1].kind == Tok::Other && toks[j + 1].text == "=" &&
          toks[j + 2].kind != Tok::Other &&
          !(toks[j + 2].kind == Tok::Word && number(toks, j + 2))) {
        return true;
      }
      if (t.kind == Tok::Word && !heading(t.text) && !value) break;
      if (t.kind == Tok::Other && t.text != "=" && t.text != "@" && t.text != "(" &&
          t.text != ")") {
        break;
      }
    }
  }
  return false;
}

// In a character set of one byte a character the server may read a byte above 0x7f as a letter,
// a blank or a sign: the first two are read here.
bool holdsDefiner(std::string_view dump) {
  for (const Sent& q : clientStatements(dump)) {
    if (definerClause(serverTokens(q.text, q.modes, false))) return true;
    if (!q.modes.utf8 && definerClause(serverTokens(q.text, q.modes, true))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view dump(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t removed = 0, checked = 0;
  auto whole = mysql::internal::WithoutDefiners(dump, &removed, &checked);
  if (!whole) return 0;  // refused: the import fails before anything runs
  if (removed == 0 && checked == 0) QM_FUZZ_CHECK(*whole == dump);
  QM_FUZZ_CHECK(!holdsDefiner(*whole));

  std::size_t again_removed = 0;
  auto again = mysql::internal::WithoutDefiners(*whole, &again_removed);
  QM_FUZZ_CHECK(again.ok());
  QM_FUZZ_CHECK(again_removed == 0);
  // A statement that was checked is checked again, the check too: only a dump that got no check
  // comes back the same.
  if (checked == 0) QM_FUZZ_CHECK(*again == *whole);

  mysql::DefinerFilter f;
  std::string pieces;
  for (std::size_t i = 0; i < dump.size(); i += piece) {
    QM_FUZZ_CHECK(f.Feed(dump.substr(i, piece), pieces).ok());
  }
  QM_FUZZ_CHECK(f.Finish(pieces).ok());
  QM_FUZZ_CHECK(pieces == *whole);
  return 0;
}
