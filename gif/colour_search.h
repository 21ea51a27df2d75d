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
// it, and that from the 4^3 cell around that. Lists keep the palette's
// order.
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
  // bits, green in the high). The arrays are readable up to the next
  // multiple of kBlock entries, with indices of INT32_MAX and channels of 0
  // beyond the count, and live as long as the object.
  struct Span {
    const int32_t *index, *red_green, *blue;
    int count;
  };
  // Eight entries, the 32-bit lanes of one AVX2 register, are tested at once.
  static constexpr int kBlock = 8;
  Span For(const uint8_t* rgba) {
    const Span* cell =
        fine_[CellOf(rgba, kFineBits)].load(std::memory_order_acquire);
    if (!cell) [[unlikely]] {
      cell = &MakeFine(rgba);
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

  // Appends to `to` those of the entries [first, first + n) of `from` that
  // the cell (of `bits` bits per channel) lists.
  Cell Build(int cell, int bits, const Lists& from, size_t first, size_t n,
             Lists& to);

  // The cell of `level` (of `bits` bits per channel) around the colour,
  // made from the next coarser level's cell if it is new. Under the lock.
  const Cell& Find(const uint8_t* rgba, Level& level, int bits);

  // Makes the fine cell around the colour, unless another thread has, and
  // returns it.
  const Span& MakeFine(const uint8_t* rgba);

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
  std::vector<std::unique_ptr<int32_t[]>> blocks_;
  size_t block_used_ = 0, block_size_ = 0;
  std::mutex making_;
};

// The nearest of some candidates to the colour `rgba`, packed as
// (squared distance << 8 | index) with ties going to the lowest index.
int NearestScalar(const uint8_t* rgba, const Candidates::Span& c);
#if defined(GLOBESPIN_X86_EXTENSIONS)
int NearestAvx2(const uint8_t* rgba, const Candidates::Span& c);
#endif

// The same, with the processor's vector extensions if it has them.
inline int NearestOf(const uint8_t* rgba, const Candidates::Span& c) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) return NearestAvx2(rgba, c);
#endif
  return NearestScalar(rgba, c);
}

// Bit sets of palette indices (bit i of word w: index 64 w + i).
using IndexSet = std::array<uint64_t, 4>;

// What a pixel may take in the lossy remap. Of the candidates `c` of the
// colour `rgba`, made with a slack of at least `threshold`: returns the
// nearest, packed as NearestOf packs it, and sets `near` to the nearest and
// every candidate no farther than min(the nearest's distance, keep) +
// threshold (beyond 128^2, also within 128 of the colour in every channel).
// `keep` is at least 0 and `threshold` within 2^20 either way.
int ChoicesScalar(const uint8_t* rgba, const Candidates::Span& c, int keep,
                  int threshold, IndexSet& near);
#if defined(GLOBESPIN_X86_EXTENSIONS)
int ChoicesAvx2(const uint8_t* rgba, const Candidates::Span& c, int keep,
                int threshold, IndexSet& near);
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
