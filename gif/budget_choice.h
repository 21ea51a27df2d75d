// The choice of setting under a byte budget (EncodeOptions::max_bytes): of
// ladders of ever smaller settings, the one of least error whose file is
// predicted to fit, the prediction made from trials and checked by the
// caller, who encodes the whole animation and tells what it weighed.
//
// The settings form families, one per palette, in groups of one size each,
// the largest first: the per-input choice's palettes of 255, 127 and 63
// colours, then palettes of 31, 15, 7 and 3 colours made for the budget.
// When the per-input choice does not keep the screen, the groups after the
// first have a power of two colours instead (128 down to 4): without the
// transparent index a palette fills its table. Each palette of 32 colours
// or fewer is made twice, from the colours as the per-input choice collects
// them and from the exact colours (kBudgetPosterizations), and refined
// (kBudgetRefineIterations Lloyd iterations) before it is tried: the fewer
// the colours, the more each one's place is worth, and which way places
// them better depends on the frames. The larger palettes are refined once
// the setting is chosen, as the per-input choice's are.
//
// Each family is a ladder of rungs of ever stronger loss: the lossy
// thresholds of kBudgetThresholds, each with rd_lambda at least the
// threshold (a higher threshold lets the search reuse longer strings, and
// a higher rd_lambda makes it want to). A higher rung gives fewer bytes and
// more error.
//
// The trial is every 10th frame whole (gif/setting_choice.h). A file's
// bytes are predicted as its blocks around the codes plus a ratio times the
// trial's code bytes; the caller starts from a ratio it knows, or
// TypicalRatio(), and learns a better one from each file it encodes in full
// (RatioOf). A setting's error is the mean of the logarithms of the trial
// frames' squared errors, which ranks settings as the mean PSNR of their
// frames does.
#ifndef GLOBESPIN_GIF_BUDGET_CHOICE_H_
#define GLOBESPIN_GIF_BUDGET_CHOICE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gif/colour.h"
#include "gif/colour_search.h"
#include "gif/encode.h"
#include "gif/setting_choice.h"

namespace globespin::gif {

// The lossy thresholds of the ladder's rungs, each about 1.4 times the last
// from 30 on; 5760 lets one channel stray by about 76 of its 255 levels.
inline constexpr int kBudgetThresholds[] = {
    0,   10,  20,  30,   45,   64,   90,   128,  180, 256,
    360, 512, 720, 1024, 1440, 2048, 2880, 4096, 5760};

// The palettes made for the budget: of these sizes (one less each when the
// screen is kept, for the transparent index; and 128 and 64 as well when it
// is not), each with the low bits of each of these posterizations ignored
// as the quantiser collects the colours, and refined this often.
inline constexpr int kBudgetPaletteSizes[] = {32, 16, 8, 4};
inline constexpr int kBudgetPosterizations[] = {2, 0};
inline constexpr int kBudgetRefineIterations = 8;
// A group of half the colours takes about this share of the bytes at the
// error that suits it (on the development set): the first guess of the
// group that suits a budget.
inline constexpr double kBytesPerHalving = 0.78;

// The file's bytes per code byte of the trial, beyond the blocks around the
// codes, are about the frames per frame of the trial at every setting: on
// the development set (bench/gif_devset.sh) mostly within a twentieth of
// it, at worst a fifth more, where the middle half of the rows of those
// frames gives 1.5 to 2.2 times as much. They are seldom less than this
// share of it.
inline constexpr double kLowRatioShare = 0.93;

class BudgetChoice {
 public:
  // A setting of the ladders: a family and a rung of it.
  struct Pick {
    size_t family;
    size_t rung;
    bool operator==(const Pick&) const = default;
  };

  // `palettes` are the per-input choice's, as quantised (255, 127 and 63
  // colours), `keep` that choice's use of the screen. Reads the frames and
  // the options while it lives; copies the palettes.
  BudgetChoice(const std::vector<RgbaFrame>& frames,
               const EncodeOptions& options,
               const std::vector<std::vector<Rgb>>& palettes, bool keep);
  ~BudgetChoice();
  BudgetChoice(const BudgetChoice&) = delete;
  BudgetChoice& operator=(const BudgetChoice&) = delete;

  // The code bytes of the trial of `setting`, one of the per-input choice's
  // (its palette one of `palettes`).
  size_t TrialBytesOf(const Setting& setting);
  // The ratio to expect before any file is encoded: the frames per frame of
  // the trial.
  double TypicalRatio() const;

  // Of the picks not ruled out, the one of least error among those
  // predicted to fit in `max_bytes` at `ratio`. In each group, the lowest
  // rung of each family predicted to fit (a galloping search from a guess,
  // each rung tried once and kept; a group's families on two threads). The
  // groups from the one whose palettes suit the budget's share of the
  // per-input setting's predicted bytes (TrialBytesOf must have been
  // called), towards smaller palettes until two in a row do no better than
  // the best; unless one of those did better, towards larger ones until two
  // in a row do no better or none of a group fits. Nothing when none is
  // predicted to fit, or a palette could not be made (failed() then says
  // so, and errno why). Throws std::bad_alloc when memory runs out.
  std::optional<Pick> Choose(double ratio, uint64_t max_bytes);
  // The pick of fewest bytes: the top rung of the smallest family (nothing
  // when its palette could not be made).
  std::optional<Pick> Smallest();
  // Never to be chosen again (its file did not fit).
  void RuleOut(const Pick& pick);

  // The pick's setting (Setting::palette is its family), its palette (made
  // by Choose or Smallest), whether that palette is refined already, and
  // the bits of its colour table.
  Setting SettingOf(const Pick& pick) const;
  const std::vector<Rgb>& PaletteOf(const Pick& pick) const;
  bool RefinedAlready(const Pick& pick) const;
  int TableBitsOf(const Pick& pick) const;
  // The ratio that a file of the pick of `file_bytes` bytes shows.
  double RatioOf(const Pick& pick, size_t file_bytes);

  // Whether a palette could not be made (errno says why).
  bool failed() const { return failed_; }

 private:
  struct Family;

  // Makes the family's palette and search tools if it has none yet; false
  // when the quantiser fails (failed_ is then set) or gives no colour.
  bool Make(Family& family);
  int BitsOf(const Family& family) const;
  // The family's candidates with a slack of `slack`, made once.
  Candidates& CandidatesOf(Family& family, int slack);
  // The trial of a rung, run once.
  const TrialOutcome& Tried(Family& family, size_t rung);
  double Predicted(Family& family, size_t rung, double ratio);
  // The lowest rung of the family at or above `lowest` predicted to fit,
  // searched from `guess` up or down; nothing when the top one does not.
  std::optional<size_t> LowestFit(Family& family, size_t lowest, size_t guess,
                                  double ratio, uint64_t max_bytes);
  // The best of a group's families at their lowest fits (each searched
  // from `guess`, two side by side), and the lowest of those fits.
  struct GroupPick {
    Pick pick;
    double error;
    size_t lowest_fit;
  };
  std::optional<GroupPick> TryGroup(size_t group, size_t lowest, size_t guess,
                                    double ratio, uint64_t max_bytes);

  const std::vector<RgbaFrame>& frames_;
  const EncodeOptions& options_;
  const bool keep_;
  const Trial trial_;
  // The per-input choice's palettes first, then those made here; the
  // ladder's groups of them (their indices), the largest palettes first.
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::vector<size_t>> groups_;
  // The code bytes of the per-input setting's trial, and its colour
  // table's bits.
  size_t per_input_bytes_ = 0;
  int per_input_bits_ = 8;
  bool failed_ = false;
};

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_BUDGET_CHOICE_H_
