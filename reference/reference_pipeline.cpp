/*
 * Draws a globe view by projecting a fixed grid of directions onto the canvas, copying one
 * panorama pixel per sample, then closing the gaps between samples. RenderGlobeFrame passes its
 * canvas and ReachMask's marks to FillHoles, which uses Nearest along rows and then columns;
 * FinishFrame shrinks the result. Both grid walks must keep the same steps and arithmetic, or the
 * mask would mark pixels other than those drawn.
 */
#include "reference/reference_pipeline.h"

#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace globespin::reference {
namespace {

const double pi = 3.141592653589793;

// Marks every canvas pixel that a grid sample targets.
cv::Mat ReachMask(cv::Size size) {
  cv::Mat reached = cv::Mat::zeros(size, CV_8U);
  const double hw = size.width / 2, hh = size.height / 2;
  const double R = size.height * 0.6;
  for (double a = -100; a < 100; a = a + 0.35) {
    for (double e = -30; e < 30; e = e + 0.35) {
      const double A = (a / 180) * pi, E = (e / 180) * pi;
      const double dx = ((std::sin(A) * (std::cos(E) * R)) * 0.6) + hw;
      const double dy = ((std::sin(E) * R) * 0.5) + hh;
      // The cast truncates toward zero, so a dx of -0.4 lands in column 0 and passes the bounds
      // test.
      const int col = static_cast<int>(dx), row = static_cast<int>(dy);
      if (col >= 0 && col < size.width && row >= 0 && row < size.height) {
        reached.at<uint8_t>(row, col) = 1;
      }
    }
  }
  return reached;
}

// Nearest marked position at or before / at or after each index of a line of
// `n` flags, -1 / n where there is none.
void Nearest(int n, const std::function<bool(int)>& marked,
             std::vector<int>& before, std::vector<int>& after) {
  // For flags 0 1 0 0 1 0, before becomes -1 1 1 1 4 4 and after becomes 1 1 4 4 4 6; a marked
  // index is its own neighbour on both sides.
  before.assign(n, -1);
  after.assign(n, n);
  for (int i = 0, last = -1; i < n; ++i)
    before[i] = last = marked(i) ? i : last;
  for (int i = n - 1, next = n; i >= 0; --i)
    after[i] = next = marked(i) ? i : next;
}

// Fills the holes of `canvas` by the row rule, then the column rule; returns
// how many pixels were filled.
int FillHoles(cv::Mat& canvas, const cv::Mat& reached) {
  const int W = canvas.cols, H = canvas.rows;
  cv::Mat rowFilled = cv::Mat::zeros(canvas.size(), CV_8U);
  cv::Mat afterRows = canvas.clone();
  int filled = 0;
  std::vector<int> before, after;
  for (int y = 0; y < H; ++y) {
    Nearest(
        W, [&](int x) { return reached.at<uint8_t>(y, x) != 0; }, before,
        after);
    for (int x = 0; x < W; ++x) {
      if (reached.at<uint8_t>(y, x)) continue;
      const int l = before[x], r = after[x];
      if (l < 0 || r >= W) continue;
      // With reached columns 1 and 4, hole 2 copies from 1 (1 <= 2) and hole 3 from 4 (2 > 1); a
      // tie goes left.
      const int from = (x - l) <= (r - x) ? l : r;
      afterRows.at<cv::Vec3b>(y, x) = canvas.at<cv::Vec3b>(y, from);
      rowFilled.at<uint8_t>(y, x) = 1;
      ++filled;
    }
  }
  cv::Mat result = afterRows.clone();
  // Column fills are not counted as known, so they never seed further fills.
  auto known = [&](int y, int x) {
    return reached.at<uint8_t>(y, x) || rowFilled.at<uint8_t>(y, x);
  };
  for (int x = 0; x < W; ++x) {
    const auto known_in_column = [&](int y) { return known(y, x); };
    Nearest(H, known_in_column, before, after);
    for (int y = 0; y < H; ++y) {
      if (known(y, x)) continue;
      const int u = before[y], d = after[y];
      if (u < 0 || d >= H) continue;
      const int from = (y - u) <= (d - y) ? u : d;
      result.at<cv::Vec3b>(y, x) = afterRows.at<cv::Vec3b>(from, x);
      ++filled;
    }
  }
  // Rebinds the caller's Mat to a new buffer; other headers on the old pixels do not see the
  // fills.
  canvas = result;
  return filled;
}

}  // namespace

void RenderGlobeFrame(const cv::Mat& workImage, cv::Mat& canvasImage,
                      double yaw, double tilt) {
  const int W = workImage.cols, H = workImage.rows;
  canvasImage.setTo(cv::Scalar::all(0));
  const double hw = W / 2, hh = H / 2;
  const double R = H * 0.6;
  for (double a = -100; a < 100; a = a + 0.35) {
    for (double e = -30; e < 30; e = e + 0.35) {
      const double A = (a / 180) * pi;
      const double E = (e / 180) * pi;
      const double T = (tilt / 180) * pi;
      const double X = std::cos(A) * (std::cos(E) * 1);
      const double Y = std::sin(A) * (std::cos(E) * 1);
      const double Z = std::sin(E) * 1;
      // Tilt turns the direction about the Y axis: for a = 0, e = 0 and a tilt of 30, X is 1 and
      // Zt is -0.5, so lat is -30.
      double Zt = (std::cos(T) * Z) - (std::sin(T) * X);
      const double Xt = (std::cos(T) * X) + (std::sin(T) * Z);
      if (Zt > 1) Zt = 1;
      if (Zt < -1) Zt = -1;
      double lat = (std::asin(Zt) * 180) / pi;
      double lon = (std::atan2(Y, Xt) * 180) / pi;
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
      double sx = (((lon + yaw) / 180) * hw) + hw;
      // Wraps once: with W = 880, lon = 90 and yaw = 180, sx is 1100 and becomes 220. A negative
      // sx is not wrapped, so lon + yaw must not fall below -180.
      if (static_cast<double>(W) <= sx) sx = sx - W;
      const double sy = ((lat / 90) * hh) + hh;
      // The target uses the untilted angles, so it depends on neither tilt nor yaw, and ReachMask
      // needs only the size.
      const double dx = ((std::sin(A) * (std::cos(E) * R)) * 0.6) + hw;
      const double dy = ((std::sin(E) * R) * 0.5) + hh;
      const int row = static_cast<int>(dy), col = static_cast<int>(dx);
      if (row < 0 || row >= H || col < 0 || col >= W) continue;
      if (canvasImage.at<cv::Vec3b>(row, col) == cv::Vec3b(0, 0, 0)) {
        canvasImage.at<cv::Vec3b>(row, col) =
            workImage.at<cv::Vec3b>(static_cast<int>(sy), static_cast<int>(sx));
      }
    }
  }
  // The mask decides what is a hole, not the colour: a reached pixel that stayed black is not
  // filled.
  FillHoles(canvasImage, ReachMask(canvasImage.size()));
}

cv::Mat FinishFrame(const cv::Mat& canvasImage) {
  cv::Mat enlargedImage(660, 880, CV_8UC3), thumbImage(66, 88, CV_8UC3);
  cv::resize(canvasImage, enlargedImage, enlargedImage.size(), 0, 0,
             cv::INTER_CUBIC);
  cv::Mat window = enlargedImage(cv::Rect(312, 234, 256, 192));
  cv::resize(window, thumbImage, thumbImage.size(), 0, 0, cv::INTER_CUBIC);
  cv::Mat frame(66, 88, CV_8UC3);
  thumbImage.copyTo(frame);
  return frame;
}

// Holes are counted by the mask, so a black canvas gives the same number as a drawn one.
int FilledPixelCount(cv::Size size) {
  cv::Mat canvas = cv::Mat::zeros(size, CV_8UC3);
  return FillHoles(canvas, ReachMask(size));
}

}  // namespace globespin::reference
