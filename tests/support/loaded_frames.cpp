/*
 * Checks the program's loader and renderer against the reference pipeline. Both functions take the
 * expected result from the reference, run the real LoadWorkImage on the same path, and return a
 * gtest result that describes the first step to fail. The callback given to the loader is the link
 * between the parts: it receives the working size and answers with the rows wanted.
 */
#include "tests/support/loaded_frames.h"

#include <optional>

#include "animation/parameters.h"
#include "load/panorama_loader.h"
#include "reference/reference_pipeline.h"
#include "render/globe_renderer.h"
#include "tests/support/test_util.h"

namespace globespin::testing {

::testing::AssertionResult FramesEqualTheStraightforwardPipeline(
    const std::string& path) {
  const cv::Mat reference_work = reference::WorkImage(path);
  std::optional<GlobeRenderer> renderer;
  cv::Mat work;
  const LoadStatus status =
      LoadWorkImage(path.c_str(), &work, [&](cv::Size size) {
        // The working size is known only once the loader calls back, so the renderer is built here
        // and its row range goes straight back.
        renderer.emplace(size, kTilt);
        return renderer->SourceRows();
      });
  // An empty renderer means the callback never ran, and the code below dereferences it.
  if (status != LoadStatus::kOk || !renderer) {
    return ::testing::AssertionFailure()
           << "load status " << static_cast<int>(status);
  }
  // Integer arithmetic: with 1000 rows the limit is 600, so 599 passes and 600 fails.
  if (renderer->SourceRows().size() >= work.rows * 6 / 10) {
    return ::testing::AssertionFailure() << renderer->SourceRows().size()
                                         << " of " << work.rows << " rows read";
  }
  cv::Mat canvas(reference_work.size(), CV_8UC3);
  for (double yaw : {0.0, 6.0, 174.0, 354.0}) {
    reference::RenderGlobeFrame(reference_work, canvas, yaw, kTilt);
    ::testing::AssertionResult equal =
        ImagesEqual(reference::FinishFrame(canvas),
                    renderer->RenderFrame(work, yaw), "frame");
    if (!equal) return equal << " at yaw " << yaw;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WorkImageEqualsTheReference(
    const std::string& path) {
  const cv::Mat expected = reference::WorkImage(path);
  if (expected.empty()) {
    return ::testing::AssertionFailure() << "the image library failed";
  }
  cv::Mat work;
  LoadStatus status = LoadWorkImage(path.c_str(), &work);
  if (status != LoadStatus::kOk) {
    return ::testing::AssertionFailure()
           << "load status " << static_cast<int>(status);
  }
  ::testing::AssertionResult equal = ImagesEqual(expected, work, "work");
  if (!equal) return equal;
  // Only the rows asked for, the others skipped: the same rows.
  cv::Mat part;
  // The end is exclusive: 200 rows give 66 to 132.
  const cv::Range rows(expected.rows / 3, expected.rows * 2 / 3);
  status = LoadWorkImage(path.c_str(), &part, [&](cv::Size) { return rows; });
  if (status != LoadStatus::kOk) {
    return ::testing::AssertionFailure()
           << "load status " << static_cast<int>(status) << " for a part";
  }
  // Rows outside the band were not asked for, so they are not compared.
  return ImagesEqual(expected.rowRange(rows), part.rowRange(rows), "part");
}

}  // namespace globespin::testing
