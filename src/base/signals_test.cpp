#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;

bool wait_done(const Context& ctx) {
  for (int i = 0; i < 500 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
  return ctx.done();
}

TEST(ShutdownSignals, FirstSignalCancelsLaterOnesAreAbsorbed) {
  for (int sig : {SIGTERM, SIGINT}) {
    ShutdownSignals signals(Context::background());
    EXPECT_FALSE(signals.context().done());
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_TRUE(wait_done(signals.context()));
    EXPECT_EQ(signals.context().err()->message(), "context canceled");
    // A second signal while shutting down must not end the process.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    std::this_thread::sleep_for(50ms);
    signals.release();
    struct sigaction sa {};
    ::sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
  }
}

}  // namespace
}  // namespace quillmar::base
