// Size and fidelity of the thumbnail GIF, and of every other output format
// beside it, for given panoramas.
//
// For each panorama: renders the 60 frames, encodes them as the program
// does, decodes the file again (giflib, libwebp's demuxer, libavif) and
// compares every displayed frame with its 24-bit source. Prints, per format,
// the file size, the mean RGB and luma PSNR and the minimum RGB PSNR over the
// frames, and the encoding time (the median of five encodings); and, beside
// the GIF, each format's bytes at the GIF's RGB PSNR (as a share of the
// GIF's bytes) and its PSNR at the GIF's bytes, both interpolated on a few
// points of the format's size-quality curve. Then the means, and each
// format's goals on the set: how many of the GIF's bytes it needs at its
// PSNR on average and at most, whether its luma PSNR is at least the
// GIF's everywhere, and how its encoding time compares.
//
// The formats are the table in Formats() below: a new output is one entry
// there (its encoder, its reader, its curve and its goals). --formats LIST
// (comma-separated names, default all) chooses among them; the GIF is
// always measured, since the others are set against it.
//
// With --alternatives it also encodes the same frames with straightforward
// GIF encoders, and measures the best general recipe: one libimagequant
// palette for the animation (256 down to 8 colours, dithered or not), each
// through `gifsicle -O3 --lossy=N` for a sweep of N up to 200. Of all those
// files it takes the frontier (the best PSNR at each size) and prints, per
// panorama and on average, globespin's mean PSNR minus the frontier's at
// globespin's size.
//
// With --budgets it also encodes with a byte budget (EncodeOptions::
// max_bytes) at each of kBudgets that lies between the frontier's smallest
// file and globespin's unbudgeted GIF, and prints each budgeted GIF's mean
// PSNR minus the frontier's at its size (at the frontier's smallest file
// when it is smaller still), per panorama (the mean and the least over its
// budgets) and over them all, and whether the goal is met: +1 dB on
// average, +0.5 dB on each panorama.
//
// With --sweep it also encodes with a grid of fixed palette sizes and lossy
// thresholds (the encoder's own choice set aside), to show the curve the
// per-input choice picks its point from.
//
//   gif_quality [--colors N] [--speed S] [--posterize B] [--stride N]
//               [--row-stride N] [--refine N] [--refine-stride N]
//               [--keep B] [--lossy T] [--lambda L] [--visits N]
//               [--fixed] [--no-keep] [--alternatives] [--budgets] [--sweep]
//               [--frontier-cache DIR] [--formats LIST]
//               [--webp-lossy-method M] [--webp-lossless-method M]
//               [--webp-lossless-quality Q] [--webp-probe N]
//               [--webp-rounds N] PANORAMA...
//
// The --webp- options change the animated WebP's settings
// (export/webp_export.h); its curve is drawn by holding every frame to the
// GIF's error moved by a few dB either way. Its time is that of the export
// as the program runs it, its own GIF encoded first; the time given the
// GIF (what the WebP's coding itself costs) is printed beside it.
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
#include <functional>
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
#include "export/avif_export.h"
#include "export/frame_error.h"
#include "export/shown_gif.h"
#include "export/webp_export.h"
#include "gif/encode.h"
#include "tests/support/avif_reader.h"
#include "tests/support/gif_reader.h"
#include "tests/support/sample_frames.h"
#include "tests/support/webp_reader.h"
#include "thumbnail/thumbnail.h"

namespace {

// The frontier's recipe: libimagequant palettes of these sizes, each
// through gifsicle's --lossy at each of these settings (0: no lossy step).
// The small palettes and the high settings reach the sizes of tight
// budgets.
constexpr int kRecipeColors[] = {256, 128, 64, 32, 16, 8};
constexpr int kLossySweep[] = {0,  5,   10,  20,  30,  40,  60,
                               80, 100, 120, 140, 160, 180, 200};

// The budgets of --budgets (bytes), each tried on a panorama when it lies
// between the frontier's smallest file and globespin's unbudgeted GIF.
constexpr long long kBudgets[] = {300000, 250000, 200000, 150000, 120000,
                                  90000,  60000,  45000,  30000,  20000};
// The budget mode's goal: this much mean PSNR over the frontier at the
// GIF's size over every budget and panorama, and at least this much on each
// panorama (the mean over its budgets).
constexpr double kBudgetGoalMeanDb = 1.0;
constexpr double kBudgetGoalEachDb = 0.5;

struct Quality {
  bool ok = false;
  long long bytes = 0;
  double mean = 0, least = 0;  // RGB PSNR over the frames, dB
  double luma = 0;             // mean luma PSNR, dB
};

// How a format's file is read back: the frames as a viewer shows them.
using Reader = std::vector<cv::Mat> (*)(const std::string& path);
std::vector<cv::Mat> GifFrames(const std::string& path) {
  return globespin::testing::ReadGif(path).frames;
}
std::vector<cv::Mat> WebpFrames(const std::string& path) {
  return globespin::testing::ReadWebp(path).frames;
}
std::vector<cv::Mat> AvifFrames(const std::string& path) {
  return globespin::testing::ReadAvif(path).frames;
}

// Decodes the file at `path` with `read` and compares it with the 24-bit
// frames.
Quality Measure(const std::string& path, const std::vector<cv::Mat>& frames,
                Reader read = GifFrames) {
  Quality q;
  const std::vector<cv::Mat> decoded = read(path);
  if (decoded.size() != frames.size()) return q;
  q.least = 1e9;
  for (size_t k = 0; k < frames.size(); ++k) {
    const globespin::FrameError e = globespin::ErrorOf(frames[k], decoded[k]);
    const double pixels = static_cast<double>(frames[k].total());
    const double p = globespin::PsnrOf(e.rgb, 3 * pixels);
    q.mean += p / frames.size();
    q.luma += globespin::PsnrOf(e.luma, pixels) / frames.size();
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

// Prints one row of the table, ending it with `tail`.
void PrintRow(const std::string& input, const std::string& setting,
              const Quality& q, double ms, const std::string& tail = "") {
  std::printf("%-20s %-18s %9lld %8.2f %8.2f %8.2f %9.1f%s\n",
              BaseName(input).c_str(), setting.c_str(), q.bytes, q.mean, q.luma,
              q.least, ms, tail.c_str());
}

// Measures the file and prints its row.
Quality Report(const std::string& input, const std::string& setting,
               const std::string& path, const std::vector<cv::Mat>& frames,
               double ms, Reader read = GifFrames) {
  const Quality q = Measure(path, frames, read);
  if (!q.ok) {
    std::printf("%s %s: the file does not decode\n", input.c_str(),
                setting.c_str());
  } else {
    PrintRow(input, setting, q, ms);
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

// The files of the best general recipe: one libimagequant palette (of each
// size of kRecipeColors, dithered or not), each through gifsicle -O3
// --lossy=N for the sweep of N.
std::vector<Quality> LossyRecipe(
    const std::vector<globespin::gif::RgbaFrame>& views,
    const std::string& scratch, const std::vector<cv::Mat>& frames) {
  std::vector<Quality> recipe;
  for (const int colors : kRecipeColors) {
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

// FNV-1a of the frames' pixels and of the recipe's settings: frames that
// differ in any byte, or another sweep, get another cache file.
uint64_t FramesHash(const std::vector<globespin::gif::RgbaFrame>& views) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&h](uint8_t byte) { h = (h ^ byte) * 1099511628211ull; };
  for (const auto& v : views) {
    const size_t n = size_t{4} * v.width * v.height;
    for (size_t i = 0; i < n; ++i) add(v.rgba[i]);
  }
  for (const int colors : kRecipeColors) add(static_cast<uint8_t>(colors));
  for (const int lossy : kLossySweep) add(static_cast<uint8_t>(lossy));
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

// What an output format's encoder is given: the 24-bit frames, their RGBA
// views, and the program's GIF of them.
struct FormatInput {
  const std::vector<cv::Mat>& frames;
  const std::vector<globespin::gif::RgbaFrame>& views;
  const std::vector<uint8_t>& gif;
};
using Encoded = std::optional<std::vector<uint8_t>>;

// One output format set beside the GIF.
struct Format {
  const char* name;
  const char* extension;
  Reader read;
  // Encodes the frames as the program writes the format (level 0), or at
  // another point of its size-quality curve.
  std::function<Encoded(const FormatInput&, double level)> encode;
  // The levels of the curve besides 0, from the smallest file up: the
  // interpolations at the GIF's size and PSNR use them.
  std::vector<double> curve;
  // When set, the encoding at level 0 given what the program would work
  // out first (the WebP given the GIF it matches): timed apart, and it
  // must give the same bytes.
  std::function<Encoded(const FormatInput&)> given;
  // The goals on the set (0: none): at most this share of the GIF's bytes
  // at its PSNR on average and on every input, at least its luma PSNR on
  // every input, and at most this multiple of its encoding time.
  double mean_ratio = 0, worst_ratio = 0;
  bool luma = false;
  double time_ratio = 0;
};

// The animated WebP with `settings` at `level` dB better than the GIF on
// every frame; `with_gif` hands it the GIF instead of its encoding one.
Encoded EncodeWebp(const FormatInput& in, globespin::WebpSettings settings,
                   double level, bool with_gif) {
  settings.target_offset_db = level;
  std::vector<uint8_t> bytes;
  if (globespin::EncodeWebpAnimation(
          in.frames.data(), static_cast<int>(in.frames.size()),
          globespin::kWebpFrameMs, &bytes, settings,
          with_gif ? &in.gif : nullptr) != globespin::ExportStatus::kOk) {
    return std::nullopt;
  }
  return bytes;
}

// The animated AVIF as the program writes it, aimed at the GIF's mean RGB
// PSNR plus `level` dB; `with_gif` hands it the GIF instead of its
// encoding one to learn that PSNR.
Encoded EncodeAvif(const FormatInput& in, double level, bool with_gif) {
  const int count = static_cast<int>(in.frames.size());
  const std::optional<double> gif_psnr =
      globespin::GifPsnrOf(in.frames.data(), count, globespin::kWebpFrameMs,
                           with_gif ? &in.gif : nullptr);
  if (!gif_psnr) return std::nullopt;
  globespin::AvifSettings settings;
  settings.target_psnr = *gif_psnr + level;
  std::vector<uint8_t> bytes;
  if (globespin::EncodeAvifAnimation(
          in.frames.data(), count, globespin::kWebpFrameMs, &bytes, settings) !=
      globespin::ExportStatus::kOk) {
    return std::nullopt;
  }
  return bytes;
}

// The output formats besides the GIF. A new output is one entry here.
std::vector<Format> Formats(const globespin::WebpSettings& webp) {
  Format w{
      "webp",
      ".webp",
      WebpFrames,
      [webp](const FormatInput& in, double level) {
        return EncodeWebp(in, webp, level, false);
      },
      {-1, 1, 2, 3, 4, 6, 9},
      [webp](const FormatInput& in) { return EncodeWebp(in, webp, 0, true); }};
  w.mean_ratio = 0.85;
  w.worst_ratio = 1.05;
  w.luma = true;
  w.time_ratio = 2;
  Format a{"avif",
           ".avif",
           AvifFrames,
           [](const FormatInput& in, double level) {
             return EncodeAvif(in, level, false);
           },
           {-2, -1, 1, 2},
           [](const FormatInput& in) { return EncodeAvif(in, 0, true); }};
  a.mean_ratio = 0.6;
  a.worst_ratio = 0.75;
  return {w, a};
}

// A format's sums over the inputs.
struct FormatSums {
  double bytes = 0, mean = 0, luma = 0, ms = 0, given_ms = 0;
  double ratio = 0, worst = 0, gain = 0;
  int at_psnr = 0, at_size = 0, at_least = 0, luma_kept = 0;
  bool same_bytes = true;
};

// The cell of a share, or of a gain in dB, or "-" where the curve could not
// place it.
std::string Cell(double value, const char* format) {
  if (value < -1e8) return "-";
  char cell[32];
  std::snprintf(cell, sizeof cell, format, value);
  return cell;
}

}  // namespace

int main(int argc, char** argv) {
  globespin::gif::EncodeOptions options;
  std::vector<std::string> inputs;
  bool alternatives = false, sweep = false, budgets = false;
  globespin::WebpSettings webp_settings;
  std::string frontier_cache, chosen_formats;
  // Each option sets one encoder setting to the number that follows it.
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
      {"--webp-lossy-method", &webp_settings.lossy_method},
      {"--webp-lossless-method", &webp_settings.lossless_method},
      {"--webp-probe", &webp_settings.probe_period},
      {"--webp-rounds", &webp_settings.palette_rounds},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--alternatives" || a == "--sweep" || a == "--budgets") {
      (a == "--sweep"     ? sweep
       : a == "--budgets" ? budgets
                          : alternatives) = true;
      continue;
    }
    if (a == "--frontier-cache" || a == "--formats") {
      (a == "--formats" ? chosen_formats : frontier_cache) =
          i + 1 < argc ? argv[++i] : "";
      continue;
    }
    if (a == "--webp-lossless-quality") {
      webp_settings.lossless_quality =
          i + 1 < argc ? static_cast<float>(std::atof(argv[++i])) : 0;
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
  std::vector<Format> formats;
  for (Format& f : Formats(webp_settings)) {
    const std::string list = "," + chosen_formats + ",";
    if (chosen_formats.empty() ||
        list.find("," + std::string(f.name) + ",") != std::string::npos) {
      formats.push_back(std::move(f));
    }
  }

  std::printf("%-20s %-18s %9s %8s %8s %8s %9s  %s\n", "panorama", "setting",
              "bytes", "RGB dB", "luma dB", "min dB", "encode ms",
              formats.empty() ? "" : "x GIF bytes at its dB, dB at its bytes");
  double sum_bytes = 0, sum_mean = 0, sum_luma = 0, sum_delta = 0;
  double sum_gif_ms = 0;
  std::vector<FormatSums> sums(formats.size());
  int frontier_count = 0;
  // Per panorama, the mean and the least of the budgeted GIFs' PSNR over the
  // frontier's at their sizes; over all of them, the sum and the count.
  struct BudgetRow {
    std::string input;
    double mean, least;
  };
  std::vector<BudgetRow> budget_rows;
  double budget_sum = 0;
  int budget_count = 0;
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
    std::vector<uint8_t> last_bytes;
    // Encodes `reps` times (the time is the median), writes the file and
    // measures it; prints its row unless `quiet`.
    auto evaluate = [&](const std::string& setting, auto encode,
                        const char* extension = ".gif", int reps = 5,
                        Reader read = GifFrames, bool quiet = false) {
      std::vector<double> times;
      for (int rep = 0; rep < reps; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        auto encoded = encode();
        const auto t1 = std::chrono::steady_clock::now();
        if (!encoded) return Quality{};
        last_bytes = std::move(*encoded);
        times.push_back(
            std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(times.begin(), times.end());
      last_ms = times[times.size() / 2];
      const std::string path = scratch + "/" + setting + extension;
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(last_bytes.data()),
                 last_bytes.size());
      if (quiet) return Measure(path, frames, read);
      return Report(input, setting, path, frames, last_ms, read);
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
    const bool against = alternatives || budgets || !frontier_cache.empty();
    if (against) {
      recipe = CachedLossyRecipe(frontier_cache, input, views, scratch, frames);
    }
    // Prints how far `q` lies above the frontier at its size; returns the
    // difference, or nothing without a frontier that small.
    auto against_frontier = [&](const Quality& q) -> std::optional<double> {
      const double frontier = FrontierAt(recipe, q.bytes);
      if (!q.ok || frontier < 0) return std::nullopt;
      std::printf("%-20s %-18s %9lld %8.2f %8s %8s %9s  globespin %+.2f dB\n",
                  BaseName(input).c_str(), "frontier@size", q.bytes, frontier,
                  "", "", "", q.mean - frontier);
      return q.mean - frontier;
    };

    const Quality ours = evaluate("globespin", [&] {
      return globespin::gif::EncodeGifAnimation(views, globespin::kFrameDelay,
                                                options);
    });
    if (!ours.ok) return 1;
    const std::vector<uint8_t> gif = last_bytes;
    const double gif_ms = last_ms;
    sum_bytes += ours.bytes;
    sum_mean += ours.mean;
    sum_luma += ours.luma;
    sum_gif_ms += gif_ms;
    // Every other format beside the GIF.
    const FormatInput format_input{frames, views, gif};
    for (size_t f = 0; f < formats.size(); ++f) {
      const Format& format = formats[f];
      FormatSums& sum = sums[f];
      const Quality q = evaluate(
          format.name, [&] { return format.encode(format_input, 0); },
          format.extension, 5, format.read, true);
      if (!q.ok) {
        std::printf("%-20s %-18s cannot encode or decode\n",
                    BaseName(input).c_str(), format.name);
        return 1;
      }
      const double ms = last_ms;
      const std::vector<uint8_t> bytes = last_bytes;
      double given_ms = 0;
      if (format.given) {
        evaluate(
            std::string(format.name) + "-given",
            [&] { return format.given(format_input); }, format.extension, 5,
            format.read, true);
        given_ms = last_ms;
        if (last_bytes != bytes) sum.same_bytes = false;
      }
      std::vector<Quality> curve{q};
      for (const double level : format.curve) {
        char setting[48];
        std::snprintf(setting, sizeof setting, "%s%+g", format.name, level);
        const Quality point = evaluate(
            setting, [&] { return format.encode(format_input, level); },
            format.extension, 1, format.read, true);
        if (point.ok) curve.push_back(point);
      }
      const double bytes_at_psnr = BytesAt(curve, ours.mean);
      const double psnr_at_size = FrontierAt(curve, ours.bytes);
      const double ratio =
          bytes_at_psnr >= 0 ? bytes_at_psnr / ours.bytes : -1e9;
      const double gain = psnr_at_size >= 0 ? psnr_at_size - ours.mean : -1e9;
      // Every point of the curve smaller than the GIF: the gain is at least
      // the last point's.
      const bool at_least =
          std::all_of(curve.begin(), curve.end(),
                      [&](const Quality& c) { return c.bytes < ours.bytes; });
      char tail[96];
      std::snprintf(
          tail, sizeof tail, "  %9s %2s%7s%s", Cell(ratio, "%.3f").c_str(),
          at_least ? ">=" : "", Cell(gain, "%+.2f").c_str(),
          format.given ? Cell(given_ms, "  (given the GIF %.1f ms)").c_str()
                       : "");
      PrintRow(input, format.name, q, ms, tail);
      sum.bytes += q.bytes;
      sum.mean += q.mean;
      sum.luma += q.luma;
      sum.ms += ms;
      sum.given_ms += given_ms;
      if (q.luma >= ours.luma) ++sum.luma_kept;
      if (bytes_at_psnr >= 0) {
        sum.ratio += ratio;
        sum.worst = std::max(sum.worst, ratio);
        ++sum.at_psnr;
      }
      if (psnr_at_size >= 0) {
        sum.gain += gain;
        ++sum.at_size;
        sum.at_least += at_least;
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
    if (budgets && !recipe.empty()) {
      // Each budget from the frontier's smallest file up to the unbudgeted
      // GIF's size, against the frontier at the budgeted GIF's size (at its
      // smallest file when the GIF is smaller still).
      long long smallest = recipe[0].bytes;
      for (const Quality& q : recipe) smallest = std::min(smallest, q.bytes);
      double sum = 0, least = 1e9;
      int count = 0;
      for (const long long budget : kBudgets) {
        if (budget < smallest || budget >= ours.bytes) continue;
        globespin::gif::EncodeOptions budgeted = options;
        budgeted.max_bytes = static_cast<uint64_t>(budget);
        const std::string setting = "budget-" + std::to_string(budget);
        const Quality q = evaluate(
            setting,
            [&] {
              return globespin::gif::EncodeGifAnimation(
                  views, globespin::kFrameDelay, budgeted);
            },
            ".gif", 3);
        if (!q.ok || q.bytes > budget) {
          std::printf("%-20s %-18s no GIF within the budget\n",
                      BaseName(input).c_str(), setting.c_str());
          return 1;
        }
        const double frontier = FrontierAt(recipe, std::max(q.bytes, smallest));
        // And what the frontier makes of the whole budget.
        const double at_budget = FrontierAt(recipe, budget);
        std::printf(
            "%-20s %-18s %9lld %8.2f %8s %8s %9s  globespin %+.2f dB (%+.2f "
            "against the frontier at the budget)\n",
            BaseName(input).c_str(), "frontier@size", q.bytes, frontier, "", "",
            "", q.mean - frontier, q.mean - at_budget);
        sum += q.mean - frontier;
        least = std::min(least, q.mean - frontier);
        ++count;
      }
      if (count > 0) {
        budget_rows.push_back({BaseName(input), sum / count, least});
        budget_sum += sum;
        budget_count += count;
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
  const int count = static_cast<int>(inputs.size());
  std::printf("%-20s %-18s %9.0f %8.2f %8.2f %8s %9.1f\n", "mean", "globespin",
              sum_bytes / n, sum_mean / n, sum_luma / n, "", sum_gif_ms / n);
  for (size_t f = 0; f < formats.size(); ++f) {
    const Format& format = formats[f];
    const FormatSums& sum = sums[f];
    const double ratio = sum.at_psnr ? sum.ratio / sum.at_psnr : -1e9;
    const double gain = sum.at_size ? sum.gain / sum.at_size : -1e9;
    std::printf("%-20s %-18s %9.0f %8.2f %8.2f %8s %9.1f  %9s %9s\n", "mean",
                format.name, sum.bytes / n, sum.mean / n, sum.luma / n, "",
                sum.ms / n, Cell(ratio, "%.3f").c_str(),
                Cell(gain, "%+.2f").c_str());
    std::printf(
        "%-20s %-18s %.3f of the GIF's bytes at its PSNR on average over %d "
        "of %d inputs (the others never reach it), %.3f at most; %+.2f dB "
        "at its bytes over %d (at least that on %d, whose curve stays "
        "smaller)\n",
        "vs GIF", format.name, sum.at_psnr ? sum.ratio / sum.at_psnr : 0,
        sum.at_psnr, count, sum.worst, sum.at_size ? sum.gain / sum.at_size : 0,
        sum.at_size, sum.at_least);
    // A goal counts every input: one the curve cannot place fails it.
    auto verdict = [](bool met) { return met ? "met" : "not met"; };
    const double time = sum.ms / sum_gif_ms, given = sum.given_ms / sum_gif_ms;
    if (format.mean_ratio > 0) {
      std::printf(
          "%-20s %-18s bytes at the GIF's PSNR: %.3f on average (at most "
          "%.2f: %s), %.3f at most (at most %.2f: %s)\n",
          "goal", format.name, sum.at_psnr ? sum.ratio / sum.at_psnr : 0,
          format.mean_ratio,
          verdict(sum.at_psnr == count &&
                  sum.ratio / sum.at_psnr <= format.mean_ratio),
          sum.worst, format.worst_ratio,
          verdict(sum.at_psnr == count && sum.worst <= format.worst_ratio));
    }
    if (format.luma) {
      std::printf(
          "%-20s %-18s luma PSNR at least the GIF's on %d of %d inputs: %s\n",
          "goal", format.name, sum.luma_kept, count,
          verdict(sum.luma_kept == count));
    }
    if (format.time_ratio > 0) {
      std::printf(
          "%-20s %-18s encoding %.2fx the GIF's (wall clock) as the program "
          "runs it%s (at most %.1fx: %s)\n",
          "goal", format.name, time,
          format.given ? Cell(given, ", %.2fx given the GIF").c_str() : "",
          format.time_ratio, verdict(time <= format.time_ratio));
    }
    if (format.given && !sum.same_bytes) {
      std::printf("%-20s %-18s given the GIF it wrote other bytes\n", "error",
                  format.name);
      return 1;
    }
  }
  if (frontier_count > 0) {
    std::printf("%-20s %-18s globespin %+.2f dB at equal size (%d inputs)\n",
                "mean", "vs frontier", sum_delta / frontier_count,
                frontier_count);
  }
  if (budget_count > 0) {
    bool each = true;
    for (const BudgetRow& row : budget_rows) {
      std::printf("%-20s %-18s globespin %+.2f dB on average, %+.2f at least\n",
                  row.input.c_str(), "budgets", row.mean, row.least);
      each = each && row.mean >= kBudgetGoalEachDb;
    }
    const double mean = budget_sum / budget_count;
    std::printf(
        "%-20s %-18s globespin %+.2f dB at equal size (%d budgets); goal %s: "
        "%+.1f dB on average %s, %+.1f dB on each input %s\n",
        "mean", "budgets", mean, budget_count,
        mean >= kBudgetGoalMeanDb && each ? "met" : "not met",
        kBudgetGoalMeanDb, mean >= kBudgetGoalMeanDb ? "met" : "not met",
        kBudgetGoalEachDb, each ? "met" : "not met");
  }
  return 0;
}
