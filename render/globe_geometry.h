// Where the globe's sampling grid lands on the canvas and where it looks in
// the panorama. None of it depends on the yaw or on the panorama's pixels,
// so it is computed once per working size and tilt.
#ifndef GLOBESPIN_RENDER_GLOBE_GEOMETRY_H_
#define GLOBESPIN_RENDER_GLOBE_GEOMETRY_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

namespace globespin {

inline constexpr int kAzimuthCount = 572;
inline constexpr int kElevationCount = 172;

// One grid direction that lands inside the canvas.
struct GlobeSample {
  int target;      // canvas pixel, row * W + column
  int source_row;  // panorama row it reads
  double lon;      // longitude in degrees before the yaw is added
};

// Runs the grid for a W x H canvas (both at least 1) and a tilt in degrees
// and marks with 1 every canvas pixel that at least one sample targets,
// without working out where the samples look.
std::vector<uint8_t> ComputeReached(cv::Size size, double tilt);

// The samples whose target lies inside `keep`, in grid order; where the
// others look is not worked out.
std::vector<GlobeSample> ComputeSamples(cv::Size size, double tilt,
                                        const cv::Rect& keep);

// The rows of the working image that the grid's samples read for a W x H
// canvas at `tilt`: a superset of GlobeRenderer::SourceRows(), much cheaper
// to work out.
cv::Range GlobeSourceRows(cv::Size size, double tilt);

// The hole fill for a reach mask of a W x H canvas. An unreached pixel with
// reached pixels on both sides in its row takes the nearer of the two nearest
// (left on a tie); otherwise one with reached or row-filled pixels above and
// below takes the nearer of those two (upper on a tie). Every entry names the
// reached pixel whose colour ends up there, so the entries may be applied in
// any order; they are listed in canvas order. Other pixels stay black. Only
// pixels inside `keep` are listed (an empty rectangle: the whole canvas).
std::vector<std::pair<int, int>> ComputeHoleFills(
    const std::vector<uint8_t>& reached, cv::Size size,
    const cv::Rect& keep = cv::Rect());

// Panorama column that a sample of longitude `lon` reads at `yaw` on a
// working image `width` columns wide.
inline int SourceColumn(double lon, double yaw, int width) {
  const double hw = static_cast<double>(width / 2);
  double sx = (((lon + yaw) / 180) * hw) + hw;
  if (static_cast<double>(width) <= sx) sx -= width;
  return static_cast<int>(sx);
}

// SourceColumn(lon[i], yaw, width) for i in [0, count), into columns[i], with
// the processor's vector extensions where it has them (the same columns,
// bit for bit).
void SourceColumns(const double* lon, int count, double yaw, int width,
                   int* columns);

}  // namespace globespin

#endif  // GLOBESPIN_RENDER_GLOBE_GEOMETRY_H_
