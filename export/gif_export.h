// Export of the finished frames as an animated GIF through the imgctl layer.
#ifndef GLOBESPIN_EXPORT_GIF_EXPORT_H_
#define GLOBESPIN_EXPORT_GIF_EXPORT_H_

#include <cstdint>
#include <opencv2/core.hpp>

#include "imgctl/imgctl.h"

namespace globespin {

inline constexpr int kMaxExportFrames = 255;

// The three imgctl operations the export uses; tests substitute their own.
struct ImgctlOps {
  imgctl::BitmapHandle (*create_bitmap)(const imgctl::BitmapInfo* info,
                                        const void* pixels);
  int (*write_animation)(const char* path, const imgctl::BitmapHandle* handles,
                         int count, uint16_t delay);
  void (*release_bitmap)(imgctl::BitmapHandle handle);
};

// The real layer.
const ImgctlOps& DefaultImgctlOps();

// Writes `count` frames (CV_8UC3, blue-green-red, only read) to `outputPath`
// as one animated GIF with frame delay `delay` (only its low 16 bits are
// used; the writer takes hundredths of a second).
//
// Each frame becomes a bottom-up 24-bit bitmap (rows padded to 4 bytes) and
// a handle; all handles go to the writer in one call; then every buffer is
// freed and every handle released, in frame order, whatever the outcome.
// Returns 0 when the writer reports the file written, 1 when `count` is
// negative or above 255 (nothing is allocated or called), when a pixel
// buffer cannot be allocated (the frames converted so far are released, the
// writer is not called), or when the writer fails.
[[nodiscard]] int WriteGifAnimation(const char* outputPath,
                                    const cv::Mat* frameImages, int count,
                                    int delay,
                                    const ImgctlOps& ops = DefaultImgctlOps());

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_GIF_EXPORT_H_
