#include "gif/palette.h"

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/beside.h"

namespace globespin::gif {
namespace {

// libimagequant's OpenMP regions run on the calling thread in the program
// (platform/serial_openmp.c).
struct LiqDeleter {
  void operator()(liq_attr* p) const { liq_attr_destroy(p); }
  void operator()(liq_histogram* p) const { liq_histogram_destroy(p); }
  void operator()(liq_image* p) const { liq_image_destroy(p); }
  void operator()(liq_result* p) const { liq_result_destroy(p); }
};
template <typename T>
using LiqPtr = std::unique_ptr<T, LiqDeleter>;

// Palette frames with fewer pixels than this are quantised whole. Under 2^14
// pixels (fewer than three frames of 88x66) the sample is cheap to quantise
// whole, and skipping rows could drop a colour that lies in a single row.
constexpr size_t kPixelsWorthSkipping = 16384;

// No palette, for lack of memory: says so in errno, which the caller of the
// image-control layer reads to tell it from other failures.
std::nullopt_t OutOfMemory() {
  errno = ENOMEM;
  return std::nullopt;
}

// No palette, for the reason libimagequant gives. Given valid frames and
// settings, its only failure at run time is a lack of memory, which not
// every version reports as such.
std::nullopt_t Failed(liq_error error) {
  if (error == LIQ_VALUE_OUT_OF_RANGE || error == LIQ_UNSUPPORTED) {
    return std::nullopt;
  }
  return OutOfMemory();
}

// Per palette entry: the sums of the red, green and blue values of the
// colours nearest to it, and their number.
using ColourSums = std::vector<std::array<int64_t, 4>>;

// Adds the pixels of frames first, first + step, ... to the sums of their
// nearest entries.
void SumNearest(const std::vector<RgbaFrame>& frames, size_t first, size_t step,
                Candidates& candidates, ColourSums& sums) {
  for (size_t k = first; k < frames.size(); k += step) {
    const uint8_t* src = frames[k].rgba;
    const size_t n = static_cast<size_t>(frames[k].width) * frames[k].height;
    for (size_t p = 0; p < n; ++p, src += 4) {
      auto& sum = sums[NearestOf(src, candidates.For(src)) & 255];
      sum[0] += src[0], sum[1] += src[1], sum[2] += src[2], ++sum[3];
    }
  }
}

}  // namespace

std::optional<std::vector<std::vector<Rgb>>> BuildPalettes(
    const std::vector<RgbaFrame>& frames, const EncodeOptions& options,
    const std::vector<int>& sizes) {
  LiqPtr<liq_attr> attr(liq_attr_create());
  if (!attr) return OutOfMemory();
  if (liq_set_speed(attr.get(), options.quantize_speed) != LIQ_OK ||
      liq_set_min_posterization(attr.get(), options.quantize_posterization) !=
          LIQ_OK) {
    return std::nullopt;
  }
  const size_t stride = std::max<size_t>(1, options.palette_frame_stride);
  // Rows are only skipped where plenty remain: a small image may have a
  // colour in one row only.
  const size_t sampled = (frames.size() + stride - 1) / stride *
                         frames[0].width * frames[0].height;
  const int row_stride = sampled >= kPixelsWorthSkipping
                             ? std::max(1, options.palette_row_stride)
                             : 1;
  std::vector<void*> rows;
  // One palette of each size, each from a histogram of its own (quantising
  // uses a histogram up).
  std::vector<std::vector<Rgb>> palettes;
  for (const int size : sizes) {
    if (liq_set_max_colors(attr.get(), size) != LIQ_OK) return std::nullopt;
    LiqPtr<liq_histogram> histogram(liq_histogram_create(attr.get()));
    if (!histogram) return OutOfMemory();
    for (size_t k = 0; k < frames.size(); k += stride) {
      const RgbaFrame& f = frames[k];
      rows.clear();
      for (int y = 0; y < f.height; y += row_stride) {
        // libimagequant only reads the rows; its signature is not const.
        rows.push_back(const_cast<uint8_t*>(f.rgba) + size_t{4} * f.width * y);
      }
      LiqPtr<liq_image> image(liq_image_create_rgba_rows(
          attr.get(), rows.data(), f.width, static_cast<int>(rows.size()), 0));
      if (!image) return OutOfMemory();
      const liq_error added =
          liq_histogram_add_image(histogram.get(), attr.get(), image.get());
      if (added != LIQ_OK) return Failed(added);
    }
    liq_result* raw = nullptr;
    const liq_error quantized =
        liq_histogram_quantize(histogram.get(), attr.get(), &raw);
    if (quantized != LIQ_OK) return Failed(quantized);
    LiqPtr<liq_result> result(raw);
    const liq_palette* palette = liq_get_palette(result.get());
    std::vector<Rgb> out;
    for (unsigned i = 0; i < palette->count; ++i) {
      out.push_back({palette->entries[i].r, palette->entries[i].g,
                     palette->entries[i].b});
    }
    palettes.push_back(std::move(out));
  }
  return palettes;
}

void RefinePalette(const std::vector<RgbaFrame>& frames, size_t stride,
                   int iterations, std::unique_ptr<Candidates> made,
                   std::vector<Rgb>& palette) {
  for (int it = 0; it < iterations; ++it) {
    ColourSums sums(palette.size(), {0, 0, 0, 0});
    ColourSums more(palette.size(), {0, 0, 0, 0});
    if (it > 0 || !made) made = std::make_unique<Candidates>(palette);
    RunSideBySide([&] { SumNearest(frames, 0, 2 * stride, *made, sums); },
                  [&] { SumNearest(frames, stride, 2 * stride, *made, more); });
    for (size_t i = 0; i < palette.size(); ++i) {
      auto& sum = sums[i];
      for (int v = 0; v < 4; ++v) sum[v] += more[i][v];
      if (sum[3] == 0) continue;
      // The rounded mean.
      auto mean = [&](int64_t v) {
        return static_cast<uint8_t>((v + sum[3] / 2) / sum[3]);
      };
      palette[i] = {mean(sum[0]), mean(sum[1]), mean(sum[2])};
    }
  }
}

}  // namespace globespin::gif
