// The default number of threads of a walk: every usable core on a quiet
// machine, fewer where other processes keep cores busy.
#include <gtest/gtest.h>

#include "tools/commands/engine_options.hpp"
#include "tools/walk/parallel.hpp"

namespace {

TEST(DefaultJobs, CoresOthersKeepBusyAreLeftToThem) {
  const struct {
    const char* what;
    unsigned cores, online, runnable;
    double load1;
    unsigned jobs;
  } cases[] = {
      {"quiet", 2, 2, 1, 0.02, 2},
      {"quiet after a minute of our own runs", 2, 2, 1, 1.1, 2},
      {"a busy loop on the other core", 2, 2, 2, 1.0, 1},
      {"a blip: one more task now, none lately", 2, 2, 2, 0.1, 2},
      {"a busy minute that has ended", 2, 2, 1, 3.0, 2},
      {"many more tasks than cores", 2, 2, 9, 10.5, 1},
      {"three of eight cores busy", 8, 8, 4, 3.2, 5},
      {"two of eight cores usable, four busy", 2, 8, 5, 4.0, 1},
      {"two of eight cores usable, two busy", 2, 8, 3, 2.0, 2},
      {"one core", 1, 1, 1, 0.0, 1},
      {"load not known", 4, 4, 0, 0.0, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(svt::jobs_for_load(c.cores, c.online, c.runnable, c.load1), c.jobs) << c.what;
  // This machine's answer is one of its usable core counts.
  const unsigned jobs = svt::default_jobs();
  EXPECT_GE(jobs, 1u);
  EXPECT_LE(jobs, svt::available_cores());
}

}  // namespace
