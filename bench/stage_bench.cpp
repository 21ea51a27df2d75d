// Google Benchmark for each stage of a run, on a synthetic 4000x2000
// panorama made in code (working size 1000x500).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "animation/parameters.h"
#include "export/gif_export.h"
#include "gif/encode.h"
#include "platform/vector_extensions.h"
#include "reference/globe_frame.h"
#include "render/globe_renderer.h"
#include "resample/cubic_resize.h"
#include "tests/support/sample_frames.h"

namespace {

// Times planning, rendering, finishing, downscaling and GIF encoding one by one, then the
// rendering of the whole set of frames. The stages draw on one synthetic image of this size,
// directly or through frames or an enlarged source made from it. Renderer plans and canvases use
// the same size, so change it here and not in a single benchmark. Where a stage needs a plan or
// finished frames from an earlier one, they are made before its timed loop.
const cv::Size kWorkSize(1000, 500);

// Smooth colour bands with noise, like a detailed photograph.
const cv::Mat& WorkImage() {
  // Built on the first call and then shared, so the benchmarks in one process read identical
  // pixels.
  static const cv::Mat work = [] {
    cv::Mat image(kWorkSize, CV_8UC3);
    // The fixed seed repeats the same noise in every run, which keeps timings comparable.
    std::mt19937 rng(1);
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        // The third channel is a hard-edged checkerboard of 13x7 tiles: x=13, y=0 gives 1 % 2 *
        // 160 = 160, while x=0, y=0 gives 0, each plus noise of 0 to 31.
        image.at<cv::Vec3b>(y, x) = cv::Vec3b(
            static_cast<uint8_t>(x * 255 / image.cols + rng() % 32),
            static_cast<uint8_t>(y * 255 / image.rows + rng() % 32),
            static_cast<uint8_t>((x / 13 + y / 7) % 2 * 160 + rng() % 32));
      }
    }
    return image;
  }();
  return work;
}

void BM_PlanRenderer(benchmark::State& state) {
  for (auto _ : state) {
    globespin::GlobeRenderer renderer(kWorkSize, globespin::kTilt);
    benchmark::DoNotOptimize(renderer.SourceRows());
  }
}
BENCHMARK(BM_PlanRenderer)->Unit(benchmark::kMillisecond);

void BM_RenderGlobeFrame(benchmark::State& state) {
  cv::Mat canvas(kWorkSize, CV_8UC3);
  for (auto _ : state) {
    globespin::RenderGlobeFrame(WorkImage(), canvas, 90.0, globespin::kTilt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderGlobeFrame)->Unit(benchmark::kMillisecond);

void BM_FinishFrame(benchmark::State& state) {
  cv::Mat canvas(kWorkSize, CV_8UC3), enlarged, thumb;
  // Rendered once, untimed, so that the loop measures finishing alone on a realistic canvas.
  globespin::RenderGlobeFrame(WorkImage(), canvas, 90.0, globespin::kTilt);
  for (auto _ : state) {
    benchmark::DoNotOptimize(globespin::FinishFrame(canvas, enlarged, thumb));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FinishFrame)->Unit(benchmark::kMillisecond);

// One frame of the planned pipeline: the needed canvas pixels and the
// finishing of the window only.
void BM_RenderFrame(benchmark::State& state) {
  globespin::GlobeRenderer renderer(kWorkSize, globespin::kTilt);
  double yaw = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(renderer.RenderFrame(WorkImage(), yaw));
    // Turns the globe between iterations so the time averages over many views, and restarts at 0
    // before yaw reaches 360. With a step of 6, 354 would be followed by 0.
    yaw = yaw + globespin::kYawStep >= 360 ? 0 : yaw + globespin::kYawStep;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMicrosecond);

void BM_SixtyFrames(benchmark::State& state) {
  globespin::GlobeRenderer renderer(kWorkSize, globespin::kTilt);
  const std::vector<double> yaws = globespin::FrameYaws();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        globespin::RenderFrames(renderer, WorkImage(), yaws,
                                static_cast<int>(state.range(0)), [](int) {}));
  }
  // One iteration renders the whole set, so the rate counts single frames, as in BM_RenderFrame.
  state.SetItemsProcessed(state.iterations() * globespin::kFrameCount);
}
// Wall-clock time is used because the default CPU time covers only the main thread and would miss
// work done on others.
BENCHMARK(BM_SixtyFrames)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The quarter-size reduction of a 4000x2000 source.
// Argument: whether the processor's vector extensions may be used (the
// switch GLOBESPIN_VECTOR_EXTENSIONS earns its place where 1 is faster).
void BM_WorkingCopy(benchmark::State& state) {
  const globespin::ScopedVectorExtensions use(state.range(0) != 0);
  cv::Mat source;
  // Enlarges the image four times in each direction, untimed, so the resizer has 4000x2000 pixels
  // to reduce to 1000x500.
  cv::resize(WorkImage(), source, cv::Size(4000, 2000), 0, 0, cv::INTER_LINEAR);
  globespin::CubicResizer resizer(source.size(), kWorkSize);
  cv::Mat out;
  for (auto _ : state) {
    // The callback hands out pointers into the source already in memory, so no decoding is timed.
    resizer.Resize([&](int y) { return source.ptr<uint8_t>(y); }, 0,
                   cv::Rect(cv::Point(0, 0), kWorkSize), out);
  }
  // Counts source bytes, not output: 4000 * 2000 * 3 = 24,000,000 per iteration.
  state.SetBytesProcessed(state.iterations() * source.total() * 3);
}
BENCHMARK(BM_WorkingCopy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_EncodeGif(benchmark::State& state) {
  const globespin::ScopedVectorExtensions use(state.range(0) != 0);
  globespin::GlobeRenderer renderer(kWorkSize, globespin::kTilt);
  // Rendering also runs under the chosen switch but stays outside the loop, so only encoding is
  // compared.
  const std::vector<cv::Mat> frames = globespin::RenderFrames(
      renderer, WorkImage(), globespin::FrameYaws(), 2, [](int) {});
  const globespin::testing::RgbaFrames rgba(frames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(globespin::gif::EncodeGifAnimation(
        rgba.views(), globespin::kFrameDelay));
  }
  state.SetItemsProcessed(state.iterations() * globespin::kFrameCount);
}
BENCHMARK(BM_EncodeGif)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
