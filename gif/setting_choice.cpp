#include "gif/setting_choice.h"

#include <algorithm>
#include <cstdint>

#include "gif/file_layout.h"
#include "gif/lossy_remap.h"
#include "platform/beside.h"

namespace globespin::gif {
namespace {

// The middle half of the rows of every n-th frame is mapped to try a palette
// and a threshold: the globe fills the middle rows, and costs and errors
// rank the settings there as they do over whole frames, at half the work.
// Keeping the screen is tried on the middle quarter of the rows of each of
// those frames and the next. Every 15th frame is 4 frames of 60, a quarter
// of a turn apart.
constexpr size_t kTrialFrameStride = 15;
// The whole frames a file's bytes are predicted from: every 10th, 6 of 60,
// which give the bytes and the error of the whole animation closer than
// every 15th (bench/gif_devset.sh -- --budgets: +1.35 dB against +1.20
// over the frontier, the Milky Way +0.82 against -0.05), at half as much
// work again.
constexpr size_t kWholeTrialStride = 10;

// The rate-distortion cost of `setting` on `trial`: its squared error plus
// rd_lambda per byte of its codes and colour table, mapped with
// `candidates` (of the setting's palette, with a slack of at least its
// threshold).
double CostOf(const Trial& trial, const Setting& setting,
              const std::vector<std::vector<Rgb>>& palettes,
              const EncodeOptions& options, Candidates& candidates) {
  const std::vector<Rgb>& palette = palettes[setting.palette];
  const int transparent = static_cast<int>(palette.size());
  const int code_bits = std::max(TableBits(transparent + 1), 2);
  const TrialOutcome outcome =
      RunTrial(trial, palette, setting, code_bits, options, candidates);
  // The colour table counts whole against the codes of a trial that is a
  // thirtieth of the animation: a strong lean to smaller palettes. Counting
  // it once, scaled to the whole animation, measured worse on the
  // development set (bench/gif_devset.sh: +1.50 dB against +1.64 over the
  // frontier, the Milky Way at -0.91), and so did picking each input's
  // setting by its whole animation's cost (+1.33).
  const size_t bytes = (3u << TableBits(transparent + 1)) + outcome.code_bytes;
  return static_cast<double>(outcome.squared_error) +
         static_cast<double>(options.rd_lambda) * static_cast<double>(bytes);
}

// The cost of each setting on `trial`, mapped with the candidates beside
// it; those before `split` on this thread, the others beside them.
std::vector<double> CostsOf(const Trial& trial,
                            const std::vector<Setting>& settings,
                            const std::vector<Candidates*>& candidates,
                            size_t split,
                            const std::vector<std::vector<Rgb>>& palettes,
                            const EncodeOptions& options) {
  std::vector<double> costs(settings.size());
  auto try_settings = [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      costs[s] = CostOf(trial, settings[s], palettes, options, *candidates[s]);
    }
  };
  RunSideBySide([&] { try_settings(0, split); },
                [&] { try_settings(split, settings.size()); });
  return costs;
}

size_t Least(const std::vector<double>& costs) {
  return static_cast<size_t>(std::min_element(costs.begin(), costs.end()) -
                             costs.begin());
}

}  // namespace

Trial::Trial(const std::vector<RgbaFrame>& frames, size_t stride, size_t run,
             int rows, bool one_range) {
  for (size_t k = 0; k + run <= frames.size(); k += stride) {
    if (!one_range || views.empty()) starts.push_back(views.size());
    for (size_t j = k; j < k + run; ++j) {
      RgbaFrame middle = frames[j];
      middle.height = std::min(rows, frames[j].height);
      middle.rgba += size_t{4} * frames[j].width *
                     ((frames[j].height - middle.height) / 2);
      views.push_back(middle);
    }
  }
  starts.push_back(views.size());
}

Trial WholeTrial(const std::vector<RgbaFrame>& frames) {
  return Trial(frames, kWholeTrialStride, 1, frames[0].height, false);
}

TrialOutcome RunTrial(const Trial& trial, const std::vector<Rgb>& palette,
                      const Setting& setting, int code_bits,
                      const EncodeOptions& options, Candidates& candidates) {
  const int transparent = static_cast<int>(palette.size());
  EncodeOptions tried = options;
  tried.lossy_threshold = setting.threshold;
  tried.keep_screen = setting.keep;
  if (setting.rd_lambda > 0) tried.rd_lambda = setting.rd_lambda;
  Indexed out;
  out.palette = palette;
  out.frames.resize(trial.views.size());
  TrialOutcome outcome;
  for (size_t r = 0; r + 1 < trial.starts.size(); ++r) {
    int64_t squared_error = 0;
    RemapRange({trial.views, trial.starts[r], trial.starts[r + 1],
                static_cast<uint8_t>(transparent), code_bits, tried},
               candidates, out, &squared_error);
    outcome.range_errors.push_back(squared_error);
    outcome.squared_error += squared_error;
  }
  for (const auto& codes : out.frames) outcome.code_bytes += codes.size();
  return outcome;
}

Setting ChooseSetting(const std::vector<RgbaFrame>& frames,
                      const std::vector<std::vector<Rgb>>& palettes,
                      const std::vector<int>& thresholds,
                      const EncodeOptions& options,
                      std::unique_ptr<Candidates>& chosen) {
  if (palettes.size() * thresholds.size() == 1) {
    return {0, thresholds[0], options.keep_screen};
  }
  const int height = frames[0].height;
  const Trial spread(frames, kTrialFrameStride, 1, (height + 1) / 2, true);
  const Trial pairs(frames, kTrialFrameStride, 2, std::max(1, height / 4),
                    false);
  auto costs_of = [&](const Trial& trial, const std::vector<Setting>& settings,
                      const std::vector<Candidates*>& candidates,
                      size_t split) {
    return CostsOf(trial, settings, candidates, split, palettes, options);
  };
  // One set of candidates per palette, for every threshold tried.
  const int slack = *std::max_element(thresholds.begin(), thresholds.end());
  // Step 1: each palette at the middle threshold.
  const int middle = thresholds[thresholds.size() / 2];
  std::vector<Setting> settings;
  std::vector<std::unique_ptr<Candidates>> made;
  std::vector<Candidates*> tools;
  for (size_t i = 0; i < palettes.size(); ++i) {
    made.push_back(std::make_unique<Candidates>(palettes[i], slack));
    settings.push_back({i, middle});
    tools.push_back(made[i].get());
  }
  // The largest palette costs about as much to try as the two others.
  std::vector<double> costs = costs_of(spread, settings, tools, 1);
  const size_t palette = Least(costs);
  const double middle_cost = costs[palette];
  // Step 2: the other thresholds with that palette, whose candidates are
  // kept for the refinement.
  chosen = std::move(made[palette]);
  settings.clear();
  for (const int threshold : thresholds) {
    if (threshold != middle) settings.push_back({palette, threshold});
  }
  // The highest threshold costs about as much as the lower ones together.
  const size_t split = std::max<size_t>(settings.size(), 1) - 1;
  tools.assign(settings.size(), chosen.get());
  costs = costs_of(spread, settings, tools, split);
  settings.push_back({palette, middle});
  costs.push_back(middle_cost);
  Setting best = settings[Least(costs)];
  // Step 3: keeping the screen or not, side by side.
  Setting plain = best;
  plain.keep = false;
  costs = costs_of(pairs, {best, plain}, {chosen.get(), chosen.get()}, 1);
  return costs[1] < costs[0] ? plain : best;
}

}  // namespace globespin::gif
