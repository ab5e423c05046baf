// The command entry of quillmar-agent: picks the sub-command and hands over.
#pragma once

namespace quillmar::agent {

// Runs the program with its command line; returns the exit status.
int Main(int argc, char** argv);

}  // namespace quillmar::agent
