// Size and fidelity of the thumbnail GIF for given panoramas.
//
// For each panorama: renders the 60 frames, encodes them as the program
// does, decodes the GIF again with giflib and compares every displayed frame
// with its 24-bit source. Prints the file size, the mean and minimum PSNR over
// the frames and the encoding time (the median of five encodings).
//
// With --alternatives it also encodes the same frames with straightforward
// encoders, and measures the best general recipe: one libimagequant palette
// for the animation (256, 128 or 64 colours, dithered or not), each through
// `gifsicle -O3 --lossy=N` for a sweep of N. Of all those files it takes
// the frontier (the best PSNR at each size) and prints, per panorama and on
// average, globespin's mean PSNR minus the frontier's at globespin's size.
//
// With --sweep it also encodes with a grid of fixed palette sizes and lossy
// thresholds (the encoder's own choice set aside), to show the curve the
// per-input choice picks its point from.
//
//   gif_quality [--colors N] [--speed S] [--posterize B] [--stride N]
//               [--row-stride N] [--refine N] [--refine-stride N]
//               [--keep B] [--lossy T] [--lambda L] [--visits N]
//               [--fixed] [--no-keep] [--alternatives] [--sweep]
//               [--frontier-cache DIR] [--webp] [--webp-quality Q]
//               [--webp-method M] [--webp-sns S] [--webp-filter F]
//               [--webp-segments N] [--webp-sharp] [--webp-lossless]
//               [--webp-near-lossless N] PANORAMA...
//
// With --webp it also encodes the frames as the program's animated WebP
// (export/webp_export.h; --webp-quality Q, --webp-method M, --webp-sns S,
// --webp-filter F, --webp-segments N, --webp-sharp, --webp-lossless and
// --webp-near-lossless N change its settings), decodes it with
// libwebp's demuxer and prints the same row for it; then encodes it at a
// sweep of qualities and prints the WebP's PSNR at the GIF's size and its
// size at the GIF's PSNR (both interpolated on that sweep), per panorama and
// on average, and whether the WebP's goal is met: +6 dB mean at the GIF's
// size, or half the GIF's bytes at its PSNR, over every panorama given.
//
// With --frontier-cache the frontier's points are kept in DIR, one file per
// set of frames (named after the panorama and a hash of its frames), and
// read back on later runs instead of running gifsicle again: remove the
// directory to measure them anew, after a change to libimagequant, gifsicle
// or the sweep. Without --alternatives it prints only the difference from
// the frontier, not the other encoders' files.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "animation/parameters.h"
#include "bench/reference_encoders.h"
#include "export/webp_export.h"
#include "gif/encode.h"
#include "tests/support/gif_reader.h"
#include "tests/support/sample_frames.h"
#include "tests/support/webp_reader.h"
#include "thumbnail/thumbnail.h"

namespace {

// gifsicle's --lossy settings tried for each palette (0: no lossy step).
constexpr int kLossySweep[] = {0, 5, 10, 20, 30, 40, 60, 80, 120, 160, 200};

struct Quality {
  bool ok = false;
  long long bytes = 0;
  double mean = 0, least = 0;  // PSNR over the frames, dB
};

// The WebP's goal over the set: this much mean PSNR above the GIF at the
// GIF's size, or at most this share of the GIF's bytes at the GIF's PSNR.
constexpr double kGoalGainDb = 6;
constexpr double kGoalByteRatio = 0.5;

// WebP qualities the curve is measured at.
constexpr float kWebpSweep[] = {50, 60, 70, 75, 80, 85, 88,
                                90, 92, 94, 96, 98, 100};

// Decodes the GIF (or, by its name, the WebP) at `path` and compares it with
// the 24-bit frames.
Quality Measure(const std::string& path, const std::vector<cv::Mat>& frames) {
  Quality q;
  const bool webp = path.size() > 5 && path.substr(path.size() - 5) == ".webp";
  const std::vector<cv::Mat> decoded =
      webp ? globespin::testing::ReadWebp(path).frames
           : globespin::testing::ReadGif(path).frames;
  if (decoded.size() != frames.size()) return q;
  q.least = 1e9;
  for (size_t k = 0; k < frames.size(); ++k) {
    const double p = globespin::testing::Psnr(frames[k], decoded[k]);
    q.mean += p / frames.size();
    q.least = std::min(q.least, p);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  q.bytes = static_cast<long long>(in.tellg());
  q.ok = true;
  return q;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Prints one row of the table.
Quality Report(const std::string& input, const std::string& setting,
               const std::string& path, const std::vector<cv::Mat>& frames,
               double ms) {
  const Quality q = Measure(path, frames);
  if (!q.ok) {
    std::printf("%s %s: GIF does not decode\n", input.c_str(), setting.c_str());
  } else {
    std::printf("%-20s %-18s %9lld %9.2f %9.2f %9.1f\n",
                BaseName(input).c_str(), setting.c_str(), q.bytes, q.mean,
                q.least, ms);
  }
  return q;
}

// The best mean PSNR that `points` reach at `bytes`: the frontier of the
// points (each point's PSNR counts for every larger size), interpolated
// linearly between its corners. Negative when no point is that small.
double FrontierAt(std::vector<Quality> points, long long bytes) {
  std::sort(
      points.begin(), points.end(),
      [](const Quality& a, const Quality& b) { return a.bytes < b.bytes; });
  std::vector<Quality> frontier;
  for (const Quality& q : points) {
    if (frontier.empty() || q.mean > frontier.back().mean) {
      frontier.push_back(q);
    }
  }
  if (frontier.empty() || frontier.front().bytes > bytes) return -1;
  for (size_t i = 1; i < frontier.size(); ++i) {
    const Quality &a = frontier[i - 1], &b = frontier[i];
    if (b.bytes > bytes) {
      return a.mean + (b.mean - a.mean) * (bytes - a.bytes) /
                          static_cast<double>(b.bytes - a.bytes);
    }
  }
  return frontier.back().mean;
}

// The fewest bytes at which `points` reach a mean PSNR of `psnr`,
// interpolated linearly between the frontier's corners. Negative when no
// point reaches it.
double BytesAt(std::vector<Quality> points, double psnr) {
  std::sort(
      points.begin(), points.end(),
      [](const Quality& a, const Quality& b) { return a.bytes < b.bytes; });
  const Quality* before = nullptr;
  for (const Quality& q : points) {
    if (q.mean >= psnr) {
      if (!before) return static_cast<double>(q.bytes);
      return before->bytes + (q.bytes - before->bytes) * (psnr - before->mean) /
                                 (q.mean - before->mean);
    }
    if (!before || q.mean > before->mean) before = &q;
  }
  return -1;
}

// ffmpeg's palettegen/paletteuse on the same frames, if installed.
void FfmpegPalette(const std::string& input, const std::string& scratch,
                   const std::vector<cv::Mat>& frames) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) return;
  for (size_t k = 0; k < frames.size(); ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%02zu.png", k);
    cv::imwrite(scratch + name, frames[k]);
  }
  const std::string ffmpeg_gif = scratch + "/ffmpeg.gif";
  const std::string ffmpeg =
      "ffmpeg -loglevel error -y -framerate 10 -i '" + scratch +
      "/frame_%02d.png' "
      "-vf 'split[a][b];[a]palettegen[p];[b][p]paletteuse' -loop 0 '" +
      ffmpeg_gif + "'";
  if (std::system(ffmpeg.c_str()) == 0) {
    Report(input, "ffmpeg-palette", ffmpeg_gif, frames, 0);
  }
}

// The files of the best general recipe: one libimagequant palette (256, 128
// or 64 colours, dithered or not), each through gifsicle -O3 --lossy=N for
// the sweep of N.
std::vector<Quality> LossyRecipe(
    const std::vector<globespin::gif::RgbaFrame>& views,
    const std::string& scratch, const std::vector<cv::Mat>& frames) {
  std::vector<Quality> recipe;
  for (const int colors : {256, 128, 64}) {
    for (const float dithering : {0.0f, 1.0f}) {
      const auto encoded = globespin::bench::EncodeWithLibimagequant(
          views, false, globespin::kFrameDelay, colors, dithering);
      if (!encoded) continue;
      const std::string palette_gif = scratch + "/palette.gif";
      std::ofstream(palette_gif, std::ios::binary)
          .write(reinterpret_cast<const char*>(encoded->data()),
                 encoded->size());
      for (const int lossy : kLossySweep) {
        const std::string out = scratch + "/lossy.gif";
        const std::string cmd =
            "gifsicle -O3 --lossy=" + std::to_string(lossy) + " '" +
            palette_gif + "' -o '" + out + "'";
        if (std::system(cmd.c_str()) != 0) continue;
        const Quality q = Measure(out, frames);
        if (q.ok) recipe.push_back(q);
      }
    }
  }
  return recipe;
}

// FNV-1a of the frames' pixels: frames that differ in any byte get another
// cache file.
uint64_t FramesHash(const std::vector<globespin::gif::RgbaFrame>& views) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& v : views) {
    const size_t n = size_t{4} * v.width * v.height;
    for (size_t i = 0; i < n; ++i) h = (h ^ v.rgba[i]) * 1099511628211ull;
  }
  return h;
}

// The recipe's points from the cache file, or from gifsicle (then kept in
// the file) when there is none.
std::vector<Quality> CachedLossyRecipe(
    const std::string& cache, const std::string& input,
    const std::vector<globespin::gif::RgbaFrame>& views,
    const std::string& scratch, const std::vector<cv::Mat>& frames) {
  if (cache.empty()) return LossyRecipe(views, scratch, frames);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(FramesHash(views)));
  const std::string path = cache + "/" + BaseName(input) + "." + hash;
  std::vector<Quality> recipe;
  if (std::ifstream in(path); in) {
    Quality q;
    while (in >> q.bytes >> q.mean >> q.least) {
      q.ok = true;
      recipe.push_back(q);
    }
    if (!recipe.empty()) return recipe;
  }
  recipe = LossyRecipe(views, scratch, frames);
  std::filesystem::create_directories(cache);
  std::ofstream out(path + ".tmp");
  out.precision(10);
  for (const Quality& q : recipe) {
    out << q.bytes << ' ' << q.mean << ' ' << q.least << '\n';
  }
  out.close();
  if (out) std::filesystem::rename(path + ".tmp", path);
  return recipe;
}

}  // namespace

int main(int argc, char** argv) {
  globespin::gif::EncodeOptions options;
  std::vector<std::string> inputs;
  bool alternatives = false, sweep = false, webp = false;
  globespin::WebpSettings webp_settings;
  const std::pair<const char*, int*> webp_flags[] = {
      {"--webp-method", &webp_settings.method},
      {"--webp-sns", &webp_settings.sns_strength},
      {"--webp-filter", &webp_settings.filter_strength},
      {"--webp-segments", &webp_settings.segments},
      {"--webp-near-lossless", &webp_settings.near_lossless},
  };
  std::string frontier_cache;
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
      {"--lambda", &options.rd_lambda},
      {"--visits", &options.search_visits},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--alternatives" || a == "--sweep") {
      (a == "--sweep" ? sweep : alternatives) = true;
      continue;
    }
    if (a == "--webp" || a == "--webp-sharp") {
      (a == "--webp" ? webp : webp_settings.sharp_yuv) = true;
      continue;
    }
    if (a == "--webp-lossless") {
      webp_settings.lossless = true;
      continue;
    }
    if (a == "--webp-quality") {
      webp_settings.quality = i + 1 < argc ? std::atof(argv[++i]) : 0;
      continue;
    }
    auto webp_flag = std::find_if(std::begin(webp_flags), std::end(webp_flags),
                                  [&](const auto& s) { return a == s.first; });
    if (webp_flag != std::end(webp_flags)) {
      *webp_flag->second = i + 1 < argc ? std::atoi(argv[++i]) : 0;
      continue;
    }
    if (a == "--frontier-cache") {
      frontier_cache = i + 1 < argc ? argv[++i] : "";
      continue;
    }
    if (a == "--fixed") {  // the given palette size and threshold
      options.choose_per_input = false;
      continue;
    }
    if (a == "--no-keep") {  // with --fixed: no transparent pixels
      options.keep_screen = false;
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
  double sum_bytes = 0, sum_mean = 0, sum_delta = 0;
  double sum_gif_ms = 0;
  struct WebpSums {
    double bytes = 0, mean = 0, ms = 0, psnr_at_gif_size = 0;
    double bytes_at_gif_psnr = 0;
    int at_size = 0, at_psnr = 0;
  } webp_sums;
  int frontier_count = 0;
  char scratch_template[] = "/tmp/gif_quality.XXXXXX";
  if (!mkdtemp(scratch_template)) return 1;
  const std::string scratch = scratch_template;
  // Removes the scratch files however main returns.
  const std::unique_ptr<const char, void (*)(const char*)> cleanup(
      scratch_template,
      [](const char* dir) { std::filesystem::remove_all(dir); });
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
    const globespin::testing::RgbaFrames rgba(frames);
    const std::vector<globespin::gif::RgbaFrame>& views = rgba.views();

    double last_ms = 0;
    auto evaluate = [&](const std::string& setting, auto encode,
                        const char* extension = ".gif", int reps = 5) {
      std::vector<double> times;
      std::vector<uint8_t> bytes;
      for (int rep = 0; rep < reps; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        auto encoded = encode();
        const auto t1 = std::chrono::steady_clock::now();
        if (!encoded) return Quality{};
        bytes = *encoded;
        times.push_back(
            std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(times.begin(), times.end());
      last_ms = times[times.size() / 2];
      const std::string path = scratch + "/" + setting + extension;
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return Report(input, setting, path, frames, last_ms);
    };
    // The frontier of one palette through gifsicle's lossy recompression.
    std::vector<Quality> recipe;
    if (alternatives) {
      evaluate("liq-global", [&] {
        return globespin::bench::EncodeWithLibimagequant(
            views, false, globespin::kFrameDelay);
      });
      evaluate("liq-per-frame", [&] {
        return globespin::bench::EncodeWithLibimagequant(
            views, true, globespin::kFrameDelay);
      });
      FfmpegPalette(input, scratch, frames);
    }
    const bool against = alternatives || !frontier_cache.empty();
    if (against) {
      recipe = CachedLossyRecipe(frontier_cache, input, views, scratch, frames);
    }
    // Prints how far `q` lies above the frontier at its size; returns the
    // difference, or nothing without a frontier that small.
    auto against_frontier = [&](const Quality& q) -> std::optional<double> {
      const double frontier = FrontierAt(recipe, q.bytes);
      if (!q.ok || frontier < 0) return std::nullopt;
      std::printf("%-20s %-18s %9lld %9.2f %9s %9s  globespin %+.2f dB\n",
                  BaseName(input).c_str(), "frontier@size", q.bytes, frontier,
                  "", "", q.mean - frontier);
      return q.mean - frontier;
    };

    const Quality ours = evaluate("globespin", [&] {
      return globespin::gif::EncodeGifAnimation(views, globespin::kFrameDelay,
                                                options);
    });
    if (!ours.ok) return 1;
    sum_bytes += ours.bytes;
    sum_mean += ours.mean;
    sum_gif_ms += last_ms;
    if (webp) {
      auto encode_webp = [&](const globespin::WebpSettings& settings) {
        return [&frames, settings]() -> std::optional<std::vector<uint8_t>> {
          std::vector<uint8_t> bytes;
          if (globespin::EncodeWebpAnimation(
                  frames.data(), static_cast<int>(frames.size()),
                  globespin::kWebpFrameMs, &bytes,
                  settings) != globespin::ExportStatus::kOk) {
            return std::nullopt;
          }
          return bytes;
        };
      };
      const Quality chosen =
          evaluate("webp", encode_webp(webp_settings), ".webp");
      if (!chosen.ok) return 1;
      webp_sums.bytes += chosen.bytes;
      webp_sums.mean += chosen.mean;
      webp_sums.ms += last_ms;
      std::vector<Quality> curve;
      for (const float quality : kWebpSweep) {
        globespin::WebpSettings at = webp_settings;
        at.quality = quality;
        char setting[32];
        std::snprintf(setting, sizeof setting, "webp-q%.0f", quality);
        curve.push_back(evaluate(setting, encode_webp(at), ".webp", 1));
      }
      const double psnr_at_size = FrontierAt(curve, ours.bytes);
      const double bytes_at_psnr = BytesAt(curve, ours.mean);
      if (psnr_at_size >= 0) {
        std::printf("%-20s %-18s %9lld %9.2f %9s %9s  GIF %+.2f dB\n",
                    BaseName(input).c_str(), "webp@gif-size", ours.bytes,
                    psnr_at_size, "", "", psnr_at_size - ours.mean);
      } else {
        std::printf("%-20s %-18s every WebP of the sweep is larger\n",
                    BaseName(input).c_str(), "webp@gif-size");
      }
      if (bytes_at_psnr >= 0) {
        std::printf(
            "%-20s %-18s %9.0f %9.2f %9s %9s  %.2f of the GIF's bytes\n",
            BaseName(input).c_str(), "webp@gif-psnr", bytes_at_psnr, ours.mean,
            "", "", bytes_at_psnr / ours.bytes);
      } else {
        std::printf("%-20s %-18s no WebP of the sweep reaches it\n",
                    BaseName(input).c_str(), "webp@gif-psnr");
      }
      if (psnr_at_size >= 0) {
        webp_sums.psnr_at_gif_size += psnr_at_size - ours.mean;
        ++webp_sums.at_size;
      }
      if (bytes_at_psnr >= 0) {
        webp_sums.bytes_at_gif_psnr += bytes_at_psnr / ours.bytes;
        ++webp_sums.at_psnr;
      }
    }
    if (against) {
      if (const auto delta = against_frontier(ours)) {
        sum_delta += *delta;
        ++frontier_count;
      } else {
        std::printf("%-20s %-18s no frontier file as small (gifsicle?)\n",
                    BaseName(input).c_str(), "frontier");
      }
    }
    if (!sweep) continue;
    for (const int colors : {255, 127, 63}) {
      for (const int lossy : {0, 20, 50, 100, 160, 230, 320}) {
        globespin::gif::EncodeOptions fixed = options;
        fixed.max_colors = colors;
        fixed.lossy_threshold = lossy;
        fixed.choose_per_input = false;
        const std::string setting =
            "c" + std::to_string(colors) + "-t" + std::to_string(lossy);
        const Quality q = evaluate(setting, [&] {
          return globespin::gif::EncodeGifAnimation(
              views, globespin::kFrameDelay, fixed);
        });
        if (against) against_frontier(q);
      }
    }
  }
  const double n = static_cast<double>(inputs.size());
  std::printf("%-20s %-18s %9.0f %9.2f %9s %9.1f\n", "mean", "globespin",
              sum_bytes / n, sum_mean / n, "", sum_gif_ms / n);
  if (webp) {
    std::printf("%-20s %-18s %9.0f %9.2f %9s %9.1f\n", "mean", "webp",
                webp_sums.bytes / n, webp_sums.mean / n, "", webp_sums.ms / n);
    const int count = static_cast<int>(inputs.size());
    const double gain =
        webp_sums.psnr_at_gif_size / std::max(webp_sums.at_size, 1);
    const double ratio =
        webp_sums.bytes_at_gif_psnr / std::max(webp_sums.at_psnr, 1);
    std::printf(
        "%-20s %-18s WebP %+.2f dB at the GIF's size over %d of %d inputs "
        "(on the others every WebP is larger)\n",
        "mean", "webp@gif-size", gain, webp_sums.at_size, count);
    std::printf(
        "%-20s %-18s WebP %.2f of the GIF's bytes at its PSNR over %d of %d "
        "inputs (the others never reach it)\n",
        "mean", "webp@gif-psnr", ratio, webp_sums.at_psnr, count);
    // The goal counts every input: one the sweep cannot place fails it.
    const bool by_psnr = webp_sums.at_size == count && gain >= kGoalGainDb;
    const bool by_bytes = webp_sums.at_psnr == count && ratio <= kGoalByteRatio;
    std::printf(
        "%-20s %-18s %s: +%.0f dB at the GIF's size %s, %.1f of its bytes at "
        "its PSNR %s; encoding %.1f ms against the GIF's %.1f (wall clock)\n",
        "goal", "webp", by_psnr || by_bytes ? "met" : "not met", kGoalGainDb,
        by_psnr ? "met" : "not met", kGoalByteRatio,
        by_bytes ? "met" : "not met", webp_sums.ms / n, sum_gif_ms / n);
  }
  if (frontier_count > 0) {
    std::printf("%-20s %-18s globespin %+.2f dB at equal size (%d inputs)\n",
                "mean", "vs frontier", sum_delta / frontier_count,
                frontier_count);
  }
  return 0;
}
