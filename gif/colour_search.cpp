#include "gif/colour_search.h"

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
  for (size_t b = 0; b < n / kBlock; ++b) {
    const size_t first = b * kBlock;
    const size_t end = std::min(first + kBlock, static_cast<size_t>(count));
    word[b] = index[first] >> 6;
    for (size_t k = first; k < end; ++k) {
      if (index[k] >> 6 != word[b]) word[b] = -1;
    }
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
  if (bits >= kFineBits) {
    // Room for whole blocks (see Span).
    while ((to.size() - made.first) % kBlock != 0) to.Add(0, {0, 0, 0});
  }
  return made;
}

}  // namespace globespin::gif
