// Export of the finished frames as an animated GIF.
//
// The export does not write GIF files itself. It hands the frames, as
// device-independent bitmaps, to the small image-control interface in
// imgctl/imgctl.h (three operations: make a bitmap, write the bitmaps as an
// animated GIF, release a bitmap) and gets the file back. Bitmaps are the
// interface's currency because they describe pixels without any library's
// image type: whatever writer sits behind the interface (ours turns them
// into RGBA for its colour quantiser) can be replaced without touching the
// export, and the export can be tested against a recording stand-in.
#ifndef GLOBESPIN_EXPORT_GIF_EXPORT_H_
#define GLOBESPIN_EXPORT_GIF_EXPORT_H_

#include <cstdint>
#include <opencv2/core.hpp>

#include "export/export_file.h"
#include "imgctl/imgctl.h"

namespace globespin {

// The three imgctl operations the export uses; tests substitute their own.
struct ImgctlOps {
  imgctl::BitmapHandle (*create_bitmap)(const imgctl::BitmapInfo* info,
                                        const void* pixels);
  int (*write_animation)(const char* path, const imgctl::BitmapHandle* handles,
                         int count, uint16_t delay,
                         const imgctl::AnimationOptions* options);
  void (*release_bitmap)(imgctl::BitmapHandle handle);
};

// The real layer.
const ImgctlOps& DefaultImgctlOps();

// Writes `count` frames (CV_8UC3, blue-green-red, only read) to `outputPath`
// as one animated GIF with frame delay `delay` (only its low 16 bits are
// used; the writer takes hundredths of a second), of at most
// `options.max_bytes` bytes when that is not 0.
//
// Each frame becomes a bottom-up 24-bit bitmap (rows padded to 4 bytes) and
// a handle; all handles go to the writer in one call, with `options`; then
// every buffer is freed and every handle released, in frame order, whatever
// the outcome. Returns kOk when the writer reports the file written;
// kBadCount when `count` is negative or above 255 (nothing is allocated or
// called); kOutOfMemory when a pixel buffer cannot be allocated (the frames
// converted so far are released, the writer is not called) or when the
// writer failed for lack of memory; kNoDescriptors when it failed for lack
// of file descriptors; kOverMaxBytes when no file within options.max_bytes
// could be made; kWriteFailed when it failed otherwise. (The writer tells
// those apart only through errno, which is read here and goes no further.)
ExportStatus WriteGifAnimation(const char* outputPath,
                               const cv::Mat* frameImages, int count, int delay,
                               const ImgctlOps& ops = DefaultImgctlOps(),
                               const imgctl::AnimationOptions& options = {});

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_GIF_EXPORT_H_
