#include <string_view>

#include "agent/cli.h"
#include "backup/relay.h"

int main(int argc, char** argv) {
  // restic's SSH command for SFTP destinations: no agent is started.
  if (argc > 1 && std::string_view(argv[1]) == quillmar::backup::kSftpRelayCommand) {
    return quillmar::backup::SftpRelayMain(argc - 1, argv + 1);
  }
  return quillmar::agent::Main(argc, argv);
}
