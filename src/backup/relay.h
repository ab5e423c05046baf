// The SFTP relay: restic's SFTP road has no idle limit of its own, and an SSH session whose
// keep-alives the server answers while its SFTP server never replies holds a backup until the
// job's own limit. restic starts ssh through this relay (a subcommand of the agent's program),
// which copies both directions and ends ssh once bytes sent to the server have had no byte back for
// a while.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::backup {

// The subcommand's name: "<agent> sftp-relay --silence N --server USER@HOST:PORT -- ssh …".
inline constexpr std::string_view kSftpRelayCommand = "sftp-relay";

// The start of the line the relay writes on standard error when it gave the server up:
// "the SFTP server USER@HOST:PORT did not answer for N s".
inline constexpr std::string_view kSftpSilence = "the SFTP server ";

// How long the relay waits for the server's first byte after bytes were sent to it: 120 s, or the
// seconds in QUILLMAR_SFTP_SILENCE (the tests' hung servers give up sooner). Long enough for a
// busy server: an SFTP server answers each request as it is done, and a write of restic's is
// at most 32 KiB.
int SftpSilenceSeconds();

// The relay's main; argv[0] is the subcommand's name. Exits as ssh did, or 1 when it ended ssh
// because the server did not answer (or could not start it).
int SftpRelayMain(int argc, char** argv);

}  // namespace quillmar::backup
