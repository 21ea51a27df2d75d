#include "tests/support/loaded_frames.h"

#include <optional>

#include "load/panorama_loader.h"
#include "reference/reference_pipeline.h"
#include "render/globe_renderer.h"
#include "tests/support/test_util.h"
#include "thumbnail/parameters.h"

namespace globespin::testing {

::testing::AssertionResult FramesEqualTheStraightforwardPipeline(
    const std::string& path) {
  const cv::Mat reference_work = reference::WorkImage(path);
  std::optional<GlobeRenderer> renderer;
  cv::Mat work;
  const LoadStatus status =
      LoadWorkImage(path.c_str(), &work, [&](cv::Size size) {
        renderer.emplace(size, kTilt);
        return renderer->SourceRows();
      });
  if (status != LoadStatus::kOk || !renderer) {
    return ::testing::AssertionFailure()
           << "load status " << static_cast<int>(status);
  }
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

}  // namespace globespin::testing
