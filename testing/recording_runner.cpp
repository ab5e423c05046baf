#include "testing/recording_runner.h"

#include <algorithm>
#include <csignal>

namespace quillmar::testing {

void RecordingRunner::on(std::string name, std::vector<std::string> args_prefix, Reply reply) {
  on_call([name = std::move(name), prefix = std::move(args_prefix),
           reply = std::move(reply)](const execx::Cmd& cmd) -> std::optional<Reply> {
    if (cmd.Name != name || cmd.Args.size() < prefix.size() ||
        !std::equal(prefix.begin(), prefix.end(), cmd.Args.begin())) {
      return std::nullopt;
    }
    return reply;
  });
}

void RecordingRunner::on_call(Rule rule) {
  std::lock_guard lk(mu_);
  rules_.push_back(std::make_shared<const Rule>(std::move(rule)));
}

void RecordingRunner::run_for_real(std::function<bool(const execx::Cmd&)> real) {
  std::lock_guard lk(mu_);
  real_ = std::move(real);
}

void RecordingRunner::rewrite(std::function<execx::Cmd(execx::Cmd)> fn) {
  std::lock_guard lk(mu_);
  rewrite_ = std::move(fn);
}

void RecordingRunner::extra_env(std::vector<std::string> env) {
  std::lock_guard lk(mu_);
  extra_env_ = std::move(env);
}

void RecordingRunner::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

void RecordingRunner::stream_pieces(std::size_t bytes) {
  std::lock_guard lk(mu_);
  pieces_ = bytes;
}

execx::Outcome RecordingRunner::Stream(const base::Context& ctx, const execx::Cmd& cmd,
                                       execx::OutputSink& out) {
  std::size_t piece = 0;
  {
    std::lock_guard lk(mu_);
    piece = pieces_;
  }
  execx::Outcome r = Run(ctx, cmd);
  std::string_view rest = r.value.Stdout;
  if (piece > 0) {
    for (; rest.size() > piece; rest.remove_prefix(piece)) out.Write(rest.substr(0, piece));
  }
  out.Write(rest);
  r.value.Stdout.clear();
  return r;
}

execx::Outcome RecordingRunner::Run(const base::Context& ctx, const execx::Cmd& original) {
  std::function<execx::Cmd(execx::Cmd)> rewrite;
  {
    std::lock_guard lk(mu_);
    rewrite = rewrite_;
  }
  const execx::Cmd cmd = rewrite ? rewrite(original) : original;
  std::vector<std::shared_ptr<const Rule>> rules;
  std::function<bool(const execx::Cmd&)> real;
  std::vector<std::string> extra_env;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(cmd);
    rules = rules_;
    real = real_;
    extra_env = extra_env_;
  }
  if (real && real(cmd)) {
    if (extra_env.empty()) return os_.Run(ctx, cmd);
    execx::Cmd with_env = cmd;
    with_env.Env.insert(with_env.Env.end(), extra_env.begin(), extra_env.end());
    return os_.Run(ctx, with_env);
  }
  // Rules run without the lock, so a rule may block or run commands itself.
  Reply reply;
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (auto r = (**it)(cmd)) {
      reply = std::move(*r);
      break;
    }
  }
  execx::Outcome out;
  out.value = {std::move(reply.out), std::move(reply.err), reply.exit_code};
  if (reply.start_error) {
    out.error = execx::failure(cmd, std::move(*reply.start_error), out.value);
  } else if (reply.exit_code == -1) {
    out.error = execx::failure(cmd, execx::SignalError(SIGKILL), out.value);
  } else if (reply.exit_code != 0) {
    out.error = execx::failure(cmd, execx::ExitError(reply.exit_code), out.value);
  }
  return out;
}

std::vector<execx::Cmd> RecordingRunner::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> RecordingRunner::argv_lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  lines.reserve(calls_.size());
  for (const auto& c : calls_) {
    std::string line = c.Name;
    for (const auto& a : c.Args) {
      line += ' ';
      line += a;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace quillmar::testing
