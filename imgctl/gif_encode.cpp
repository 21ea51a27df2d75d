#include "imgctl/gif_encode.h"

#include <gif_lib.h>
#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

namespace globespin::imgctl {
namespace {

struct LiqDeleter {
  void operator()(liq_attr* p) const { liq_attr_destroy(p); }
  void operator()(liq_histogram* p) const { liq_histogram_destroy(p); }
  void operator()(liq_image* p) const { liq_image_destroy(p); }
  void operator()(liq_result* p) const { liq_result_destroy(p); }
};
template <typename T>
using LiqPtr = std::unique_ptr<T, LiqDeleter>;

struct GifCloser {
  void operator()(GifFileType* gif) const { EGifCloseFile(gif, nullptr); }
};
struct MapDeleter {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

struct Rgb {
  uint8_t r, g, b;
};

int Distance(const uint8_t* rgba, const Rgb& c) {
  const int dr = rgba[0] - c.r, dg = rgba[1] - c.g, db = rgba[2] - c.b;
  return dr * dr + dg * dg + db * db;
}

// The palette and, per frame, one index per pixel.
struct Indexed {
  std::vector<Rgb> palette;
  std::vector<std::vector<uint8_t>> frames;
};

// Builds one palette for the whole animation with libimagequant, from every
// `stride`-th frame (the frames of one animation share nearly all colours).
std::optional<std::vector<Rgb>> BuildPalette(
    const std::vector<RgbaFrame>& frames, const EncodeOptions& options) {
  LiqPtr<liq_attr> attr(liq_attr_create());
  if (!attr || liq_set_max_colors(attr.get(), options.max_colors) != LIQ_OK ||
      liq_set_speed(attr.get(), options.quantize_speed) != LIQ_OK) {
    return std::nullopt;
  }
  LiqPtr<liq_histogram> histogram(liq_histogram_create(attr.get()));
  if (!histogram) return std::nullopt;
  const size_t stride = std::max<size_t>(1, options.palette_frame_stride);
  for (size_t k = 0; k < frames.size(); k += stride) {
    const RgbaFrame& f = frames[k];
    LiqPtr<liq_image> image(
        liq_image_create_rgba(attr.get(), f.rgba, f.width, f.height, 0));
    if (!image || liq_histogram_add_image(histogram.get(), attr.get(),
                                          image.get()) != LIQ_OK) {
      return std::nullopt;
    }
  }
  liq_result* raw = nullptr;
  if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK) {
    return std::nullopt;
  }
  LiqPtr<liq_result> result(raw);
  const liq_palette* palette = liq_get_palette(result.get());
  std::vector<Rgb> out;
  for (unsigned i = 0; i < palette->count; ++i) {
    out.push_back(
        {palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
  }
  return out;
}

// The palette entries worth trying for a colour. The colour cube is cut into
// 32^3 cells; a cell's list, made when a colour first falls into it, holds
// every entry that can be nearest to some colour of the cell and every entry
// within `reach` of the cell, usually a handful.
class Candidates {
 public:
  Candidates(const std::vector<Rgb>& palette, int reach)
      : palette_(palette), reach_(reach), first_(kCells, -1), count_(kCells) {
    for (const Rgb& c : palette) {
      red_.push_back(c.r);
      green_.push_back(c.g);
      blue_.push_back(c.b);
    }
  }

  std::pair<const uint8_t*, const uint8_t*> For(const uint8_t* rgba) {
    const int cell = (rgba[0] >> kShift) << (2 * kBits) |
                     (rgba[1] >> kShift) << kBits | rgba[2] >> kShift;
    if (first_[cell] < 0) Build(cell);
    const uint8_t* begin = pool_.data() + first_[cell];
    return {begin, begin + count_[cell]};
  }

 private:
  static constexpr int kBits = 5;
  static constexpr int kShift = 8 - kBits;
  static constexpr int kSide = 1 << kShift;
  static constexpr int kCells = 1 << (3 * kBits);

  // Squared distance from palette channel values `c` to the interval
  // [lo, lo + kSide), and to its farther end.
  static void AxisDistances(const std::vector<int>& c, int lo, int* near,
                            int* far, size_t n) {
    const int hi = lo + kSide - 1;
    for (size_t i = 0; i < n; ++i) {
      const int below = lo - c[i], above = c[i] - hi;
      const int inside = std::max(0, std::max(below, above));
      const int across = std::max(c[i] - lo, hi - c[i]);
      near[i] += inside * inside;
      far[i] += across * across;
    }
  }

  void Build(int cell) {
    const size_t n = palette_.size();
    near_.assign(n, 0);
    far_.assign(n, 0);
    AxisDistances(red_, (cell >> (2 * kBits)) << kShift, near_.data(),
                  far_.data(), n);
    AxisDistances(green_, ((cell >> kBits) & ((1 << kBits) - 1)) << kShift,
                  near_.data(), far_.data(), n);
    AxisDistances(blue_, (cell & ((1 << kBits) - 1)) << kShift, near_.data(),
                  far_.data(), n);
    const int bound =
        std::max(*std::min_element(far_.begin(), far_.end()), reach_);
    first_[cell] = static_cast<int>(pool_.size());
    for (size_t i = 0; i < n; ++i) {
      if (near_[i] <= bound) pool_.push_back(static_cast<uint8_t>(i));
    }
    count_[cell] = static_cast<int>(pool_.size()) - first_[cell];
  }

  const std::vector<Rgb>& palette_;
  int reach_;
  std::vector<int> red_, green_, blue_;
  std::vector<int> first_, count_, near_, far_;
  std::vector<uint8_t> pool_;
};

// Moves every palette entry to the mean of the colours nearest to it (Lloyd
// iterations over every `stride`-th frame), which lowers the error of the
// remapped frames.
void RefinePalette(const std::vector<RgbaFrame>& frames, size_t stride,
                   int iterations, std::vector<Rgb>& palette) {
  for (int it = 0; it < iterations; ++it) {
    Candidates candidates(palette, 0);
    std::vector<std::array<int64_t, 4>> sums(palette.size(), {0, 0, 0, 0});
    for (size_t k = 0; k < frames.size(); k += stride) {
      const uint8_t* src = frames[k].rgba;
      const size_t n = static_cast<size_t>(frames[k].width) * frames[k].height;
      for (size_t p = 0; p < n; ++p, src += 4) {
        const auto [first, last] = candidates.For(src);
        int best_packed = INT32_MAX;
        for (const uint8_t* c = first; c != last; ++c) {
          best_packed =
              std::min(best_packed, Distance(src, palette[*c]) << 8 | *c);
        }
        auto& sum = sums[best_packed & 255];
        sum[0] += src[0], sum[1] += src[1], sum[2] += src[2], ++sum[3];
      }
    }
    for (size_t i = 0; i < palette.size(); ++i) {
      const auto& sum = sums[i];
      if (sum[3] == 0) continue;
      auto mean = [&](int64_t v) {
        return static_cast<uint8_t>((v + sum[3] / 2) / sum[3]);
      };
      palette[i] = {mean(sum[0]), mean(sum[1]), mean(sum[2])};
    }
  }
}

// Follows the string table of the GIF encoder (the LZW dictionary as giflib
// builds it for one image), so that the colour choice knows which next index
// would extend the string being matched.
class LzwTable {
 public:
  explicit LzwTable(int bits_per_pixel)
      : first_code_((1 << bits_per_pixel) + 2),
        keys_(kSlots),
        codes_(kSlots),
        children_(static_cast<size_t>(kMaxCode + 1) * 4) {
    Reset();
  }

  // Starts the table of a new image.
  void Restart() {
    Reset();
    current_ = -1;
  }

  // Calls f(index) for every index that extends the current string.
  template <typename F>
  void ForEachExtension(F f) const {
    if (current_ < 0) return;
    for (int w = 0; w < 4; ++w) {
      for (uint64_t bits = children_[current_ * 4 + w]; bits;
           bits &= bits - 1) {
        f(w * 64 + __builtin_ctzll(bits));
      }
    }
  }

  void Add(uint8_t index) {
    if (current_ < 0) {
      current_ = index;
      return;
    }
    const uint32_t key = Key(index);
    const int code = Find(key);
    if (code >= 0) {
      current_ = code;
      return;
    }
    // The current string is emitted; the table grows or, when full, starts
    // over, as giflib does.
    if (running_code_ >= kMaxCode) {
      Reset();
    } else {
      children_[current_ * 4 + (index >> 6)] |= uint64_t{1} << (index & 63);
      Insert(key, running_code_++);
    }
    current_ = index;
  }

 private:
  static constexpr int kMaxCode = 4095;
  static constexpr uint32_t kSlots = 8192;
  static constexpr uint32_t kEmpty = UINT32_MAX;

  uint32_t Key(uint8_t index) const {
    return static_cast<uint32_t>(current_) << 8 | index;
  }
  static uint32_t Slot(uint32_t key) { return (key * 2654435761u) >> 19; }
  int Find(uint32_t key) const {
    for (uint32_t s = Slot(key);; s = (s + 1) & (kSlots - 1)) {
      if (keys_[s] == key) return codes_[s];
      if (keys_[s] == kEmpty) return -1;
    }
  }
  void Insert(uint32_t key, int code) {
    uint32_t s = Slot(key);
    while (keys_[s] != kEmpty) s = (s + 1) & (kSlots - 1);
    keys_[s] = key;
    codes_[s] = static_cast<int16_t>(code);
  }
  void Reset() {
    std::fill(keys_.begin(), keys_.end(), kEmpty);
    std::fill(children_.begin(), children_.begin() + running_code_ * 4, 0);
    running_code_ = first_code_;
  }

  int first_code_;
  int running_code_ = kMaxCode + 1;
  int current_ = -1;
  std::vector<uint32_t> keys_;
  std::vector<int16_t> codes_;
  // Per code, a bit for every index that follows it in the table.
  std::vector<uint64_t> children_;
};

// Maps every frame to palette indices. A pixel may take any entry within
// `lossy_threshold` of its true colour, or the transparent index when the
// colour already on screen is that close; among those it takes one that
// extends the string the LZW encoder is matching, so runs and repeats grow
// long and the file small. Otherwise it takes the nearest colour (or keeps
// the screen when that is as near).
//
// Frames [begin, end) are mapped in order; the first of them shows all its
// pixels (nothing is kept from before it), so ranges can be mapped
// independently.
void RemapRange(const std::vector<RgbaFrame>& frames, size_t begin, size_t end,
                uint8_t transparent, int bits_per_pixel,
                const EncodeOptions& options, Indexed& out) {
  Candidates candidates(out.palette, 0);
  const size_t n = static_cast<size_t>(frames[0].width) * frames[0].height;
  std::vector<Rgb> screen(n);
  LzwTable table(bits_per_pixel);
  for (size_t k = begin; k < end; ++k) {
    table.Restart();
    std::vector<uint8_t>& idx = out.frames[k];
    idx.resize(n);
    const uint8_t* src = frames[k].rgba;
    for (size_t p = 0; p < n; ++p, src += 4) {
      // Distances and indices are packed as (distance << 8 | index), so that
      // minima are found without branches.
      const int keep_d = k > begin ? Distance(src, screen[p]) : INT32_MAX >> 8;
      int extension_packed = INT32_MAX;
      table.ForEachExtension([&](int i) {
        const int d = i == transparent ? keep_d : Distance(src, out.palette[i]);
        extension_packed = std::min(extension_packed, d << 8 | i);
      });
      int choice;
      if ((extension_packed >> 8) <= options.lossy_threshold) {
        // The nearest extension is close enough: no need to search further.
        choice = extension_packed & 255;
      } else {
        const auto [first, last] = candidates.For(src);
        int best_packed = INT32_MAX;
        for (const uint8_t* c = first; c != last; ++c) {
          best_packed =
              std::min(best_packed, Distance(src, out.palette[*c]) << 8 | *c);
        }
        const int best_d = best_packed >> 8;
        if ((extension_packed >> 8) <= std::min(best_d, keep_d)) {
          choice = extension_packed & 255;  // as near as anything else
        } else if (keep_d <= best_d + options.keep_bias) {
          choice = transparent;
        } else {
          choice = best_packed & 255;
        }
      }
      idx[p] = static_cast<uint8_t>(choice);
      table.Add(idx[p]);
      if (choice != transparent) screen[p] = out.palette[choice];
    }
  }
}

// Maps the two halves of the animation on two threads; the first frame of
// the second half is shown whole.
Indexed Remap(const std::vector<RgbaFrame>& frames, std::vector<Rgb> palette,
              uint8_t transparent, int bits_per_pixel,
              const EncodeOptions& options) {
  Indexed out;
  out.palette = std::move(palette);
  out.frames.resize(frames.size());
  const size_t half = frames.size() < 4 ? frames.size() : frames.size() / 2;
  std::exception_ptr error;
  std::thread second([&] {
    try {
      RemapRange(frames, half, frames.size(), transparent, bits_per_pixel,
                 options, out);
    } catch (...) {
      error = std::current_exception();
    }
  });
  try {
    RemapRange(frames, 0, half, transparent, bits_per_pixel, options, out);
  } catch (...) {
    second.join();
    throw;
  }
  second.join();
  if (error) std::rethrow_exception(error);
  return out;
}

int AppendBytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

std::optional<std::vector<uint8_t>> WriteGif(const Indexed& indexed, int width,
                                             int height, int transparent,
                                             int table_bits, uint16_t delay) {
  std::unique_ptr<ColorMapObject, MapDeleter> map(
      GifMakeMapObject(1 << table_bits, nullptr));
  if (!map) return std::nullopt;
  for (int i = 0; i < map->ColorCount; ++i) {
    const Rgb c = i < static_cast<int>(indexed.palette.size())
                      ? indexed.palette[i]
                      : Rgb{0, 0, 0};
    map->Colors[i] = {c.r, c.g, c.b};
  }

  std::vector<uint8_t> bytes;
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(
      EGifOpen(&bytes, AppendBytes, &error));
  if (!gif) return std::nullopt;
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), width, height, 8, 0, map.get()) ==
      GIF_ERROR) {
    return std::nullopt;
  }
  // Loop forever.
  static const GifByteType kNetscape[] = "NETSCAPE2.0";
  static const GifByteType kLoop[] = {1, 0, 0};
  if (EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) ==
          GIF_ERROR ||
      EGifPutExtensionBlock(gif.get(), 11, kNetscape) == GIF_ERROR ||
      EGifPutExtensionBlock(gif.get(), 3, kLoop) == GIF_ERROR ||
      EGifPutExtensionTrailer(gif.get()) == GIF_ERROR) {
    return std::nullopt;
  }

  for (size_t k = 0; k < indexed.frames.size(); ++k) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay;
    gcb.TransparentColor = k == 0 ? NO_TRANSPARENT_COLOR : transparent;
    GifByteType ext[4];
    const size_t ext_len = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE,
                         static_cast<int>(ext_len), ext) == GIF_ERROR ||
        EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr) ==
            GIF_ERROR) {
      return std::nullopt;
    }
    const uint8_t* line = indexed.frames[k].data();
    for (int y = 0; y < height; ++y, line += width) {
      if (EGifPutLine(gif.get(), const_cast<GifPixelType*>(line), width) ==
          GIF_ERROR) {
        return std::nullopt;
      }
    }
  }
  GifFileType* raw = gif.release();
  if (EGifCloseFile(raw, &error) == GIF_ERROR) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeGifAnimation(
    const std::vector<RgbaFrame>& frames, uint16_t delay,
    const EncodeOptions& options) {
  if (frames.empty()) return std::nullopt;
  const int width = frames[0].width, height = frames[0].height;
  for (const RgbaFrame& f : frames) {
    if (f.width != width || f.height != height || !f.rgba || width < 1 ||
        height < 1 || width > 65535 || height > 65535) {
      return std::nullopt;
    }
  }
  std::optional<std::vector<Rgb>> palette = BuildPalette(frames, options);

  if (!palette || palette->empty() || palette->size() > 255)
    return std::nullopt;
  RefinePalette(frames, std::max(1, options.refine_frame_stride),
                options.refine_iterations, *palette);
  const int transparent = static_cast<int>(palette->size());
  int bits = 1;
  while ((1 << bits) < transparent + 1) ++bits;
  const Indexed indexed =
      Remap(frames, std::move(*palette), static_cast<uint8_t>(transparent),
            std::max(bits, 2), options);
  return WriteGif(indexed, width, height, transparent, bits, delay);
}

}  // namespace globespin::imgctl
