// The cage configuration /etc/quillmar/cage.json: the caged accounts of the node, written by the
// accounts manager and read by the launcher on every start that needs it and by the agent's web
// terminal.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "cageconf/paths.h"

namespace quillmar::cageconf {

// One caged account.
struct User {
  long long uid = 0;
  long long gid = 0;
  std::string home;
  // False: SFTP only, no SSH shell.
  bool shell = false;

  // Checks that this entry may be caged under name.
  base::Result<void> Validate(std::string_view name) const;
};
BOOST_DESCRIBE_STRUCT(User, (), (uid, gid, home, shell))

// The whole file.
struct Config {
  std::map<std::string, User> users;
};
BOOST_DESCRIBE_STRUCT(Config, (), (users))

using Users = std::map<std::string, User>;

// Reads the configuration at path. A missing file is an empty configuration; other read failures
// come back as they are; a file owned by another user than root (or the reading user) or writable
// by group or others is refused, and a parse failure reads "cage config: <cause>".
base::Result<Users> LoadConfig(const std::string& path);

// The file's text: JSON indented by two spaces, user names sorted, one final newline.
std::string Marshal(const Config& cfg);

}  // namespace quillmar::cageconf
