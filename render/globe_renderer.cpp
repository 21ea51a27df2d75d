#include "render/globe_renderer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>

#include "platform/beside.h"
#include "thumbnail/parameters.h"

namespace globespin {
namespace {

inline void CopyPixel(const uint8_t* from, uint8_t* to) {
  to[0] = from[0], to[1] = from[1], to[2] = from[2];
}

// The colour a pixel takes: that of the first of its samples whose panorama
// pixel is not black, else black.
inline void ShadePixel(const cv::Mat& work, double yaw, const double* lon,
                       const int* row, int count, uint8_t* out) {
  for (int s = 0; s < count; ++s) {
    const uint8_t* px =
        work.ptr<uint8_t>(row[s]) + 3 * SourceColumn(lon[s], yaw, work.cols);
    if (px[0] | px[1] | px[2]) {
      out[0] = px[0], out[1] = px[1], out[2] = px[2];
      return;
    }
  }
  out[0] = out[1] = out[2] = 0;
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
  // Pixels decided by samples, by offset in the region: index in pixels_,
  // or -1.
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
    // frame writes the region front to back (as the hole fills, listed in
    // canvas order, copy it).
    constexpr int kMarked = -2;
    slot.assign(static_cast<size_t>(region_.area()), -1);
    region_fills_.reserve(fills.size());
    for (const auto& [to, from] : fills) {
      slot[offset(from)] = kMarked;
      region_fills_.emplace_back(offset(to), offset(from));
    }
    for (int y = need.y; y < need.br().y; ++y) {
      for (int x = need.x; x < need.br().x; ++x) {
        if (reached[static_cast<size_t>(y) * w + x]) {
          slot[offset(y * w + x)] = kMarked;
        }
      }
    }
    for (size_t at = 0; at < slot.size(); ++at) {
      if (slot[at] != kMarked) continue;
      slot[at] = static_cast<int>(pixels_.size());
      pixels_.push_back({0, -1, static_cast<int>(at)});
    }
  }

  // Group the samples by pixel, keeping grid order within each pixel: the
  // first goes with its pixel, the others aside. All of them land in the
  // region (a reached pixel is one that a sample targets); each target
  // becomes its pixel's index, or -1 for region pixels the frame does not
  // read.
  std::vector<GlobeSample> samples = ComputeSamples(work_size, tilt, region_);
  std::vector<int> count(pixels_.size() + 1, 0);
  int lo = work_size.height, hi = -1;
  for (GlobeSample& s : samples) {
    s.target = slot[offset(s.target)];
    if (s.target < 0) continue;
    lo = std::min(lo, s.source_row), hi = std::max(hi, s.source_row);
    Pixel& pixel = pixels_[s.target];
    if (pixel.row < 0) {
      pixel.lon = s.lon;
      pixel.row = s.source_row;
      s.target = -1;
    } else {
      ++count[s.target + 1];
    }
  }
  for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
  more_first_ = count;
  more_lon_.resize(count.back());
  more_row_.resize(count.back());
  for (const GlobeSample& s : samples) {
    if (s.target < 0) continue;
    const int at = count[s.target]++;
    more_lon_[at] = s.lon;
    more_row_[at] = s.source_row;
  }
  source_rows_ = hi < 0 ? cv::Range(0, 0) : cv::Range(lo, hi + 1);
}

GlobeRenderer::Scratch GlobeRenderer::NewScratch() const {
  // Pixels that no sample decides and no hole fill writes stay black.
  return Scratch{cv::Mat(region_.size(), CV_8UC3, cv::Scalar::all(0)),
                 cv::Mat(), enlarge_, reduce_};
}

cv::Mat GlobeRenderer::RenderFrame(const cv::Mat& workImage, double yaw,
                                   Scratch& scratch) const {
  CV_Assert(workImage.type() == CV_8UC3 && workImage.size() == size_);
  uint8_t* buf = scratch.region.ptr<uint8_t>();
  for (size_t i = 0; i < pixels_.size(); ++i) {
    const Pixel& pixel = pixels_[i];
    uint8_t* out = buf + 3 * pixel.offset;
    const uint8_t* px = workImage.ptr<uint8_t>(pixel.row) +
                        3 * SourceColumn(pixel.lon, yaw, workImage.cols);
    if (px[0] | px[1] | px[2]) {
      CopyPixel(px, out);
    } else {
      const int first = more_first_[i];
      ShadePixel(workImage, yaw, &more_lon_[first], &more_row_[first],
                 more_first_[i + 1] - first, out);
    }
  }
  for (const auto& [to, from] : region_fills_) {
    CopyPixel(buf + 3 * from, buf + 3 * to);
  }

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
