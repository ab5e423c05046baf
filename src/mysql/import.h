// Loading a dump that came from outside (a backup, a migrated archive) into one database. The
// dump is the account's data, never the administrator's: the client runs as the account, logs in
// with a login that reaches that one database only, without local files, and runs none of its own
// commands but the delimiter command (a dump that holds another is refused; the client itself runs
// in binary mode, which refuses them too, and finds no program it could start). Definitions lose
// their DEFINER clauses, so that views, triggers and routines belong to the login that loads them.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::mysql {

class Manager;

struct ImportSpec {
  std::string client = "/usr/bin/mariadb";
  // The server's socket; empty: the client's default.
  std::string socket{};
  std::string login{};
  std::string password{};
  std::string database{};
  // The account the client runs as.
  uid_t uid = 0;
  // The administrator's connection, which ends the import's session on the server once the client
  // is gone (a statement the server still runs for a killed client goes on otherwise, under a
  // login that counts it against its connection limit). Null: the session ends when the server
  // notices.
  const Manager* server = nullptr;
};

// Streams the dump (read from dump_fd) through the DEFINER filter into the client. When the
// import ends (also when it fails or the context ends) the client and everything it started are
// killed, and with a server its session is ended before the import answers, and so is any XA
// transaction the dump left prepared (rolled back; the import then fails naming it). An owner's
// restore login (quillmar-rs-OWNER) is locked once the import's session is up: the dump may set
// its password, and nobody signs in with it. A failure's text is the filter's refusal or the last
// line of the client's errors.
base::Result<void> ImportDump(const base::Context& ctx, int dump_fd, const ImportSpec& spec);

// The socket line of a client options file ("socket=…" in any group), or "".
std::string SocketOf(std::string_view options);

// Takes the DEFINER clauses out of the definitions of a dump on its way to the client, so that
// views, triggers, routines and events belong to the login that loads them. The dump is read as
// the client and the server read it, statement by statement: strings, quoted names, comments,
// versioned comments (whose text the server runs), the client's own commands and its changes of
// delimiter. The client's commands are refused by name, but for the delimiter command on a line
// of its own and the sandbox mode of mariadb-dump's first line. Wherever CREATE or ALTER opens a
// definition, the clauses of its opening (before the kind of object) are taken out until none is
// left, also where taking one out would join the words around it into a new one. Data (strings, the
// rest of statements) passes unchanged, in pieces of any size; only the opening of a definition is
// held, at most 1 MiB of it.
//
// The client reads quotes and backslashes as the session's sql_mode says (ANSI_QUOTES,
// NO_BACKSLASH_ESCAPES) and multi-byte text in the session's character set. The filter follows the
// sql_mode that a statement sets to a text, to DEFAULT or to a user variable that saved it; after
// every statement that may change either (SET, EXECUTE or an assignment, but in a definition or a
// statement on data), it sends the server a check that ends the import when the session reads
// otherwise than the filter believes, or in a character set whose characters may end in a backslash
// or a quote. It follows the client's character set the same way (NAMES, CHARACTER SET,
// character_set_client): outside utf8mb3 and utf8mb4 a byte above 0x7f outside quotes is refused,
// as is a name in brackets under sql_mode MSSQL.
class DefinerFilter {
 public:
  // The next piece of the dump; what can be passed on is appended to out.
  base::Result<void> Feed(std::string_view piece, std::string& out);
  // The end of the dump: what is still held is appended to out.
  base::Result<void> Finish(std::string& out);
  // How many clauses were taken out so far.
  std::size_t Removed() const { return removed_; }
  // How many checks of how strings are read were put in so far.
  std::size_t Checks() const { return checks_; }
  // The check, for the client to run as it connects, that the session begins to read strings as
  // the filter does: without ANSI_QUOTES and NO_BACKSLASH_ESCAPES (the server's own sql_mode may
  // hold them) and in a character set no character of which ends in a backslash or a quote.
  static std::string StartCheck();

 private:
  enum class State { Code, String, LineComment, BlockComment };
  // Mark: what the server does not read as a word (versioned comment markers, what the client
  // takes out); End: what ends a statement (the delimiter, a delimiter command).
  enum class Kind { Space, Mark, End, Word, AtHost, At, Punct, Text };
  struct Token {
    Kind kind;
    std::size_t begin, end;  // in held_
    bool uncertain;          // inside a versioned comment the server may skip
    bool gone = false;       // a word of a clause that is taken out
  };

  base::Result<bool> step(std::string& out, bool final);
  base::Result<void> take(Kind kind, std::size_t n, std::string& out);
  void reduceHead();
  base::Result<void> flushHead(std::string& out);
  bool continuesHead(Kind kind, std::string_view text) const;
  std::size_t lineEnd(std::size_t from) const;
  base::Result<std::size_t> lineCommand(bool final, bool& need_more);

  std::string in_;
  std::size_t pos_ = 0;
  State state_ = State::Code;
  char quote_ = 0;
  int version_ = 0;  // 0: outside a versioned comment; 1: one every server runs; 2: one it may skip
  // The server reads the rest of the line as a comment ("--" and a control byte) that the client
  // sends on: the client still reads quotes, commands and its delimiter in it.
  bool server_comment_ = false;
  // The client's mark of a "/*!" comment opened on this line: inside it, a command's argument ends
  // at "*/", and "*/" ends that mark before a comment the client leaves out.
  bool client_versioned_ = false;
  bool string_token_ = false;  // the string being read is a token of the opening (not in a comment)
  char prev_ = '\n';           // the byte before pos_
  // What the client holds of the statement so far (blanks run together): at the delimiter, the
  // client runs it as its own command when it begins with a command's name.
  std::string said_;
  void say(std::string_view text);
  base::Result<void> endStatement(std::string& out);
  bool started_ = false;  // the first bytes (a byte-order mark the client drops) are looked at
  bool line_start_ = true;
  bool statement_empty_ = true;
  bool in_word_ = false;  // a word, or a host name after "@", goes on from the last piece
  bool in_host_ = false;
  std::string delimiter_ = ";";
  // How the session reads strings, as the filter believes.
  struct Modes {
    bool ansi_quotes = false;
    bool no_backslash_escapes = false;
    bool mssql = false;  // names in brackets
    // The client's character set is utf8mb3 or utf8mb4, in which every byte above 0x7f is a byte
    // of a name; in another one such a byte may be a blank or a sign.
    bool multibyte = true;
  };
  Modes modes_;
  // User variables that hold the sql_mode, or whether the client's character set was multibyte, of
  // the moment they were set (upper case).
  std::map<std::string, Modes> saved_modes_;
  std::map<std::string, bool> saved_charsets_;
  // The statement may change how the session reads strings: the server is asked at its end.
  bool may_change_modes_ = false;
  // Words of the server's statement so far; the word being read; whether the statement is one
  // whose SET sets no variable of the session (a definition, a statement on data).
  std::size_t words_ = 0;
  std::string word_;
  bool runs_no_set_ = false;
  Modes modesAfter(std::string_view said);
  base::Result<std::string> modeCheck(std::string_view said) const;
  bool holding_ = false;
  std::string held_;
  std::vector<Token> tokens_;
  std::size_t head_definers_ = 0;  // DEFINER words in the opening held
  std::size_t removed_ = 0;
  std::size_t checks_ = 0;
};

namespace internal {
// The whole text through the filter; the error of a definition too long to hold.
base::Result<std::string> WithoutDefiners(std::string_view dump, std::size_t* removed = nullptr,
                                          std::size_t* checks = nullptr);
}  // namespace internal

}  // namespace quillmar::mysql
