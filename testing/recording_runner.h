// A command runner for tests: records every command and answers with scripted replies.
//
//   RecordingRunner run;
//   run.on("systemctl", {"is-active"}, {"inactive\n", "", 3});
//   ... code under test runs programs through `run` ...
//   EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl is-active nginx", ...));
//
// A reply with a non-zero exit code fails with the same text the real runner gives
// ("systemctl: exit status 3: inactive"); -1 reads as a program killed by SIGKILL.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "execx/execx.h"

namespace quillmar::testing {

struct Reply {
  std::string out{};  // standard output
  std::string err{};  // standard error
  int exit_code = 0;
  // When set, the run fails with this underlying error instead (a program that could not be
  // started, e.g. execx::NotFoundError("certbot")); exit_code is then normally 0.
  std::optional<base::Error> start_error{};
};

class RecordingRunner final : public execx::Runner {
 public:
  using Rule = std::function<std::optional<Reply>(const execx::Cmd&)>;

  // Answers commands named `name` whose arguments begin with `args_prefix`.
  void on(std::string name, std::vector<std::string> args_prefix, Reply reply);
  // Answers the commands for which `rule` returns a reply.
  void on_call(Rule rule);

  // Commands that `real` accepts are still recorded but run by the real runner (for tests that
  // need tar or a freshly unpacked program to run while everything else is scripted).
  void run_for_real(std::function<bool(const execx::Cmd&)> real);
  // Rewrites every command before it is recorded, answered or run (e.g. to run Debian's apache2
  // where the code under test runs httpd); null turns it off.
  void rewrite(std::function<execx::Cmd(execx::Cmd)> fn);
  // KEY=value entries added to the environment of every command run by the real runner.
  void extra_env(std::vector<std::string> env);

  // The most recently added matching rule answers; without one the run succeeds with no output.
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override;
  // As Run, with the standard output handed over in pieces of the size set by stream_pieces.
  execx::Outcome Stream(const base::Context& ctx, const execx::Cmd& cmd,
                        execx::OutputSink& out) override;
  // The size of the pieces Stream hands over (0, the default: the whole output at once); small
  // pieces cut a reader's input at every kind of place.
  void stream_pieces(std::size_t bytes);

  // Every command run so far, in order.
  std::vector<execx::Cmd> calls() const;
  // The same as "name arg1 arg2" lines.
  std::vector<std::string> argv_lines() const;
  // Forgets the commands recorded so far.
  void clear_calls();

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Rule>> rules_;
  std::vector<execx::Cmd> calls_;
  std::function<bool(const execx::Cmd&)> real_;
  std::function<execx::Cmd(execx::Cmd)> rewrite_;
  std::vector<std::string> extra_env_;
  std::size_t pieces_ = 0;
  execx::OS os_;
};

}  // namespace quillmar::testing
