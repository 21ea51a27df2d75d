/*
 * Decodes a whole GIF with giflib and replays its frames on one persistent screen, copying it
 * after each frame, so partial frames, transparency and disposal all show in the result. The ok
 * flag is set only after the last frame; an earlier return leaves it false beside whatever was
 * gathered. A separate function gives the error between two images in decibels.
 */
#include "tests/support/gif_reader.h"

#include <gif_lib.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace globespin::testing {
namespace {
struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
}  // namespace

DecodedGif ReadGif(const std::string& path) {
  DecodedGif out;
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(
      DGifOpenFileName(path.c_str(), &error));
  if (!gif || DGifSlurp(gif.get()) != GIF_OK) return out;
  out.screen = cv::Size(gif->SWidth, gif->SHeight);
  cv::Mat screen = cv::Mat::zeros(out.screen, CV_8UC3);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = image.ExtensionBlocks[e];
      const ExtensionBlock& next = image.ExtensionBlocks[e + 1];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount >= 3) {
        // The count is little-endian after a leading id byte: bytes 1, 44, 1 give 44 + 256 = 300.
        out.loop_count = next.Bytes[1] | (next.Bytes[2] << 8);
      }
    }
    GraphicsControlBlock gcb{};
    // A frame without a control block has no transparent index; a zero here would hide colour 0.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif.get(), i, &gcb);
    out.delays.push_back(gcb.DelayTime);
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    if (!map) return out;
    const GifImageDesc& d = image.ImageDesc;
    // Cloned because assigning a cv::Mat shares its pixels, and the drawing below would change the
    // saved copy too.
    cv::Mat before = screen.clone();
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int index = image.RasterBits[y * d.Width + x];
        const int sx = d.Left + x, sy = d.Top + y;
        if (index == gcb.TransparentColor || sx >= out.screen.width ||
            sy >= out.screen.height || index >= map->ColorCount) {
          continue;
        }
        const GifColorType c = map->Colors[index];
        screen.at<cv::Vec3b>(sy, sx) = cv::Vec3b(c.Blue, c.Green, c.Red);
      }
    }
    out.frames.push_back(screen.clone());
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      // Clipped to the screen, since a frame's rectangle may reach past its edge.
      screen(cv::Rect(d.Left, d.Top, d.Width, d.Height) &
             cv::Rect(cv::Point(0, 0), out.screen))
          .setTo(cv::Scalar::all(0));
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      screen = before;
    }
  }
  out.ok = true;
  return out;
}

double Psnr(const cv::Mat& a, const cv::Mat& b) {
  const double se = cv::norm(a, b, cv::NORM_L2SQR);
  // Identical images would divide by zero below. Images differing by 1 in every sample have an
  // error of 1 and give about 48.1 dB.
  if (se == 0) return 99;
  const double mse = se / (static_cast<double>(a.total()) * a.channels());
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace globespin::testing
