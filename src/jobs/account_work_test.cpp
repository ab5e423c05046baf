// An account's end against the account's work: on its own and through the registry, the one way
// every road of jobs runs a handler.
#include "jobs/account_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jobs/registry.h"

namespace quillmar::jobs {
namespace {

using namespace std::chrono_literals;

// Takes one account through a whole end while a second one keeps working. End can succeed only
// because the worker thread sees its context canceled and drops its entry.
TEST(AccountWork, AnEndCancelsTheWorkWaitsForItAndHoldsNewWorkOff) {
  AccountWork work;
  auto bg = base::Context::background();
  auto restore = work.Enter(bg, "alice", "cpmove.restore");
  ASSERT_TRUE(restore.ok());
  auto other = work.Enter(bg, "bob", "backup.export");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(work.Running("alice"), std::vector<std::string>{"cpmove.restore"});

  // The work notices its cancellation and takes a moment to stop.
  std::atomic<bool> left = false;
  std::thread worker([&] {
    while (!restore->ctx().done()) std::this_thread::sleep_for(1ms);
    // Without this pause the later check of left would prove little: an End that canceled but did
    // not wait would return about 50 ms before left is set.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(restore->stopped()->message(), "account alice is being deleted");
    EXPECT_TRUE(base::is(*restore->stopped(), base::errc::canceled));
    // Set before the entry is dropped, because dropping it is what lets End return; the other way
    // round, the main thread could read left too early.
    left = true;
    *restore = AccountWork::Entry();
  });
  // The 10 s are only an upper bound: the wait ends as soon as the worker's entry is gone.
  auto ending = work.End(bg, "alice", "deleted", 10s);
  ASSERT_TRUE(ending.ok()) << ending.error().message();
  EXPECT_TRUE(left);
  worker.join();
  // Another account's work runs on.
  EXPECT_FALSE(other->ctx().done());
  EXPECT_FALSE(other->stopped());

  // The Ending is still held here, so the refusal holds even though no work of alice runs any
  // more.
  auto refused = work.Enter(bg, "alice", "db.create");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "account alice is being deleted");
  *ending = AccountWork::Ending();
  // With the Ending replaced by an empty one, the request refused above enters, and its context is
  // not touched by the earlier cancellation.
  auto again = work.Enter(bg, "alice", "db.create");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->ctx().done());
}

TEST(AccountWork, WorkThatDoesNotStopFailsTheEnd) {
  AccountWork work;
  auto bg = base::Context::background();
  // Nothing watches these two contexts and both entries live to the end of the test, so the 100 ms
  // wait must run out. They enter as restore, then export, while the message lists export first,
  // which shows the sorting.
  auto stuck = work.Enter(bg, "alice", "backup.restore");
  auto stuck2 = work.Enter(bg, "alice", "backup.export");
  ASSERT_TRUE(stuck.ok() && stuck2.ok());
  auto ending = work.End(bg, "alice", "suspended", 100ms);
  ASSERT_FALSE(ending.ok());
  EXPECT_EQ(ending.error().message(),
            "account alice: gave up waiting for backup.export, backup.restore to stop");
  // A failed end does not take its cancellation back: the old work stays canceled and keeps its
  // reason, while new work may enter.
  EXPECT_TRUE(stuck->ctx().done());
  EXPECT_EQ(stuck->stopped()->message(), "account alice is being suspended");
  // The failed end holds nothing off.
  EXPECT_TRUE(work.Enter(bg, "alice", "db.list").ok());
}

TEST(AccountWork, JobsOfTheRegistryRunAsTheirAccountsWork) {
  AccountWork work;
  Registry reg;
  // Must come before the first Execute: without a tracked AccountWork, Execute calls the handler
  // directly and End would find no work to cancel.
  reg.Track(work);
  std::atomic<bool> started = false;
  reg.Register("backup.restore", [&](const base::Context& ctx, std::string_view) -> Output {
    started = true;
    while (!ctx.done()) std::this_thread::sleep_for(1ms);
    return base::Error("restore: context canceled");
  });
  // A lifecycle job and a lock-free one are no account's work: they run during an end.
  reg.Register(
      "account.delete",
      [&](const base::Context& ctx, std::string_view) -> Output {
        return ctx.done() ? Output(base::Error("canceled")) : Output();
      },
      Policy{.lifecycle = true});
  reg.Register(
      "account.get", [](const base::Context&, std::string_view) -> Output { return Output(); },
      Policy::LockFree());

  Output restored;
  // Execute returns only when the handler does, so it needs a thread of its own; restored is read
  // only after the join. Since Execute enters the work before it calls the handler, started also
  // means that alice's work is registered.
  std::thread job([&] {
    restored = reg.Execute(base::Context::background(), "backup.restore", R"({"owner":"alice"})");
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(work.Running("alice"), std::vector<std::string>{"backup.restore"});
  auto ending = work.End(base::Context::background(), "alice", "deleted", 10s);
  ASSERT_TRUE(ending.ok()) << ending.error().message();
  job.join();
  ASSERT_TRUE(restored.error);
  // The handler returned only the part after the first colon; Execute put the end's reason before
  // it.
  EXPECT_EQ(restored.error->message(), "account alice is being deleted: restore: context canceled");

  // Refused by Enter before the handler is called, as ending is still in scope.
  Output refused =
      reg.Execute(base::Context::background(), "backup.restore", R"({"owner":"alice"})");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "account alice is being deleted");
  // The payload names alice, but the lifecycle policy makes Execute skip Enter and pass on the
  // caller's context, which is not canceled.
  EXPECT_TRUE(
      reg.Execute(base::Context::background(), "account.delete", R"({"username":"alice"})").ok());
  EXPECT_TRUE(
      reg.Execute(base::Context::background(), "account.get", R"({"username":"alice"})").ok());
}

}  // namespace
}  // namespace quillmar::jobs
