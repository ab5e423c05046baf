// The plan of an account's private root: the ordered operations that Enter applies under an empty
// in-memory root. Plan itself changes nothing; it looks at the host only through a Host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cage/config.h"

namespace quillmar::cage {

enum class OpKind : int {
  OpMkdir = 0,      // create Dst and its parents, then set its mode
  OpSymlink = 1,    // a symbolic link at Dst whose target is Src
  OpWriteFile = 2,  // write Data to Dst
  OpCopyFile = 3,   // copy the host file Src (at most 8 MiB); a missing source is skipped
  OpBindRO = 4,     // recursive read-only bind, no set-user-id, no devices
  OpBindRW = 5,     // recursive writable bind, no set-user-id, no devices
  OpBindDev = 6,    // bind one device node
  OpBindOwned = 7,  // bind a directory only if the account owns it
  OpTmpfs = 8,      // an in-memory file system with the options in Data
  OpProc = 9,       // proc hiding other users' processes
  OpMask = 10,      // an empty read-only in-memory file system over Dst
};

struct Op {
  OpKind Kind = OpKind::OpMkdir;
  std::string Src{};
  std::string Dst{};
  std::string Data{};
  unsigned Mode = 0;

  friend bool operator==(const Op&, const Op&) = default;
};

// The host look-ups of Plan.
class Host {
 public:
  virtual ~Host() = default;
  // True when the status of the path itself can be read (a dangling link exists).
  virtual bool Exists(const std::string& path) const = 0;
  // The target text of a symbolic link; an error when the path is not a link.
  virtual base::Result<std::string> Readlink(const std::string& path) const = 0;
  // The matches of a shell wildcard pattern, sorted by bytes; empty for none or a bad pattern.
  virtual std::vector<std::string> Glob(const std::string& pattern) const = 0;
};

// The real machine.
const Host& OSHost();

// The operations that build the cage of name. fpm adds the PHP-FPM pool's directories, apps the
// account's application socket directory. Fails only when the entry does not validate.
base::Result<std::vector<Op>> Plan(const std::string& name, const User& user, bool fpm, bool apps,
                                   const Host& host);

// The path that a chain of at most seven symbolic links ends in; "" for a longer chain.
std::string resolveLink(const Host& host, const std::string& path);

}  // namespace quillmar::cage
