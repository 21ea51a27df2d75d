#include "gif/colour_search.h"

#include <cstdlib>

namespace globespin::gif {

Candidates::Candidates(const std::vector<Rgb>& palette, int slack)
    : slack_(std::clamp(slack, 0, 3 * 255 * 255)),
      fine_(new std::atomic<const Span*>[kFineCells]()),
      fine_spans_(new Span[kFineCells]) {
  for (size_t i = 0; i < palette.size(); ++i) {
    all_.Add(static_cast<uint8_t>(i), palette[i]);
  }
}

const Candidates::Cell& Candidates::Find(const uint8_t* rgba, Level& level,
                                         int bits) {
  const int id = CellOf(rgba, bits);
  Cell& cell = level[id];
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
  if (const Span* made = fine_[id].load(std::memory_order_relaxed)) {
    return *made;
  }
  const Cell& from = Find(rgba, middle_, kMiddleBits);
  fine_list_.clear();
  const Cell cell =
      Build(id, kFineBits, middle_, static_cast<size_t>(from.first),
            static_cast<size_t>(from.count), fine_list_);
  // The list, padded to whole blocks, copied into a block of its own kind:
  // indices, red and green, blue.
  const size_t n = fine_list_.size();
  if (block_size_ - block_used_ < 3 * n) {
    // Blocks of 256 KB hold some eighty cells of the longest lists.
    block_size_ = std::max<size_t>(3 * n, size_t{64} << 10);
    blocks_.emplace_back(new int32_t[block_size_]);
    block_used_ = 0;
  }
  int32_t* index = blocks_.back().get() + block_used_;
  int32_t* red_green = index + n;
  int32_t* blue = red_green + n;
  block_used_ += 3 * n;
  for (size_t k = 0; k < n; ++k) {
    const bool in = k < static_cast<size_t>(cell.count);
    index[k] = in ? fine_list_.index[k] : INT32_MAX;
    red_green[k] = fine_list_.red[k] | fine_list_.green[k] << 16;
    blue[k] = fine_list_.blue[k];
  }
  Span& span = fine_spans_[id];
  span = {index, red_green, blue, cell.count};
  fine_[id].store(&span, std::memory_order_release);
  return span;
}

Candidates::Cell Candidates::Build(int cell, int bits, const Lists& from,
                                   size_t first, size_t n, Lists& to) {
  near_.assign(n, 0);
  far_.assign(n, 0);
  const int mask = (1 << bits) - 1, shift = 8 - bits;
  const int lo[3] = {(cell >> (2 * bits)) << shift,
                     ((cell >> bits) & mask) << shift, (cell & mask) << shift};
  const int side = (1 << shift) - 1;
  const int16_t* channel[3] = {from.red.data() + first,
                               from.green.data() + first,
                               from.blue.data() + first};
  int* near = near_.data();
  int* far = far_.data();
  for (int a = 0; a < 3; ++a) {
    const int low = lo[a], high = lo[a] + side;
    const int16_t* v = channel[a];
    for (size_t k = 0; k < n; ++k) {
      const int inside = std::max(0, std::max(low - v[k], v[k] - high));
      const int across = std::max(v[k] - low, high - v[k]);
      near[k] += inside * inside;
      far[k] += across * across;
    }
  }
  // The entries least far from all of the cell, which rule the others out.
  size_t rulers[kRulers];
  int ruling = 0;
  for (size_t k = 0; k < n; ++k) {
    int at = std::min(ruling, kRulers - 1);
    if (ruling == kRulers && far[k] >= far[rulers[at]]) continue;
    for (; at > 0 && far[rulers[at - 1]] > far[k]; --at) {
      rulers[at] = rulers[at - 1];
    }
    rulers[at] = k;
    ruling = std::min(ruling + 1, kRulers);
  }
  const int bound = far[rulers[0]] + slack_;
  Cell made;
  made.first = static_cast<int>(to.size());
  for (size_t k = 0; k < n; ++k) {
    if (near[k] > bound) continue;
    // Entry k is left out where some entry f is more than the slack nearer
    // than it to every colour x of the cell: |x - k|^2 - |x - f|^2 =
    // 2 x.(f - k) + |k|^2 - |f|^2 is linear in x, least at the corner of
    // the cell where each channel of x is low if f's is above k's, else
    // high.
    const int e[3] = {channel[0][k], channel[1][k], channel[2][k]};
    const int own = from.square[first + k];
    bool ruled_out = false;
    for (int r = 0; r < ruling && !ruled_out; ++r) {
      const size_t f = rulers[r];
      int lead = own - from.square[first + f];
      for (int a = 0; a < 3; ++a) {
        const int step = channel[a][f] - e[a];
        lead += 2 * step * (step > 0 ? lo[a] : lo[a] + side);
      }
      ruled_out = lead > slack_;
    }
    if (!ruled_out) {
      to.Add(from.index[first + k],
             {static_cast<uint8_t>(e[0]), static_cast<uint8_t>(e[1]),
              static_cast<uint8_t>(e[2])});
    }
  }
  made.count = static_cast<int>(to.size()) - made.first;
  if (bits == kFineBits) {
    // Room for whole blocks (see Span).
    while ((to.size() - made.first) % kBlock != 0) to.Add(0, {0, 0, 0});
  }
  return made;
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
namespace {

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

// The least of the eight lanes.
__attribute__((target("avx2"))) inline int Least(__m256i v) {
  __m128i m =
      _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

}  // namespace

// Eight candidates a step, and the minimum across lanes and steps.
__attribute__((target("avx2"))) int NearestAvx2(const uint8_t* rgba,
                                                const Candidates::Span& c) {
  static_assert(Candidates::kBlock == 8);
  const __m256i rg = _mm256_set1_epi32(rgba[0] | rgba[1] << 16);
  const __m256i b = _mm256_set1_epi32(rgba[2]);
  __m256i best = _mm256_set1_epi32(INT32_MAX);
  for (int k = 0; k < c.count; k += 8) {
    best = _mm256_min_epi32(best, PackedDistances(c, k, rg, b));
  }
  return Least(best);
}
#endif

int NearestScalar(const uint8_t* rgba, const Candidates::Span& c) {
  int nearest = INT32_MAX;
  for (int k = 0; k < c.count; ++k) {
    const int dr = rgba[0] - (c.red_green[k] & 0xFFFF),
              dg = rgba[1] - (c.red_green[k] >> 16), db = rgba[2] - c.blue[k];
    nearest =
        std::min(nearest, (dr * dr + dg * dg + db * db) << 8 | c.index[k]);
  }
  return nearest;
}

namespace {

void Insert(IndexSet& set, int i) { set[i >> 6] |= uint64_t{1} << (i & 63); }

// The choices of a colour whose nearest candidate and limit are known, one
// candidate at a time.
int ChoicesFrom(const uint8_t* rgba, const Candidates::Span& c, int nearest,
                int limit, IndexSet& near) {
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

}  // namespace

int ChoicesScalar(const uint8_t* rgba, const Candidates::Span& c, int keep,
                  int threshold, IndexSet& near) {
  const int nearest = NearestScalar(rgba, c);
  return ChoicesFrom(rgba, c, nearest, std::min(nearest >> 8, keep) + threshold,
                     near);
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
// Two passes over blocks of eight: the candidates' packed distances (lanes
// beyond the count at the largest value) and their minimum, then the lanes
// within the limit.
__attribute__((target("avx2"))) int ChoicesAvx2(const uint8_t* rgba,
                                                const Candidates::Span& c,
                                                int keep, int threshold,
                                                IndexSet& near) {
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
  // Within the limit: packed below (limit + 1) << 8.
  const __m256i above = _mm256_set1_epi32((limit + 1) << 8);
  for (int k = 0; k < c.count; k += 8) {
    const __m256i p =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(packed + k));
    for (unsigned lanes_in = static_cast<unsigned>(_mm256_movemask_ps(
             _mm256_castsi256_ps(_mm256_cmpgt_epi32(above, p))));
         lanes_in; lanes_in &= lanes_in - 1) {
      Insert(near, c.index[k + __builtin_ctz(lanes_in)]);
    }
  }
  Insert(near, nearest & 255);
  return nearest;
}
#endif

}  // namespace globespin::gif
