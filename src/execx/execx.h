// Running outside programs: a command record, its result, and the runner interface.
//
// No shell is involved: a command is a program and an argument vector. Every manager runs
// programs through a Runner so that tests can hand in a recording runner instead of OS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::execx {

struct Cmd {
  // The program: a path, or a bare name looked up in PATH.
  std::string Name{};
  // The arguments, without the program name.
  std::vector<std::string> Args{};
  // Bytes fed to standard input; empty means the null device.
  std::string Stdin{};
  // Time limit of the run; zero means 2 minutes.
  std::chrono::nanoseconds Timeout{0};
  // Environment entries ("NAME=value") added to the inherited environment; a later entry for
  // the same name replaces an earlier one, and a bare "NAME" removes the variable. A run with a
  // UID does not inherit the agent's environment: it starts from PATH, HOME, USER, LOGNAME and
  // LANG.
  std::vector<std::string> Env{};
  // Descriptors handed to the program as 3, 4, … (not owned).
  std::vector<int> ExtraFiles{};
  // When greater than 0: run with this uid.
  int UID = 0;
  // With UID: the group id; 0 means the same number as UID.
  int GID = 0;
  // With UID: the supplementary groups; empty: none.
  std::vector<gid_t> Groups{};
  // When greater than zero: a program that waits on network peers that say nothing is ended (with
  // its group) once it has been silent this long, and the run fails with an error of kind
  // ErrSilent. Silent: none of its TCP connections heard from its peer or had bytes taken by it,
  // it kept no thread working and made the storage read or write nothing (see silence.h). Its
  // own writes to its outputs and unanswered sends count for nothing.
  std::chrono::nanoseconds Silence{0};
  // The program is killed when the agent is: it must not go on alone (writing for a job nobody
  // waits for any more, holding its files and its peers' locks).
  bool EndWithAgent = false;

  // "name arg1 arg2", trimmed.
  std::string String() const;
};

struct RunResult {
  std::string Stdout{};
  std::string Stderr{};
  // Exit status; -1 when a signal ended the program (also at its time limit); 0 when it could not
  // be started.
  int ExitCode = 0;
};

// The outcome of a run: the result as value (filled in on failure too) and the error, if any.
using Outcome = base::Partial<RunResult>;

// Takes a program's standard output piece by piece, as it is read.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void Write(std::string_view chunk) = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome Run(const base::Context& ctx, const Cmd& cmd) = 0;
  // Runs cmd with its standard output handed to out as it comes, so that a long output is never
  // held whole; the outcome's Stdout stays empty. A runner that cannot do better runs the program
  // with Run and hands over the whole output at the end.
  virtual Outcome Stream(const base::Context& ctx, const Cmd& cmd, OutputSink& out);
};

// The real runner.
class OS final : public Runner {
 public:
  Outcome Run(const base::Context& ctx, const Cmd& cmd) override;
  Outcome Stream(const base::Context& ctx, const Cmd& cmd, OutputSink& out) override;

 private:
  Outcome run(const base::Context& ctx, const Cmd& cmd, OutputSink* sink);
};

// The kind of the underlying failure of a program that exited with a non-zero status or was
// ended by a signal (the "%w" of "%s: %w: %s").
inline const base::ErrorKind ErrExit{"exit"};
// The kind of the failure of a program ended for its silence (Cmd::Silence): "silent for N s".
inline const base::ErrorKind ErrSilent{"silent"};
// The kind of the failure of a bare program name that is not found in PATH.
inline const base::ErrorKind ErrNotFound{"executable file not found in $PATH"};

// "exit status N", of kind ErrExit.
base::Error ExitError(int exit_code);
// "signal: killed", "signal: terminated", … with " (core dumped)" when the program dumped core; of
// kind ErrExit.
base::Error SignalError(int signo, bool core_dumped = false);
// `exec: "name": executable file not found in $PATH`, of kind ErrNotFound.
base::Error NotFoundError(std::string_view name);
// The error of a failed run: "name: <underlying>: <detail>", where the detail is the trimmed
// standard error, else the trimmed standard output, cut at 2000 bytes and then ended with "…".
// The underlying error stays reachable through base::is.
base::Error failure(const Cmd& cmd, base::Error underlying, const RunResult& result);

}  // namespace quillmar::execx
