// Wall-clock time of each stage of one run on a given panorama, as the
// program performs it: load (decode and working copy), plan (the renderer's
// geometry), frames (60 renders), export (GIF encoding and the write).
//
//   stage_times PANORAMA
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "export/gif_export.h"
#include "load/panorama_loader.h"
#include "render/globe_renderer.h"
#include "thumbnail/parameters.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: stage_times PANORAMA\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = Clock::now();
  Clock::time_point plan_start, plan_end;
  std::optional<globespin::GlobeRenderer> renderer;
  cv::Mat work;
  const auto status = globespin::LoadWorkImage(argv[1], &work, [&](cv::Size s) {
    plan_start = Clock::now();
    renderer.emplace(s, globespin::kTilt);
    plan_end = Clock::now();
    return renderer->SourceRows();
  });
  if (status != globespin::LoadStatus::kOk || !renderer) {
    std::printf("cannot load %s\n", argv[1]);
    return 1;
  }
  const auto t1 = Clock::now();
  const std::vector<cv::Mat> frames = globespin::RenderFrames(
      *renderer, work, globespin::FrameYaws(), 2, [](int) {});
  const auto t2 = Clock::now();
  const std::string out = "/tmp/stage_times.gif";
  if (globespin::WriteGifAnimation(
          out.c_str(), frames.data(), globespin::kFrameCount,
          globespin::kFrameDelay) != globespin::ExportStatus::kOk)
    return 1;
  const auto t3 = Clock::now();
  std::printf(
      "load %.1f ms (of which plan %.1f ms), frames %.1f ms, export %.1f ms, "
      "total %.1f ms\n",
      ms(t0, t1), ms(plan_start, plan_end), ms(t1, t2), ms(t2, t3), ms(t0, t3));
  return 0;
}
