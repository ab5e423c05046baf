// Helpers shared by the php package's sources and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cageconf/paths.h"

namespace quillmar::php::internal {

// Host directories of the caged masters: sockets and logs, and configurations, per user; root's
// folder of the names the web server connects to.
inline constexpr std::string_view kCagedRunDir = cageconf::kFPMSocketsDir;
inline constexpr std::string_view kCagedWebDir = cageconf::kFPMWebSocketsDir;
inline constexpr std::string_view kCagedConfDir = "/etc/quillmar/fpm";
// The slow logs of the Remi pools: root's alone (0750 root:root), as their masters run as root.
inline constexpr std::string_view kSlowLogParent = "/var/log/quillmar";
inline constexpr std::string_view kSlowLogDir = "/var/log/quillmar/php-slow";
// Where systemd units of the administrator live.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
// The cage launcher, which starts a caged master inside the account's cage.
inline constexpr std::string_view kCageLauncher = cageconf::kLauncher;

// The size in bytes of a value such as "128M", or -1 when the value is not a size.
std::int64_t sizeBytes(std::string_view value);

// /etc/quillmar/fpm/USER/phpNN.conf
std::string cagedConf(std::string_view version, std::string_view user);
// The unit file of a unit in kUnitDir.
std::string unitPath(std::string_view unit);

// The paths matching a glob pattern, sorted; none when nothing matches.
std::vector<std::string> glob(const std::string& pattern);
// Whether a directory holds a file matching "*.conf".
bool hasConf(const std::string& dir);

// The versions ("8.3") of the user's caged unit files on disk.
std::vector<std::string> globUnits(std::string_view user);
// The user name and NN of a caged unit name, or two empty texts.
std::pair<std::string, std::string> splitUnit(std::string_view unit);

}  // namespace quillmar::php::internal
