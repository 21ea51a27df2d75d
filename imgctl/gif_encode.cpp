#include "imgctl/gif_encode.h"

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "imgctl/lzw_encoder.h"
#include "platform/vector_extensions.h"

namespace globespin::imgctl {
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

struct Rgb {
  uint8_t r, g, b;
};

int Distance(const uint8_t* rgba, const Rgb& c) {
  const int dr = rgba[0] - c.r, dg = rgba[1] - c.g, db = rgba[2] - c.b;
  return dr * dr + dg * dg + db * db;
}

// The palette and, per frame, the LZW code stream of its indices.
struct Indexed {
  std::vector<Rgb> palette;
  std::vector<std::vector<uint8_t>> frames;
};

// About what encoding 60 frames of 88x66 takes at most, palettes and trials
// included.
constexpr size_t kEncodingHeadroom = size_t{6} << 20;

// Palette frames with fewer pixels than this are quantised whole.
constexpr size_t kPixelsWorthSkipping = 16384;

// No palette, for lack of memory: says so in errno, which the caller of the
// image-control layer reads to tell it from other failures.
std::nullopt_t OutOfMemory() {
  errno = ENOMEM;
  return std::nullopt;
}

// No palette, for the reason libimagequant gives.
std::nullopt_t Failed(liq_error error) {
  if (error == LIQ_OUT_OF_MEMORY) return OutOfMemory();
  return std::nullopt;
}

// Builds one palette for the whole animation with libimagequant, from every
// n-th row of every m-th frame (the frames of one animation share nearly all
// colours, and the refinement sees every pixel of more frames).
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

// The palette entries worth trying for a colour. The colour cube is cut into
// 16^3 cells; a cell, made when a colour first falls into it, lists every
// entry that can be nearest to some colour of the cell, usually a handful.
// Entries that cannot be nearest anywhere in a cell cannot be nearest
// anywhere in a smaller cell inside it, so a cell's list is picked from the
// list of the 8^3 cell around it, and that from the 4^3 cell around that.
class Candidates {
 public:
  explicit Candidates(const std::vector<Rgb>& palette) {
    for (size_t i = 0; i < palette.size(); ++i) {
      all_.Add(static_cast<uint8_t>(i), palette[i]);
    }
  }

  // The candidates for a colour: `count` palette indices with their
  // channels beside them. The arrays are readable (with meaningless values)
  // up to the next multiple of kBlock entries.
  struct Span {
    const uint8_t* index;
    const int16_t *red, *green, *blue;
    int count;
  };
  static constexpr int kBlock = 8;
  Span For(const uint8_t* rgba) {
    const Cell& cell = Find(rgba, fine_, kFineBits);
    const size_t at = static_cast<size_t>(cell.first);
    return {fine_.index.data() + at, fine_.red.data() + at,
            fine_.green.data() + at, fine_.blue.data() + at, cell.count};
  }

 private:
  static constexpr int kFineBits = 4;
  static constexpr int kMiddleBits = 3;
  static constexpr int kCoarseBits = 2;

  struct Cell {
    int first = 0, count = -1;  // in the level's lists; -1: not made yet
  };
  // Lists of entries, with their channels beside them so that a cell's
  // distances are computed from consecutive values.
  struct Lists {
    void Add(uint8_t i, const Rgb& c) {
      index.push_back(i);
      red.push_back(c.r);
      green.push_back(c.g);
      blue.push_back(c.b);
    }
    size_t size() const { return index.size(); }
    std::vector<uint8_t> index;
    std::vector<int16_t> red, green, blue;
  };
  struct Level : Lists {
    explicit Level(int bits) : cells(size_t{1} << 3 * bits) {}
    Cell& operator[](int cell) { return cells[cell]; }
    std::vector<Cell> cells;
  };

  static int CellOf(const uint8_t* rgba, int bits) {
    const int shift = 8 - bits;
    return (rgba[0] >> shift) << (2 * bits) | (rgba[1] >> shift) << bits |
           rgba[2] >> shift;
  }

  // Appends to `to` those of the entries [first, first + n) of `from` that
  // are no farther from the cell (of `bits` bits per channel) than some
  // entry is from all of it.
  Cell Build(int cell, int bits, const Lists& from, size_t first, size_t n,
             Lists& to) {
    near_.assign(n, 0);
    far_.assign(n, 0);
    const int mask = (1 << bits) - 1, shift = 8 - bits;
    const int lo[3] = {(cell >> (2 * bits)) << shift,
                       ((cell >> bits) & mask) << shift,
                       (cell & mask) << shift};
    const int16_t* channel[3] = {from.red.data() + first,
                                 from.green.data() + first,
                                 from.blue.data() + first};
    int* near = near_.data();
    int* far = far_.data();
    for (int a = 0; a < 3; ++a) {
      const int low = lo[a], high = lo[a] + (1 << shift) - 1;
      const int16_t* v = channel[a];
      for (size_t k = 0; k < n; ++k) {
        const int inside = std::max(0, std::max(low - v[k], v[k] - high));
        const int across = std::max(v[k] - low, high - v[k]);
        near[k] += inside * inside;
        far[k] += across * across;
      }
    }
    const int bound = *std::min_element(far_.begin(), far_.end());
    Cell made;
    made.first = static_cast<int>(to.size());
    for (size_t k = 0; k < n; ++k) {
      if (near[k] <= bound) {
        to.Add(from.index[first + k],
               {static_cast<uint8_t>(from.red[first + k]),
                static_cast<uint8_t>(from.green[first + k]),
                static_cast<uint8_t>(from.blue[first + k])});
      }
    }
    made.count = static_cast<int>(to.size()) - made.first;
    if (bits == kFineBits) {
      // Room for whole blocks (see Span).
      while ((to.size() - made.first) % kBlock != 0) to.Add(0, {0, 0, 0});
    }
    return made;
  }

  // The cell of `level` (of `bits` bits per channel) around the colour,
  // made from the next coarser level's cell if it is new.
  const Cell& Find(const uint8_t* rgba, Level& level, int bits) {
    const int id = CellOf(rgba, bits);
    Cell& cell = level[id];
    if (cell.count < 0) {
      if (bits == kCoarseBits) {
        cell = Build(id, bits, all_, 0, all_.size(), level);
      } else {
        Level& outer = bits == kFineBits ? middle_ : coarse_;
        const Cell& from = Find(rgba, outer, bits - 1);
        cell = Build(id, bits, outer, static_cast<size_t>(from.first),
                     static_cast<size_t>(from.count), level);
      }
    }
    return cell;
  }

  Lists all_;
  Level coarse_{kCoarseBits}, middle_{kMiddleBits}, fine_{kFineBits};
  std::vector<int> near_, far_;
};

// The nearest of some candidates, packed as (squared distance << 8 | index)
// with ties going to the lowest index.
#if defined(GLOBESPIN_X86_EXTENSIONS)
// Squared distances of eight colours to one, from their red and green as
// 16-bit pairs in 32-bit lanes and their blue in the low halves: two
// multiply-adds of 16-bit differences.
__attribute__((target("avx2"))) inline __m256i SquaredDistances(
    __m256i red_green, __m256i blue, __m256i colour_red_green,
    __m256i colour_blue) {
  const __m256i drg = _mm256_sub_epi16(red_green, colour_red_green);
  const __m256i db = _mm256_sub_epi16(blue, colour_blue);
  return _mm256_add_epi32(_mm256_madd_epi16(drg, drg),
                          _mm256_madd_epi16(db, db));
}

// Eight candidates a step: their packed values in 32-bit lanes, lanes
// beyond the count set to the largest value, and the minimum across lanes
// and steps.
__attribute__((target("avx2"))) int NearestAvx2(const uint8_t* rgba,
                                                const Candidates::Span& c) {
  static_assert(Candidates::kBlock == 8);
  const __m256i rg = _mm256_set1_epi32(rgba[0] | rgba[1] << 16);
  const __m256i b = _mm256_set1_epi32(rgba[2]);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i none = _mm256_set1_epi32(INT32_MAX);
  __m256i best = none;
  for (int k = 0; k < c.count; k += 8) {
    const __m128i red =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.red + k));
    const __m128i green =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.green + k));
    const __m256i red_green = _mm256_set_m128i(_mm_unpackhi_epi16(red, green),
                                               _mm_unpacklo_epi16(red, green));
    const __m256i blue = _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.blue + k)));
    const __m256i d = SquaredDistances(red_green, blue, rg, b);
    const __m256i index = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.index + k)));
    const __m256i valid =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(c.count - k), lanes);
    best = _mm256_min_epi32(
        best,
        _mm256_blendv_epi8(
            none, _mm256_or_si256(_mm256_slli_epi32(d, 8), index), valid));
  }
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(best),
                            _mm256_extracti128_si256(best, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}
#endif

int NearestScalar(const uint8_t* rgba, const Candidates::Span& c) {
  int nearest = INT32_MAX;
  for (int k = 0; k < c.count; ++k) {
    const int dr = rgba[0] - c.red[k], dg = rgba[1] - c.green[k],
              db = rgba[2] - c.blue[k];
    nearest =
        std::min(nearest, (dr * dr + dg * dg + db * db) << 8 | c.index[k]);
  }
  return nearest;
}

// The nearest candidate, with the processor's vector extensions if it has
// them.
int NearestOf(const uint8_t* rgba, const Candidates::Span& c) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) return NearestAvx2(rgba, c);
#endif
  return NearestScalar(rgba, c);
}

// Bit sets of palette indices (bit i of word w: index 64 w + i).
using IndexSet = std::array<uint64_t, 4>;

// For every value of each channel, the palette entries within a reach of it
// in that channel (plus `always`), at reaches from 1 to 128 in steps of
// about the square root of two: the entries within squared distance d of a
// colour are among those within the first reach of at least the square root
// of d of it in all three channels, found with two ANDs.
class ChannelReach {
 public:
  ChannelReach(const std::vector<Rgb>& palette, int always) {
    for (Level& level : levels_) {
      for (auto* sets : {&level.red, &level.green, &level.blue}) {
        for (IndexSet& set : *sets) {
          set.fill(0);
          set[always >> 6] |= uint64_t{1} << (always & 63);
        }
      }
    }
    for (size_t i = 0; i < palette.size(); ++i) {
      const int channel[3] = {palette[i].r, palette[i].g, palette[i].b};
      for (int l = 0; l < kLevels; ++l) {
        const int side = kSides[l];
        std::array<IndexSet, 256>* sets[3] = {
            &levels_[l].red, &levels_[l].green, &levels_[l].blue};
        for (int a = 0; a < 3; ++a) {
          const int lo = std::max(0, channel[a] - side);
          const int hi = std::min(255, channel[a] + side);
          for (int v = lo; v <= hi; ++v) {
            (*sets[a])[v][i >> 6] |= uint64_t{1} << (i & 63);
          }
        }
      }
    }
  }

  // A superset of the entries within squared distance `d` of `rgba` (all of
  // them up to 128^2).
  IndexSet Around(const uint8_t* rgba, int d) const {
    const Level& level = levels_[LevelOf(d)];
    const IndexSet& r = level.red[rgba[0]];
    const IndexSet& g = level.green[rgba[1]];
    const IndexSet& b = level.blue[rgba[2]];
    IndexSet set;
    for (int w = 0; w < 4; ++w) set[w] = r[w] & g[w] & b[w];
    return set;
  }

 private:
  static constexpr int kLevels = 14;
  static constexpr int kSides[kLevels] = {1,  2,  3,  4,  6,  8,  11,
                                          16, 23, 32, 45, 64, 91, 128};
  // The first level whose reach squared is at least d (the last beyond).
  static constexpr std::array<uint8_t, 128 * 128 + 1> kLevelOf = [] {
    std::array<uint8_t, 128 * 128 + 1> table{};
    int l = 0;
    for (int v = 0; v <= 128 * 128; ++v) {
      while (l + 1 < kLevels && kSides[l] * kSides[l] < v) ++l;
      table[v] = static_cast<uint8_t>(l);
    }
    return table;
  }();
  static int LevelOf(int d) {
    return kLevelOf[std::min(std::max(d, 0), 128 * 128)];
  }
  struct Level {
    std::array<IndexSet, 256> red, green, blue;
  };
  std::vector<Level> levels_ = std::vector<Level>(kLevels);
};

// The palette's channels side by side, padded to whole blocks of eight, so
// that many entries are tested at once.
struct PaletteChannels {
  explicit PaletteChannels(const std::vector<Rgb>& palette) {
    for (size_t i = 0; i < palette.size(); ++i) {
      red_green[i] = palette[i].r | palette[i].g << 16;
      blue[i] = palette[i].b;
    }
  }
  // Red in the low 16 bits, green in the high.
  alignas(32) int32_t red_green[256] = {};
  alignas(32) int32_t blue[256] = {};
};

// The entries of `near` no farther than `limit` from the colour.
IndexSet WithinScalar(const uint8_t* rgba, int limit, const IndexSet& near,
                      const PaletteChannels& c) {
  IndexSet set{};
  for (int w = 0; w < 4; ++w) {
    for (uint64_t bits = near[w]; bits; bits &= bits - 1) {
      const int i = w * 64 + __builtin_ctzll(bits);
      const int dr = rgba[0] - (c.red_green[i] & 0xFFFF),
                dg = rgba[1] - (c.red_green[i] >> 16), db = rgba[2] - c.blue[i];
      if (dr * dr + dg * dg + db * db <= limit) {
        set[w] |= uint64_t{1} << (i & 63);
      }
    }
  }
  return set;
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
// The same, eight entries a step, over the blocks of eight with some of
// `near` (a set's bytes are its blocks, lowest first).
__attribute__((target("avx2"))) IndexSet WithinAvx2(const uint8_t* rgba,
                                                    int limit,
                                                    const IndexSet& near,
                                                    const PaletteChannels& c) {
  static_assert(sizeof(IndexSet) == 32);
  const __m256i rg = _mm256_set1_epi32(rgba[0] | rgba[1] << 16);
  const __m256i b = _mm256_set1_epi32(rgba[2]);
  const __m256i above = _mm256_set1_epi32(limit + 1);
  alignas(32) uint8_t wanted[32], within[32] = {};
  const __m256i sets =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near.data()));
  _mm256_store_si256(reinterpret_cast<__m256i*>(wanted), sets);
  for (uint32_t blocks = ~static_cast<uint32_t>(_mm256_movemask_epi8(
           _mm256_cmpeq_epi8(sets, _mm256_setzero_si256())));
       blocks; blocks &= blocks - 1) {
    const int block = __builtin_ctz(blocks);
    const __m256i d = SquaredDistances(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(c.red_green) +
                          block),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(c.blue) + block), rg,
        b);
    within[block] = static_cast<uint8_t>(
        wanted[block] &
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(above, d))));
  }
  IndexSet set;
  std::memcpy(set.data(), within, sizeof set);
  return set;
}
#endif

IndexSet WithinOf(const uint8_t* rgba, int limit, const IndexSet& near,
                  const PaletteChannels& c) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) return WithinAvx2(rgba, limit, near, c);
#endif
  return WithinScalar(rgba, limit, near, c);
}

// Runs `first` on the calling thread and `second` on a thread of its own
// (or after `first` when no thread can be started), and returns when both
// have; rethrows what either threw.
template <typename First, typename Second>
void RunSideBySide(First&& first, Second&& second) {
  std::exception_ptr error;
  std::thread other;
  try {
    other = std::thread([&] {
      try {
        second();
      } catch (...) {
        error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    first();
    second();
    return;
  }
  try {
    first();
  } catch (...) {
    other.join();
    throw;
  }
  other.join();
  if (error) std::rethrow_exception(error);
}

// Candidates of one palette for each of two threads, with the cells that
// earlier steps made (an empty one is made anew).
using CandidatesPair = std::array<std::optional<Candidates>, 2>;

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

// Moves every palette entry to the mean of the colours nearest to it (Lloyd
// iterations over every `stride`-th frame), which lowers the error of the
// remapped frames. Alternate frames are summed on two threads; the first
// iteration uses `made`, the candidates of the palette as it comes.
void RefinePalette(const std::vector<RgbaFrame>& frames, size_t stride,
                   int iterations, CandidatesPair made,
                   std::vector<Rgb>& palette) {
  for (int it = 0; it < iterations; ++it) {
    ColourSums sums(palette.size(), {0, 0, 0, 0});
    ColourSums more(palette.size(), {0, 0, 0, 0});
    for (std::optional<Candidates>& c : made) {
      if (it > 0 || !c) c.emplace(palette);
    }
    RunSideBySide(
        [&] { SumNearest(frames, 0, 2 * stride, *made[0], sums); },
        [&] { SumNearest(frames, stride, 2 * stride, *made[1], more); });
    for (size_t i = 0; i < palette.size(); ++i) {
      auto& sum = sums[i];
      for (int v = 0; v < 4; ++v) sum[v] += more[i][v];
      if (sum[3] == 0) continue;
      auto mean = [&](int64_t v) {
        return static_cast<uint8_t>((v + sum[3] / 2) / sum[3]);
      };
      palette[i] = {mean(sum[0]), mean(sum[1]), mean(sum[2])};
    }
  }
}

// Maps every frame to palette indices, one LZW string at a time. Each pixel
// may take any entry no more than `lossy_threshold` farther from its true
// colour than the nearest entry (or than the colour on screen), or the
// transparent index when the screen is that near. A bounded search of the
// LZW table from the pixel on finds the strings whose every pixel takes such
// an index, and the one coded is the one worth most: its length times what
// a pixel has lately cost to code (a code's worth of `rd_lambda` per byte,
// plus the error beyond the nearest colours, per pixel), less its own error
// beyond the nearest colours. Long strings win unless their error outweighs
// the codes they save. With a threshold of 0 a pixel takes its nearest
// colour, or keeps the screen when that is within `keep_bias` as near.
//
// Frames [begin, end) are mapped in order; the first of them shows all its
// pixels (nothing is kept from before it), so ranges can be mapped
// independently.
void RemapRange(const std::vector<RgbaFrame>& frames, size_t begin, size_t end,
                uint8_t transparent, int bits_per_pixel,
                const EncodeOptions& options, Candidates& candidates,
                const ChannelReach& reach, Indexed& out,
                int64_t* squared_error = nullptr) {
  const size_t n = static_cast<size_t>(frames[0].width) * frames[0].height;
  std::vector<Rgb> screen(n);
  // Per pixel of the frame: the error of keeping the screen (transparent),
  // the indices it may take, its nearest entry and that entry's error.
  std::vector<int> keep(n), nearest_d(n);
  std::vector<IndexSet> accepted(n);
  std::vector<uint8_t> nearest(n), own(n);
  const PaletteChannels channels(out.palette);
  // The search: a stack of trie nodes, one per depth, with the indices still
  // to try below each; the path to the node on top; the best string found.
  struct Node {
    IndexSet untried;
    int code;  // -1: above the single-index codes
    int depth, error;
    int first;  // tried before the others: the pixel's own choice, or -1
  };
  const size_t most_nodes =
      std::min(n, static_cast<size_t>(std::max(options.search_visits, 1))) + 1;
  std::vector<Node> stack(most_nodes);
  std::vector<uint8_t> path(n + 1), best_path(n + 1);
  LzwEncoder table(bits_per_pixel);
  // What coding a pixel has cost lately, in squared error: the codes'
  // worth and the error beyond the nearest colours, per pixel.
  double per_pixel = options.rd_lambda;
  for (size_t k = begin; k < end; ++k) {
    out.frames[k].reserve(n);
    table.Start(&out.frames[k]);
    const uint8_t* rgba = frames[k].rgba;
    for (size_t p = 0; p < n; ++p) {
      const uint8_t* src = rgba + 4 * p;
      const int closest = NearestOf(src, candidates.For(src));
      const int best_d = closest >> 8;
      const int i = closest & 255;
      keep[p] = k > begin && options.keep_screen ? Distance(src, screen[p])
                                                 : INT32_MAX >> 2;
      const int limit = std::min(best_d, keep[p]) + options.lossy_threshold;
      IndexSet near = reach.Around(src, limit);
      near[transparent >> 6] &= ~(uint64_t{1} << (transparent & 63));
      IndexSet& accept = accepted[p];
      accept = WithinOf(src, limit, near, channels);
      // The nearest entry is acceptable however far it lies, and the screen
      // within the threshold (or the bias) of the nearest.
      accept[i >> 6] |= uint64_t{1} << (i & 63);
      if (keep[p] <= std::max(limit, best_d + options.keep_bias)) {
        accept[transparent >> 6] |= uint64_t{1} << (transparent & 63);
      }
      nearest[p] = static_cast<uint8_t>(i);
      nearest_d[p] = best_d;
      // What the pixel takes when it starts a string: the screen when that
      // is near enough, else the nearest entry.
      own[p] = keep[p] <= best_d + options.keep_bias ? transparent : nearest[p];
    }
    // The error of index i at pixel q beyond that of the nearest entry;
    // keeping the screen counts the bias less, so that it wins where it is
    // nearly as near.
    auto error = [&](size_t q, int i) {
      return (i == transparent ? std::max(0, keep[q] - options.keep_bias)
                               : Distance(rgba + 4 * q, out.palette[i])) -
             nearest_d[q];
    };
    for (size_t p = 0; p < n;) {
      int best_depth = 0, best_error = INT32_MAX;
      double best_score = -1e300;
      // The path and the best string agree on their first `same` indices.
      int same = 0;
      // Puts a node on the stack whose indices are `set` at its pixel, its
      // pixel's own choice first.
      size_t nodes = 0;
      auto push = [&](int code, int depth, int total, const IndexSet& set) {
        Node& made = stack[nodes++];
        made.untried = set;
        made.code = code;
        made.depth = depth;
        made.error = total;
        made.first = -1;
        const int i = own[p + static_cast<size_t>(depth)];
        if (made.untried[i >> 6] >> (i & 63) & 1) {
          made.untried[i >> 6] &= ~(uint64_t{1} << (i & 63));
          made.first = i;
        }
      };
      // A string may start with any acceptable entry that some string
      // continues; one that none does is a string of one, which the nearest
      // entry (or the screen) codes as well with less error.
      {
        const uint64_t* continued = table.Continued();
        IndexSet root;
        for (int w = 0; w < 4; ++w) root[w] = continued[w] & accepted[p][w];
        root[nearest[p] >> 6] |= uint64_t{1} << (nearest[p] & 63);
        root[own[p] >> 6] |= uint64_t{1} << (own[p] & 63);
        push(-1, 0, 0, root);
      }
      for (int visits = 0; nodes > 0 && visits < options.search_visits;) {
        Node& top = stack[nodes - 1];
        int i = top.first;
        if (i >= 0) {
          top.first = -1;
        } else {
          int w = 0;
          while (w < 4 && top.untried[w] == 0) ++w;
          if (w == 4) {
            --nodes;
            continue;
          }
          i = w * 64 + __builtin_ctzll(top.untried[w]);
          top.untried[w] &= top.untried[w] - 1;
        }
        ++visits;
        const int depth = top.depth + 1;
        const size_t q = p + static_cast<size_t>(top.depth);
        const int total = top.error + error(q, i);
        const int code = top.code < 0 ? i : table.Child(top.code, i);
        path[static_cast<size_t>(top.depth)] = static_cast<uint8_t>(i);
        same = std::min(same, top.depth);
        const double score = depth * per_pixel - total;
        if (score > best_score) {
          best_score = score;
          best_depth = depth;
          best_error = total;
          std::copy(path.begin() + same, path.begin() + depth,
                    best_path.begin() + same);
          same = depth;
        }
        if (q + 1 < n) {
          const uint64_t* children = table.Children(code);
          const IndexSet& accept = accepted[q + 1];
          IndexSet next;
          for (int w = 0; w < 4; ++w) next[w] = children[w] & accept[w];
          if (next[0] | next[1] | next[2] | next[3]) {
            push(code, depth, total, next);
          }
        }
      }
      {
        const double code_cost = options.rd_lambda * table.CodeWidth() / 8.0;
        per_pixel =
            0.9 * per_pixel + 0.1 * (code_cost + best_error) / best_depth;
      }
      for (int d = 0; d < best_depth; ++d) {
        const uint8_t i = best_path[static_cast<size_t>(d)];
        table.Add(i);
        if (i != transparent) screen[p] = out.palette[i];
        if (squared_error) *squared_error += Distance(rgba + 4 * p, screen[p]);
        ++p;
      }
    }
    table.Finish();
  }
}

// Maps the two halves of the animation on two threads; the first frame of
// the second half is shown whole.
Indexed Remap(const std::vector<RgbaFrame>& frames, std::vector<Rgb> palette,
              const ChannelReach& reach, uint8_t transparent,
              int bits_per_pixel, const EncodeOptions& options) {
  Indexed out;
  out.palette = std::move(palette);
  out.frames.resize(frames.size());
  const size_t half = frames.size() < 4 ? frames.size() : frames.size() / 2;
  auto range = [&](size_t begin, size_t end) {
    Candidates candidates(out.palette);
    RemapRange(frames, begin, end, transparent, bits_per_pixel, options,
               candidates, reach, out);
  };
  RunSideBySide([&] { range(0, half); }, [&] { range(half, frames.size()); });
  return out;
}

void PutWord(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v & 255));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Lays out the GIF89a file: screen, global colour table of 2^table_bits
// entries, the loop-forever block, then per frame its control block (delay,
// transparency from the second frame on unless `transparent` is -1),
// descriptor and code stream in sub-blocks of at most 255 bytes.
std::vector<uint8_t> LayOutGifFile(const Indexed& indexed, int width,
                                   int height, int transparent, int table_bits,
                                   int code_bits, uint16_t delay) {
  size_t size = 13 + 3 * (size_t{1} << table_bits) + 19 + 1;
  for (const auto& codes : indexed.frames) {
    size += 8 + 10 + 1 + codes.size() + codes.size() / 255 + 2;
  }
  static const uint8_t kHeader[] = {'G', 'I', 'F', '8', '9', 'a'};
  std::vector<uint8_t> out(std::begin(kHeader), std::end(kHeader));
  out.reserve(size);
  PutWord(out, width);
  PutWord(out, height);
  // Global table present, 8 bits of colour resolution, table size.
  out.push_back(static_cast<uint8_t>(0x80 | 7 << 4 | (table_bits - 1)));
  out.push_back(0);  // background
  out.push_back(0);  // aspect ratio
  for (int i = 0; i < 1 << table_bits; ++i) {
    const Rgb c = i < static_cast<int>(indexed.palette.size())
                      ? indexed.palette[i]
                      : Rgb{0, 0, 0};
    out.insert(out.end(), {c.r, c.g, c.b});
  }
  static const uint8_t kLoop[] = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S',
                                  'C',  'A',  'P', 'E', '2', '.', '0',
                                  3,    1,    0,   0,   0};
  out.insert(out.end(), std::begin(kLoop), std::end(kLoop));
  for (size_t k = 0; k < indexed.frames.size(); ++k) {
    // Graphic control: disposal "leave in place", and from the second frame
    // on a transparent index for pixels that keep the screen.
    const bool keeps = k > 0 && transparent >= 0;
    out.insert(out.end(),
               {0x21, 0xF9, 4, static_cast<uint8_t>(1 << 2 | keeps)});
    PutWord(out, delay);
    out.push_back(keeps ? static_cast<uint8_t>(transparent) : 0xFF);
    out.push_back(0);
    out.push_back(0x2C);  // image descriptor: the whole screen, no local table
    PutWord(out, 0);
    PutWord(out, 0);
    PutWord(out, width);
    PutWord(out, height);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(code_bits));
    const std::vector<uint8_t>& codes = indexed.frames[k];
    for (size_t at = 0; at < codes.size(); at += 255) {
      const size_t n = std::min<size_t>(255, codes.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), codes.begin() + at, codes.begin() + at + n);
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

// Bits of a colour table with room for `entries` entries.
int TableBits(int entries) {
  int bits = 1;
  while ((1 << bits) < entries) ++bits;
  return bits;
}

// The palette sizes and lossy thresholds a per-input choice tries.
constexpr int kPaletteSizes[] = {255, 127, 63};
constexpr int kThresholds[] = {0, 30, 80, 160};
// The middle half of the rows of every n-th frame is mapped to try a palette
// and a threshold: the globe fills the middle rows, and costs and errors
// rank the settings there as they do over whole frames, at half the work.
// Keeping the screen is tried on the middle quarter of the rows of each of
// those frames and the next.
constexpr size_t kTrialFrameStride = 15;

struct Setting {
  size_t palette = 0;
  int threshold = 0;
  bool keep = true;  // pixels may keep the screen
};

// Frames to try settings on: the middle `rows` rows of `run` consecutive
// frames from every `stride`-th frame on, mapped as one range (each frame
// showing what the one before it left) or in ranges of `run` frames (the
// first of each shown whole).
struct Trial {
  Trial(const std::vector<RgbaFrame>& frames, size_t stride, size_t run,
        int rows, bool one_range) {
    for (size_t k = 0; k + run <= frames.size(); k += stride) {
      if (!one_range || views.empty()) starts.push_back(views.size());
      for (size_t j = k; j < k + run; ++j) {
        RgbaFrame middle = frames[j];
        middle.height = std::min(rows, frames[j].height);
        middle.rgba += size_t{4} * frames[j].width *
                       ((frames[j].height - middle.height) / 2);
        views.push_back(middle);
      }
    }
    starts.push_back(views.size());
  }
  std::vector<RgbaFrame> views;
  std::vector<size_t> starts;  // of each range, and the end
};

// The palette, threshold and use of the screen of least rate-distortion
// cost (squared error plus `rd_lambda` per byte) on trials, found in three
// steps: the palette at a middle threshold on the middle rows of every n-th
// frame, then the threshold with that palette, then whether pixels keep the
// screen, on pairs of consecutive frames (the only frames where keeping the
// screen shows what it costs and saves). The only ones when there is
// nothing to choose from. Leaves in `chosen` the candidates of the chosen
// palette that the trials made.
Setting ChooseSetting(const std::vector<RgbaFrame>& frames,
                      const std::vector<std::vector<Rgb>>& palettes,
                      const std::vector<ChannelReach>& reaches,
                      const std::vector<int>& thresholds,
                      const EncodeOptions& options, CandidatesPair& chosen) {
  if (palettes.size() * thresholds.size() == 1) {
    return {0, thresholds[0], options.keep_screen};
  }
  const int height = frames[0].height;
  const Trial spread(frames, kTrialFrameStride, 1, (height + 1) / 2, true);
  const Trial pairs(frames, kTrialFrameStride, 2, std::max(1, height / 4),
                    false);
  // The cost of each setting on `trial`, with the candidates it is given;
  // those before `split` on this thread, the others beside them.
  auto costs_of = [&](const Trial& trial, const std::vector<Setting>& settings,
                      const std::vector<Candidates*>& candidates,
                      size_t split) {
    std::vector<double> costs(settings.size());
    auto try_settings = [&](size_t first, size_t end) {
      for (size_t s = first; s < end; ++s) {
        const std::vector<Rgb>& palette = palettes[settings[s].palette];
        const int transparent = static_cast<int>(palette.size());
        const int code_bits = std::max(TableBits(transparent + 1), 2);
        EncodeOptions tried = options;
        tried.lossy_threshold = settings[s].threshold;
        tried.keep_screen = settings[s].keep;
        Indexed out;
        out.palette = palette;
        out.frames.resize(trial.views.size());
        int64_t squared_error = 0;
        for (size_t r = 0; r + 1 < trial.starts.size(); ++r) {
          RemapRange(trial.views, trial.starts[r], trial.starts[r + 1],
                     static_cast<uint8_t>(transparent), code_bits, tried,
                     *candidates[s], reaches[settings[s].palette], out,
                     &squared_error);
        }
        // The colour table counts whole against the codes of a trial that
        // is a thirtieth of the animation: a strong lean to smaller palettes.
        // Counting it once, scaled to the whole animation, measured worse on
        // the development set (bench/gif_devset.sh: +1.50 dB against +1.64
        // over the frontier, the Milky Way at -0.91), and so did picking
        // each input's setting by its whole animation's cost (+1.33).
        size_t bytes = 3u << TableBits(transparent + 1);
        for (const auto& codes : out.frames) bytes += codes.size();
        costs[s] =
            static_cast<double>(squared_error) +
            static_cast<double>(options.rd_lambda) * static_cast<double>(bytes);
      }
    };
    RunSideBySide([&] { try_settings(0, split); },
                  [&] { try_settings(split, settings.size()); });
    return costs;
  };
  auto least = [](const std::vector<double>& costs) {
    return static_cast<size_t>(std::min_element(costs.begin(), costs.end()) -
                               costs.begin());
  };
  const int middle = thresholds[thresholds.size() / 2];
  std::vector<Setting> settings;
  std::vector<Candidates> made;
  std::vector<Candidates*> used;
  made.reserve(palettes.size());
  for (size_t i = 0; i < palettes.size(); ++i) {
    made.emplace_back(palettes[i]);
    settings.push_back({i, middle});
    used.push_back(&made[i]);
  }
  // The largest palette costs about as much to try as the two others.
  std::vector<double> costs = costs_of(spread, settings, used, 1);
  const size_t palette = least(costs);
  const double middle_cost = costs[palette];
  // The other thresholds with that palette, whose candidates are kept: the
  // trials on this thread take them, those beside it a copy.
  chosen[0].emplace(std::move(made[palette]));
  chosen[1].emplace(*chosen[0]);
  settings.clear();
  used.clear();
  for (const int threshold : thresholds) {
    if (threshold != middle) settings.push_back({palette, threshold});
  }
  // The highest threshold costs about as much as the lower ones together.
  const size_t split = std::max<size_t>(settings.size(), 1) - 1;
  for (size_t s = 0; s < settings.size(); ++s) {
    used.push_back(&*chosen[s < split ? 0 : 1]);
  }
  costs = costs_of(spread, settings, used, split);
  settings.push_back({palette, middle});
  costs.push_back(middle_cost);
  Setting best = settings[least(costs)];
  // Keeping the screen or not, side by side.
  Setting plain = best;
  plain.keep = false;
  costs = costs_of(pairs, {best, plain}, {&*chosen[0], &*chosen[1]}, 1);
  return costs[1] < costs[0] ? plain : best;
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
  // libimagequant does not survive every allocation failure inside it, so
  // the memory the encoding needs is asked for up front: without it the
  // encoding fails at once, out of memory. The heap keeps it for the
  // encoding's own blocks.
  if (void* headroom = std::malloc(kEncodingHeadroom)) {
    std::free(headroom);
  } else {
    return OutOfMemory();
  }
  // The palette sizes and thresholds tried, or the ones the options fix.
  std::vector<int> sizes{options.max_colors};
  std::vector<int> thresholds{options.lossy_threshold};
  if (options.choose_per_input) {
    sizes.assign(std::begin(kPaletteSizes), std::end(kPaletteSizes));
    thresholds.assign(std::begin(kThresholds), std::end(kThresholds));
  }
  // The first palette on this thread, the others beside it; errno (which
  // is the thread's own) tells a lack of memory on either.
  std::optional<std::vector<std::vector<Rgb>>> palettes, others;
  int others_errno = 0;
  RunSideBySide([&] { palettes = BuildPalettes(frames, options, {sizes[0]}); },
                [&] {
                  others = BuildPalettes(frames, options,
                                         {sizes.begin() + 1, sizes.end()});
                  if (!others) others_errno = errno;
                });
  if (!palettes) return std::nullopt;
  if (!others) {
    errno = others_errno;
    return std::nullopt;
  }
  for (std::vector<Rgb>& palette : *others) {
    palettes->push_back(std::move(palette));
  }
  std::vector<ChannelReach> reaches;
  for (std::vector<Rgb>& palette : *palettes) {
    if (palette.empty() || palette.size() > 255) return std::nullopt;
    if (palettes->size() > 1) {
      reaches.emplace_back(palette, static_cast<int>(palette.size()));
    }
  }
  // The choice is made on the palettes as quantised; only the chosen one is
  // refined.
  CandidatesPair candidates;
  const Setting chosen = ChooseSetting(frames, *palettes, reaches, thresholds,
                                       options, candidates);
  reaches.clear();
  EncodeOptions settled = options;
  settled.lossy_threshold = chosen.threshold;
  settled.keep_screen = chosen.keep;
  std::vector<Rgb> palette = std::move((*palettes)[chosen.palette]);
  RefinePalette(frames, std::max(1, options.refine_frame_stride),
                options.refine_iterations, std::move(candidates), palette);
  const int transparent = static_cast<int>(palette.size());
  const ChannelReach reach(palette, transparent);
  const int bits = TableBits(transparent + 1);
  const int code_bits = std::max(bits, 2);
  const Indexed indexed =
      Remap(frames, std::move(palette), reach,
            static_cast<uint8_t>(transparent), code_bits, settled);
  return LayOutGifFile(indexed, width, height,
                       settled.keep_screen ? transparent : -1, bits, code_bits,
                       delay);
}

}  // namespace globespin::imgctl
