#include "gif/encode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>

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
  EncodeOptions settled = options;
  settled.lossy_threshold = chosen.threshold;
  settled.keep_screen = chosen.keep;
  // 3. The refinement.
  std::vector<Rgb> palette = std::move((*palettes)[chosen.palette]);
  RefinePalette(frames, std::max(1, options.refine_frame_stride),
                options.refine_iterations, std::move(candidates), palette);
  // 4. The lossy remap, with the transparent index just past the palette.
  const int transparent = static_cast<int>(palette.size());
  const int bits = TableBits(transparent + 1);
  // GIF's LZW codes start at 2 bits, even for a table of two entries.
  const int code_bits = std::max(bits, 2);
  const Indexed indexed =
      Remap(frames, std::move(palette), static_cast<uint8_t>(transparent),
            code_bits, settled);
  // 5. The file.
  return LayOutGifFile(indexed, frames[0].width, frames[0].height,
                       settled.keep_screen ? transparent : -1, bits, code_bits,
                       delay);
}

}  // namespace globespin::gif
