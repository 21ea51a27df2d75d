// The text of a batch's progress line (app/progress.h): files done of the
// total, the failures, and once a file is done the rate and the time left.
#include "app/progress.h"

#include <gtest/gtest.h>

namespace globespin::app {
namespace {

TEST(ProgressTest, TheLineSaysHowFarAndHowLong) {
  const struct {
    size_t done, total, failed;
    double seconds;
    const char* text;
  } cases[] = {
      {0, 105, 0, 0.0, "0/105 files, 0 failed"},
      {0, 105, 0, 3.0, "0/105 files, 0 failed"},
      {10, 105, 1, 4.0, "10/105 files, 1 failed, 2.5 files/s, 0:38 left"},
      {1, 3601, 0, 1.0, "1/3601 files, 0 failed, 1.0 files/s, 1:00:00 left"},
      {105, 105, 2, 42.0, "105/105 files, 2 failed, 2.5 files/s, 0:00 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.done, c.total, c.failed, c.seconds), c.text);
  }
}

}  // namespace
}  // namespace globespin::app
