// The file manager: operations on an account's own files, run in a short-lived child process
// ("quillmar-agent fileop HOME") under the account's user and group, confined beneath its home.
//
// The agent calls Run; the child runs ChildMain, which decodes one Request, runs Do and writes one
// Response. Every path of a request is relative to the home and never leads out of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quillmar::files {

// One request, written by the agent to the child's standard input.
struct Request {
  std::string Op{};
  std::string Path{};
  std::string To{};
  std::string Content{};
  std::string Mode{};
  std::vector<std::string> Paths{};
  std::int64_t Bytes = 0;
  std::int64_t Offset = 0;
  bool NoClobber = false;
};
BOOST_DESCRIBE_STRUCT(Request, (), (Op, Path, To, Content, Mode, Paths, Bytes, Offset, NoClobber))
constexpr auto json_options(const Request*) {
  return std::array{
      json::Opt{"Op", 0, "op"},
      json::Opt{"Path", 0, "path"},
      json::Opt{"To", json::omitempty, "to"},
      json::Opt{"Content", json::omitempty, "content"},
      json::Opt{"Mode", json::omitempty, "mode"},
      json::Opt{"Paths", json::omitempty, "paths"},
      json::Opt{"Bytes", json::omitempty, "bytes"},
      json::Opt{"Offset", json::omitempty, "offset"},
      json::Opt{"NoClobber", json::omitempty, "no_clobber"},
  };
}

// One entry of a folder listing.
struct Entry {
  std::string Name{};
  std::string Type{};  // "dir", "file" or "link"
  std::int64_t Size = 0;
  std::string Mode{};  // "0644"
  std::uint64_t Inodes = 0;
  base::Time Modified{};
};
BOOST_DESCRIBE_STRUCT(Entry, (), (Name, Type, Size, Mode, Inodes, Modified))
constexpr auto json_options(const Entry*) {
  return std::array{
      json::Opt{"Name", 0, "name"},
      json::Opt{"Type", 0, "type"},
      json::Opt{"Size", 0, "size"},
      json::Opt{"Mode", 0, "mode"},
      json::Opt{"Inodes", json::omitempty, "inodes"},
      json::Opt{"Modified", 0, "modified"},
  };
}

// The child's answer.
struct Response {
  std::vector<Entry> Entries{};
  std::string Content{};
  std::string Error{};
  std::int64_t Size = 0;
};
BOOST_DESCRIBE_STRUCT(Response, (), (Entries, Content, Error, Size))
constexpr auto json_options(const Response*) {
  return std::array{
      json::Opt{"Entries", json::omitempty, "entries"},
      json::Opt{"Content", json::omitempty, "content"},
      json::Opt{"Error", json::omitempty, "error"},
      json::Opt{"Size", json::omitempty, "size"},
  };
}

// Limits in bytes.
inline constexpr std::int64_t kEditorLimit = 5242880;     // read, write
inline constexpr std::int64_t kTransferLimit = 10485760;  // read_b64, write_b64, chunk
inline constexpr std::int64_t kRequestLimit = 20971520;   // one request
// One answer as the agent reads it: the largest answer is a read of kEditorLimit bytes that are
// all written as \u00XX escapes.
inline constexpr std::int64_t kAnswerLimit = 6 * kEditorLimit + 65536;
// A listing: at most this many entries, and an answer of at most kListBytes.
inline constexpr std::int64_t kListEntries = 100000;
inline constexpr std::int64_t kListBytes = 16777216;
inline constexpr std::int64_t kMaxExtractBytes = 4294967296;
inline constexpr std::int64_t kMaxExtractFiles = 200000;

// Who the child runs as: an account's user, its primary group and its supplementary groups as its
// login has them.
struct Login {
  int UID = 0;
  int GID = 0;
  std::vector<gid_t> Groups{};
};

// The login of the account user whose uid is uid, from the user database: the primary group of
// its entry and the groups that list it (as initgroups gives a login). Fails with "user NAME:
// unknown user" when there is no such user, "user NAME has uid N, not M" when the entry is
// another uid's, and "user NAME has group 0" for a user in root's group.
base::Result<Login> LoginOf(const std::string& user, std::int64_t uid);

// Runs req in a child process as the login with the home as its working folder, and returns its
// answer. An operation's failure comes back as an error with exactly the operation's text, along
// with the answer; a child that cannot start, fails or is killed gives "fileop: …". The child is
// killed after 10 minutes or when ctx ends, whichever comes first; everything it started ends with
// it. An answer longer than kAnswerLimit kills the child and gives "fileop: output exceeds N
// bytes". A uid below 1000 or a group of 0 is refused before anything starts.
base::Partial<Response> Run(const base::Context& ctx, const Login& who, const std::string& home,
                            const Request& req);

// The child: reads one request (at most 20 MiB) from in, runs it and writes the answer, one JSON
// object and a line feed, to out. Refuses to work as root.
void ChildMain(const std::string& home, std::istream& in, std::ostream& out);

// Runs one request inside the child, as the account.
base::Partial<Response> Do(const std::string& home, const Request& req);

// The absolute path inside the real home (symbolic links of the home resolved) that the relative
// path names; refused with "path %q escapes the home directory" when an existing symbolic link on
// its way leads out of the home. The returned path itself is not resolved.
base::Result<std::string> Resolve(const std::string& home, std::string_view path);

// Removes name in the folder open at dir with everything below it, never following a link and
// without recursion, however deep the folders go; path names it in errors ("unlinkat PATH:
// reason"). A missing name is success.
base::Result<void> RemoveTree(int dir, const std::string& name, const std::string& path);

}  // namespace quillmar::files
