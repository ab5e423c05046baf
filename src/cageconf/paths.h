// The fixed places of the cage: its set-user-id launcher and its configuration. Every package
// that names them takes them from here.
#pragma once

#include <string_view>

namespace quillmar::cageconf {

// The cage launcher: starts shells, PHP masters and applications inside an account's cage.
inline constexpr std::string_view kLauncher = "/usr/local/sbin/quillmar-cage";
// The caged accounts of the node, written by the accounts manager, read by the launcher.
inline constexpr std::string_view kConfigPath = "/etc/quillmar/cage.json";
// Where an application binds its socket: one folder per account, the account's own (and, for a
// caged account, bound into its cage).
inline constexpr std::string_view kAppSocketsDir = "/run/quillmar-apps";
// The applications' sockets as the web server reaches them: one folder per account that root
// owns and the web group may read, each entry a link the launcher made to a socket that the
// account's application bound and owns. No account can put another name in its place.
inline constexpr std::string_view kAppWebSocketsDir = "/run/quillmar-apps-web";
// The same two for caged PHP-FPM masters: the account's folder (the cage's /run/php-fpm), where
// the master binds phpNN.sock, and root's folder of the launcher's links to it.
inline constexpr std::string_view kFPMSocketsDir = "/run/quillmar-fpm";
inline constexpr std::string_view kFPMWebSocketsDir = "/run/quillmar-fpm-web";

}  // namespace quillmar::cageconf
