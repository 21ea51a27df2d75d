#include "export/webp_palette.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>

namespace globespin {
namespace {

// How many of the merged colours a pixel may move to in a further round:
// those nearest to the colour it has.
constexpr int kNeighbours = 8;

// A group of pixels: their count and sums, from which the error of showing
// them all in one colour follows exactly.
struct Group {
  int64_t n = 0;
  int64_t sum[3] = {0, 0, 0};  // red, green, blue
  int64_t squares = 0;         // of the three channels
  double luma = 0, luma_squares = 0;

  void Add(const uint8_t* p) {
    ++n;
    for (int c = 0; c < 3; ++c) {
      sum[c] += p[c];
      squares += p[c] * p[c];
    }
    const double y = LumaOf(p[2], p[1], p[0]);
    luma += y;
    luma_squares += y * y;
  }
  void Absorb(const Group& o) {
    n += o.n;
    for (int c = 0; c < 3; ++c) sum[c] += o.sum[c];
    squares += o.squares;
    luma += o.luma;
    luma_squares += o.luma_squares;
  }
  // The rounded mean (n > 0).
  gif::Rgb Colour() const {
    uint8_t m[3];
    for (int c = 0; c < 3; ++c) {
      m[c] = static_cast<uint8_t>((2 * sum[c] + n) / (2 * n));
    }
    return {m[0], m[1], m[2]};
  }
  // The error of showing every pixel of the group in its colour.
  FrameError Error() const {
    if (n == 0) return {};
    const gif::Rgb c = Colour();
    const int64_t k[3] = {c.r, c.g, c.b};
    int64_t rgb = squares;
    for (int i = 0; i < 3; ++i) rgb += k[i] * (n * k[i] - 2 * sum[i]);
    const double y = LumaOf(c.b, c.g, c.r);
    const double l =
        luma_squares - 2 * y * luma + static_cast<double>(n) * y * y;
    return {static_cast<double>(rgb), std::max(0.0, l)};
  }
};

// Weights that make an error a share of its budget.
struct Weights {
  double rgb, luma;
  explicit Weights(const FrameError& budget)
      : rgb(1 / std::max(budget.rgb, 1e-9)),
        luma(1 / std::max(budget.luma, 1e-9)) {}
};

bool Within(const FrameError& e, const FrameError& budget) {
  return e.rgb <= budget.rgb && e.luma <= budget.luma;
}

// The live groups of a merging, packed side by side so that the cost of
// merging one with every other is one pass the compiler vectorises.
struct Packed {
  std::vector<int> group;                        // in the caller's vector
  std::vector<float> n, red, green, blue, luma;  // count and means
  std::vector<FrameError> error;
  std::vector<int> partner;  // the cheapest to merge with, packed
  std::vector<float> partner_cost;

  size_t size() const { return group.size(); }
  void Set(size_t i, const Group& g) {
    const double count = static_cast<double>(g.n);
    n[i] = static_cast<float>(count);
    red[i] = static_cast<float>(g.sum[0] / count);
    green[i] = static_cast<float>(g.sum[1] / count);
    blue[i] = static_cast<float>(g.sum[2] / count);
    luma[i] = static_cast<float>(g.luma / count);
    error[i] = g.Error();
  }
  // Moves the last entry to `to` and drops it.
  void MoveLast(size_t to) {
    const size_t last = size() - 1;
    group[to] = group[last];
    n[to] = n[last];
    red[to] = red[last];
    green[to] = green[last];
    blue[to] = blue[last];
    luma[to] = luma[last];
    error[to] = error[last];
    partner[to] = partner[last];
    partner_cost[to] = partner_cost[last];
    for (auto* v : {&group, &partner}) v->pop_back();
    for (auto* v : {&n, &red, &green, &blue, &luma, &partner_cost}) {
      v->pop_back();
    }
    error.pop_back();
    for (int& p : partner) {
      if (p == static_cast<int>(last)) p = static_cast<int>(to);
    }
  }
};

// The least of `n` (at least 1) costs, in a loop the compiler vectorises.
float Least(const float* costs, size_t n) {
  constexpr int kLanes = 8;
  float lanes[kLanes];
  std::fill(lanes, lanes + kLanes, std::numeric_limits<float>::infinity());
  size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      lanes[l] = costs[j + l] < lanes[l] ? costs[j + l] : lanes[l];
    }
  }
  for (; j < n; ++j) lanes[0] = costs[j] < lanes[0] ? costs[j] : lanes[0];
  return *std::min_element(lanes, lanes + kLanes);
}

// Merges the groups (by Ward's criterion on the weighted errors) while the
// total error stays within the budget. Leaves in `into` the group each
// group went into (itself if it stayed) and in `total` the error.
void MergeGroups(std::vector<Group>& groups, const FrameError& budget,
                 FrameError& total, std::vector<int>& into) {
  const Weights w(budget);
  const float weight_rgb = static_cast<float>(w.rgb);
  const float weight_luma = static_cast<float>(w.luma);
  into.resize(groups.size());
  Packed live;
  for (size_t i = 0; i < groups.size(); ++i) {
    into[i] = static_cast<int>(i);
    if (groups[i].n > 0) live.group.push_back(static_cast<int>(i));
  }
  const size_t count = live.size();
  for (auto* v : {&live.n, &live.red, &live.green, &live.blue, &live.luma,
                  &live.partner_cost}) {
    v->resize(count);
  }
  live.error.resize(count);
  live.partner.resize(count);
  for (size_t i = 0; i < count; ++i) live.Set(i, groups[live.group[i]]);
  std::vector<float> costs(count), others(count);
  // The cost of merging i with each live group, into `out`.
  auto costs_of = [&](size_t i, std::vector<float>& out) {
    const float ni = live.n[i], r = live.red[i], g = live.green[i],
                b = live.blue[i], y = live.luma[i];
    const size_t size = live.size();
    const float* n = live.n.data();
    const float *red = live.red.data(), *green = live.green.data(),
                *blue = live.blue.data(), *luma = live.luma.data();
    float* c = out.data();
    for (size_t j = 0; j < size; ++j) {
      const float dr = red[j] - r, dg = green[j] - g, db = blue[j] - b;
      const float dy = luma[j] - y;
      c[j] =
          ni * n[j] / (ni + n[j]) *
          ((dr * dr + dg * dg + db * db) * weight_rgb + dy * dy * weight_luma);
    }
    c[i] = std::numeric_limits<float>::infinity();
  };
  auto find_partner = [&](size_t i, std::vector<float>& buffer) {
    costs_of(i, buffer);
    live.partner_cost[i] = Least(buffer.data(), live.size());
    live.partner[i] = static_cast<int>(
        std::find(buffer.begin(), buffer.end(), live.partner_cost[i]) -
        buffer.begin());
  };
  for (size_t i = 0; i < count; ++i) find_partner(i, costs);
  std::vector<char> stale(count);
  while (live.size() > 1) {
    size_t a = static_cast<size_t>(
        std::min_element(live.partner_cost.begin(), live.partner_cost.end()) -
        live.partner_cost.begin());
    const size_t b = static_cast<size_t>(live.partner[a]);
    Group merged = groups[live.group[a]];
    merged.Absorb(groups[live.group[b]]);
    const FrameError e = merged.Error();
    const FrameError after{
        total.rgb - live.error[a].rgb - live.error[b].rgb + e.rgb,
        total.luma - live.error[a].luma - live.error[b].luma + e.luma};
    if (!Within(after, budget)) break;
    total = after;
    groups[live.group[a]] = merged;
    groups[live.group[b]] = Group{};
    into[live.group[b]] = live.group[a];
    live.Set(a, merged);
    const size_t size = live.size();
    for (size_t k = 0; k < size; ++k) {
      stale[k] = live.partner[k] == static_cast<int>(a) ||
                 live.partner[k] == static_cast<int>(b);
    }
    stale[b] = stale[size - 1];
    live.MoveLast(b);
    if (a == size - 1) a = b;
    find_partner(a, costs);
    for (size_t k = 0; k < live.size(); ++k) {
      if (k == a || stale[k]) continue;
      if (costs[k] < live.partner_cost[k]) {
        live.partner_cost[k] = costs[k];
        live.partner[k] = static_cast<int>(a);
      }
    }
    for (size_t k = 0; k < live.size(); ++k) {
      if (k != a && stale[k]) find_partner(k, others);
    }
  }
}

// The groups of pixels by their index in `assign`.
std::vector<Group> GroupsOf(const uint8_t* rgba, size_t pixels,
                            const std::vector<uint8_t>& assign) {
  std::vector<Group> groups(256);
  for (size_t p = 0; p < pixels; ++p) groups[assign[p]].Add(rgba + 4 * p);
  return groups;
}

// The merged groups as a palette: each surviving group one colour, each
// pixel the colour of the group its own went into.
FramePalette PaletteOf(const std::vector<Group>& groups, std::vector<int>& into,
                       const std::vector<uint8_t>& assign, size_t pixels) {
  FramePalette result;
  std::vector<int> entry(groups.size(), -1);
  for (size_t i = 0; i < groups.size(); ++i) {
    int root = static_cast<int>(i);
    while (into[root] != root) root = into[root];
    into[i] = root;
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (into[i] != static_cast<int>(i) || groups[i].n == 0) continue;
    entry[i] = static_cast<int>(result.colours.size());
    result.colours.push_back(groups[i].Colour());
    const FrameError e = groups[i].Error();
    result.error.rgb += e.rgb;
    result.error.luma += e.luma;
  }
  result.index.resize(pixels);
  for (size_t p = 0; p < pixels; ++p) {
    result.index[p] = static_cast<uint8_t>(entry[into[assign[p]]]);
  }
  return result;
}

// Each pixel moved to the nearest (in RGB) of the colours near its own.
std::vector<uint8_t> Reassign(const uint8_t* rgba, size_t pixels,
                              const FramePalette& palette) {
  const std::vector<gif::Rgb>& colours = palette.colours;
  const int count = static_cast<int>(colours.size());
  const int near = std::min(kNeighbours, count);
  // Per colour, the `near` colours nearest to it (itself first).
  std::vector<uint8_t> nearest(static_cast<size_t>(count) * near);
  std::vector<std::pair<int, int>> by_distance(count);
  for (int i = 0; i < count; ++i) {
    const uint8_t own[3] = {colours[i].r, colours[i].g, colours[i].b};
    for (int j = 0; j < count; ++j) {
      by_distance[j] = {gif::Distance(own, colours[j]), j};
    }
    std::partial_sort(by_distance.begin(), by_distance.begin() + near,
                      by_distance.end());
    for (int k = 0; k < near; ++k) {
      nearest[static_cast<size_t>(i) * near + k] =
          static_cast<uint8_t>(by_distance[k].second);
    }
  }
  std::vector<uint8_t> assign(pixels);
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* px = rgba + 4 * p;
    const uint8_t* list =
        &nearest[static_cast<size_t>(palette.index[p]) * near];
    int best = std::numeric_limits<int>::max();
    for (int k = 0; k < near; ++k) {
      const int d = gif::Distance(px, colours[list[k]]);
      if (d < best) {
        best = d;
        assign[p] = list[k];
      }
    }
  }
  return assign;
}

// The thresholds ShapeFrame tries: squared RGB distances beyond a pixel's
// own colour.
constexpr int kThresholds[] = {0,   5,   10,  20,  30,  45,  60,  80,   110,
                               150, 200, 270, 360, 480, 640, 850, 1100, 1500};

// Squared RGB distance and squared luma difference of the pixel `rgba`
// from the blue-green-red colour `bgr`.
struct Distances {
  int rgb;
  double luma;
};
Distances DistancesOf(const uint8_t* rgba, const uint8_t* bgr) {
  const int r = rgba[0] - bgr[2], g = rgba[1] - bgr[1], b = rgba[2] - bgr[0];
  const double y = LumaOf(b, g, r);
  return {r * r + g * g + b * b, y * y};
}

// What ShapeFrame's trials share: each pixel's distances from its own
// colour and from the screen, and the colours blue-green-red.
struct ShapeInputs {
  const uint8_t* rgba;
  int width, height;
  const FramePalette& palette;
  const uint8_t* screen;
  std::vector<uint8_t> bgr;
  std::vector<Distances> own, kept;  // per pixel
};

// ShapeFrame at one threshold; `strict` takes the screen only where it is
// no worse in both measures, and nothing else.
ShapedFrame ShapeAt(const ShapeInputs& in, int threshold, bool strict) {
  ShapedFrame s;
  const int width = in.width;
  s.choice.resize(static_cast<size_t>(width) * in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t p = static_cast<size_t>(y) * width + x;
      const uint8_t* px = in.rgba + 4 * p;
      const Distances& base = in.own[p];
      uint16_t chosen = in.palette.index[p];
      Distances at = base;
      auto take = [&](uint16_t c, const Distances& d) {
        if (strict ? d.rgb > base.rgb || d.luma > base.luma
                   : d.rgb > base.rgb + threshold) {
          return false;
        }
        chosen = c;
        at = d;
        return true;
      };
      // What a neighbour took, as it would show this pixel.
      auto neighbour = [&](size_t q) {
        const uint16_t c = s.choice[q];
        if (c == kScreen) return take(c, in.kept[p]);
        if (c == chosen) return true;
        return take(c, DistancesOf(px, &in.bgr[3 * c]));
      };
      if (strict ||
          !((x > 0 && neighbour(p - 1)) || (y > 0 && neighbour(p - width)))) {
        if (in.screen) take(kScreen, in.kept[p]);
      }
      s.choice[p] = chosen;
      s.error.rgb += at.rgb;
      s.error.luma += at.luma;
    }
  }
  return s;
}

}  // namespace

ShapedFrame ShapeFrame(const uint8_t* rgba, int width, int height,
                       const FramePalette& palette, const uint8_t* screen,
                       const FrameError& budget, int* threshold) {
  ShapeInputs in{rgba, width, height, palette, screen, {}, {}, {}};
  const size_t pixels = static_cast<size_t>(width) * height;
  in.bgr.resize(3 * palette.colours.size());
  for (size_t i = 0; i < palette.colours.size(); ++i) {
    in.bgr[3 * i] = palette.colours[i].b;
    in.bgr[3 * i + 1] = palette.colours[i].g;
    in.bgr[3 * i + 2] = palette.colours[i].r;
  }
  in.own.resize(pixels);
  for (size_t p = 0; p < pixels; ++p) {
    in.own[p] = DistancesOf(rgba + 4 * p, &in.bgr[3 * palette.index[p]]);
  }
  if (screen) {
    in.kept.resize(pixels);
    for (size_t p = 0; p < pixels; ++p) {
      in.kept[p] = DistancesOf(rgba + 4 * p, screen + 3 * p);
    }
  }
  // The largest threshold within the budget, looked for from the hint up
  // or, when the hint's is beyond it, below the hint.
  const int last = static_cast<int>(std::size(kThresholds)) - 1;
  int at = std::clamp(*threshold, 0, last);
  std::optional<ShapedFrame> best;
  ShapedFrame s = ShapeAt(in, kThresholds[at], false);
  if (Within(s.error, budget)) {
    best = std::move(s);
    for (int up = at + 1; up <= last; ++up) {
      ShapedFrame t = ShapeAt(in, kThresholds[up], false);
      if (!Within(t.error, budget)) break;
      best = std::move(t);
      at = up;
    }
  } else {
    int lo = -1, hi = at - 1;
    while (lo < hi) {
      const int mid = (lo + hi + 1) / 2;
      ShapedFrame t = ShapeAt(in, kThresholds[mid], false);
      if (Within(t.error, budget)) {
        lo = mid;
        best = std::move(t);
      } else {
        hi = mid - 1;
      }
    }
    at = std::max(lo, 0);
  }
  *threshold = at;
  if (best) return std::move(*best);
  return ShapeAt(in, 0, true);
}

FramePalette ReduceFramePalette(const uint8_t* rgba, size_t pixels,
                                const std::vector<uint8_t>& start,
                                const FrameError& budget, int rounds) {
  std::vector<uint8_t> assign = start;
  FramePalette result;
  for (int round = 0; round < std::max(rounds, 1); ++round) {
    std::vector<Group> groups = GroupsOf(rgba, pixels, assign);
    FrameError total;
    for (const Group& g : groups) {
      const FrameError e = g.Error();
      total.rgb += e.rgb;
      total.luma += e.luma;
    }
    // A round that starts beyond the budget is undone (the first is kept:
    // there is nothing to undo it to).
    if (round > 0 && !Within(total, budget)) break;
    std::vector<int> into;
    if (Within(total, budget)) {
      MergeGroups(groups, budget, total, into);
    } else {
      into.resize(groups.size());
      for (size_t i = 0; i < groups.size(); ++i) into[i] = static_cast<int>(i);
    }
    result = PaletteOf(groups, into, assign, pixels);
    if (round + 1 < rounds) assign = Reassign(rgba, pixels, result);
  }
  return result;
}

}  // namespace globespin
