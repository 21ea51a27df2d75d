// Colour search: which palette entries a pixel may take.
//
//   Candidates  the entries that can be nearest to some colour of a small
//               cell of the colour cube, or within a slack of that, made
//               cell by cell as colours come;
//   NearestOf   the nearest of those candidates to one colour;
//   ChoicesOf   the nearest of them and those within a limit of the colour
//               that the lossy remap may code it with, in one pass.
//
// NearestOf and ChoicesOf use AVX2 where the processor has it
// (platform/vector_extensions.h) and give exactly what their scalar twins,
// NearestScalar and ChoicesScalar, give. The threads that search one
// palette share its Candidates (see the class).
#ifndef GLOBESPIN_GIF_COLOUR_SEARCH_H_
#define GLOBESPIN_GIF_COLOUR_SEARCH_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "gif/colour.h"
#include "gif/encode.h"
#include "platform/vector_extensions.h"

namespace globespin::gif {

// The palette entries worth trying for a colour. The colour cube is cut into
// 16^3 cells; a cell, made when a colour first falls into it, lists every
// entry that can be nearest to some colour of the cell, or with a slack
// within the slack of the nearest's distance there: usually a handful. An
// entry is left out when it is farther from the cell than some entry is from
// all of it, plus the slack, or when one of the few entries least far from
// all of the cell is more than the slack nearer than it to every colour of
// the cell. Entries left out of a cell are left out of every smaller cell
// inside it, so a cell's list is picked from the list of the 8^3 cell around
// it, and that from the 4^3 cell around that; a fine cell of many
// candidates is cut into eight halves (32^3 cells) listed the same way.
// Lists keep the palette's order.
//
// One object serves all the threads that search one palette, so that each
// cell is made once: For() may be called from several threads at once. A
// made cell is read without a lock; cells are made one at a time, under a
// lock, and never move once made.
class Candidates {
 public:
  // `slack`: a squared distance (below 0 counts as 0).
  explicit Candidates(const std::vector<Rgb>& palette, int slack = 0);
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;

  // The candidates for a colour: `count` palette indices with their
  // channels beside them, red and green as one value (red in the low 16
  // bits, green in the high), and the bit of each index. The arrays are
  // readable up to the next multiple of kBlock entries, with indices of
  // INT32_MAX and channels of 0 beyond the count, and live as long as the
  // object.
  struct Halves;
  struct Span {
    const int32_t *index, *red_green, *blue;
    const uint64_t* bit;  // of the index in its word of an IndexSet
    // Per block of kBlock entries, the words of an IndexSet its indices are
    // in (in the palette's order, so word by word): the first in the low
    // four bits and the entries up to the end of it in bits 8 to 11 (kBlock
    // when the block is of one word). When two at most, the last in bits 4
    // to 7; when more, the sign bit is set and the entries up to the end of
    // the second and of the third word follow in bits 12 to 15 and 16 to 19.
    const int32_t* word;
    int count;
    // Of a fine cell with too many candidates: its eight halves, each made
    // when a colour first falls into it (null for the other cells).
    Halves* halves = nullptr;
  };
  struct Halves {
    std::atomic<const Span*> made[8] = {};
    Span spans[8];
  };
  // Eight entries, the 32-bit lanes of one AVX2 register, are tested at once.
  static constexpr int kBlock = 8;
  const Span& For(const uint8_t* rgba) {
    const Span* cell =
        fine_[CellOf(rgba, kFineBits)].load(std::memory_order_acquire);
    if (!cell) [[unlikely]] {
      cell = &MakeFine(rgba);
    }
    if (cell->halves) {
      const Span* half =
          cell->halves->made[HalfOf(rgba)].load(std::memory_order_acquire);
      if (!half) [[unlikely]] {
        half = &MakeHalf(rgba);
      }
      return *half;
    }
    return *cell;
  }

 private:
  // Bits per channel of the three levels of cells. Each level halves the
  // side of the one around it, so a cell's list is picked from a list that
  // is already short; 16^3 fine cells keep the lists at a handful of entries
  // while the cells a turning globe touches are still few enough to make.
  static constexpr int kFineBits = 4;
  static constexpr int kMiddleBits = 3;
  static constexpr int kCoarseBits = 2;
  static constexpr size_t kFineCells = size_t{1} << 3 * kFineBits;
  // A fine cell of more candidates than this is halved along each channel
  // (where the palette is dense, as in dark frames), so that its colours
  // are held against fewer.
  static constexpr int kMostUnhalved = 32;
  // How many of the entries least far from all of a cell each entry is
  // held against: a few rule out nearly all that any would.
  static constexpr int kRulers = 4;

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
      square.push_back(c.r * c.r + c.g * c.g + c.b * c.b);
    }
    size_t size() const { return index.size(); }
    void clear() {
      index.clear();
      red.clear();
      green.clear();
      blue.clear();
      square.clear();
    }
    std::vector<uint8_t> index;
    std::vector<int16_t> red, green, blue;
    std::vector<int> square;  // of each entry's channels, summed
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
  // Which half of its fine cell a colour is in.
  static int HalfOf(const uint8_t* rgba) {
    constexpr int shift = 7 - kFineBits;
    return (rgba[0] >> shift & 1) << 2 | (rgba[1] >> shift & 1) << 1 |
           (rgba[2] >> shift & 1);
  }

  // Appends to `to` those of the entries [first, first + n) of `from` that
  // the cell (of `bits` bits per channel) lists.
  Cell Build(int cell, int bits, const Lists& from, size_t first, size_t n,
             Lists& to);

  // The cell of `level` (of `bits` bits per channel) around the colour,
  // made from the next coarser level's cell if it is new. Under the lock.
  const Cell& Find(const uint8_t* rgba, Level& level, int bits);

  // Make the fine cell around the colour, and the half of it, unless
  // another thread has, and return it. Under the lock.
  const Span& MakeFine(const uint8_t* rgba);
  const Span& MakeHalf(const uint8_t* rgba);
  // Copies fine_list_, padded to whole blocks, into the blocks, and
  // publishes it as `span` in `slot`.
  const Span& Publish(int count, Span& span, std::atomic<const Span*>& slot);

  const int slack_;
  // The coarse and middle levels, read and made under the lock only.
  Lists all_;
  Level coarse_{kCoarseBits}, middle_{kMiddleBits};
  std::vector<int> near_, far_;
  Lists fine_list_;  // the fine cell being made
  // The fine cells: published once made, their lists in blocks that never
  // move.
  std::unique_ptr<std::atomic<const Span*>[]> fine_;
  std::unique_ptr<Span[]> fine_spans_;
  std::vector<std::unique_ptr<Halves>> halves_;
  std::vector<std::unique_ptr<int32_t[]>> blocks_;
  size_t block_used_ = 0, block_size_ = 0;
  std::mutex making_;
};

// Bit sets of palette indices (bit i of word w: index 64 w + i).
using IndexSet = std::array<uint64_t, 4>;

namespace colour_search_internal {

inline void Insert(IndexSet& set, int i) {
  set[i >> 6] |= uint64_t{1} << (i & 63);
}

// The choices of a colour whose nearest candidate and limit are known, one
// candidate at a time.
inline int ChoicesFrom(const uint8_t* rgba, const Candidates::Span& c,
                       int nearest, int limit, IndexSet& near) {
  near = {};
  for (int k = 0; k < c.count; ++k) {
    const int dr = rgba[0] - (c.red_green[k] & 0xFFFF),
              dg = rgba[1] - (c.red_green[k] >> 16), db = rgba[2] - c.blue[k];
    if (dr * dr + dg * dg + db * db <= limit &&
        std::max({std::abs(dr), std::abs(dg), std::abs(db)}) <= 128) {
      Insert(near, c.index[k]);
    }
  }
  Insert(near, nearest & 255);
  return nearest;
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
// The packed values (squared distance << 8 | index) of the eight candidates
// of `c` from k on to the colour whose red and green are `red_green` (as
// 16-bit pairs in 32-bit lanes) and blue `blue`: two multiply-adds of 16-bit
// differences. Lanes beyond the count hold INT32_MAX (the index there is
// INT32_MAX, and distances are below 2^23).
__attribute__((target("avx2"))) inline __m256i PackedDistances(
    const Candidates::Span& c, int k, __m256i red_green, __m256i blue) {
  const __m256i drg = _mm256_sub_epi16(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.red_green + k)),
      red_green);
  const __m256i db = _mm256_sub_epi16(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.blue + k)), blue);
  const __m256i d =
      _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
  return _mm256_or_si256(
      _mm256_slli_epi32(d, 8),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.index + k)));
}

// The bits of eight entries (two vectors of four 64-bit lanes) where
// `lanes` (eight 32-bit lanes of all ones or zeros) is set, ORed together.
__attribute__((target("avx2"))) inline uint64_t FoldBits(__m256i bits_low,
                                                         __m256i bits_high,
                                                         __m256i lanes) {
  const __m256i bits = _mm256_or_si256(
      _mm256_and_si256(bits_low,
                       _mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes))),
      _mm256_and_si256(bits_high, _mm256_cvtepi32_epi64(
                                      _mm256_extracti128_si256(lanes, 1))));
  const __m128i half = _mm_or_si128(_mm256_castsi256_si128(bits),
                                    _mm256_extracti128_si256(bits, 1));
  return static_cast<uint64_t>(
      _mm_cvtsi128_si64(_mm_or_si128(half, _mm_unpackhi_epi64(half, half))));
}

// The least of the eight lanes.
__attribute__((target("avx2"))) inline int Least(__m256i v) {
  __m128i m =
      _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}
#endif

}  // namespace colour_search_internal

// The nearest of some candidates to the colour `rgba`, packed as
// (squared distance << 8 | index) with ties going to the lowest index.
inline int NearestScalar(const uint8_t* rgba, const Candidates::Span& c) {
  int nearest = INT32_MAX;
  for (int k = 0; k < c.count; ++k) {
    const int dr = rgba[0] - (c.red_green[k] & 0xFFFF),
              dg = rgba[1] - (c.red_green[k] >> 16), db = rgba[2] - c.blue[k];
    nearest =
        std::min(nearest, (dr * dr + dg * dg + db * db) << 8 | c.index[k]);
  }
  return nearest;
}
#if defined(GLOBESPIN_X86_EXTENSIONS)
// Eight candidates a step, and the minimum across lanes and steps.
__attribute__((target("avx2"))) inline int NearestAvx2(
    const uint8_t* rgba, const Candidates::Span& c) {
  static_assert(Candidates::kBlock == 8);
  const __m256i rg = _mm256_set1_epi32(rgba[0] | rgba[1] << 16);
  const __m256i b = _mm256_set1_epi32(rgba[2]);
  __m256i best = _mm256_set1_epi32(INT32_MAX);
  for (int k = 0; k < c.count; k += 8) {
    best = _mm256_min_epi32(
        best, colour_search_internal::PackedDistances(c, k, rg, b));
  }
  return colour_search_internal::Least(best);
}
#endif

// The same, with the processor's vector extensions if it has them.
inline int NearestOf(const uint8_t* rgba, const Candidates::Span& c) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) return NearestAvx2(rgba, c);
#endif
  return NearestScalar(rgba, c);
}

// What a pixel may take in the lossy remap. Of the candidates `c` of the
// colour `rgba`, made with a slack of at least `threshold`: returns the
// nearest, packed as NearestOf packs it, and sets `near` to the nearest and
// every candidate no farther than min(the nearest's distance, keep) +
// threshold (beyond 128^2, also within 128 of the colour in every channel).
// `keep` is at least 0 and `threshold` within 2^20 either way.
inline int ChoicesScalar(const uint8_t* rgba, const Candidates::Span& c,
                         int keep, int threshold, IndexSet& near) {
  const int nearest = NearestScalar(rgba, c);
  return colour_search_internal::ChoicesFrom(
      rgba, c, nearest, std::min(nearest >> 8, keep) + threshold, near);
}
#if defined(GLOBESPIN_X86_EXTENSIONS)
// Two passes over blocks of eight: the candidates' packed distances (lanes
// beyond the count at the largest value) and their minimum, then the lanes
// within the limit.
__attribute__((target("avx2"))) inline int ChoicesAvx2(
    const uint8_t* rgba, const Candidates::Span& c, int keep, int threshold,
    IndexSet& near) {
  using namespace colour_search_internal;
  static_assert(Candidates::kBlock == 8);
  const __m256i rg = _mm256_set1_epi32(rgba[0] | rgba[1] << 16);
  const __m256i b = _mm256_set1_epi32(rgba[2]);
  alignas(32) int32_t packed[256];
  __m256i least = _mm256_set1_epi32(INT32_MAX);
  for (int k = 0; k < c.count; k += 8) {
    const __m256i p = PackedDistances(c, k, rg, b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(packed + k), p);
    least = _mm256_min_epi32(least, p);
  }
  const int nearest = Least(least);
  const int limit = std::min(nearest >> 8, keep) + threshold;
  // Beyond 128^2 the channels are checked one by one.
  if (limit > 128 * 128) return ChoicesFrom(rgba, c, nearest, limit, near);
  near = {};
  // Within the limit: packed below (limit + 1) << 8. Each block's bits are
  // ORed into its words whether or not any lane is in: a test would be a
  // branch that the processor cannot foresee (it costs more time than the
  // folds it saves, though fewer instructions).
  const __m256i above = _mm256_set1_epi32((limit + 1) << 8);
  for (int k = 0; k < c.count; k += 8) {
    const __m256i p =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(packed + k));
    const __m256i in = _mm256_cmpgt_epi32(above, p);
    const int words = c.word[k / 8];
    if (words >= 0) {
      // The block's bits in its first word, and in its last, each ORed
      // across lanes.
      const __m256i bits_low =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.bit + k));
      const __m256i bits_high =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.bit + k + 4));
      const __m256i first_word =
          _mm256_cmpgt_epi32(_mm256_set1_epi32(words >> 8),
                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      near[static_cast<size_t>(words & 15)] |=
          FoldBits(bits_low, bits_high, _mm256_and_si256(in, first_word));
      if (words >> 8 < 8) {
        near[static_cast<size_t>(words >> 4 & 15)] |=
            FoldBits(bits_low, bits_high, _mm256_andnot_si256(first_word, in));
      }
      continue;
    }
    // Three words or four: each word's entries ORed into it.
    const __m256i bits_low =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.bit + k));
    const __m256i bits_high =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.bit + k + 4));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i before = _mm256_setzero_si256();
    for (int w = words & 15, i = 0; w < 4; ++w, ++i) {
      const __m256i upto = _mm256_cmpgt_epi32(
          _mm256_set1_epi32(i < 3 ? words >> (8 + 4 * i) & 15 : 8), lane);
      near[static_cast<size_t>(w)] |=
          FoldBits(bits_low, bits_high,
                   _mm256_and_si256(in, _mm256_andnot_si256(before, upto)));
      before = upto;
    }
  }
  Insert(near, nearest & 255);
  return nearest;
}
#endif

// The same, with the processor's vector extensions if it has them.
inline int ChoicesOf(const uint8_t* rgba, const Candidates::Span& c, int keep,
                     int threshold, IndexSet& near) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) return ChoicesAvx2(rgba, c, keep, threshold, near);
#endif
  return ChoicesScalar(rgba, c, keep, threshold, near);
}

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_COLOUR_SEARCH_H_
