#include "render/globe_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/vector_extensions.h"

namespace globespin {
namespace {

constexpr double kPi = 3.141592653589793;

// Walks the grid in order and, for every sample that lands inside the W x H
// canvas, calls land(column, row); only when that returns true does it work out
// where the sample looks and call look(target, source_row, lon). Only the
// first and the last elevation are walked when `extreme_elevations_only` is
// set.
template <typename Land, typename Look>
void ForEachSample(cv::Size size, double tilt, bool extreme_elevations_only,
                   Land land, Look look) {
  const int w = size.width, h = size.height;
  const double hw = static_cast<double>(w / 2);
  const double hh = static_cast<double>(h / 2);
  const double radius = static_cast<double>(h) * 0.6;
  const double t = (tilt / 180) * kPi;
  const double cos_t = std::cos(t), sin_t = std::sin(t);

  // Every value is formed in exactly this order and grouping, with the grid
  // values built by repeated addition, so that frames are reproducible. The
  // elevations are the same for every azimuth.
  double cos_es[kElevationCount], sin_es[kElevationCount];
  int elevations = 0;
  for (double e = -30; e < 30 && elevations < kElevationCount; e = e + 0.35) {
    const double el = (e / 180) * kPi;
    cos_es[elevations] = std::cos(el);
    sin_es[elevations] = std::sin(el);
    ++elevations;
  }
  for (double a = -100; a < 100; a = a + 0.35) {
    const double az = (a / 180) * kPi;
    const double cos_a = std::cos(az), sin_a = std::sin(az);
    for (int elevation = 0; elevation < elevations; ++elevation) {
      if (extreme_elevations_only && elevation != 0 &&
          elevation != elevations - 1) {
        continue;
      }
      const double cos_e = cos_es[elevation], sin_e = sin_es[elevation];
      const double dx = ((sin_a * (cos_e * radius)) * 0.6) + hw;
      const double dy = ((sin_e * radius) * 0.5) + hh;
      // Truncation toward zero, as for every pixel index.
      const int col = static_cast<int>(dx), row = static_cast<int>(dy);
      if (col < 0 || col >= w || row < 0 || row >= h) continue;
      if (!land(col, row)) continue;
      const int target = row * w + col;

      const double x = cos_a * (cos_e * 1);
      const double y = sin_a * (cos_e * 1);
      const double z = sin_e * 1;
      double zt = (cos_t * z) - (sin_t * x);
      const double xt = (cos_t * x) + (sin_t * z);
      if (zt > 1) zt = 1;
      if (zt < -1) zt = -1;
      double lat = (std::asin(zt) * 180) / kPi;
      double lon = (std::atan2(y, xt) * 180) / kPi;
      if (lat > 90) {
        lat = 90;
      } else if (lat < -90) {
        lat = -90;
      }
      if (lon > 180) {
        lon = lon - 360;
      } else if (lon < -180) {
        lon = lon + 360;
      }
      const double sy = ((lat / 90) * hh) + hh;
      look(target, std::min(static_cast<int>(sy), h - 1), lon);
    }
  }
}

}  // namespace

std::vector<uint8_t> ComputeReached(cv::Size size, double tilt) {
  std::vector<uint8_t> reached(static_cast<size_t>(size.width) * size.height);
  ForEachSample(
      size, tilt, false,
      [&](int col, int row) {
        reached[static_cast<size_t>(row) * size.width + col] = 1;
        return false;
      },
      [](int, int, double) {});
  return reached;
}

std::vector<GlobeSample> ComputeSamples(cv::Size size, double tilt,
                                        const cv::Rect& keep) {
  std::vector<GlobeSample> samples;
  // Reserved, not touched: only what is kept is written.
  samples.reserve(kAzimuthCount * kElevationCount);
  ForEachSample(
      size, tilt, false,
      [&](int col, int row) { return keep.contains(cv::Point(col, row)); },
      [&](int target, int source_row, double lon) {
        samples.push_back({target, source_row, lon});
      });
  return samples;
}

cv::Range GlobeSourceRows(cv::Size size, double tilt) {
  // For tilts within 60 degrees the tilted height of a direction grows with
  // its elevation at every azimuth of the grid (d/de of cos(t) sin(e) -
  // sin(t) cos(a) cos(e) stays above 0.6), and a sample inside the canvas
  // has its extreme-elevation neighbours of the same azimuth inside too, so
  // the first and the last elevation bound the rows.
  const bool extremes = std::abs(tilt) < 60;
  int lo = size.height, hi = -1;
  ForEachSample(
      size, tilt, extremes, [](int, int) { return true; },
      [&](int, int source_row, double) {
        lo = std::min(lo, source_row);
        hi = std::max(hi, source_row);
      });
  return hi < 0 ? cv::Range(0, 0) : cv::Range(lo, hi + 1);
}

std::vector<std::pair<int, int>> ComputeHoleFills(
    const std::vector<uint8_t>& reached, cv::Size size, const cv::Rect& keep) {
  const int w = size.width;
  const cv::Rect kept = keep.empty() ? cv::Rect(cv::Point(0, 0), size) : keep;
  // Holes lie between reached pixels, so only the bounding box of the reached
  // pixels is examined.
  int x0 = w, x1 = -1, y0 = size.height, y1 = -1;
  for (int y = 0; y < size.height; ++y) {
    const uint8_t* row = &reached[static_cast<size_t>(y) * w];
    const void* first = std::memchr(row, 1, w);
    if (!first) continue;
    const auto* last = static_cast<const uint8_t*>(memrchr(row, 1, w));
    x0 = std::min(x0,
                  static_cast<int>(static_cast<const uint8_t*>(first) - row));
    x1 = std::max(x1, static_cast<int>(last - row));
    y0 = std::min(y0, y), y1 = y;
  }
  std::vector<std::pair<int, int>> fills;
  if (x1 < 0) return fills;
  const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
  auto canvas_index = [&](int bx, int by) { return (y0 + by) * w + x0 + bx; };

  // source[b]: the canvas index of the reached pixel whose colour box pixel b
  // shows, or -1.
  std::vector<int> source(static_cast<size_t>(bw) * bh, -1);
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      if (reached[canvas_index(bx, by)]) {
        source[by * bw + bx] = canvas_index(bx, by);
      }
    }
  }

  // Along rows, from reached pixels only.
  for (int by = 0; by < bh; ++by) {
    int* row = &source[static_cast<size_t>(by) * bw];
    int left = -1;
    for (int bx = 0; bx < bw; ++bx) {
      if (!reached[canvas_index(bx, by)]) continue;
      for (int u = left + 1; left >= 0 && u < bx; ++u) {
        row[u] = (u - left) <= (bx - u) ? row[left] : row[bx];
      }
      left = bx;
    }
  }

  // Along columns, from reached and row-filled pixels (a pixel filled here
  // is never read again).
  for (int bx = 0; bx < bw; ++bx) {
    int up = -1;
    for (int by = 0; by < bh; ++by) {
      const int at = source[by * bw + bx];
      if (at < 0) continue;
      for (int v = up + 1; up >= 0 && v < by; ++v) {
        source[v * bw + bx] = (v - up) <= (by - v) ? source[up * bw + bx] : at;
      }
      up = by;
    }
  }
  // The list, in the order of the canvas's rows.
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      const int at = source[by * bw + bx];
      if (at >= 0 && at != canvas_index(bx, by) &&
          kept.contains(cv::Point(x0 + bx, y0 + by))) {
        fills.emplace_back(canvas_index(bx, by), at);
      }
    }
  }
  return fills;
}

namespace {

void SourceColumnsScalar(const double* lon, int count, double yaw, int width,
                         int* columns) {
  for (int i = 0; i < count; ++i) columns[i] = SourceColumn(lon[i], yaw, width);
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
// Four columns at a time, each value formed by the same operations in the
// same order as SourceColumn's (no fused multiply-add), so rounded alike.
__attribute__((target("avx2"))) void SourceColumnsAvx2(const double* lon,
                                                       int count, double yaw,
                                                       int width,
                                                       int* columns) {
  const double hw = static_cast<double>(width / 2);
  const __m256d yaws = _mm256_set1_pd(yaw), half = _mm256_set1_pd(hw);
  const __m256d deg = _mm256_set1_pd(180), w = _mm256_set1_pd(width);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    __m256d sx = _mm256_add_pd(_mm256_loadu_pd(lon + i), yaws);
    sx = _mm256_add_pd(_mm256_mul_pd(_mm256_div_pd(sx, deg), half), half);
    const __m256d wraps = _mm256_cmp_pd(w, sx, _CMP_LE_OQ);
    sx = _mm256_blendv_pd(sx, _mm256_sub_pd(sx, w), wraps);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + i),
                     _mm256_cvttpd_epi32(sx));
  }
  SourceColumnsScalar(lon + i, count - i, yaw, width, columns + i);
}
#endif

}  // namespace

void SourceColumns(const double* lon, int count, double yaw, int width,
                   int* columns) {
#if defined(GLOBESPIN_X86_EXTENSIONS)
  if (CanUseAvx2()) return SourceColumnsAvx2(lon, count, yaw, width, columns);
#endif
  SourceColumnsScalar(lon, count, yaw, width, columns);
}

}  // namespace globespin
