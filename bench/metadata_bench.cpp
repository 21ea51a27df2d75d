// Google Benchmark for what --gpano and --srgb add to a run of a 2048x1024
// panorama (the shipped sample): reading the metadata in the decode, parsing
// the packet, placing the image in a full panorama twice its width, and
// converting the frames.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "colour/srgb.h"
#include "load/panorama_loader.h"
#include "metadata/gpano.h"
#include "render/globe_renderer.h"
#include "tests/support/metadata_files.h"
#include "tests/support/test_util.h"

namespace {

using globespin::testing::CropProperties;
using globespin::testing::GpanoPacket;

const std::string& Packet() {
  static const std::string packet = [] {
    globespin::testing::Properties properties =
        CropProperties(4096, 2048, 2048, 1024, 1024, 512);
    properties.emplace_back("InitialViewHeadingDegrees", "90");
    properties.emplace_back("PoseHeadingDegrees", "12.5");
    return GpanoPacket(properties);
  }();
  return packet;
}

// The sample with the packet and an Adobe RGB profile, in a temporary file.
const std::string& SamplePath() {
  static const globespin::testing::TempDir dir;
  static const std::string path = [] {
    const std::string sample =
        globespin::testing::ReadFileBytes(SAMPLES_PATH "/taj-mahal.jpg");
    std::string icc = globespin::testing::AdobeRgbProfile();
    std::vector<globespin::testing::JpegSegment> segments = {
        {0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + Packet()},
        {0xE2, std::string("ICC_PROFILE\0\1\1", 14) + icc}};
    const std::string path = dir.File("taj-mahal-gpano.jpg");
    std::ofstream(path, std::ios::binary)
        << globespin::testing::WithJpegSegments(sample, segments);
    return path;
  }();
  return path;
}

// The load of a run: the rows the frames read. Argument: 0 plain, 1 with the
// metadata read, 2 also placed in its full panorama (4096x2048).
void BM_Load(benchmark::State& state) {
  globespin::LoadOptions options;
  options.read_metadata = state.range(0) >= 1;
  if (state.range(0) == 2) {
    options.place = [](const globespin::HeaderFacts& facts,
                       const globespin::ImageMetadata& metadata) {
      const globespin::PlacementChoice choice = globespin::ChoosePlacement(
          globespin::ReadGpano(metadata), facts.width, facts.height);
      return std::optional<globespin::Placement>(choice.placement);
    };
  }
  const globespin::RowsNeeded rows = [](cv::Size work) {
    return globespin::GlobeSourceRows(work, globespin::kTilt);
  };
  for (auto _ : state) {
    cv::Mat work;
    globespin::LoadDetails details;
    if (globespin::LoadWorkImage(SamplePath().c_str(), &work, rows, &details,
                                 options) != globespin::LoadStatus::kOk) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(details.metadata.xmp.size());
  }
}
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ReadGpano(benchmark::State& state) {
  globespin::ImageMetadata metadata;
  metadata.xmp = Packet();
  for (auto _ : state) {
    const globespin::GpanoReading gpano = globespin::ReadGpano(metadata);
    benchmark::DoNotOptimize(globespin::ChoosePlacement(gpano, 2048, 1024));
    benchmark::DoNotOptimize(globespin::ChooseHeading(gpano));
  }
}
BENCHMARK(BM_ReadGpano)->Unit(benchmark::kMicrosecond);

// The 60 frames converted from Adobe RGB (the plugin loaded once, before).
void BM_ConvertFrames(benchmark::State& state) {
  globespin::ImageMetadata metadata;
  metadata.icc = globespin::testing::AdobeRgbProfile();
  const std::vector<cv::Mat> frames(
      globespin::kFrameCount,
      globespin::testing::SyntheticPanorama(
          {globespin::kFrameWidth, globespin::kFrameHeight}, 3));
  std::vector<cv::Mat> copies;
  for (const cv::Mat& frame : frames) copies.push_back(frame.clone());
  globespin::ConvertFramesToSrgb(metadata, &copies);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        globespin::ConvertFramesToSrgb(metadata, &copies).reason);
  }
}
BENCHMARK(BM_ConvertFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
