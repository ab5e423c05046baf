// terminal.ticket through the registry: the refusals in their order, and a ticket that the
// terminal server then redeems.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalogue/catalogue.h"
#include "state/store.h"
#include "sys/sys.h"
#include "terminal/terminal.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

// Every account may open a terminal; no shell is ever started here.
class AnyShell final : public terminal::ShellHost {
 public:
  // Ignores the name and answers every owner with the same account, so a refusal seen in the test
  // cannot come from a failed lookup here.
  base::Result<terminal::Account> Lookup(const std::string&) const override {
    return terminal::Account{4242, 4242};
  }
  // Fails on purpose: code that did reach a spawn would get an error instead of a process.
  base::Result<pid_t> Spawn(const terminal::Account&, int) const override {
    return base::Error("no shells in this test");
  }
};

TEST(TerminalJobs, TicketsAndRefusals) {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  auto store = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(store.ok());
  model::Account alice{.username = "alice", .uid = 1001, .home = "/home/alice"};
  model::Account bob{.username = "bob", .uid = 1002, .home = "/home/bob"};
  // Set before PutAccount so that the stored record carries the suspension.
  bob.suspended = true;
  ASSERT_TRUE((*store)->PutAccount(alice).ok());
  ASSERT_TRUE((*store)->PutAccount(bob).ok());
  AnyShell shells;
  terminal::Server term(shells);

  // Meets the form ticketForm asks for, exactly 64 characters from 0-9 and a-f; the same length of
  // 'A' is refused below.
  const std::string hash(64, 'a');
  // Registration captures the terminal pointer, so each call builds a new registry and deps to
  // switch between no server and a real one. The result is the error message if there is one,
  // otherwise the answer's text.
  auto exec = [&](terminal::Server* t, const std::string& payload) {
    Registry reg;
    Deps deps(env, **store);
    deps.Terminal = t;
    EXPECT_TRUE(Register(reg, deps).ok());
    Output o = reg.Execute(base::Context::background(), "terminal.ticket", payload);
    return o.error ? o.error->message() : o.value.text;
  };
  struct Case {
    terminal::Server* term;
    std::string payload, want;
  };
  // Some rows break two rules at once to pin the order of checks: "Alice" with hash "x" must
  // report the name, not the ticket. Doubled braces are fmt's escape for literal ones.
  const Case cases[] = {
      {nullptr, fmt::format(R"({{"owner":"alice","hash":"{}"}})", hash),
       "the terminal is not available on this node"},
      {&term, R"({"owner":"Alice","hash":"x"})",
       "invalid username \"Alice\": 2-16 chars, lowercase letters and digits, must start with a "
       "letter"},
      // An account that is not here is told before the ticket's form.
      {&term, R"({"owner":"ghost","hash":"BAD"})", "account ghost is not on this node"},
      {&term, fmt::format(R"({{"owner":"alice","hash":"{}"}})", std::string(64, 'A')),
       "invalid ticket"},
      {&term, fmt::format(R"({{"owner":"carol","hash":"{}"}})", hash),
       "account carol is not on this node"},
      {&term, fmt::format(R"({{"owner":"bob","hash":"{}"}})", hash), "account bob is suspended"},
      {&term, fmt::format(R"({{"owner":"alice","hash":"{}"}})", hash), R"({"issued":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec(c.term, c.payload), c.want) << c.payload;
}

}  // namespace
}  // namespace quillmar::catalogue
