#include "gif/colour_search.h"

namespace globespin::gif {
namespace {

// A cell of the colour cube as Build() sees it: the low corner in each
// channel and the side (the high corner is low + side).
struct CellBox {
  int lo[3];
  int side;
};

// The squared distances from the cell to the nearest and the farthest of
// its colours of each of the `n` entries whose channels are `channel`,
// added to `near` and `far` (which start at 0). Entry by entry, or eight a
// step with AVX2 (the same integer sums).
void CellDistancesScalar(const int16_t* const channel[3], size_t from, size_t n,
                         const CellBox& box, int* near, int* far) {
  for (int a = 0; a < 3; ++a) {
    const int low = box.lo[a], high = box.lo[a] + box.side;
    const int16_t* v = channel[a];
    for (size_t k = from; k < n; ++k) {
      const int inside = std::max(0, std::max(low - v[k], v[k] - high));
      const int across = std::max(v[k] - low, high - v[k]);
      near[k] += inside * inside;
      far[k] += across * across;
    }
  }
}
#if defined(GLOBESPIN_X86_EXTENSIONS)
__attribute__((target("avx2"))) void CellDistancesAvx2(
    const int16_t* const channel[3], size_t n, const CellBox& box, int* near,
    int* far) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256i in_sum = _mm256_setzero_si256(), across_sum = in_sum;
    for (int a = 0; a < 3; ++a) {
      const __m256i v = _mm256_cvtepi16_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(channel[a] + k)));
      const __m256i low = _mm256_set1_epi32(box.lo[a]);
      const __m256i high = _mm256_set1_epi32(box.lo[a] + box.side);
      const __m256i to_low = _mm256_sub_epi32(low, v);
      const __m256i to_high = _mm256_sub_epi32(v, high);
      const __m256i inside = _mm256_max_epi32(
          _mm256_setzero_si256(), _mm256_max_epi32(to_low, to_high));
      // v - low and high - v, the two corners' distances along the channel.
      const __m256i across =
          _mm256_max_epi32(_mm256_sub_epi32(v, low), _mm256_sub_epi32(high, v));
      in_sum = _mm256_add_epi32(in_sum, _mm256_mullo_epi32(inside, inside));
      across_sum =
          _mm256_add_epi32(across_sum, _mm256_mullo_epi32(across, across));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(near + k), in_sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(far + k), across_sum);
  }
  CellDistancesScalar(channel, k, n, box, near, far);
}
#endif

void CellDistances(const int16_t* const channel[3], size_t n,
                   const CellBox& box, int* near, int* far) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) {
    CellDistancesAvx2(channel, n, box, near, far);
    return;
  }
#endif
  CellDistancesScalar(channel, 0, n, box, near, far);
}

// Whether entry k (channels `e`, their squares summed `own`) is left out
// by one of the rulers `rulers` (their channels in `channel`, their squares
// summed in `square`): some ruler f more than `slack` nearer than it to
// every colour of the cell. |x - k|^2 - |x - f|^2 = 2 x.(f - k) + |k|^2 -
// |f|^2 is linear in x, least at the corner of the cell where each channel
// of x is low if f's is above k's, else high.
bool RuledOut(const int e[3], int own, const int16_t* const channel[3],
              const int* square, const size_t* rulers, int ruling,
              const CellBox& box, int slack) {
  for (int r = 0; r < ruling; ++r) {
    const size_t f = rulers[r];
    int lead = own - square[f];
    for (int a = 0; a < 3; ++a) {
      const int step = channel[a][f] - e[a];
      lead += 2 * step * (step > 0 ? box.lo[a] : box.lo[a] + box.side);
    }
    if (lead > slack) return true;
  }
  return false;
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
// The entries among [k, k + 8) that the cell keeps (within `bound` of it and
// ruled out by none of the rulers, as RuledOut), as a mask of eight bits.
__attribute__((target("avx2"))) unsigned KeptAvx2(
    size_t k, const int16_t* const channel[3], const int* square,
    const int* near, int bound, const size_t* rulers, int ruling,
    const CellBox& box, int slack) {
  // The entries too far from the cell, then those ruled out too.
  __m256i out = _mm256_cmpgt_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + k)),
      _mm256_set1_epi32(bound));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(out)) == 0xFF) return 0;
  __m256i e[3];
  for (int a = 0; a < 3; ++a) {
    e[a] = _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(channel[a] + k)));
  }
  const __m256i own =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(square + k));
  const __m256i zero = _mm256_setzero_si256();
  for (int r = 0; r < ruling; ++r) {
    const size_t f = rulers[r];
    __m256i lead = _mm256_sub_epi32(own, _mm256_set1_epi32(square[f]));
    for (int a = 0; a < 3; ++a) {
      const __m256i step =
          _mm256_sub_epi32(_mm256_set1_epi32(channel[a][f]), e[a]);
      const __m256i corner = _mm256_blendv_epi8(
          _mm256_set1_epi32(box.lo[a] + box.side), _mm256_set1_epi32(box.lo[a]),
          _mm256_cmpgt_epi32(step, zero));
      lead = _mm256_add_epi32(
          lead, _mm256_mullo_epi32(_mm256_add_epi32(step, step), corner));
    }
    out = _mm256_or_si256(out,
                          _mm256_cmpgt_epi32(lead, _mm256_set1_epi32(slack)));
  }
  return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) &
         0xFFu;
}
#endif

}  // namespace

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
  if (const Span* made = fine_[id].load(std::memory_order_relaxed)) {
    return *made;
  }
  const Cell& from = Find(rgba, middle_, kMiddleBits);
  fine_list_.clear();
  const Cell cell =
      Build(id, kFineBits, middle_, static_cast<size_t>(from.first),
            static_cast<size_t>(from.count), fine_list_);
  Span& span = fine_spans_[id];
  if (cell.count > kMostUnhalved) {
    halves_.push_back(std::make_unique<Halves>());
    span = {
        nullptr, nullptr, nullptr, nullptr, nullptr, 0, halves_.back().get()};
    fine_[id].store(&span, std::memory_order_release);
    return span;
  }
  return Publish(cell.count, span, fine_[id]);
}

const Candidates::Span& Candidates::MakeHalf(const uint8_t* rgba) {
  std::lock_guard<std::mutex> lock(making_);
  const Span& fine =
      *fine_[CellOf(rgba, kFineBits)].load(std::memory_order_relaxed);
  const int half = HalfOf(rgba);
  std::atomic<const Span*>& slot = fine.halves->made[half];
  if (const Span* made = slot.load(std::memory_order_relaxed)) return *made;
  const Cell& from = Find(rgba, middle_, kMiddleBits);
  fine_list_.clear();
  const Cell cell = Build(CellOf(rgba, kFineBits + 1), kFineBits + 1, middle_,
                          static_cast<size_t>(from.first),
                          static_cast<size_t>(from.count), fine_list_);
  return Publish(cell.count, fine.halves->spans[half], slot);
}

const Candidates::Span& Candidates::Publish(int count, Span& span,
                                            std::atomic<const Span*>& slot) {
  // The list, padded to whole blocks, copied into a block of its own kind:
  // indices, red and green, blue.
  // Five 32-bit values an entry (the bit takes two), and one a block,
  // rounded up to an even number so that the next list's bits are aligned
  // as these are (n is a whole number of blocks).
  const size_t n = fine_list_.size();
  const size_t values = (5 * n + n / kBlock + 1) / 2 * 2;
  if (block_size_ - block_used_ < values) {
    // Blocks of 256 KB hold some fifty cells of the longest lists.
    block_size_ = std::max<size_t>(values, size_t{64} << 10);
    blocks_.emplace_back(new int32_t[block_size_]);
    block_used_ = 0;
  }
  int32_t* index = blocks_.back().get() + block_used_;
  int32_t* red_green = index + n;
  int32_t* blue = red_green + n;
  auto* bit = reinterpret_cast<uint64_t*>(blue + n);
  int32_t* word = blue + 3 * n;
  block_used_ += values;
  for (size_t k = 0; k < n; ++k) {
    const bool in = k < static_cast<size_t>(count);
    index[k] = in ? fine_list_.index[k] : INT32_MAX;
    red_green[k] = fine_list_.red[k] | fine_list_.green[k] << 16;
    blue[k] = fine_list_.blue[k];
    bit[k] = in ? uint64_t{1} << (fine_list_.index[k] & 63) : 0;
  }
  // Each block's words (Span::word): its candidates are in the palette's
  // order, so those of its first word come first.
  for (size_t b = 0; b < n / kBlock; ++b) {
    const size_t first = b * kBlock;
    const size_t end = std::min(first + kBlock, static_cast<size_t>(count));
    const int low = index[first] >> 6;
    const int high = index[end - 1] >> 6;
    // The entries up to the end of each word from the first on.
    int upto[3];
    for (int i = 0; i < 3; ++i) {
      size_t k = first;
      while (k < end && index[k] >> 6 <= low + i) ++k;
      upto[i] = k == end ? kBlock : static_cast<int>(k - first);
    }
    word[b] = high <= low + 1 ? low | high << 4 | upto[0] << 8
                              : INT32_MIN | low | upto[0] << 8 | upto[1] << 12 |
                                    upto[2] << 16;
  }
  span = {index, red_green, blue, bit, word, count, nullptr};
  slot.store(&span, std::memory_order_release);
  return span;
}

Candidates::Cell Candidates::Build(int cell, int bits, const Lists& from,
                                   size_t first, size_t n, Lists& to) {
  near_.assign(n, 0);
  far_.assign(n, 0);
  const int mask = (1 << bits) - 1, shift = 8 - bits;
  const CellBox box{{(cell >> (2 * bits)) << shift,
                     ((cell >> bits) & mask) << shift, (cell & mask) << shift},
                    (1 << shift) - 1};
  const int16_t* channel[3] = {from.red.data() + first,
                               from.green.data() + first,
                               from.blue.data() + first};
  const int* square = from.square.data() + first;
  int* near = near_.data();
  int* far = far_.data();
  CellDistances(channel, n, box, near, far);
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
  auto keep = [&](size_t k) {
    to.Add(from.index[first + k], {static_cast<uint8_t>(channel[0][k]),
                                   static_cast<uint8_t>(channel[1][k]),
                                   static_cast<uint8_t>(channel[2][k])});
  };
  size_t k = 0;
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) {
    for (; k + 8 <= n; k += 8) {
      for (unsigned kept = KeptAvx2(k, channel, square, near, bound, rulers,
                                    ruling, box, slack_);
           kept; kept &= kept - 1) {
        keep(k + static_cast<size_t>(__builtin_ctz(kept)));
      }
    }
  }
#endif
  for (; k < n; ++k) {
    if (near[k] > bound) continue;
    const int e[3] = {channel[0][k], channel[1][k], channel[2][k]};
    if (!RuledOut(e, square[k], channel, square, rulers, ruling, box, slack_)) {
      keep(k);
    }
  }
  made.count = static_cast<int>(to.size()) - made.first;
  if (bits >= kFineBits) {
    // Room for whole blocks (see Span).
    while ((to.size() - made.first) % kBlock != 0) to.Add(0, {0, 0, 0});
  }
  return made;
}

}  // namespace globespin::gif
