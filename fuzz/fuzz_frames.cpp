// Fuzzes rendering, finishing, the export and the GIF layer with small
// generated working images of any size and contents.
#include <cstdint>
#include <cstring>
#include <map>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "animation/parameters.h"
#include "gif/encode.h"
#include "imgctl/imgctl.h"
#include "render/globe_renderer.h"
#include "tests/support/sample_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int w = 1 + data[0] % 96, h = 1 + data[1] % 64;
  const double yaw =
      data[2] % globespin::kFrameCount * double{globespin::kYawStep};
  const int frames = 1 + data[3] % 4;
  data += 4, size -= 4;
  cv::Mat work(h, w, CV_8UC3);
  for (size_t i = 0; i < work.total() * 3; ++i) {
    work.data[i] = size ? data[i % size] : 0;
  }
  // Planning is the slow part; sizes repeat, so plans are kept.
  static std::map<std::pair<int, int>, globespin::GlobeRenderer> plans;
  auto it = plans.find({w, h});
  if (it == plans.end()) {
    it = plans
             .emplace(std::pair{w, h},
                      globespin::GlobeRenderer(work.size(), globespin::kTilt))
             .first;
  }
  const globespin::GlobeRenderer& renderer = it->second;
  std::vector<cv::Mat> bgr;
  for (int k = 0; k < frames; ++k) {
    bgr.push_back(renderer.RenderFrame(work, yaw + globespin::kYawStep * k));
  }
  const globespin::testing::RgbaFrames rgba(bgr);
  globespin::gif::EncodeOptions options;
  options.max_colors = 2 + data[0] % 254;
  options.lossy_threshold = data[1 % size] * 4;
  options.choose_per_input = data[2 % size] & 1;
  (void)globespin::gif::EncodeGifAnimation(rgba.views(), globespin::kFrameDelay,
                                           options);

  // Bitmap headers made of the input bytes: refused or read within bounds.
  globespin::imgctl::BitmapInfo info{};
  std::memcpy(&info, data, std::min(size, sizeof info));
  info.bmiHeader.biWidth %= 64;
  info.bmiHeader.biHeight %= 64;
  std::vector<uint8_t> pixels(64 * 64 * 4, 1);
  globespin::imgctl::ReleaseBitmap(
      globespin::imgctl::CreateBitmap(&info, pixels.data()));
  return 0;
}
