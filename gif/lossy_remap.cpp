#include "gif/lossy_remap.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "gif/lzw_encoder.h"
#include "platform/beside.h"

namespace globespin::gif {
namespace {

// The error of keeping the screen where it cannot be kept (the first frame
// of a range, or keeping switched off): beyond any threshold, yet small
// enough that adding a threshold to it cannot overflow.
constexpr int kNeverKept = INT32_MAX >> 2;

// What a pixel has lately cost to code is a moving average over the strings
// coded: each new string weighs a tenth, so about the last ten strings count.
constexpr double kPastWeight = 0.9;
constexpr double kStringWeight = 0.1;

// A margin on the bound by which the search leaves strings out (per pixel
// of the longest), so that the rounding of scores never leaves out one
// that would have won.
constexpr double kRounding = 1e-6;

// Thresholds beyond this either way act as this: 2^20 lets a pixel take any
// entry within 128 of it in each channel (no two colours are 3 x 255^2
// apart), -2^20 only the nearest.
constexpr int kFarthest = 1 << 20;

// The string the search settles on: its length and its error beyond the
// nearest colours (its indices are in the mapper's best path).
struct Found {
  int depth;
  int error;
};

// Sets `both` to the indices in both sets; returns whether there are any.
// One 256-bit operation of each with AVX2, four words apart without.
inline bool BothScalar(const uint64_t* a, const uint64_t* b, IndexSet& both) {
  for (int w = 0; w < 4; ++w) both[w] = a[w] & b[w];
  return (both[0] | both[1] | both[2] | both[3]) != 0;
}
#if defined(GLOBESPIN_X86_EXTENSIONS)
__attribute__((target("avx2"))) inline bool BothAvx2(const uint64_t* a,
                                                     const uint64_t* b,
                                                     IndexSet& both) {
  const __m256i x =
      _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(both.data()), x);
  return !_mm256_testz_si256(x, x);
}
#endif
template <bool kAvx2>
inline bool Both(const uint64_t* a, const uint64_t* b, IndexSet& both) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if constexpr (kAvx2) return BothAvx2(a, b, both);
#endif
  return BothScalar(a, b, both);
}

// The palette's colours as pixels hold theirs: red, green, blue and a
// fourth byte of 0.
inline std::array<uint32_t, 256> ColoursOf(const std::vector<Rgb>& palette) {
  std::array<uint32_t, 256> colours{};
  for (size_t i = 0; i < palette.size() && i < colours.size(); ++i) {
    const uint8_t bytes[4] = {palette[i].r, palette[i].g, palette[i].b, 0};
    std::memcpy(&colours[i], bytes, 4);
  }
  return colours;
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
// Distance() of a pixel from a colour of ColoursOf(), in 16-bit lanes: the
// differences of the three channels squared and summed (the fourth lane,
// alpha against 0, left out).
__attribute__((target("avx2"))) inline int DistanceAvx2(const uint8_t* rgba,
                                                        uint32_t colour) {
  uint32_t pixel;
  std::memcpy(&pixel, rgba, 4);
  const __m128i d = _mm_sub_epi16(
      _mm_cvtepu8_epi16(_mm_cvtsi32_si128(static_cast<int>(pixel))),
      _mm_cvtepu8_epi16(_mm_cvtsi32_si128(static_cast<int>(colour))));
  const __m128i squares =
      _mm_madd_epi16(d, _mm_blend_epi16(d, _mm_setzero_si128(), 0x08));
  return _mm_cvtsi128_si32(_mm_add_epi32(squares, _mm_srli_epi64(squares, 32)));
}
#endif

// Maps one range of frames; one object per range, used on one thread.
class RangeMapper {
 public:
  RangeMapper(const RemapInputs& in, Candidates& candidates, Indexed& out,
              int64_t* squared_error)
      : in_(in),
        options_(in.options),
        threshold_(std::clamp(options_.lossy_threshold, -kFarthest, kFarthest)),
        bias_(options_.keep_bias),
        transparent_(in.transparent),
        candidates_(candidates),
        out_(out),
        squared_error_(squared_error),
        n_(static_cast<size_t>(in.frames[0].width) * in.frames[0].height),
        screen_(n_),
        kept_error_(n_),
        nearest_d_(n_),
        accepted_(n_),
        nearest_(n_),
        own_(n_),
        colours_(ColoursOf(out.palette)),
        // The search never holds more nodes than it may visit, plus the root.
        stack_(std::min(n_, static_cast<size_t>(
                                std::max(options_.search_visits, 1))) +
               1),
        visited_(static_cast<size_t>(std::max(options_.search_visits, 1))),
        best_path_(n_ + 1),
        best_codes_(n_ + 1),
        table_(in.bits_per_pixel),
        per_pixel_(options_.rd_lambda) {}

  // The frames are mapped by one of two copies of the same code: one for
  // the baseline processor, and one compiled for AVX2 with its set
  // operations and colour search in 256-bit registers. Everything they call
  // is compiled into each. Both give the same indices: their arithmetic is
  // on integers, but for the scores' doubles, which take the same IEEE
  // operations either way (the AVX2 copy enables no fused multiply-add).
  void Run() {
#if defined(GLOBESPIN_X86_EXTENSIONS)
    if (CanUseAvx2()) {
      RunAvx2();
      return;
    }
#endif
    RunBaseline();
  }
  __attribute__((flatten)) void RunBaseline() {
    for (size_t k = in_.begin; k < in_.end; ++k) MapFrame<false>(k);
  }
#if defined(GLOBESPIN_X86_EXTENSIONS)
  __attribute__((target("avx2"), flatten)) void RunAvx2() {
    for (size_t k = in_.begin; k < in_.end; ++k) MapFrame<true>(k);
  }
#endif

 private:
  // A node of the search: a string of the LZW table, with the indices still
  // to try at the pixel after it.
  struct Node {
    IndexSet untried;
    int code;  // -1: above the single-index codes
    int depth, error;
    int first;  // tried before the others: the pixel's own choice, or -1
    int visit;  // that found the string, -1 for the root
  };
  // A string the search visited: its last index and its code, and the visit
  // of the string it extends (-1 for a single index).
  struct Visited {
    uint8_t index;
    uint16_t code;
    int from;
  };

  template <bool kAvx2>
  void MapFrame(size_t k) {
    out_.frames[k].reserve(n_);
    table_.Start(&out_.frames[k]);
    rgba_ = in_.frames[k].rgba;
    may_keep_ = k > in_.begin && options_.keep_screen;
    PreparePixels<kAvx2>();
    for (size_t p = 0; p < n_;) {
      const Found found = FindString<kAvx2>(p);
      LearnCost(found);
      p = CodeString(p, found.depth);
    }
    table_.Finish();
  }

  // Per pixel of the frame: its nearest entry and that entry's error, the
  // error of keeping the screen, the indices it may take, and what it takes
  // when it starts a string.
  template <bool kAvx2>
  void PreparePixels() {
    const uint8_t t = transparent_;
    // The candidates of the pixels ahead are looked up, and their lists
    // fetched, a few pixels before they are needed.
    constexpr size_t kAhead = 4;
    const Candidates::Span* ahead[kAhead];
    for (size_t p = 0; p < n_ && p < kAhead; ++p) {
      ahead[p] = &candidates_.For(rgba_ + 4 * p);
    }
    for (size_t p = 0; p < n_; ++p) {
      const uint8_t* src = rgba_ + 4 * p;
      const int keep = may_keep_ ? Distance(src, screen_[p]) : kNeverKept;
      // The entries within the threshold of the nearest (or of the screen,
      // when nearer), and the nearest however far it lies.
      const Candidates::Span& span = *ahead[p % kAhead];
      if (p + kAhead < n_) {
        const Candidates::Span* next = &candidates_.For(src + 4 * kAhead);
        ahead[p % kAhead] = next;
        __builtin_prefetch(next->red_green);
        __builtin_prefetch(next->blue);
        __builtin_prefetch(next->index);
        __builtin_prefetch(next->bit);
        __builtin_prefetch(next->bit + 8);
      }
      int nearest;
#if defined(GLOBESPIN_X86_EXTENSIONS)
      if constexpr (kAvx2) {
        nearest = ChoicesAvx2(src, span, keep, threshold_, accepted_[p]);
      } else
#endif
      {
        nearest = ChoicesScalar(src, span, keep, threshold_, accepted_[p]);
      }
      const int best_d = nearest >> 8;
      const int i = nearest & 255;
      // The screen within the threshold (or the bias) of the nearest.
      if (keep <=
          std::max(std::min(best_d, keep) + threshold_, best_d + bias_)) {
        accepted_[p][t >> 6] |= uint64_t{1} << (t & 63);
      }
      nearest_[p] = static_cast<uint8_t>(i);
      nearest_d_[p] = best_d;
      kept_error_[p] = std::max(0, keep - bias_) - best_d;
      // What the pixel takes when it starts a string: the screen when that
      // is near enough, else the nearest entry.
      own_[p] = keep <= best_d + bias_ ? t : nearest_[p];
    }
  }

  // The error of index i at pixel q beyond that of the nearest entry;
  // keeping the screen counts the bias less, so that it wins where it is
  // nearly as near.
  template <bool kAvx2>
  int ErrorOf(size_t q, int i) const {
    if (i == transparent_) return kept_error_[q];
#if defined(GLOBESPIN_X86_EXTENSIONS)
    if constexpr (kAvx2) {
      return DistanceAvx2(rgba_ + 4 * q, colours_[static_cast<size_t>(i)]) -
             nearest_d_[q];
    }
#endif
    return Distance(rgba_ + 4 * q, out_.palette[i]) - nearest_d_[q];
  }

  // Puts a node on the stack whose indices are `set` at its pixel (pixel
  // p + depth), that pixel's own choice first.
  void Push(size_t& nodes, size_t p, int code, int depth, int total,
            const IndexSet& set, int visit) {
    Node& made = stack_[nodes++];
    made.untried = set;
    made.code = code;
    made.depth = depth;
    made.error = total;
    made.first = -1;
    made.visit = visit;
    const int i = own_[p + static_cast<size_t>(depth)];
    if (made.untried[i >> 6] >> (i & 63) & 1) {
      made.untried[i >> 6] &= ~(uint64_t{1} << (i & 63));
      made.first = i;
    }
  }

  // The string to code from pixel p on: a depth-first search of the LZW
  // table along the indices the pixels accept, at most search_visits nodes,
  // keeping the string of best score (its length at the recent cost per
  // pixel, less its error) and passing over the strings below a node when
  // none of them could score more. Leaves its indices and codes in
  // best_path_ and best_codes_.
  template <bool kAvx2>
  Found FindString(size_t p) {
    int best_depth = 0, best_error = INT32_MAX;
    double best_score = -1e300;
    // What a pixel more can add to a string's score at most: its worth,
    // plus what keeping the screen there may take off the error. That is at
    // most the bias, as the screen shows a palette colour, never nearer
    // than the nearest; other entries take nothing off. Never below the
    // margin, so that the longest string bounds the shorter ones too.
    const double gain_bound =
        std::max(per_pixel_ + (may_keep_ ? std::max(0, bias_) : 0), 0.0) +
        kRounding;
    int best_visit = -1;
    size_t nodes = 0;
    // A string may start with any acceptable entry that some string
    // continues; one that none does is a string of one, which the nearest
    // entry (or the screen) codes as well with less error.
    {
      const uint64_t* continued = table_.Continued();
      IndexSet root;
      for (int w = 0; w < 4; ++w) root[w] = continued[w] & accepted_[p][w];
      root[nearest_[p] >> 6] |= uint64_t{1} << (nearest_[p] & 63);
      root[own_[p] >> 6] |= uint64_t{1} << (own_[p] & 63);
      Push(nodes, p, -1, 0, 0, root, -1);
    }
    for (int visits = 0; nodes > 0 && visits < options_.search_visits;) {
      Node& top = stack_[nodes - 1];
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
      const int visit = visits++;
      const int depth = top.depth + 1;
      const size_t q = p + static_cast<size_t>(top.depth);
      const int code = top.code < 0 ? i : table_.Child(top.code, i);
      IndexSet next;
      const bool extends =
          q + 1 < n_ &&
          Both<kAvx2>(table_.Children(code), accepted_[q + 1].data(), next);
      // A string that nothing extends and that cannot beat the best even
      // with no error of its last index (only the screen's may be below 0)
      // is passed over: its error is not needed.
      if (!extends && i != transparent_ &&
          depth * per_pixel_ - top.error <= best_score) {
        continue;
      }
      const int total = top.error + ErrorOf<kAvx2>(q, i);
      visited_[static_cast<size_t>(visit)] = {
          static_cast<uint8_t>(i), static_cast<uint16_t>(code), top.visit};
      const double score = depth * per_pixel_ - total;
      if (score > best_score) {
        best_score = score;
        best_depth = depth;
        best_error = total;
        best_visit = visit;
      }
      // The strings below this one are left unsearched when even the
      // longest of them could not beat the best.
      if (extends && score + table_.Height(code) * gain_bound > best_score) {
        Push(nodes, p, code, depth, total, next, visit);
      }
    }
    // The best string's indices and codes, from its last visit back.
    for (int d = best_depth - 1; d >= 0; --d) {
      const Visited& v = visited_[static_cast<size_t>(best_visit)];
      best_path_[static_cast<size_t>(d)] = v.index;
      best_codes_[static_cast<size_t>(d)] = v.code;
      best_visit = v.from;
    }
    return {best_depth, best_error};
  }

  // Folds the string found into what a pixel has lately cost: its code's
  // worth (rd_lambda per byte of the code's bits) and its error, per pixel.
  void LearnCost(const Found& found) {
    const double code_cost = options_.rd_lambda * table_.CodeWidth() / 8.0;
    per_pixel_ = kPastWeight * per_pixel_ +
                 kStringWeight * (code_cost + found.error) / found.depth;
  }

  // Codes the best path's `depth` indices from pixel p on, updating the
  // screen (and the squared error); returns the pixel after them. Where the
  // coder starts a new string with the first, the rest follow the codes the
  // search found; where it carries on the string before, it looks them up.
  size_t CodeString(size_t p, int depth) {
    bool along = false;
    for (int d = 0; d < depth; ++d) {
      const uint8_t i = best_path_[static_cast<size_t>(d)];
      if (d == 0) {
        along = table_.Add(i);
      } else if (along) {
        table_.Extend(best_codes_[static_cast<size_t>(d)]);
      } else {
        table_.Add(i);
      }
      if (i != transparent_) screen_[p] = out_.palette[i];
      if (squared_error_) {
        *squared_error_ += Distance(rgba_ + 4 * p, screen_[p]);
      }
      ++p;
    }
    return p;
  }

  const RemapInputs& in_;
  const EncodeOptions& options_;
  const int threshold_;  // within kFarthest
  const int bias_;
  const int transparent_;
  Candidates& candidates_;
  Indexed& out_;
  int64_t* const squared_error_;
  const size_t n_;                 // pixels per frame
  const uint8_t* rgba_ = nullptr;  // the frame being mapped
  bool may_keep_ = false;          // whether its pixels may keep the screen
  std::vector<Rgb> screen_;        // what the decoder shows so far
  // Per pixel: the error of keeping the screen, and the nearest entry's.
  std::vector<int> kept_error_, nearest_d_;
  std::vector<IndexSet> accepted_;
  std::vector<uint8_t> nearest_, own_;
  const std::array<uint32_t, 256> colours_;  // the palette, 4 bytes an entry
  // The search: a stack of trie nodes, one per depth, with the indices still
  // to try below each; the strings visited; the best string found.
  std::vector<Node> stack_;
  std::vector<Visited> visited_;
  std::vector<uint8_t> best_path_;
  std::vector<uint16_t> best_codes_;  // of the strings along it
  LzwEncoder table_;
  // What coding a pixel has cost lately, in squared error: the codes'
  // worth and the error beyond the nearest colours, per pixel.
  double per_pixel_;
};

}  // namespace

void RemapRange(const RemapInputs& in, Candidates& candidates, Indexed& out,
                int64_t* squared_error) {
  RangeMapper(in, candidates, out, squared_error).Run();
}

Indexed Remap(const std::vector<RgbaFrame>& frames, std::vector<Rgb> palette,
              uint8_t transparent, int bits_per_pixel,
              const EncodeOptions& options) {
  Indexed out;
  out.palette = std::move(palette);
  out.frames.resize(frames.size());
  // Fewer than four frames are mapped as one range.
  const size_t half = frames.size() < 4 ? frames.size() : frames.size() / 2;
  // One set of candidates for both halves: each cell is made once.
  Candidates candidates(out.palette, options.lossy_threshold);
  auto range = [&](size_t begin, size_t end) {
    RemapRange({frames, begin, end, transparent, bits_per_pixel, options},
               candidates, out);
  };
  RunSideBySide([&] { range(0, half); }, [&] { range(half, frames.size()); });
  return out;
}

}  // namespace globespin::gif
