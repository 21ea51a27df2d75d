/*
 * Turns frames into a GIF and a GIF back into the full screens a viewer would show, then scores
 * one against the other. Decoding reads from memory through a callback, and replays the images in
 * order on one persistent screen, since each may cover only part of it and depend on what came
 * before. The scoring path encodes first if no GIF is supplied, and clears errno before each stage
 * so that a failure is not blamed on an older error.
 */
#include "export/shown_gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "export/frame_error.h"
#include "gif/encode.h"

namespace globespin {
namespace {

// The bytes giflib reads, and how far it has read.
struct Source {
  const std::vector<uint8_t>* bytes;
  // Never passes the end of bytes, which keeps the unsigned subtraction in Read from wrapping.
  size_t at = 0;
};

// Gives giflib what is left when it asks for more: with 10 bytes remaining, a request for 255
// returns 10, and the short count signals the end of the data.
int Read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<Source*>(gif->UserData);
  const size_t left = source->bytes->size() - source->at;
  const size_t n = std::min(left, static_cast<size_t>(std::max(length, 0)));
  std::memcpy(out, source->bytes->data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

}  // namespace

std::optional<ShownGif> DecodeGif(const std::vector<uint8_t>& bytes) {
  // Declared before the giflib handle, which holds its address, so it is destroyed after it.
  Source source{&bytes};
  int error = 0;
  const std::unique_ptr<GifFileType, GifCloser> gif(
      DGifOpen(&source, Read, &error));
  if (!gif || DGifSlurp(gif.get()) != GIF_OK) return std::nullopt;
  ShownGif shown;
  if (const ColorMapObject* map = gif->SColorMap) {
    for (int i = 0; i < map->ColorCount; ++i) {
      const GifColorType& c = map->Colors[i];
      shown.palette.push_back({c.Red, c.Green, c.Blue});
    }
  }
  const cv::Rect whole(0, 0, gif->SWidth, gif->SHeight);
  cv::Mat screen(whole.size(), CV_8UC3, cv::Scalar::all(0));
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    GraphicsControlBlock control{};
    // A frame without a graphics control block leaves this struct untouched; the zero from
    // initialisation would then make palette index 0 transparent.
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif.get(), i, &control);
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    if (!map) return std::nullopt;
    const GifImageDesc& d = image.ImageDesc;
    // A deep copy taken before drawing, and only for the disposal that needs it.
    const cv::Mat before =
        control.DisposalMode == DISPOSE_PREVIOUS ? screen.clone() : cv::Mat();
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int index = image.RasterBits[y * d.Width + x];
        // Skipped pixels keep the screen's colour. On a screen 12 wide, an image at left 10 draws
        // columns 10 and 11 and drops the rest.
        if (index == control.TransparentColor || index >= map->ColorCount ||
            !whole.contains(cv::Point(d.Left + x, d.Top + y))) {
          continue;
        }
        const GifColorType& c = map->Colors[index];
        screen.at<cv::Vec3b>(d.Top + y, d.Left + x) =
            cv::Vec3b(c.Blue, c.Green, c.Red);
      }
    }
    // Cloned because cv::Mat copies share pixels, and taken before disposal, which affects only
    // what the next frame is drawn on.
    shown.frames.push_back(screen.clone());
    if (control.DisposalMode == DISPOSE_BACKGROUND) {
      screen(cv::Rect(d.Left, d.Top, d.Width, d.Height) & whole)
          .setTo(cv::Scalar::all(0));
    } else if (control.DisposalMode == DISPOSE_PREVIOUS) {
      screen = before;
    }
  }
  return shown;
}

cv::Mat RgbaOf(const cv::Mat& frame) {
  cv::Mat rgba(frame.size(), CV_8UC4);
  for (int y = 0; y < frame.rows; ++y) {
    const uint8_t* in = frame.ptr<uint8_t>(y);
    uint8_t* out = rgba.ptr<uint8_t>(y);
    for (int x = 0; x < frame.cols; ++x, in += 3, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    }
  }
  return rgba;
}

std::optional<std::vector<uint8_t>> EncodeGifOf(
    const std::vector<cv::Mat>& rgba, int delay_ms) {
  std::vector<gif::RgbaFrame> views;
  for (const cv::Mat& f : rgba) {
    // Views borrow the pixels and carry no row stride, so each frame must be continuous, as RgbaOf
    // makes them.
    views.push_back({f.cols, f.rows, f.ptr<uint8_t>()});
  }
  errno = 0;
  // GIF delays count hundredths of a second: 45 ms becomes 4, the remainder dropped.
  return gif::EncodeGifAnimation(
      views, static_cast<uint16_t>(std::clamp(delay_ms / 10, 0, 65535)));
}

std::optional<double> GifPsnrOf(const cv::Mat* frames, int count, int delay_ms,
                                const std::vector<uint8_t>* gif) {
  std::optional<std::vector<uint8_t>> encoded;
  if (gif == nullptr) {
    std::vector<cv::Mat> rgba;
    for (int k = 0; k < count; ++k) rgba.push_back(RgbaOf(frames[k]));
    encoded = EncodeGifOf(rgba, delay_ms);
    if (!encoded) return std::nullopt;
    // Points into the optional declared outside this block, so the bytes survive the temporary
    // RGBA frames.
    gif = &*encoded;
  }
  errno = 0;
  const std::optional<ShownGif> shown = DecodeGif(*gif);
  if (!shown || static_cast<int>(shown->frames.size()) != count) {
    return std::nullopt;
  }
  double sum = 0;
  for (int k = 0; k < count; ++k) {
    // Three channel values per pixel: a 100 by 50 frame passes 15,000.
    sum += PsnrOf(ErrorOf(frames[k], shown->frames[k]).rgb,
                  3.0 * static_cast<double>(frames[k].total()));
  }
  // Averages the decibels, not the errors: frames at 30 and 40 dB give 35.
  return sum / count;
}

}  // namespace globespin
