// Size and fidelity of the animated AVIF beside the thumbnail GIF.
//
// For each panorama: renders the 60 frames, encodes them as the program's
// GIF and as the program's AVIF (export/avif_export.h), decodes both again
// (giflib, libavif) and compares every frame with its 24-bit source. Prints
// per panorama the GIF's bytes and mean RGB PSNR, the AVIF's quantizer,
// bytes and mean RGB PSNR, the AVIF's share of the GIF's bytes and the
// AVIF's encoding time in CPU milliseconds (the least of three encodings;
// libaom on one thread unless --threads says otherwise); then the mean and
// worst share and whether the goal is met: at least the GIF's PSNR on every
// panorama, at most kGoalMeanRatio of its bytes on average and
// kGoalWorstRatio on every panorama, within kGoalCpuMs of CPU.
//
//   avif_quality [--speed S] [--quantizer Q] [--keyframes K]
//                [--matrix identity|bt601|bt709] [--threads N]
//                [--match] [--curve Q,Q,...] PANORAMA...
//
// The AVIF is encoded with the program's settings, each option changing
// one: the quantizer searched per panorama to reach the GIF's PSNR
// (export/avif_export.h; the CPU time is the AVIF's search and encodings,
// not the GIF the program encodes in memory to learn that PSNR). With
// --quantizer Q every panorama is encoded at Q instead. With --match the
// quantizer is the largest whose AVIF reaches the GIF's PSNR, found by
// bisecting on the whole animation (the PSNR falling as the quantizer
// grows), which shows what the program's search on a sample gives away.
// With --curve it also prints the AVIF at each quantizer listed.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "export/avif_export.h"
#include "gif/encode.h"
#include "tests/support/avif_reader.h"
#include "tests/support/gif_reader.h"
#include "tests/support/sample_frames.h"
#include "thumbnail/thumbnail.h"

namespace {

constexpr double kGoalMeanRatio = 0.6;
constexpr double kGoalWorstRatio = 0.75;
constexpr double kGoalCpuMs = 1000;

struct Point {
  bool ok = false;
  int quantizer = 0;
  long long bytes = 0;
  double psnr = 0;  // mean over the frames, dB
  double cpu_ms = 0;
  int encodes = 0;  // of the whole animation
};

double CpuMs() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double MeanPsnr(const std::vector<cv::Mat>& frames,
                const std::vector<cv::Mat>& decoded) {
  if (decoded.size() != frames.size()) return -1;
  double sum = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    sum += globespin::testing::Psnr(frames[k], decoded[k]);
  }
  return sum / frames.size();
}

// The AVIF of `frames` at `settings`, decoded again; `reps` encodings
// timed.
Point Avif(const std::vector<cv::Mat>& frames,
           const globespin::AvifSettings& settings, int reps = 1) {
  Point p;
  std::vector<uint8_t> bytes;
  p.cpu_ms = 1e18;
  for (int rep = 0; rep < reps; ++rep) {
    const double t0 = CpuMs();
    globespin::AvifChoice choice;
    if (globespin::EncodeAvifAnimation(
            frames.data(), static_cast<int>(frames.size()),
            globespin::kWebpFrameMs, &bytes, settings,
            &choice) != globespin::ExportStatus::kOk) {
      return p;
    }
    p.quantizer = choice.quantizer;
    p.encodes = choice.full_encodes;
    p.cpu_ms = std::min(p.cpu_ms, CpuMs() - t0);
  }
  const auto decoded = globespin::testing::DecodeAvif(bytes);
  if (!decoded.ok) return p;
  p.bytes = static_cast<long long>(bytes.size());
  p.psnr = MeanPsnr(frames, decoded.frames);
  p.ok = p.psnr >= 0;
  return p;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

globespin::AvifMatrix MatrixNamed(const std::string& name) {
  if (name == "bt601") return globespin::AvifMatrix::kBt601;
  if (name == "bt709") return globespin::AvifMatrix::kBt709;
  if (name != "identity") {
    std::fprintf(stderr, "unknown matrix %s\n", name.c_str());
    std::exit(2);
  }
  return globespin::AvifMatrix::kIdentity;
}

}  // namespace

int main(int argc, char** argv) {
  globespin::AvifSettings settings;
  bool match = false, search = true;
  std::vector<int> curve;
  std::vector<std::string> inputs;
  const std::pair<const char*, int*> numbers[] = {
      {"--speed", &settings.speed},
      {"--quantizer", &settings.quantizer},
      {"--keyframes", &settings.keyframe_interval},
      {"--threads", &settings.threads},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    auto number = std::find_if(std::begin(numbers), std::end(numbers),
                               [&](const auto& n) { return a == n.first; });
    if (number != std::end(numbers)) {
      *number->second = std::atoi(value);
      search = search && a != "--quantizer";
      ++i;
    } else if (a == "--matrix") {
      settings.matrix = MatrixNamed(value);
      ++i;
    } else if (a == "--curve") {
      std::stringstream list(value);
      for (std::string q; std::getline(list, q, ',');) {
        curve.push_back(std::atoi(q.c_str()));
      }
      ++i;
    } else if (a == "--option") {  // KEY=VALUE, a libaom option
      const std::string option = value;
      const size_t equals = option.find('=');
      settings.codec_options.emplace_back(option.substr(0, equals),
                                          option.substr(equals + 1));
      ++i;
    } else if (a == "--margin") {
      settings.sample_margin_db = std::atof(value);
      ++i;
    } else if (a == "--sample") {
      settings.sample_frames = std::atoi(value);
      ++i;
    } else if (a == "--full-encodes") {
      settings.full_encodes = std::atoi(value);
      ++i;
    } else if (a == "--match") {
      match = true;
      search = false;
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) {
    std::printf("usage: avif_quality [options] PANORAMA...\n");
    return 2;
  }
  char scratch_template[] = "/tmp/avif_quality.XXXXXX";
  if (!mkdtemp(scratch_template)) return 1;
  const std::string scratch = scratch_template;
  const std::unique_ptr<const char, void (*)(const char*)> cleanup(
      scratch_template,
      [](const char* dir) { std::filesystem::remove_all(dir); });

  std::printf("%-22s %9s %8s %3s %9s %8s %6s %8s %s\n", "panorama", "GIF bytes",
              "GIF dB", "q", "AVIF", "AVIF dB", "ratio", "CPU ms", "full");
  double sum_ratio = 0, worst_ratio = 0, worst_cpu = 0, sum_cpu = 0;
  int below = 0;
  for (const std::string& input : inputs) {
    std::vector<cv::Mat> frames;
    globespin::ThumbnailOptions run;
    run.outputs.reset();
    run.frames = &frames;
    if (globespin::MakeThumbnail(input, run).status !=
        globespin::ThumbnailStatus::kDone) {
      std::printf("%s: cannot load\n", input.c_str());
      return 1;
    }
    // The GIF as the program writes it.
    const globespin::testing::RgbaFrames rgba(frames);
    const auto gif = globespin::gif::EncodeGifAnimation(
        rgba.views(), globespin::kFrameDelay, {});
    if (!gif) return 1;
    const std::string gif_path = scratch + "/thumbnail.gif";
    std::ofstream(gif_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(gif->data()), gif->size());
    const double gif_psnr =
        MeanPsnr(frames, globespin::testing::ReadGif(gif_path).frames);
    const long long gif_bytes = static_cast<long long>(gif->size());

    auto row = [&](const char* label, const Point& p) {
      std::printf("%-22s %9lld %8.2f %3d %9lld %8.2f %6.3f %8.1f %d%s\n", label,
                  gif_bytes, gif_psnr, p.quantizer, p.bytes, p.psnr,
                  static_cast<double>(p.bytes) / gif_bytes, p.cpu_ms, p.encodes,
                  p.psnr < gif_psnr ? "  below the GIF" : "");
    };
    for (const int q : curve) {
      globespin::AvifSettings at = settings;
      at.quantizer = q;
      row(("  q" + std::to_string(q)).c_str(), Avif(frames, at));
    }
    globespin::AvifSettings chosen = settings;
    if (match) {
      // The largest quantizer in [lo, hi] that reaches the GIF's PSNR.
      int lo = 0, hi = 63;
      while (lo < hi) {
        globespin::AvifSettings at = settings;
        at.quantizer = (lo + hi + 1) / 2;
        if (Avif(frames, at).psnr >= gif_psnr) {
          lo = at.quantizer;
        } else {
          hi = at.quantizer - 1;
        }
      }
      chosen.quantizer = lo;
    }
    if (search) chosen.target_psnr = gif_psnr;
    Point p = Avif(frames, chosen, 3);
    if (!p.ok) {
      std::printf("%s: the AVIF does not encode or decode\n", input.c_str());
      return 1;
    }
    row(BaseName(input).c_str(), p);
    const double ratio = static_cast<double>(p.bytes) / gif_bytes;
    sum_ratio += ratio;
    worst_ratio = std::max(worst_ratio, ratio);
    worst_cpu = std::max(worst_cpu, p.cpu_ms);
    sum_cpu += p.cpu_ms;
    below += p.psnr < gif_psnr;
  }
  const double n = static_cast<double>(inputs.size());
  std::printf(
      "mean ratio %.3f, worst %.3f; %d of %zu below the GIF's PSNR; CPU mean "
      "%.1f ms, most %.1f ms\n",
      sum_ratio / n, worst_ratio, below, inputs.size(), sum_cpu / n, worst_cpu);
  const bool met = below == 0 && sum_ratio / n <= kGoalMeanRatio &&
                   worst_ratio <= kGoalWorstRatio && worst_cpu <= kGoalCpuMs;
  std::printf(
      "goal %s: the GIF's PSNR everywhere, at most %.2f of its bytes on "
      "average and %.2f on every input, within %.0f CPU ms\n",
      met ? "met" : "not met", kGoalMeanRatio, kGoalWorstRatio, kGoalCpuMs);
  return 0;
}
