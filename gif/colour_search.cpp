/*
 * Finds, for a pixel's colour, the nearest palette entry and the set of entries within a squared
 * distance. Nearest search pulls each new colour through three nested grids: a fine cell is
 * filtered from its middle cell, that from its coarse cell, and that from the whole palette, with
 * scratch lists shared under one mutex and finished fine cells published through atomic pointers.
 * Distance search starts from bit sets tabulated per channel value, which the caller intersects
 * before the exact test here. Indices are held in 8 bits and sets in 256, so a palette may have at
 * most 256 entries.
 */
#include "gif/colour_search.h"

#include <cstring>

namespace globespin::gif {

// The trailing parentheses zero the pointers, and null is what For() takes as "not made yet". The
// spans themselves stay unset until MakeFine fills them.
Candidates::Candidates(const std::vector<Rgb>& palette)
    : fine_(new std::atomic<const Span*>[kFineCells]()),
      fine_spans_(new Span[kFineCells]) {
  for (size_t i = 0; i < palette.size(); ++i) {
    all_.Add(static_cast<uint8_t>(i), palette[i]);
  }
}

const Candidates::Cell& Candidates::Find(const uint8_t* rgba, Level& level,
                                         int bits) {
  const int id = CellOf(rgba, bits);
  Cell& cell = level[id];
  // Recursion goes one level coarser and stops at the coarse level, whose source is the whole
  // palette. Build therefore appends to a different level from the one it reads, so growth of the
  // target cannot invalidate the source pointers. The reference `cell` stays good because a
  // level's cell array is never resized.
  if (cell.count < 0) {
    if (bits == kCoarseBits) {
      cell = Build(id, bits, all_, 0, all_.size(), level);
    } else {
      const Cell& from = Find(rgba, coarse_, bits - 1);
      cell = Build(id, bits, coarse_, static_cast<size_t>(from.first),
                   static_cast<size_t>(from.count), level);
    }
  }
  return cell;
}

const Candidates::Span& Candidates::MakeFine(const uint8_t* rgba) {
  std::lock_guard<std::mutex> lock(making_);
  const int id = CellOf(rgba, kFineBits);
  // Another thread may have made this cell between the caller's load and the lock. A relaxed load
  // is enough here, since the maker stored the pointer while holding the same mutex.
  if (const Span* made = fine_[id].load(std::memory_order_relaxed)) {
    return *made;
  }
  const Cell& from = Find(rgba, middle_, kMiddleBits);
  fine_list_.clear();
  const Cell cell =
      Build(id, kFineBits, middle_, static_cast<size_t>(from.first),
            static_cast<size_t>(from.count), fine_list_);
  // The list, padded to whole blocks, copied into a block of its own kind:
  // red, green and blue (16 bits each), then the indices.
  const size_t n = fine_list_.size();
  // The padded n is a multiple of 8, so sizes are multiples of 56 bytes and each cell starts
  // suitably aligned for its 16-bit arrays; five candidates pad to eight and take 56 bytes. The
  // byte-wide indices go last for the same reason.
  const size_t bytes = n * (3 * sizeof(int16_t) + 1);
  if (block_size_ - block_used_ < bytes) {
    // Blocks of 64 KB hold some forty cells of the longest lists.
    block_size_ = std::max<size_t>(bytes, size_t{64} << 10);
    blocks_.emplace_back(new uint8_t[block_size_]);
    block_used_ = 0;
  }
  uint8_t* at = blocks_.back().get() + block_used_;
  block_used_ += bytes;
  auto* red = reinterpret_cast<int16_t*>(at);
  std::copy(fine_list_.red.begin(), fine_list_.red.end(), red);
  std::copy(fine_list_.green.begin(), fine_list_.green.end(), red + n);
  std::copy(fine_list_.blue.begin(), fine_list_.blue.end(), red + 2 * n);
  auto* index = reinterpret_cast<uint8_t*>(red + 3 * n);
  std::copy(fine_list_.index.begin(), fine_list_.index.end(), index);
  Span& span = fine_spans_[id];
  // The count leaves out the padding. The span must be complete before the release store below,
  // which pairs with the acquire load in For() so that a lock-free reader sees the span and its
  // arrays filled.
  span = {index, red, red + n, red + 2 * n, cell.count};
  fine_[id].store(&span, std::memory_order_release);
  return span;
}

// Keeps an entry unless another is closer at every colour of the cell. `near_` gets each entry's
// squared distance to the closest point of the cell, `far_` that to its farthest corner; the
// smallest `far_` is a distance some entry never exceeds, so an entry whose `near_` is larger
// cannot win. The entry that sets the bound always passes, so a non-empty source gives a non-empty
// list.
Candidates::Cell Candidates::Build(int cell, int bits, const Lists& from,
                                   size_t first, size_t n, Lists& to) {
  near_.assign(n, 0);
  far_.assign(n, 0);
  const int mask = (1 << bits) - 1, shift = 8 - bits;
  const int lo[3] = {(cell >> (2 * bits)) << shift,
                     ((cell >> bits) & mask) << shift, (cell & mask) << shift};
  const int16_t* channel[3] = {from.red.data() + first,
                               from.green.data() + first,
                               from.blue.data() + first};
  int* near = near_.data();
  int* far = far_.data();
  for (int a = 0; a < 3; ++a) {
    const int low = lo[a], high = lo[a] + (1 << shift) - 1;
    const int16_t* v = channel[a];
    for (size_t k = 0; k < n; ++k) {
      // For a fine cell spanning 16 to 31 in this channel, an entry at 40 is 9 from the near side
      // and 24 from the far one. An entry inside the span has 0 here.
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
    // Equality is kept because such an entry can tie for nearest, and ties must go to the lowest
    // index.
    if (near[k] <= bound) {
      to.Add(from.index[first + k],
             {static_cast<uint8_t>(from.red[first + k]),
              static_cast<uint8_t>(from.green[first + k]),
              static_cast<uint8_t>(from.blue[first + k])});
    }
  }
  // Counted before padding, so that the filler entries are never taken for candidates.
  made.count = static_cast<int>(to.size()) - made.first;
  if (bits == kFineBits) {
    // Room for whole blocks (see Span).
    while ((to.size() - made.first) % kBlock != 0) to.Add(0, {0, 0, 0});
  }
  return made;
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
namespace {

// Squared distances of eight colours to one, from their red and green as
// 16-bit pairs in 32-bit lanes and their blue in the low halves: two
// multiply-adds of 16-bit differences.
__attribute__((target("avx2"))) inline __m256i SquaredDistances(
    __m256i red_green, __m256i blue, __m256i colour_red_green,
    __m256i colour_blue) {
  // Channel differences lie within -255 to 255 and fit 16 bits. The multiply-add squares each half
  // and sums the pair, giving red plus green; the high halves of the blue lanes are zero on both
  // sides and add nothing.
  const __m256i drg = _mm256_sub_epi16(red_green, colour_red_green);
  const __m256i db = _mm256_sub_epi16(blue, colour_blue);
  return _mm256_add_epi32(_mm256_madd_epi16(drg, drg),
                          _mm256_madd_epi16(db, db));
}

}  // namespace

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
    // Interleaving puts red in the low and green in the high half of each lane, matching the
    // layout of `rg`.
    const __m256i red_green = _mm256_set_m128i(_mm_unpackhi_epi16(red, green),
                                               _mm_unpacklo_epi16(red, green));
    const __m256i blue = _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.blue + k)));
    const __m256i d = SquaredDistances(red_green, blue, rg, b);
    const __m256i index = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.index + k)));
    // With 13 candidates the second step has 5 left, so lanes 0 to 4 count and 5 to 7 become
    // INT32_MAX. Otherwise the padding, black with index 0, could win.
    const __m256i valid =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(c.count - k), lanes);
    best = _mm256_min_epi32(
        best,
        _mm256_blendv_epi8(
            none, _mm256_or_si256(_mm256_slli_epi32(d, 8), index), valid));
  }
  // Folds eight lanes to four, then two, then one.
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
    // With the distance above the index, one integer minimum compares distance first and index
    // second: distance 5 gives 1283 for entry 3 and 1287 for entry 7. The largest distance,
    // 195075, still fits an int after the shift.
    nearest =
        std::min(nearest, (dr * dr + dg * dg + db * db) << 8 | c.index[k]);
  }
  return nearest;
}

std::vector<int> NearestOfFrames(const std::vector<RgbaFrame>& frames,
                                 Candidates& candidates) {
  std::vector<int> nearest;
  if (frames.empty()) return nearest;
  nearest.reserve(frames.size() * static_cast<size_t>(frames[0].width) *
                  frames[0].height);
  for (const RgbaFrame& f : frames) {
    const uint8_t* src = f.rgba;
    const size_t n = static_cast<size_t>(f.width) * f.height;
    for (size_t p = 0; p < n; ++p, src += 4) {
      nearest.push_back(NearestOf(src, candidates.For(src)));
    }
  }
  return nearest;
}

ChannelReach::ChannelReach(const std::vector<Rgb>& palette, int always) {
  // Per channel, the entries whose value is at most v, for every v: the
  // entries within a reach r of v are then those at most v + r less those
  // at most v - r - 1 (an entry is in both or only in the first, so an
  // exclusive or takes the second away).
  std::array<IndexSet, 256> upto[3] = {};
  for (size_t i = 0; i < palette.size(); ++i) {
    const int channel[3] = {palette[i].r, palette[i].g, palette[i].b};
    for (int a = 0; a < 3; ++a) {
      // Entry 70, for example, is bit 6 of word 1.
      upto[a][channel[a]][i >> 6] |= uint64_t{1} << (i & 63);
    }
  }
  for (auto& sets : upto) {
    for (int v = 1; v < 256; ++v) {
      for (int w = 0; w < 4; ++w) sets[v][w] |= sets[v - 1][w];
    }
  }
  for (int l = 0; l < kLevels; ++l) {
    const int side = kSides[l];
    std::array<IndexSet, 256>* sets[3] = {&levels_[l].red, &levels_[l].green,
                                          &levels_[l].blue};
    for (int a = 0; a < 3; ++a) {
      for (int v = 0; v < 256; ++v) {
        // For v = 100 and a reach of 16, the entries up to 116 less those up to 83 leave 84 to
        // 116. Near 0 there is nothing to subtract, and near 255 the upper end is clamped.
        const IndexSet& high = upto[a][std::min(255, v + side)];
        IndexSet& set = (*sets[a])[v];
        if (v - side - 1 >= 0) {
          const IndexSet& low = upto[a][v - side - 1];
          for (int w = 0; w < 4; ++w) set[w] = high[w] ^ low[w];
        } else {
          set = high;
        }
        // Set in all three channels, so that it survives the ANDs in Around() whatever the colour.
        set[always >> 6] |= uint64_t{1} << (always & 63);
      }
    }
  }
}

IndexSet WithinScalar(const uint8_t* rgba, int limit, const IndexSet& near,
                      const PaletteChannels& c) {
  IndexSet set{};
  for (int w = 0; w < 4; ++w) {
    // Each pass clears the lowest set bit, so the cost follows the number of entries in `near`,
    // not the palette size.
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
// Eight entries a step, over the blocks of eight with some of `near` (a
// set's bytes are its blocks, lowest first).
__attribute__((target("avx2"))) IndexSet WithinAvx2(const uint8_t* rgba,
                                                    int limit,
                                                    const IndexSet& near,
                                                    const PaletteChannels& c) {
  static_assert(sizeof(IndexSet) == 32);
  const __m256i rg = _mm256_set1_epi32(rgba[0] | rgba[1] << 16);
  const __m256i b = _mm256_set1_epi32(rgba[2]);
  // AVX2 compares 32-bit integers for greater-than only, so "at most limit" is tested as limit + 1
  // > d; limit must stay below INT32_MAX.
  const __m256i above = _mm256_set1_epi32(limit + 1);
  alignas(32) uint8_t wanted[32], within[32] = {};
  const __m256i sets =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near.data()));
  _mm256_store_si256(reinterpret_cast<__m256i*>(wanted), sets);
  // One bit per non-empty byte of the set. If `near` holds only entry 70, only bit 8 is set and
  // just entries 64 to 71 are measured.
  for (uint32_t blocks = ~static_cast<uint32_t>(_mm256_movemask_epi8(
           _mm256_cmpeq_epi8(sets, _mm256_setzero_si256())));
       blocks; blocks &= blocks - 1) {
    const int block = __builtin_ctz(blocks);
    const __m256i d = SquaredDistances(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(c.red_green) +
                          block),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(c.blue) + block), rg,
        b);
    // The sign bits of the eight comparison lanes form one byte of the result. The AND drops
    // entries of the block that are close enough but were not in `near`; skipped blocks keep their
    // zero.
    within[block] = static_cast<uint8_t>(
        wanted[block] &
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(above, d))));
  }
  IndexSet set;
  std::memcpy(set.data(), within, sizeof set);
  return set;
}
#endif

}  // namespace globespin::gif
