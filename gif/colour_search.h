// Colour search: which palette entries a pixel may take.
//
//   Candidates    the entries that can be nearest to some colour of a small
//                 cell of the colour cube, made cell by cell as colours come;
//   NearestOf     the nearest of those candidates to one colour;
//   ChannelReach  per channel value, the entries within a reach of it, so
//                 that a superset of the entries within a distance of a
//                 colour is two ANDs away;
//   WithinOf      of such a superset, the entries really within the
//                 distance.
//
// NearestOf and WithinOf use AVX2 where the processor has it
// (platform/vector_extensions.h) and give exactly what their scalar twins,
// NearestScalar and WithinScalar, give. The threads that search one
// palette share its Candidates (see the class); a ChannelReach and
// PaletteChannels are only read once made.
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
// entry that can be nearest to some colour of the cell, usually a handful.
// Entries that cannot be nearest anywhere in a cell cannot be nearest
// anywhere in a smaller cell inside it, so a cell's list is picked from the
// list of the 8^3 cell around it, and that from the 4^3 cell around that.
//
// One object serves all the threads that search one palette, so that each
// cell is made once: For() may be called from several threads at once. A
// made cell is read without a lock; cells are made one at a time, under a
// lock, and never move once made.
class Candidates {
 public:
  explicit Candidates(const std::vector<Rgb>& palette);
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;

  // The candidates for a colour: `count` palette indices with their
  // channels beside them. The arrays are readable (with meaningless values)
  // up to the next multiple of kBlock entries, and live as long as the
  // object.
  struct Span {
    const uint8_t* index;
    const int16_t *red, *green, *blue;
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
    void clear() {
      index.clear();
      red.clear();
      green.clear();
      blue.clear();
    }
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
             Lists& to);

  // The cell of `level` (of `bits` bits per channel) around the colour,
  // made from the next coarser level's cell if it is new. Under the lock.
  const Cell& Find(const uint8_t* rgba, Level& level, int bits);

  // Makes the fine cell around the colour, unless another thread has, and
  // returns it.
  const Span& MakeFine(const uint8_t* rgba);

  // The coarse and middle levels, read and made under the lock only.
  Lists all_;
  Level coarse_{kCoarseBits}, middle_{kMiddleBits};
  std::vector<int> near_, far_;
  Lists fine_list_;  // the fine cell being made
  // The fine cells: published once made, their lists in blocks that never
  // move.
  std::unique_ptr<std::atomic<const Span*>[]> fine_;
  std::unique_ptr<Span[]> fine_spans_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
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

// The nearest candidate of every pixel of `frames`, packed as NearestOf
// packs them, frame after frame (frame k from k x its pixels on: the frames
// must be of one size).
std::vector<int> NearestOfFrames(const std::vector<RgbaFrame>& frames,
                                 Candidates& candidates);

// Bit sets of palette indices (bit i of word w: index 64 w + i).
using IndexSet = std::array<uint64_t, 4>;

// For every value of each channel, the palette entries within a reach of it
// in that channel (plus `always`), at reaches from 1 to 128 in steps of
// about the square root of two: the entries within squared distance d of a
// colour are among those within the first reach of at least the square root
// of d of it in all three channels, found with two ANDs. About 344 KB.
class ChannelReach {
 public:
  ChannelReach(const std::vector<Rgb>& palette, int always);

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
  // Reaches grow by about the square root of two: the reach used is at most
  // about 1.4 times the one needed, so a set holds few entries beyond the
  // distance, while each level costs 24 KB (three channels of 256 sets of 32
  // bytes). Beyond 128^2, the last level gives only the entries within 128
  // in every channel: a subset, which only narrows a pixel's choice (the
  // nearest entry is always added back by the caller).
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

// The entries of `near` no farther than `limit` (squared distance) from the
// colour `rgba`.
IndexSet WithinScalar(const uint8_t* rgba, int limit, const IndexSet& near,
                      const PaletteChannels& c);
#if defined(GLOBESPIN_X86_EXTENSIONS)
IndexSet WithinAvx2(const uint8_t* rgba, int limit, const IndexSet& near,
                    const PaletteChannels& c);
#endif

// The same, with the processor's vector extensions if it has them.
inline IndexSet WithinOf(const uint8_t* rgba, int limit, const IndexSet& near,
                         const PaletteChannels& c) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) return WithinAvx2(rgba, limit, near, c);
#endif
  return WithinScalar(rgba, limit, near, c);
}

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_COLOUR_SEARCH_H_
