#include "render/globe_renderer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "animation/parameters.h"
#include "platform/beside.h"

namespace globespin {
namespace {

// A pixel's three bytes in one value, and back.
inline uint32_t Packed(const uint8_t* px) {
  return px[0] | px[1] << 8 | px[2] << 16;
}
inline void Unpack(uint32_t colour, uint8_t* to) {
  const uint16_t low = static_cast<uint16_t>(colour);
  std::memcpy(to, &low, 2);
  to[2] = static_cast<uint8_t>(colour >> 16);
}

// The colour a pixel takes: that of the first of its samples whose panorama
// pixel is not black, else black. `rows` are the source rows.
inline uint32_t ShadePixel(const uint8_t* const* rows, int width, double yaw,
                           const double* lon, const int* row, int count) {
  for (int s = 0; s < count; ++s) {
    const uint32_t colour =
        Packed(rows[row[s]] + 3 * SourceColumn(lon[s], yaw, width));
    if (colour) return colour;
  }
  return 0;
}

}  // namespace

GlobeRenderer::GlobeRenderer(cv::Size work_size, double tilt)
    : size_(work_size),
      enlarge_(work_size, cv::Size(kEnlargedWidth, kEnlargedHeight)),
      reduce_(kCropWindow.size(), cv::Size(kFrameWidth, kFrameHeight)) {
  const int w = work_size.width;
  const cv::Rect need = enlarge_.SourceFootprint(kCropWindow);
  auto offset = [&](int p) {
    return (p / w - region_.y) * region_.width + (p % w - region_.x);
  };
  // Pixels decided by samples, by offset in the region: their index, or
  // -1.
  std::vector<int> slot;
  {
    // Where every sample lands, then where those that the frame reads look:
    // the grid's other directions are never worked out.
    const std::vector<uint8_t> reached = ComputeReached(work_size, tilt);
    const std::vector<std::pair<int, int>> fills =
        ComputeHoleFills(reached, work_size, need);

    // The region: the needed pixels and the reached pixels their holes copy.
    region_ = need;
    for (const auto& [to, from] : fills) {
      region_ |= cv::Rect(from % w, from / w, 1, 1);
    }
    // The pixels are marked, then numbered in the region's order, so that a
    // frame writes the region front to back, each pixel with the holes that
    // take its colour.
    constexpr int kMarked = -2;
    slot.assign(static_cast<size_t>(region_.area()), -1);
    for (const auto& [to, from] : fills) slot[offset(from)] = kMarked;
    for (int y = need.y; y < need.br().y; ++y) {
      for (int x = need.x; x < need.br().x; ++x) {
        if (reached[static_cast<size_t>(y) * w + x]) {
          slot[offset(y * w + x)] = kMarked;
        }
      }
    }
    for (size_t at = 0; at < slot.size(); ++at) {
      if (slot[at] != kMarked) continue;
      slot[at] = static_cast<int>(at_.size());
      at_.push_back(3 * static_cast<int>(at));
    }
    first_lon_.assign(at_.size(), 0);
    first_row_.assign(at_.size(), -1);
    // Each hole with the pixel whose colour it takes, by that pixel.
    std::vector<int> first(at_.size() + 1, 0);
    for (const auto& [to, from] : fills) ++first[slot[offset(from)] + 1];
    for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
    fills_.resize(fills.size());
    for (const auto& [to, from] : fills) {
      fills_[first[slot[offset(from)]]++] = {3 * offset(to), 3 * offset(from)};
    }
  }

  // Group the samples by pixel, keeping grid order within each pixel: the
  // first goes with its pixel, the others aside. All of them land in the
  // region (a reached pixel is one that a sample targets); each target
  // becomes its pixel's index, or -1 for region pixels the frame does not
  // read.
  std::vector<GlobeSample> samples = ComputeSamples(work_size, tilt, region_);
  std::vector<int> count(at_.size() + 1, 0);
  int lo = work_size.height, hi = -1;
  for (GlobeSample& s : samples) {
    s.target = slot[offset(s.target)];
    if (s.target < 0) continue;
    lo = std::min(lo, s.source_row), hi = std::max(hi, s.source_row);
    if (first_row_[s.target] < 0) {
      first_lon_[s.target] = s.lon;
      first_row_[s.target] = s.source_row;
      s.target = -1;
    } else {
      ++count[s.target + 1];
    }
  }
  source_rows_ = hi < 0 ? cv::Range(0, 0) : cv::Range(lo, hi + 1);
  for (int& row : first_row_) row -= lo;
  for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
  more_first_ = count;
  more_lon_.resize(count.back());
  more_row_.resize(count.back());
  for (const GlobeSample& s : samples) {
    if (s.target < 0) continue;
    const int at = count[s.target]++;
    more_lon_[at] = s.lon;
    more_row_[at] = s.source_row - lo;
  }
}

size_t GlobeRenderer::Bytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof v[0]; };
  return sizeof *this + enlarge_.Bytes() - sizeof enlarge_ + reduce_.Bytes() -
         sizeof reduce_ + bytes(first_lon_) + bytes(first_row_) + bytes(at_) +
         bytes(more_first_) + bytes(more_lon_) + bytes(more_row_) +
         bytes(fills_);
}

GlobeRenderer::Scratch GlobeRenderer::NewScratch() const {
  // Pixels that no sample decides and no hole fill writes stay black.
  return Scratch{cv::Mat(region_.size(), CV_8UC3, cv::Scalar::all(0)),
                 cv::Mat(),
                 std::vector<int>(at_.size()),
                 std::vector<const uint8_t*>(source_rows_.size()),
                 enlarge_,
                 reduce_};
}

cv::Mat GlobeRenderer::RenderFrame(const cv::Mat& workImage, double yaw,
                                   Scratch& scratch) const {
  CV_Assert(workImage.type() == CV_8UC3 && workImage.size() == size_);
  const int width = workImage.cols;
  const uint8_t* const* rows = scratch.rows.data();
  for (int r = 0; r < source_rows_.size(); ++r) {
    scratch.rows[r] = workImage.ptr<uint8_t>(source_rows_.start + r);
  }
  const int* columns = scratch.columns.data();
  const int n = static_cast<int>(at_.size());
  SourceColumns(first_lon_.data(), n, yaw, width, scratch.columns.data());
  uint8_t* buf = scratch.region.ptr<uint8_t>();
  for (int i = 0; i < n; ++i) {
    const uint8_t* px = rows[first_row_[i]] + 3 * columns[i];
    uint32_t colour = Packed(px);
    if (!colour) {
      const int first = more_first_[i];
      colour = ShadePixel(rows, width, yaw, &more_lon_[first],
                          &more_row_[first], more_first_[i + 1] - first);
    }
    Unpack(colour, buf + at_[i]);
  }
  // Then the holes, each a copy of a pixel written above (one loop, rather
  // than one per pixel of a count that changes from pixel to pixel).
  for (const Fill& fill : fills_)
    std::memcpy(buf + fill.to, buf + fill.from, 3);

  scratch.enlarge.Resize(
      [&](int y) { return scratch.region.ptr<uint8_t>(y - region_.y); },
      region_.x, kCropWindow, scratch.window);
  cv::Mat frame;
  scratch.reduce.Resize([&](int y) { return scratch.window.ptr<uint8_t>(y); },
                        0, cv::Rect(0, 0, kFrameWidth, kFrameHeight), frame);
  return frame;
}

std::vector<cv::Mat> RenderFrames(const GlobeRenderer& renderer,
                                  const cv::Mat& workImage,
                                  const std::vector<double>& yaws, int threads,
                                  const std::function<void(int)>& done) {
  const int n = static_cast<int>(yaws.size());
  threads = std::clamp(threads, 1, std::max(n, 1));
  std::vector<cv::Mat> frames(n);
  std::vector<std::atomic<bool>> finished(n);
  std::vector<std::exception_ptr> errors(threads);
  // Thread t renders frames t, t + threads, ...
  auto work = [&](int t) {
    try {
      GlobeRenderer::Scratch scratch = renderer.NewScratch();
      for (int i = t; i < n; i += threads) {
        frames[i] = renderer.RenderFrame(workImage, yaws[i], scratch);
        finished[i].store(true, std::memory_order_release);
      }
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  // Shares whose thread cannot be started (no resources left for one) are
  // rendered on this thread after its own.
  std::vector<std::unique_ptr<BesideTask>> helpers;
  for (int t = 1; t < threads; ++t) {
    helpers.push_back(std::make_unique<BesideTask>([&work, t] { work(t); }));
  }

  int reported = 0;
  auto report = [&] {
    while (reported < n && finished[reported].load(std::memory_order_acquire)) {
      done(reported++);
    }
  };
  try {
    GlobeRenderer::Scratch scratch = renderer.NewScratch();
    for (int i = 0; i < n; i += threads) {
      frames[i] = renderer.RenderFrame(workImage, yaws[i], scratch);
      finished[i].store(true, std::memory_order_release);
      report();
    }
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (const std::unique_ptr<BesideTask>& h : helpers) h->Wait();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  report();
  return frames;
}

}  // namespace globespin
