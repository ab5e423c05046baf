#include <cstdio>
#include <string_view>

#include "agent/cli.h"
#include "backup/backup.h"
#include "backup/relay.h"

int main(int argc, char** argv) {
  // restic's SSH command for SFTP destinations: no agent is started.
  if (argc > 1 && std::string_view(argv[1]) == quillmar::backup::kSftpRelayCommand) {
    return quillmar::backup::SftpRelayMain(argc - 1, argv + 1);
  }
  // The agent itself (its "run", or flags alone, not asking for help): the secret files of the
  // jobs of an agent that was killed go before any job of this one starts. Where the folder cannot
  // be had (not root), the files stay in the temporary directory as before.
  const bool serves =
      argc == 1 || argv[1][0] == '-' || argv[1][0] == '\0' || std::string_view(argv[1]) == "run";
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    help = help || a == "-h" || a == "-help" || a == "--help";
  }
  if (serves && !help) {
    if (auto made = quillmar::backup::UseSecretDir(); !made) {
      std::fprintf(stderr, "backup secrets stay in the temporary directory: %s\n",
                   made.error().message().c_str());
    }
  }
  return quillmar::agent::Main(argc, argv);
}
