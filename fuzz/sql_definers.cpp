// The DEFINER filter of dump imports. Properties: what comes out holds no DEFINER clause when it
// is read as the mariadb client (--batch) and a MariaDB 10.11 server read it (a reader of its own
// here, written apart from the filter's); a second pass takes nothing out and changes nothing; a
// dump it takes nothing out of passes byte for byte; and the output does not depend on how the
// dump is cut into pieces. The first byte of the input chooses the size of the pieces.
#include <cctype>
#include <cstddef>
#include <cstdint>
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

// The statements the client sends, read line by line as it reads them: comments it leaves out,
// its commands, its delimiter. Reading stops where the client gives up.
std::vector<std::string> clientStatements(std::string_view dump) {
  std::vector<std::string> sent;
  std::string buffer, delimiter = ";";
  char quote = 0;
  bool ml = false;
  auto blank = [](std::string_view s) {
    for (char c : s) {
      if (!isSpace(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  auto send = [&] {
    if (!blank(buffer)) sent.push_back(buffer);
    buffer.clear();
  };
  // At its delimiter a statement that is "delimiter" and an argument changes the delimiter.
  auto sendOrCommand = [&](auto&& setDelimiter) {
    std::size_t i = 0;
    while (i < buffer.size() && isSpace(static_cast<unsigned char>(buffer[i]))) ++i;
    if (upper(std::string_view(buffer).substr(i, 9)) == "DELIMITER" &&
        (i + 9 == buffer.size() || isSpace(static_cast<unsigned char>(buffer[i + 9])))) {
      setDelimiter(std::string_view(buffer).substr(i + 9));
      buffer.clear();
      return;
    }
    send();
  };
  auto setDelimiter = [&](std::string_view arg) {
    std::size_t i = 0;
    while (i < arg.size() && isSpace(static_cast<unsigned char>(arg[i]))) ++i;
    std::string d;
    char q = 0;
    if (i < arg.size() && (arg[i] == '\'' || arg[i] == '"' || arg[i] == '`')) q = arg[i++];
    for (; i < arg.size(); ++i) {
      if (arg[i] == '\\' && i + 1 < arg.size()) {
        d += arg[++i];
        continue;
      }
      if ((q == 0 && isSpace(static_cast<unsigned char>(arg[i]))) || (q != 0 && arg[i] == q)) break;
      d += arg[i];
    }
    if (!d.empty() && d.find('\\') == std::string::npos) delimiter = d.substr(0, 15);
  };
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t nl = dump.find('\n', at);
    std::string_view line = dump.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? dump.size() : nl + 1;
    if (line.find('\0') != std::string_view::npos) return sent;  // the client stops
    // A named command on a line of its own, at the start of a statement.
    if (blank(buffer) && !ml && quote == 0) {
      std::size_t i = 0;
      while (i < line.size() && isSpace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && std::isalpha(static_cast<unsigned char>(line[j]))) ++j;
      const std::string word = upper(line.substr(i, j - i));
      const bool named = word == "DELIMITER" || word == "USE" || word == "CONNECT" ||
                         word == "PAGER" || word == "PROMPT" || word == "SOURCE" ||
                         word == "SYSTEM" || word == "TEE" || word == "CHARSET";
      const bool ends =
          j == line.size() || isSpace(static_cast<unsigned char>(line[j])) || line[j] == ';';
      if (named && ends && j > i &&
          (word == "DELIMITER" || (line.find(delimiter) == std::string_view::npos &&
                                   line.find("\\g") == std::string_view::npos))) {
        if (word == "DELIMITER") setDelimiter(line.substr(j));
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
      if (!ml && c == '\\' && quote != '`') {
        if (n1 == 0) break;
        if (quote != 0 || n1 == 'N') {
          out += c;
          out += n1;
          ++p;
          continue;
        }
        static constexpr std::string_view kPlain = "cgGq?hstpnwW#ex";
        static constexpr std::string_view kArgs = "rdPR.!TuC";
        if (kPlain.find(n1) == std::string_view::npos && kArgs.find(n1) == std::string_view::npos) {
          return sent;  // an unknown command stops the client
        }
        flush();
        if (n1 == 'g' || n1 == 'G') send();
        if (n1 == 'c') buffer.clear();
        if (n1 == 'q') return sent;
        ++p;
        if (kArgs.find(n1) != std::string_view::npos) {
          if (n1 == 'd') setDelimiter(line.substr(p + 1));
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
        sendOrCommand(setDelimiter);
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
// MariaDB 10.11 reads them.
struct Tok {
  enum Kind { Word, Quoted, Other } kind;
  std::string text;
};

std::vector<Tok> serverTokens(std::string_view q) {
  constexpr long kVersion = 101119;
  std::vector<Tok> toks;
  std::size_t statement = 0;  // where the server's current statement begins in toks
  bool in_exec = false;
  std::size_t i = 0;
  auto skipTo = [&](std::string_view end) {
    const std::size_t e = q.find(end, i);
    i = e == std::string_view::npos ? q.size() : e + end.size();
  };
  while (i < q.size()) {
    const unsigned char c = static_cast<unsigned char>(q[i]);
    const unsigned char n1 = i + 1 < q.size() ? static_cast<unsigned char>(q[i + 1]) : 0;
    const unsigned char n2 = i + 2 < q.size() ? static_cast<unsigned char>(q[i + 2]) : 0;
    if (isSpace(c)) {
      ++i;
    } else if (c == '#' || (c == '-' && n1 == '-' && (n2 < 0x20 || n2 == 0x7f || isSpace(n2)))) {
      skipTo("\n");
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
      // Fewer than five digits are no version: they are code.
      if (digits != 5 && digits != 6) j -= digits;
      const bool runs = (digits != 5 && digits != 6) ||
                        (digits == 5 && (mariadb || version < 80000)) ||
                        (digits == 6 && version <= kVersion);
      i = j;
      // Inside a versioned comment another marker is left out and its text read as code.
      if (runs || in_exec) {
        in_exec = true;
      } else {
        skipTo("*/");
      }
    } else if (in_exec && c == '*' && n1 == '/') {
      in_exec = false;
      i += 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      std::string text;
      for (; j < q.size(); ++j) {
        if (q[j] == '\\' && c != '`' && j + 1 < q.size()) {
          text += q[++j];
          continue;
        }
        if (static_cast<unsigned char>(q[j]) == c) {
          if (j + 1 < q.size() && static_cast<unsigned char>(q[j + 1]) == c) {
            text += q[++j];
            continue;
          }
          break;
        }
        text += q[j];
      }
      if (j >= q.size()) {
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
      while (j < q.size() && (isWord(static_cast<unsigned char>(q[j])) || q[j] == '.')) ++j;
      if (j > i + 1) toks.push_back({Tok::Quoted, std::string(q.substr(i + 1, j - i - 1))});
      i = j;
    } else if (isWord(c)) {
      std::size_t j = i;
      while (j < q.size() && isWord(static_cast<unsigned char>(q[j]))) ++j;
      toks.push_back({Tok::Word, upper(q.substr(i, j - i))});
      i = j;
    } else {
      toks.push_back({Tok::Other, std::string(1, static_cast<char>(c))});
      if (c == ';' && !in_exec) statement = toks.size();
      ++i;
    }
  }
  return toks;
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
      // Only a name can follow: anything else is a statement the server refuses.
      if (t.kind == Tok::Word && t.text == "DEFINER" && j + 2 < toks.size() &&
          toks[j + 1].kind == Tok::Other && toks[j + 1].text == "=" &&
          toks[j + 2].kind != Tok::Other) {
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

bool holdsDefiner(std::string_view dump) {
  for (const std::string& q : clientStatements(dump)) {
    if (definerClause(serverTokens(q))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view dump(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t removed = 0;
  auto whole = mysql::internal::WithoutDefiners(dump, &removed);
  if (!whole) return 0;  // refused: the import fails before anything runs
  if (removed == 0) QM_FUZZ_CHECK(*whole == dump);
  QM_FUZZ_CHECK(!holdsDefiner(*whole));

  std::size_t again_removed = 0;
  auto again = mysql::internal::WithoutDefiners(*whole, &again_removed);
  QM_FUZZ_CHECK(again.ok());
  QM_FUZZ_CHECK(again_removed == 0);
  QM_FUZZ_CHECK(*again == *whole);

  mysql::DefinerFilter f;
  std::string pieces;
  for (std::size_t i = 0; i < dump.size(); i += piece) {
    QM_FUZZ_CHECK(f.Feed(dump.substr(i, piece), pieces).ok());
  }
  QM_FUZZ_CHECK(f.Finish(pieces).ok());
  QM_FUZZ_CHECK(pieces == *whole);
  return 0;
}
