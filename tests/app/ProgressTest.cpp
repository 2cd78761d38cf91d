// The text of the progress line.
#include <gtest/gtest.h>

#include "app/Progress.h"

namespace {

TEST(Progress, LineShowsBytesRateEventsAndTimeLeft) {
  struct Case {
    unsigned long long read, total;
    double seconds, fraction;
    unsigned long long events;
    const char* line;
  };
  const double MB = 1024.0 * 1024.0;
  const Case cases[] = {
      {0, 0, 0, 0, 0, "read 0.0 of 0.0 MB, 0.0 MB/s, 0 events built, ? left"},
      {static_cast<unsigned long long>(50 * MB), static_cast<unsigned long long>(200 * MB), 2.0, 0.25, 1234,
       "read 50.0 of 200.0 MB, 25.0 MB/s, 1234 events built, 0:00:06 left"},
      {static_cast<unsigned long long>(10 * MB), static_cast<unsigned long long>(400 * MB), 100.0, 0.025, 7,
       "read 10.0 of 400.0 MB, 0.1 MB/s, 7 events built, 1:05:00 left"},
      {static_cast<unsigned long long>(3 * MB), static_cast<unsigned long long>(3 * MB), 1.0, 1.0, 2,
       "read 3.0 of 3.0 MB, 3.0 MB/s, 2 events built, 0:00:00 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgress(c.read, c.total, c.seconds, c.fraction, c.events), c.line);
  }
}

}  // namespace
