// Many threads of several processes drive one card of one machine at once,
// each on its own axis: the card mutex serves them in turn, so no command is
// dropped for want of the mutex and none waits anywhere near its 5000-ms
// limit. VARIX_STRESS_SECONDS sets how long the load runs (CI's
// ThreadSanitizer run gives it a minute).
#include <gtest/gtest.h>

#include "stress_load.h"

namespace {

TEST(Stress, ThreadsAndProcessesOnOneCardDropNothingAndNeverWaitNearTheLimit) {
  const varix::test::StressOutcome outcome = varix::test::RunStressLoad(
      {VARIX_SIM_DAEMON, VARIX_STRESS_WORKER, varix::test::StressSeconds(3)});
  ASSERT_EQ(outcome.error, "");
  EXPECT_GT(outcome.commands, 0);
  EXPECT_EQ(outcome.wrong, 0);
  // Generous: a command waits only for the holders ahead of it.
  EXPECT_LT(outcome.longest_ms, 2500.0);
}

}  // namespace
