#include "gif/encode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "gif/budget_choice.h"
#include "gif/colour_search.h"
#include "gif/file_layout.h"
#include "gif/lossy_remap.h"
#include "gif/palette.h"
#include "gif/setting_choice.h"
#include "platform/beside.h"

namespace globespin::gif {
namespace {

// About what encoding 60 frames of 88x66 takes at most, palettes and trials
// included, with room for the quantiser's own allocations, which differ
// between its versions (Debian 13's takes more than Debian 12's). Asking
// for it costs no page: the block is freed untouched.
constexpr size_t kEncodingHeadroom = size_t{16} << 20;

// The largest side a GIF's 16-bit fields hold.
constexpr int kMaxSide = 65535;

// Whether the frames are some, of one size that a GIF can hold.
bool FramesFit(const std::vector<RgbaFrame>& frames) {
  if (frames.empty()) return false;
  const int width = frames[0].width, height = frames[0].height;
  for (const RgbaFrame& f : frames) {
    if (f.width != width || f.height != height || !f.rgba || width < 1 ||
        height < 1 || width > kMaxSide || height > kMaxSide) {
      return false;
    }
  }
  return true;
}

// libimagequant does not survive every allocation failure inside it, so
// the memory the encoding needs is asked for up front: without it the
// encoding fails at once, out of memory. The heap keeps it for the
// encoding's own blocks.
bool HeadroomToBeHad() {
  void* headroom = std::malloc(kEncodingHeadroom);
  if (!headroom) return false;
  std::free(headroom);
  return true;
}

// The palettes of `sizes`: the first on this thread, the others beside it;
// errno (which is the thread's own) tells a lack of memory on either.
std::optional<std::vector<std::vector<Rgb>>> BuildPalettesSideBySide(
    const std::vector<RgbaFrame>& frames, const EncodeOptions& options,
    const std::vector<int>& sizes) {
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
  return palettes;
}

// Steps 3 to 5 for one setting: the palette refined (unless `refine` is
// false; the first iteration uses `candidates`, the palette's, when they
// are given), the frames remapped with it, with the transparent index just
// past it, and the file laid out with a colour table of 2^table_bits
// entries.
std::vector<uint8_t> EncodeSetting(const std::vector<RgbaFrame>& frames,
                                   uint16_t delay, std::vector<Rgb> palette,
                                   std::unique_ptr<Candidates> candidates,
                                   bool refine, const Setting& setting,
                                   int table_bits,
                                   const EncodeOptions& options) {
  EncodeOptions settled = options;
  settled.lossy_threshold = setting.threshold;
  settled.keep_screen = setting.keep;
  if (setting.rd_lambda > 0) settled.rd_lambda = setting.rd_lambda;
  // 3. The refinement.
  if (refine) {
    RefinePalette(frames, std::max(1, options.refine_frame_stride),
                  options.refine_iterations, std::move(candidates), palette);
  }
  // 4. The lossy remap, with the transparent index just past the palette.
  const int transparent = static_cast<int>(palette.size());
  // GIF's LZW codes start at 2 bits, even for a table of two entries.
  const int code_bits = std::max(table_bits, 2);
  const Indexed indexed =
      Remap(frames, std::move(palette), static_cast<uint8_t>(transparent),
            code_bits, settled);
  // 5. The file.
  return LayOutGifFile(indexed, frames[0].width, frames[0].height,
                       settled.keep_screen ? transparent : -1, table_bits,
                       code_bits, delay);
}

// A file of less than this share of the budget is worth one more try.
constexpr double kRoomLeft = 0.92;
// After this many picks whose files did not fit, the smallest pick; after
// each, the next aims at this share of the bytes the last one aimed at.
constexpr size_t kMostMisses = 3;
constexpr double kAimAfterMiss = 0.97;

// Under a byte budget: the per-input setting's file if it fits, else the
// ladder's pick of least error predicted to fit (gif/budget_choice.h),
// encoded and checked; after a file that does not fit, the next pick, and
// after kMostMisses of them, or when no pick is predicted to fit, the
// smallest. The per-input setting is encoded only when its file may fit
// (always where it keeps the screen).
// Each file encoded tells how many bytes the trial's bytes foretell; a file
// that fits with room to spare is followed by one try of the pick that its
// bytes foretell. Returns nothing when even the smallest pick does not fit
// (errno EFBIG) or a palette cannot be made.
std::optional<std::vector<uint8_t>> EncodeWithinBudget(
    const std::vector<RgbaFrame>& frames, uint16_t delay,
    const std::vector<std::vector<Rgb>>& palettes, const Setting& chosen,
    std::unique_ptr<Candidates> candidates, const EncodeOptions& options) {
  const uint64_t max_bytes = options.max_bytes;
  BudgetChoice budget(frames, options, palettes, chosen.keep);
  const size_t trial_bytes = budget.TrialBytesOf(chosen);
  const int bits =
      TableBits(static_cast<int>(palettes[chosen.palette].size()) + 1);
  const double around = static_cast<double>(LayoutBytes(frames.size(), bits));
  double ratio = budget.TypicalRatio();
  // The trial's frames are mapped apart; where pixels keep the screen the
  // file may be much smaller than they foretell.
  if (chosen.keep ||
      around + kLowRatioShare * ratio * static_cast<double>(trial_bytes) <=
          static_cast<double>(max_bytes)) {
    std::vector<uint8_t> file =
        EncodeSetting(frames, delay, palettes[chosen.palette],
                      std::move(candidates), true, chosen, bits, options);
    if (file.size() <= max_bytes) return file;
    ratio = (static_cast<double>(file.size()) - around) /
            std::max<double>(static_cast<double>(trial_bytes), 1);
  }
  auto encode = [&](const BudgetChoice::Pick& pick) {
    return EncodeSetting(frames, delay, budget.PaletteOf(pick), nullptr,
                         !budget.RefinedAlready(pick), budget.SettingOf(pick),
                         budget.TableBitsOf(pick), options);
  };
  std::vector<BudgetChoice::Pick> missed;
  while (true) {
    std::optional<BudgetChoice::Pick> pick;
    // After a miss the next pick aims a little lower still: the ratio
    // learned from one setting's file is not quite another's.
    const double aim =
        static_cast<double>(max_bytes) *
        std::pow(kAimAfterMiss, static_cast<double>(missed.size()));
    if (missed.size() < kMostMisses) {
      pick = budget.Choose(ratio, static_cast<uint64_t>(aim));
    }
    const bool last = !pick;
    if (last) pick = budget.Smallest();
    if (budget.failed()) return std::nullopt;
    if (!pick ||
        std::find(missed.begin(), missed.end(), *pick) != missed.end()) {
      break;
    }
    std::vector<uint8_t> file = encode(*pick);
    ratio = budget.RatioOf(*pick, file.size());
    if (file.size() <= max_bytes) {
      if (file.size() < kRoomLeft * static_cast<double>(max_bytes)) {
        const std::optional<BudgetChoice::Pick> larger =
            budget.Choose(ratio, max_bytes);
        if (budget.failed()) return std::nullopt;
        if (larger && *larger != *pick) {
          std::vector<uint8_t> better = encode(*larger);
          if (better.size() <= max_bytes) return better;
        }
      }
      return file;
    }
    if (last) break;
    budget.RuleOut(*pick);
    missed.push_back(*pick);
  }
  errno = EFBIG;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeGifAnimation(
    const std::vector<RgbaFrame>& frames, uint16_t delay,
    const EncodeOptions& options) {
  if (!FramesFit(frames)) return std::nullopt;
  if (!HeadroomToBeHad()) {
    errno = ENOMEM;
    return std::nullopt;
  }
  // The palette sizes and thresholds tried, or the ones the options fix.
  std::vector<int> sizes{options.max_colors};
  std::vector<int> thresholds{options.lossy_threshold};
  if (options.choose_per_input) {
    sizes.assign(std::begin(kPaletteSizes), std::end(kPaletteSizes));
    thresholds.assign(std::begin(kThresholds), std::end(kThresholds));
  }
  // 1. The palettes.
  std::optional<std::vector<std::vector<Rgb>>> palettes =
      BuildPalettesSideBySide(frames, options, sizes);
  if (!palettes) return std::nullopt;
  for (const std::vector<Rgb>& palette : *palettes) {
    // Room for the transparent index in a table of 256.
    if (palette.empty() || palette.size() > 255) return std::nullopt;
  }
  // 2. The choice, made on the palettes as quantised; only the chosen one is
  // refined.
  std::unique_ptr<Candidates> candidates;
  const Setting chosen =
      ChooseSetting(frames, *palettes, thresholds, options, candidates);
  if (options.max_bytes > 0 && options.choose_per_input) {
    return EncodeWithinBudget(frames, delay, *palettes, chosen,
                              std::move(candidates), options);
  }
  // 3 to 5: the refinement, the lossy remap and the file.
  const int transparent = static_cast<int>((*palettes)[chosen.palette].size());
  std::vector<uint8_t> file = EncodeSetting(
      frames, delay, std::move((*palettes)[chosen.palette]),
      std::move(candidates), true, chosen, TableBits(transparent + 1), options);
  if (options.max_bytes > 0 && file.size() > options.max_bytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  return file;
}

}  // namespace globespin::gif
