// Wall-clock time of each stage of one run on a given panorama, as the
// program performs it: load (decode and working copy, with the renderer's
// plan beside it), frames (60 renders), export (GIF encoding and the write).
//
//   stage_times PANORAMA
#include <chrono>
#include <cstdio>
#include <map>

#include "thumbnail/thumbnail.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: stage_times PANORAMA\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  using globespin::ThumbnailStage;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  std::map<ThumbnailStage, Clock::time_point> ended;
  globespin::ThumbnailOptions options;
  options.gif_path = "/tmp/stage_times.gif";
  options.on_stage = [&ended](ThumbnailStage s) { ended[s] = Clock::now(); };
  const auto start = Clock::now();
  if (globespin::MakeThumbnail(argv[1], options).status !=
      globespin::ThumbnailStatus::kDone) {
    std::printf("cannot make the thumbnail of %s\n", argv[1]);
    return 1;
  }
  const auto loaded = ended[ThumbnailStage::kLoaded];
  const auto rendered = ended[ThumbnailStage::kRendered];
  const auto written = ended[ThumbnailStage::kExported];
  std::printf(
      "load %.1f ms (the plan beside it), frames %.1f ms, export %.1f ms, "
      "total %.1f ms\n",
      ms(start, loaded), ms(loaded, rendered), ms(rendered, written),
      ms(start, written));
  return 0;
}
