// The bicubic filter against the library's own, on whole images and parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>

#include "platform/vector_extensions.h"
#include "resample/cubic_resize.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ImagesEqual;
using testing::SyntheticPanorama;

struct ResizeCase {
  cv::Size source, target;
};
void PrintTo(const ResizeCase& c, std::ostream* os) {
  *os << c.source << " to " << c.target;
}

class CubicResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(CubicResizeTest, MatchesTheLibraryOnEveryRectangle) {
  const ResizeCase& c = GetParam();
  const cv::Mat src = SyntheticPanorama(c.source, 3);
  cv::Mat expected;
  cv::resize(src, expected, c.target, 0, 0, cv::INTER_CUBIC);
  CubicResizer resizer(c.source, c.target);
  const cv::Rect whole(cv::Point(0, 0), c.target);
  const cv::Rect parts[] = {
      whole,
      cv::Rect(c.target.width / 3, c.target.height / 4,
               std::max(1, c.target.width / 3),
               std::max(1, c.target.height / 2)),
      cv::Rect(c.target.width - 1, c.target.height - 1, 1, 1)};
  // With the processor's vector extensions (where it has them) and with the
  // baseline code alone.
  for (const bool vector : {true, false}) {
    SCOPED_TRACE(vector ? "extensions" : "baseline");
    const ScopedVectorExtensions use(vector);
    for (const cv::Rect& part : parts) {
      const cv::Rect foot = resizer.SourceFootprint(part);
      ASSERT_TRUE((foot & cv::Rect(cv::Point(0, 0), c.source)) == foot);
      // Only the footprint is handed over, to show nothing else is read.
      const cv::Mat only = src(foot).clone();
      cv::Mat out;
      resizer.Resize([&](int y) { return only.ptr<uint8_t>(y - foot.y); },
                     foot.x, part, out);
      EXPECT_TRUE(ImagesEqual(expected(part), out, "part"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CubicResizeTest,
    ::testing::Values(
        ResizeCase{{1000, 500}, {880, 660}},  // canvas to intermediate
        ResizeCase{{64, 32}, {880, 660}},     // strong enlargement
        ResizeCase{{3, 2}, {880, 660}},
        ResizeCase{{4003, 2001}, {1000, 500}},  // working copy
        ResizeCase{{2048, 1024}, {512, 256}},
        ResizeCase{{15, 9}, {3, 2}},          // rows shorter than a vector
        ResizeCase{{1367, 683}, {341, 170}},  // odd sizes, integer tail
        ResizeCase{{256, 192}, {88, 66}}),
    [](const auto& info) {
      const ResizeCase& c = info.param;
      return std::to_string(c.source.width) + "x" +
             std::to_string(c.source.height) + "_to_" +
             std::to_string(c.target.width) + "x" +
             std::to_string(c.target.height);
    });

}  // namespace
}  // namespace globespin
