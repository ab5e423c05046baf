// Facts of the installed operating system release that change what the agent installs and writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::osinfo {

inline constexpr std::string_view kOSRelease = "/etc/os-release";

// The os-release file is read here and nowhere else.
//
// What follows "KEY=" on each line of the file at path that begins so, in file order; nullopt when
// the file cannot be read.
std::optional<std::vector<std::string>> Values(std::string_view key,
                                               std::string_view path = kOSRelease);
// v with double-quote characters removed from both ends.
std::string_view Unquote(std::string_view v);

// The major release ("9", "10") from /etc/os-release, or "" when it cannot be told.
// root, when set, is a directory that stands for "/" (tests).
std::string Major(std::string_view root = {});

// "redis" or "valkey": the key-value service's unit name without ".service". An installed Redis
// unit wins over an installed Valkey unit; with neither, release 10 and later give "valkey".
std::string RedisUnit(std::string_view root = {});

// Postfix's lookup-table type and the suffix of its compiled files: {"hash", ".db"}, or
// {"lmdb", ".lmdb"} on release 10 and later.
std::pair<std::string, std::string> PostfixMap(std::string_view root = {});

}  // namespace quillmar::osinfo
