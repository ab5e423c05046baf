// The SFTP relay: restic's SFTP road has no idle limit of its own, and an SSH session whose
// keep-alives the server answers while its SFTP server never replies holds a backup until the
// job's own limit. restic starts ssh through this relay (a subcommand of the agent's program),
// which copies both directions and ends ssh once the server has owed an answer to a request and
// sent no byte for a while. ssh dies with the relay.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::backup {

// The subcommand's name: "<agent> sftp-relay --silence N --server USER@HOST:PORT -- ssh …".
inline constexpr std::string_view kSftpRelayCommand = "sftp-relay";

// The start of the line the relay writes on standard error when it gave the server up:
// "the SFTP server USER@HOST:PORT did not answer for N s".
inline constexpr std::string_view kSftpSilence = "the SFTP server ";

// How long a server that owes an answer may send nothing: 90 s, or the seconds in
// QUILLMAR_SFTP_SILENCE (the tests' hung servers give up sooner). Long enough for a busy server:
// an SFTP server answers each request as it is done, and a write of restic's is at most 32 KiB.
// Clearly shorter than the 2 minutes of restic's shortest steps on this road (`cat config`, a
// snapshot's look-up), so that a silent server is given up by the relay, which names it, before
// the step's own limit kills restic.
inline constexpr int kSftpSilenceDefault = 90;
int SftpSilenceSeconds();

// The relay's main; argv[0] is the subcommand's name. Exits as ssh did, or 1 when it ended ssh
// because the server did not answer (or could not start it).
int SftpRelayMain(int argc, char** argv);

}  // namespace quillmar::backup
