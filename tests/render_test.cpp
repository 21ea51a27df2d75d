#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "animation/parameters.h"
#include "platform/vector_extensions.h"
#include "reference/globe_frame.h"
#include "reference/reference_pipeline.h"
#include "render/globe_geometry.h"
#include "render/globe_renderer.h"
#include "render/renderer_plans.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ImagesEqual;
using testing::SyntheticPanorama;

TEST(GlobeGeometryTest, GridHas572By172SamplesInAzimuthMajorOrder) {
  const GlobeGeometry g = ComputeGlobeGeometry(cv::Size(1344, 672), kTilt);
  ASSERT_EQ(g.samples.size(), 98384u);
  // The first sample (a -100, e -30): target row 235, column 465; source row
  // 218; source column 343 at yaw 0 and 321 at yaw 354 (wrapped).
  EXPECT_EQ(g.samples[0].target, 235 * 1344 + 465);
  EXPECT_EQ(g.samples[0].source_row, 218);
  EXPECT_NEAR(g.samples[0].lon, -88.00585, 1e-5);
  EXPECT_EQ(SourceColumn(g.samples[0].lon, 0, 1344), 343);
  EXPECT_EQ(SourceColumn(g.samples[0].lon, 354, 1344), 321);
  // The grid values nearest 0 (a 0.1, e 0.1), azimuth 286 and elevation 86,
  // land on the canvas centre and look at latitude 20.1, longitude 0.1.
  const GlobeSample& centre = g.samples[286 * 172 + 86];
  EXPECT_EQ(centre.target, 336 * 1344 + 672);
  EXPECT_NEAR(centre.lon, 0.10649, 1e-5);
  EXPECT_EQ(centre.source_row, static_cast<int>((20.09997 / 90) * 336 + 336));
}

TEST(GlobeGeometryTest, SourceRowsCoverEveryRowTheSamplesRead) {
  for (cv::Size size : {cv::Size(1, 1), cv::Size(20, 100), cv::Size(300, 400),
                        cv::Size(1001, 461), cv::Size(3000, 1500)}) {
    for (double tilt : {kTilt, 0.0, 45.0, -70.0}) {
      SCOPED_TRACE(::testing::PrintToString(size) + " tilt " +
                   std::to_string(tilt));
      const GlobeGeometry g = ComputeGlobeGeometry(size, tilt);
      int lo = size.height, hi = -1;
      for (const GlobeSample& s : g.samples) {
        lo = std::min(lo, s.source_row), hi = std::max(hi, s.source_row);
      }
      EXPECT_EQ(GlobeSourceRows(size, tilt), cv::Range(lo, hi + 1));
    }
  }
}

TEST(GlobeGeometryTest, PartialGridsAgreeWithTheWholeGrid) {
  for (cv::Size size : {cv::Size(20, 100), cv::Size(512, 256),
                        cv::Size(1001, 461), cv::Size(2000, 1000)}) {
    SCOPED_TRACE(::testing::PrintToString(size));
    const GlobeGeometry g = ComputeGlobeGeometry(size, kTilt);
    EXPECT_EQ(ComputeReached(size, kTilt), g.reached);
    const cv::Rect keep(size.width / 3, size.height / 4, size.width / 3,
                        size.height / 2);
    const std::vector<GlobeSample> kept = ComputeSamples(size, kTilt, keep);
    std::vector<GlobeSample> expected;
    for (const GlobeSample& s : g.samples) {
      if (keep.contains(
              cv::Point(s.target % size.width, s.target / size.width)))
        expected.push_back(s);
    }
    ASSERT_EQ(kept.size(), expected.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].target, expected[i].target);
      EXPECT_EQ(kept[i].source_row, expected[i].source_row);
      EXPECT_EQ(kept[i].lon, expected[i].lon);  // bit for bit
    }
  }
}

TEST(GlobeGeometryTest, SourceColumnValueOfExactlyWWraps) {
  // lon + yaw = 180 gives sx = 2 hw = W for even W.
  EXPECT_EQ(SourceColumn(180, 0, 1000), 0);
  EXPECT_EQ(SourceColumn(179.99, 0, 1000), 999);
}

TEST(GlobeGeometryTest, SourceColumnsGiveSourceColumnOnEveryPath) {
  // The wrap, its neighbours, both ends, odd widths and a tail shorter than
  // a vector.
  const std::vector<double> lon{180, 179.99, -180, -179.99, 0,    90.5, -0.1,
                                174, 173.99, 1e-9, -1e-9,   33.3, 66.6};
  for (bool vector : {true, false}) {
    const ScopedVectorExtensions use(vector);
    for (int width : {1, 2, 999, 1000, 2048}) {
      for (double yaw : {0.0, 6.0, 354.0}) {
        std::vector<int> columns(lon.size());
        SourceColumns(lon.data(), static_cast<int>(lon.size()), yaw, width,
                      columns.data());
        for (size_t i = 0; i < lon.size(); ++i) {
          EXPECT_EQ(columns[i], SourceColumn(lon[i], yaw, width))
              << "vector " << vector << ", width " << width << ", yaw " << yaw
              << ", lon " << lon[i];
        }
      }
    }
  }
}

// Pixels the hole fill changes, per canvas size (W = 2H unless given).
struct FillCase {
  cv::Size size;
  int filled;
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.size; }

class HoleFillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(HoleFillTest, FillsExactlyTheHolesOfTheBand) {
  const FillCase& c = GetParam();
  const GlobeGeometry g = ComputeGlobeGeometry(c.size, kTilt);
  EXPECT_EQ(static_cast<int>(g.fills.size()), c.filled);
  EXPECT_EQ(reference::FilledPixelCount(c.size), c.filled);
  // Kept to a rectangle, the list is the whole list's entries inside it.
  const int w = c.size.width;
  const cv::Rect keep(w / 3, c.size.height / 4, w / 3, c.size.height / 2);
  std::vector<std::pair<int, int>> inside;
  for (const auto& fill : g.fills) {
    if (keep.contains(cv::Point(fill.first % w, fill.first / w)))
      inside.push_back(fill);
  }
  EXPECT_EQ(ComputeHoleFills(g.reached, c.size, keep), inside);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HoleFillTest,
    ::testing::Values(FillCase{{200, 100}, 0}, FillCase{{512, 256}, 0},
                      FillCase{{600, 300}, 0}, FillCase{{922, 461}, 0},
                      FillCase{{675, 337}, 0},  // odd sizes
                      FillCase{{1001, 461},
                               0},  // odd, at the last size without holes
                      FillCase{{300, 400}, 0},   // portrait
                      FillCase{{200, 400}, 0},   // targets outside the canvas
                      FillCase{{924, 462}, 10},  // first holes
                      FillCase{{1000, 500}, 660}, FillCase{{1106, 553}, 3203},
                      FillCase{{1108, 554}, 3632},      // whole rows from here
                      FillCase{{1344, 672}, 26051},     // 5376x2688 cameras
                      FillCase{{2048, 1024}, 141524}),  // 8192x4096 cameras
    [](const auto& info) {
      return std::to_string(info.param.size.width) + "x" +
             std::to_string(info.param.size.height);
    });

// Working sizes for which the fast and the plain pipeline are compared.
class PipelineTest : public ::testing::TestWithParam<cv::Size> {};

TEST_P(PipelineTest, CanvasAndFramesMatchTheSampleBySampleReference) {
  const cv::Size size = GetParam();
  // Some black panorama pixels, so that samples leave pixels open.
  const cv::Mat work = SyntheticPanorama(size, 7, 0.3);
  GlobeRenderer renderer(size, kTilt);
  for (double yaw : {0.0, 6.0, 180.0, 354.0}) {
    SCOPED_TRACE(yaw);
    cv::Mat expected(size, CV_8UC3), canvas(size, CV_8UC3);
    reference::RenderGlobeFrame(work, expected, yaw, kTilt);
    RenderGlobeFrame(work, canvas, yaw, kTilt);
    ASSERT_TRUE(ImagesEqual(expected, canvas, "canvas"));

    const cv::Mat expected_frame = reference::FinishFrame(expected);
    cv::Mat enlarged, thumb;
    ASSERT_TRUE(ImagesEqual(expected_frame,
                            FinishFrame(canvas, enlarged, thumb), "finish"));
    // The planned frame, with the vector extensions and without.
    for (bool vector : {true, false}) {
      const ScopedVectorExtensions use(vector);
      ASSERT_TRUE(ImagesEqual(expected_frame, renderer.RenderFrame(work, yaw),
                              vector ? "frame" : "frame, no vectors"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PipelineTest,
    ::testing::Values(cv::Size(1, 1),        // one pixel reads one pixel
                      cv::Size(5, 3),        // tiny, odd
                      cv::Size(64, 32),      // enlarged by the first resize
                      cv::Size(512, 256),    // up to 140 samples per pixel
                      cv::Size(1001, 461),   // odd W, last size without holes
                      cv::Size(1000, 500),   // 4000x2000 input: holes
                      cv::Size(1344, 672),   // 5376x2688 input
                      cv::Size(2048, 1024),  // 8192x4096 input
                      cv::Size(300, 400),    // portrait
                      cv::Size(20, 100)),    // targets beyond the right edge
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" +
             std::to_string(info.param.height);
    });

TEST(RenderGlobeFrameTest, BlackPanoramaGivesBlackCanvasAndFrame) {
  const cv::Mat work = cv::Mat::zeros(500, 1000, CV_8UC3);
  cv::Mat canvas(work.size(), CV_8UC3, cv::Scalar::all(99));
  RenderGlobeFrame(work, canvas, 0, kTilt);
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
  cv::Mat enlarged, thumb;
  EXPECT_EQ(cv::countNonZero(FinishFrame(canvas, enlarged, thumb).reshape(1)),
            0);
  GlobeRenderer renderer(work.size(), kTilt);
  EXPECT_EQ(cv::countNonZero(renderer.RenderFrame(work, 0).reshape(1)), 0);
}

TEST(RenderGlobeFrameTest, OnePixelCanvasTakesTheOnePanoramaPixel) {
  const cv::Mat work(1, 1, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat canvas(1, 1, CV_8UC3);
  RenderGlobeFrame(work, canvas, 0, kTilt);
  EXPECT_EQ(canvas.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
}

TEST(FinishFrameTest, ReturnsAFrameOfItsOwnThatOutlivesTheNextCall) {
  const cv::Mat a = SyntheticPanorama(cv::Size(400, 200), 1);
  const cv::Mat b = SyntheticPanorama(cv::Size(400, 200), 2);
  cv::Mat enlarged, thumb;
  const cv::Mat first = FinishFrame(a, enlarged, thumb);
  const cv::Mat first_copy = first.clone();
  EXPECT_TRUE(ImagesEqual(first, thumb, "thumb"));
  const cv::Mat second = FinishFrame(b, enlarged, thumb);
  EXPECT_NE(first.data, second.data);
  EXPECT_TRUE(ImagesEqual(first_copy, first, "kept"));
  EXPECT_EQ(first.size(), cv::Size(88, 66));
  EXPECT_EQ(first.step[0], 264u);
  EXPECT_EQ(enlarged.size(), cv::Size(880, 660));
}

}  // namespace
}  // namespace globespin

namespace globespin {
namespace {

TEST(RenderFramesTest, ThreadsGiveTheSameFramesReportedInOrder) {
  const cv::Mat work = testing::SyntheticPanorama(cv::Size(600, 300), 5, 0.1);
  GlobeRenderer renderer(work.size(), kTilt);
  const std::vector<double> yaws = FrameYaws();
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    std::vector<int> reported;
    const std::vector<cv::Mat> frames = RenderFrames(
        renderer, work, yaws, threads, [&](int i) { reported.push_back(i); });
    ASSERT_EQ(frames.size(), size_t{kFrameCount});
    for (int i = 0; i < kFrameCount; ++i) {
      ASSERT_EQ(reported[i], i);
      ASSERT_TRUE(testing::ImagesEqual(renderer.RenderFrame(work, yaws[i]),
                                       frames[i], "frame"));
    }
  }
}

// With no room for another thread, the frames are rendered on the calling
// thread alone, the same and reported in order.
TEST(RenderFramesTest, NoThreadToBeHadRendersOnTheCallingThread) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs address space";
  const cv::Mat work = testing::SyntheticPanorama(cv::Size(600, 300), 5, 0.1);
  GlobeRenderer renderer(work.size(), kTilt);
  const std::vector<double> yaws{0, 6, 12, 18, 24};
  const std::vector<cv::Mat> expected =
      RenderFrames(renderer, work, yaws, 1, [](int) {});
  const int status = testing::RunWhereNoThreadCanStart([&] {
    std::vector<int> reported;
    const std::vector<cv::Mat> frames = RenderFrames(
        renderer, work, yaws, 2, [&](int i) { reported.push_back(i); });
    for (size_t i = 0; i < yaws.size(); ++i) {
      if (cv::norm(frames[i], expected[i], cv::NORM_INF) != 0) return 1;
      if (reported[i] != static_cast<int>(i)) return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// One plan for each working size and tilt, kept while it is among the most
// recently used within both bounds.
TEST(RendererPlansTest, HandsOutOnePlanPerSizeAndDropsTheLeastRecentlyUsed) {
  const cv::Size a(100, 50), b(100, 60), c(120, 60);
  {
    RendererPlans plans(2, size_t{1} << 30);
    EXPECT_EQ(plans.Find(a, kTilt), nullptr);
    const auto plan_a = plans.Get(a, kTilt);
    EXPECT_EQ(plans.Get(a, kTilt), plan_a);
    EXPECT_EQ(plans.Find(a, kTilt), plan_a);
    EXPECT_EQ(plans.Get(a, kTilt)->SourceRows(),
              GlobeRenderer(a, kTilt).SourceRows());
    const auto plan_b = plans.Get(b, kTilt);
    EXPECT_NE(plan_b, plan_a);
    EXPECT_EQ(plans.Find(a, kTilt + 1), nullptr);
    EXPECT_EQ(plans.kept_bytes(), plan_a->Bytes() + plan_b->Bytes());
    // a was used last: the third size pushes b out.
    ASSERT_EQ(plans.Find(a, kTilt), plan_a);
    plans.Get(c, kTilt);
    EXPECT_EQ(plans.kept(), 2u);
    EXPECT_EQ(plans.Find(a, kTilt), plan_a);
    EXPECT_EQ(plans.Find(b, kTilt), nullptr);
    EXPECT_NE(plans.Get(b, kTilt), plan_b);  // built again
  }
  {
    // Room in bytes for one plan only; one over the bound is not kept.
    const size_t one = GlobeRenderer(a, kTilt).Bytes();
    RendererPlans plans(8, one + one / 2);
    plans.Get(a, kTilt);
    plans.Get(b, kTilt);
    EXPECT_EQ(plans.kept(), 1u);
    EXPECT_LE(plans.kept_bytes(), one + one / 2);
    EXPECT_EQ(plans.Find(a, kTilt), nullptr);
    RendererPlans tiny(8, one - 1);
    EXPECT_NE(tiny.Get(a, kTilt), nullptr);
    EXPECT_EQ(tiny.kept(), 0u);
  }
}

// Threads asking for the same new size at once share one build; a build
// that fails leaves nothing behind, so the next asks again.
TEST(RendererPlansTest, ConcurrentAsksShareOneBuildAndFailuresAreNotKept) {
  RendererPlans plans(8, size_t{1} << 30);
  std::vector<std::shared_ptr<const GlobeRenderer>> got(4);
  std::vector<std::thread> threads;
  for (auto& plan : got) {
    threads.emplace_back(
        [&plans, &plan] { plan = plans.Get(cv::Size(200, 100), kTilt); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& plan : got) EXPECT_EQ(plan, got[0]);
  EXPECT_EQ(plans.kept(), 1u);

  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(plans.Get(cv::Size(0, 0), kTilt), std::invalid_argument);
  }
  EXPECT_EQ(plans.kept(), 1u);
  EXPECT_EQ(plans.Find(cv::Size(0, 0), kTilt), nullptr);
}

}  // namespace
}  // namespace globespin
