// Starting programs: the one place in the agent that creates processes.
//
// Everything the new process needs is prepared before it exists. It is started with
// clone(CLONE_VM | CLONE_VFORK) on a small stack of its own, so starting a program costs the same
// however large the agent has grown (fork would copy the page tables of the whole heap); the new
// process runs raw system calls on the prepared memory only, until it executes the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "execx/execx.h"

namespace quillmar::execx {

// One program to start.
struct Spawn {
  // The file to execute, taken as it is (no PATH search).
  std::string Path{};
  // The argument vector, the program's name first.
  std::vector<std::string> Argv{};
  // The whole environment, entries "NAME=value".
  std::vector<std::string> Env{};
  // Descriptors 0, 1 and 2 of the program (not owned); a negative value gives the null device.
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  // Descriptors handed to the program as 3, 4, … (not owned). No other descriptor of the agent
  // reaches the program, whether it was opened close-on-exec or not.
  std::vector<int> ExtraFiles{};
  // When not empty: the working directory, entered after the change of identity, so with the
  // account's own permissions. Otherwise the program starts in the agent's working directory.
  std::string Dir{};
  // When greater than 0: the user id.
  int UID = 0;
  // With UID: the group id; negative means the same number as UID.
  int GID = -1;
  // With UID: the supplementary groups (an account's as its login has them); empty: none.
  std::vector<gid_t> Groups{};
  // The program always starts with an empty signal mask and default handlers, SIGPIPE at its
  // default action. Other signals the agent ignores stay ignored, unless this is set.
  bool ResetIgnoredSignals = false;
  // The program starts as the first process of a PID namespace of its own. When it ends, the
  // kernel kills everything it started, also what left its process group or session, and nothing
  // it starts can leave the namespace.
  bool NewPIDNamespace = false;
  // The program is killed (SIGKILL) when the thread that started it ends, the agent killed with it.
  bool EndWithParent = false;
};

// How a program ended.
struct ExitStatus {
  // The exit status, when no signal ended the program.
  int Code = 0;
  // The signal that ended the program; 0 when it exited.
  int Signal = 0;
  bool CoreDumped = false;

  bool ok() const { return Code == 0 && Signal == 0; }
  // "exit status N" or "signal: killed" (kind ErrExit). Only for a status that is not ok.
  base::Error error() const;
};

// A started program, leader of its own process group. A Process not waited for is killed with its
// group and reaped when it is destroyed.
class Process {
 public:
  // Starts the program. When it cannot be executed: "fork/exec PATH: reason", with the kind of the
  // errno (a missing program, a working directory the account may not enter, …).
  static base::Result<Process> Start(const Spawn& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  // A pidfd of the program: readable once it has exited.
  int PidFD() const { return pidfd_.get(); }
  // SIGKILL to the process group, and to the program itself in case it left the group. Only
  // before Wait.
  void KillGroup() const;
  // Waits until the program has exited and reaps it.
  base::Result<ExitStatus> Wait();

 private:
  Process(pid_t pid, base::unique_fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void ReapNow();

  pid_t pid_ = -1;
  base::unique_fd pidfd_;
};

// A run with the program's standard descriptors on pipes.
struct Piped {
  // Bytes fed to standard input; empty gives the null device.
  std::string_view Input{};
  // When the program exits, whatever is left of its process group is killed as well.
  bool KillGroupOnExit = false;
  // When greater than 0: the most bytes kept of each output. A program that writes more is killed
  // with its group, and the run fails with "output exceeds N bytes" (kind rejected).
  std::size_t OutputLimit = 0;
  // When not negative: once the program has exited, its outputs are read for at most this long;
  // descendants that still hold them open are not waited for.
  std::chrono::milliseconds DrainAfterExit{-1};
  // When set, standard output goes here as it is read instead of into Collected::Stdout, and
  // OutputLimit applies to standard error only.
  OutputSink* StdoutSink = nullptr;
  // When greater than zero: the program is killed with its group once it has been silent this
  // long (Cmd::Silence), and the run fails with "silent for N s" (kind ErrSilent).
  std::chrono::nanoseconds Silence{0};
};

struct Collected {
  std::string Stdout{};
  std::string Stderr{};
  ExitStatus Status{};
};

// Runs spec (its Stdin, Stdout and Stderr replaced by pipes) until the program has exited, feeding
// the input and collecting both outputs into out. When ctx ends first, the program's process group
// is killed and the run returns without waiting for descendants that left the group and still
// hold the outputs open. An exit status other than 0 is no error here; the error is a start
// failure (out then holds nothing), output beyond how.OutputLimit, a program silent for
// how.Silence, or a failure of the waiting itself (in these the program is killed and its status
// reads SIGKILL).
base::Result<void> RunPiped(const base::Context& ctx, Spawn spec, const Piped& how, Collected& out);

}  // namespace quillmar::execx
