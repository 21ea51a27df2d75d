// Size and fidelity of the thumbnail GIF for given panoramas.
//
// For each panorama: renders the 60 frames, encodes them as the program
// does, decodes the GIF again with giflib and compares every displayed frame
// with its 24-bit source. Prints the file size, the mean and minimum PSNR over
// the frames and the encoding time (the median of five encodings).
//
//   gif_quality [--colors N] [--speed S] [--posterize B] [--stride N]
//               [--row-stride N] [--refine N] [--refine-stride N]
//               [--keep B] [--lossy T] [--alternatives] PANORAMA...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bench/reference_encoders.h"
#include "imgctl/gif_encode.h"
#include "load/panorama_loader.h"
#include "render/globe_renderer.h"
#include "tests/gif_reader.h"
#include "thumbnail/parameters.h"

namespace {

double last_mean = 0;

// Decodes the GIF at `path` and prints its size and fidelity.
void Report(const std::string& input, const std::string& setting,
            const std::string& path, const std::vector<cv::Mat>& frames,
            double ms) {
  const auto gif = globespin::testing::ReadGif(path);
  if (!gif.ok || gif.frames.size() != frames.size()) {
    std::printf("%s %s: GIF does not decode\n", input.c_str(), setting.c_str());
    return;
  }
  double mean = 0, least = 1e9;
  for (size_t k = 0; k < frames.size(); ++k) {
    const double p = globespin::testing::Psnr(frames[k], gif.frames[k]);
    mean += p / frames.size();
    least = std::min(least, p);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const char* name = std::strrchr(input.c_str(), '/');
  std::printf("%-20s %-18s %9lld %9.2f %9.2f %9.1f\n",
              name ? name + 1 : input.c_str(), setting.c_str(),
              static_cast<long long>(in.tellg()), mean, least, ms);
  if (setting == "globespin") last_mean = mean;
}

}  // namespace

int main(int argc, char** argv) {
  globespin::imgctl::EncodeOptions options;
  std::vector<std::string> inputs;
  bool alternatives = false;
  // Each option sets one encoder setting to the integer that follows it.
  const std::pair<const char*, int*> settings[] = {
      {"--colors", &options.max_colors},
      {"--speed", &options.quantize_speed},
      {"--posterize", &options.quantize_posterization},
      {"--stride", &options.palette_frame_stride},
      {"--row-stride", &options.palette_row_stride},
      {"--refine", &options.refine_iterations},
      {"--refine-stride", &options.refine_frame_stride},
      {"--keep", &options.keep_bias},
      {"--lossy", &options.lossy_threshold},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--alternatives") {
      alternatives = true;
      continue;
    }
    auto setting = std::find_if(std::begin(settings), std::end(settings),
                                [&](const auto& s) { return a == s.first; });
    if (setting == std::end(settings)) {
      inputs.push_back(a);
    } else {
      *setting->second = i + 1 < argc ? std::atoi(argv[++i]) : 0;
    }
  }
  if (inputs.empty()) {
    std::printf("usage: gif_quality [options] PANORAMA...\n");
    return 2;
  }

  std::printf("%-20s %-18s %9s %9s %9s %9s\n", "panorama", "setting", "bytes",
              "mean dB", "min dB", "encode ms");
  double sum_bytes = 0, sum_mean = 0;
  for (const std::string& input : inputs) {
    cv::Mat work;
    if (globespin::LoadWorkImage(input.c_str(), &work) !=
        globespin::LoadStatus::kOk) {
      std::printf("%s: cannot load\n", input.c_str());
      return 1;
    }
    globespin::GlobeRenderer renderer(work.size(), globespin::kTilt);
    const std::vector<double> yaws = globespin::FrameYaws();
    std::vector<cv::Mat> frames, rgba(yaws.size());
    std::vector<globespin::imgctl::RgbaFrame> views;
    for (size_t k = 0; k < yaws.size(); ++k) {
      frames.push_back(renderer.RenderFrame(work, yaws[k]));
      cv::cvtColor(frames.back(), rgba[k], cv::COLOR_BGR2RGBA);
      views.push_back({88, 66, rgba[k].ptr<uint8_t>()});
    }

    auto evaluate = [&](const std::string& setting, auto encode) {
      std::vector<double> times;
      std::vector<uint8_t> bytes;
      for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        auto encoded = encode();
        const auto t1 = std::chrono::steady_clock::now();
        if (!encoded) return std::vector<uint8_t>{};
        bytes = *encoded;
        times.push_back(
            std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(times.begin(), times.end());
      const std::string path = "/tmp/gif_quality." + setting + ".gif";
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      Report(input, setting, path, frames, times[2]);
      return bytes;
    };
    const std::vector<uint8_t> bytes = evaluate("globespin", [&] {
      return globespin::imgctl::EncodeGifAnimation(
          views, globespin::kFrameDelay, options);
    });
    if (bytes.empty()) return 1;
    if (alternatives) {
      evaluate("liq-global", [&] {
        return globespin::bench::EncodeWithLibimagequant(
            views, false, globespin::kFrameDelay);
      });
      evaluate("liq-per-frame", [&] {
        return globespin::bench::EncodeWithLibimagequant(
            views, true, globespin::kFrameDelay);
      });
      // ffmpeg's palettegen/paletteuse on the same frames, if installed.
      for (size_t k = 0; k < frames.size(); ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "/tmp/gif_quality.frame_%02zu.png", k);
        cv::imwrite(name, frames[k]);
      }
      const std::string ffmpeg_gif = "/tmp/gif_quality.ffmpeg.gif";
      const std::string ffmpeg =
          "ffmpeg -loglevel error -y -framerate 10 -i "
          "/tmp/gif_quality.frame_%02d.png "
          "-vf 'split[a][b];[a]palettegen[p];[b][p]paletteuse' -loop 0 " +
          ffmpeg_gif;
      if (std::system("command -v ffmpeg >/dev/null") == 0 &&
          std::system(ffmpeg.c_str()) == 0) {
        Report(input, "ffmpeg-palette", ffmpeg_gif, frames, 0);
      }
      const std::string lossy = "/tmp/gif_quality.gifsicle-lossy20.gif";
      const std::string cmd =
          "gifsicle -O3 --lossy=20 /tmp/gif_quality.liq-global.gif -o " + lossy;
      if (std::system(cmd.c_str()) == 0) {
        Report(input, "gifsicle-lossy20", lossy, frames, 0);
      }
    }
    double mean = last_mean;
    sum_bytes += bytes.size();
    sum_mean += mean;
  }
  std::printf("%-20s %-18s %9.0f %9.2f\n", "mean", "globespin",
              sum_bytes / inputs.size(), sum_mean / inputs.size());
  return 0;
}
