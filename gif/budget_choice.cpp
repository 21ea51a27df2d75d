#include "gif/budget_choice.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "gif/colour_search.h"
#include "gif/file_layout.h"
#include "gif/palette.h"
#include "platform/beside.h"

namespace globespin::gif {
namespace {

constexpr size_t kRungs = std::size(kBudgetThresholds);

// Groups in a row that do no better than the best before the search stops
// going that way.
constexpr int kPatience = 2;

// What a trial's error weighs: the mean of the logarithms of its frames'
// squared errors. It ranks settings as the mean PSNR of their frames does,
// each frame's error counting in proportion to itself, so that frames of
// calm sea and of busy land matter alike.
double ErrorOf(const TrialOutcome& outcome) {
  double sum = 0;
  for (const int64_t error : outcome.range_errors) {
    sum += std::log(static_cast<double>(error) + 1);
  }
  return sum /
         static_cast<double>(std::max<size_t>(outcome.range_errors.size(), 1));
}

}  // namespace

struct BudgetChoice::Family {
  // One of the per-input choice's palettes.
  explicit Family(std::vector<Rgb> given) : palette(std::move(given)) {}
  // One made for the budget.
  Family(int colours, int posterization, bool refine)
      : colours(colours), posterization(posterization), refine(refine) {}

  int colours = 0;           // asked of the quantiser, when made here
  int posterization = 0;     // low bits it ignores
  bool refine = false;       // refined as soon as it is made
  std::vector<Rgb> palette;  // empty until made
  // Candidates of the palette for each slack a trial has asked for.
  std::map<int, std::unique_ptr<Candidates>> candidates;
  std::optional<TrialOutcome> rungs[kRungs];
  bool ruled_out[kRungs] = {};
};

BudgetChoice::BudgetChoice(const std::vector<RgbaFrame>& frames,
                           const EncodeOptions& options,
                           const std::vector<std::vector<Rgb>>& palettes,
                           bool keep)
    : frames_(frames),
      options_(options),
      keep_(keep),
      trial_(WholeTrial(frames)) {
  // The per-input choice's palettes; without the screen only the largest
  // is of the ladder, the others giving way to palettes of one colour more.
  for (size_t i = 0; i < palettes.size(); ++i) {
    families_.push_back(std::make_unique<Family>(palettes[i]));
    if (keep || i == 0) groups_.push_back({families_.size() - 1});
  }
  if (!keep) {
    for (const int colours : {128, 64}) {
      families_.push_back(
          std::make_unique<Family>(colours, options.quantize_posterization,
                                   /*refine=*/false));
      groups_.push_back({families_.size() - 1});
    }
  }
  for (const int colours : kBudgetPaletteSizes) {
    groups_.emplace_back();
    for (const int posterization : kBudgetPosterizations) {
      families_.push_back(std::make_unique<Family>(colours - (keep ? 1 : 0),
                                                   posterization,
                                                   /*refine=*/true));
      groups_.back().push_back(families_.size() - 1);
    }
  }
}

BudgetChoice::~BudgetChoice() = default;

bool BudgetChoice::Make(Family& family) {
  if (family.palette.empty()) {
    EncodeOptions quantizing = options_;
    quantizing.quantize_posterization = family.posterization;
    std::optional<std::vector<std::vector<Rgb>>> made =
        BuildPalettes(frames_, quantizing, {family.colours});
    if (!made) {
      failed_ = true;
      return false;
    }
    if (made->empty() || (*made)[0].empty()) return false;
    family.palette = std::move((*made)[0]);
    if (family.refine) {
      RefinePalette(frames_, std::max(1, options_.refine_frame_stride),
                    kBudgetRefineIterations, nullptr, family.palette);
    }
  }
  return true;
}

Candidates& BudgetChoice::CandidatesOf(Family& family, int slack) {
  std::unique_ptr<Candidates>& made = family.candidates[slack];
  if (!made) made = std::make_unique<Candidates>(family.palette, slack);
  return *made;
}

int BudgetChoice::BitsOf(const Family& family) const {
  // Room for the transparent index only where pixels keep the screen.
  return TableBits(static_cast<int>(family.palette.size()) + (keep_ ? 1 : 0));
}

size_t BudgetChoice::TrialBytesOf(const Setting& setting) {
  Family& family = *families_[setting.palette];
  Make(family);
  per_input_bits_ = TableBits(static_cast<int>(family.palette.size()) + 1);
  per_input_bytes_ =
      RunTrial(trial_, family.palette, setting, std::max(per_input_bits_, 2),
               options_, CandidatesOf(family, setting.threshold))
          .code_bytes;
  return per_input_bytes_;
}

double BudgetChoice::TypicalRatio() const {
  return static_cast<double>(frames_.size()) /
         static_cast<double>(std::max<size_t>(trial_.views.size(), 1));
}

Setting BudgetChoice::SettingOf(const Pick& pick) const {
  const int threshold = kBudgetThresholds[pick.rung];
  return {pick.family, threshold, keep_,
          std::max(options_.rd_lambda, threshold)};
}

const std::vector<Rgb>& BudgetChoice::PaletteOf(const Pick& pick) const {
  return families_[pick.family]->palette;
}

bool BudgetChoice::RefinedAlready(const Pick& pick) const {
  return families_[pick.family]->refine;
}

int BudgetChoice::TableBitsOf(const Pick& pick) const {
  return BitsOf(*families_[pick.family]);
}

const TrialOutcome& BudgetChoice::Tried(Family& family, size_t rung) {
  std::optional<TrialOutcome>& outcome = family.rungs[rung];
  if (!outcome) {
    const Setting setting = SettingOf({0, rung});
    outcome =
        RunTrial(trial_, family.palette, setting, std::max(BitsOf(family), 2),
                 options_, CandidatesOf(family, setting.threshold));
  }
  return *outcome;
}

double BudgetChoice::Predicted(Family& family, size_t rung, double ratio) {
  return static_cast<double>(LayoutBytes(frames_.size(), BitsOf(family))) +
         ratio * static_cast<double>(Tried(family, rung).code_bytes);
}

double BudgetChoice::RatioOf(const Pick& pick, size_t file_bytes) {
  Family& family = *families_[pick.family];
  const double around =
      static_cast<double>(LayoutBytes(frames_.size(), BitsOf(family)));
  const double codes = static_cast<double>(Tried(family, pick.rung).code_bytes);
  return (static_cast<double>(file_bytes) - around) / std::max(codes, 1.0);
}

void BudgetChoice::RuleOut(const Pick& pick) {
  families_[pick.family]->ruled_out[pick.rung] = true;
}

std::optional<size_t> BudgetChoice::LowestFit(Family& family, size_t lowest,
                                              size_t guess, double ratio,
                                              uint64_t max_bytes) {
  auto fits = [&](size_t rung) {
    return !family.ruled_out[rung] &&
           Predicted(family, rung, ratio) <= static_cast<double>(max_bytes);
  };
  // Bytes fall as the rungs rise. `over` is below the lowest fit (or one
  // below `lowest`), `fit` fits.
  guess = std::clamp(guess, lowest, kRungs - 1);
  size_t over, fit;
  if (fits(guess)) {
    fit = guess;
    // Gallop down: one rung, then twice as far each time.
    size_t step = 1;
    while (true) {
      if (fit - lowest < step) {
        over = lowest;
        if (fit == lowest || !fits(lowest)) break;
        return lowest;
      }
      if (!fits(fit - step)) {
        over = fit - step;
        break;
      }
      fit -= step;
      step *= 2;
    }
  } else {
    over = guess;
    if (guess == kRungs - 1 || !fits(kRungs - 1)) return std::nullopt;
    fit = kRungs - 1;
  }
  while (fit - over > 1) {
    const size_t middle = (over + fit) / 2;
    (fits(middle) ? fit : over) = middle;
  }
  return fit;
}

std::optional<BudgetChoice::GroupPick> BudgetChoice::TryGroup(
    size_t group, size_t lowest, size_t guess, double ratio,
    uint64_t max_bytes) {
  std::vector<size_t> made;
  for (const size_t f : groups_[group]) {
    if (Make(*families_[f])) {
      made.push_back(f);
    } else if (failed_) {
      return std::nullopt;
    }
  }
  // The families' searches share nothing but what they only read: two run
  // side by side.
  std::vector<std::optional<size_t>> fits(made.size());
  auto search = [&](size_t i) {
    fits[i] = LowestFit(*families_[made[i]], lowest, guess, ratio, max_bytes);
  };
  for (size_t i = 0; i < made.size(); i += 2) {
    if (i + 1 < made.size()) {
      RunSideBySide([&] { search(i); }, [&] { search(i + 1); });
    } else {
      search(i);
    }
  }
  std::optional<GroupPick> best;
  size_t lowest_fit = kRungs - 1;
  for (size_t i = 0; i < made.size(); ++i) {
    if (!fits[i]) continue;
    lowest_fit = std::min(lowest_fit, *fits[i]);
    const double error = ErrorOf(Tried(*families_[made[i]], *fits[i]));
    if (!best || error < best->error) {
      best = GroupPick{{made[i], *fits[i]}, error, 0};
    }
  }
  if (best) best->lowest_fit = lowest_fit;
  return best;
}

std::optional<BudgetChoice::Pick> BudgetChoice::Choose(double ratio,
                                                       uint64_t max_bytes) {
  // The group to start from: each halving of the colours takes about
  // kBytesPerHalving of the bytes.
  const double per_input =
      static_cast<double>(LayoutBytes(frames_.size(), per_input_bits_)) +
      ratio * static_cast<double>(per_input_bytes_);
  const double share = static_cast<double>(max_bytes) / per_input;
  const double halvings =
      share >= 1 ? 0 : std::log(share) / std::log(kBytesPerHalving);
  const size_t start = static_cast<size_t>(std::clamp<double>(
      std::round(halvings), 0, static_cast<double>(groups_.size() - 1)));
  std::optional<GroupPick> best =
      TryGroup(start, 0, kRungs / 2, ratio, max_bytes);
  if (failed_) return std::nullopt;
  // Smaller palettes, each fitting no higher than the last, until
  // kPatience in a row do no better...
  bool smaller_did_better = false;
  size_t fit = best ? best->lowest_fit : kRungs - 1;
  int worse = 0;
  for (size_t g = start + 1; g < groups_.size() && worse < kPatience; ++g) {
    const std::optional<GroupPick> tried =
        TryGroup(g, 0, fit, ratio, max_bytes);
    if (failed_) return std::nullopt;
    if (!tried) continue;
    fit = tried->lowest_fit;
    if (!best || tried->error < best->error) {
      best = tried;
      smaller_did_better = true;
      worse = 0;
    } else {
      ++worse;
    }
  }
  // ... else larger ones, each fitting no lower, as long. Where nothing
  // fits, no larger palette fits either.
  if (!best) return std::nullopt;
  if (!smaller_did_better) {
    fit = best->lowest_fit;
    worse = 0;
    for (size_t g = start; g-- > 0 && worse < kPatience;) {
      const std::optional<GroupPick> tried =
          TryGroup(g, fit, fit, ratio, max_bytes);
      if (failed_) return std::nullopt;
      if (!tried) break;
      fit = tried->lowest_fit;
      if (tried->error < best->error) {
        best = tried;
        worse = 0;
      } else {
        ++worse;
      }
    }
  }
  return best->pick;
}

std::optional<BudgetChoice::Pick> BudgetChoice::Smallest() {
  for (size_t g = groups_.size(); g-- > 0;) {
    for (const size_t f : groups_[g]) {
      if (Make(*families_[f])) return Pick{f, kRungs - 1};
      if (failed_) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace globespin::gif
