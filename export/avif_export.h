// Export of the finished frames as an animated AVIF.
//
// The frames are one AV1 sequence, coded by libaom through libavif in the
// AVIF encoder plugin (export/avif_plugin.h, libglobespin_avif.so, loaded
// on first use as the decoder plugins are: load/plugin_loader.h): 8-bit
// 4:4:4 at full range, the first frame a key frame and the others predicted
// from the ones before them (a key frame every `keyframe_interval` frames
// when that is set), each shown for the delay given. The colours are tagged
// as sRGB (BT.709 primaries, the sRGB transfer) with the matrix the frames
// were coded with. libaom runs on the calling thread alone (or on the
// threads asked for), so the same frames and settings give the same bytes
// with the same libavif and libaom.
//
// The file loops forever on every libavif: it states so as libavif 1.x
// (Debian 13) writes it for a repetition count of "infinite", an edit list
// that repeats, added to the file where libavif 0.11 (Debian 12) wrote
// none (export/avif_boxes.h). libavif's clock times are cleared.
#ifndef GLOBESPIN_EXPORT_AVIF_EXPORT_H_
#define GLOBESPIN_EXPORT_AVIF_EXPORT_H_

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "export/export_file.h"

namespace globespin {

// How the blue-green-red frames become the three coded planes.
enum class AvifMatrix {
  kIdentity,  // the planes are green, blue and red themselves
  kBt601,     // luma and colour difference, BT.601 weights
  kBt709,     // luma and colour difference, BT.709 weights
};

// The encoder's settings. The defaults are the program's, chosen on the
// development set (bench/avif_quality: see docs/performance.md); the program
// sets `target_psnr` to the GIF's mean RGB PSNR (export/shown_gif.h,
// GifPsnrOf).
struct AvifSettings {
  // libaom's cpu-used, 0 (slowest, smallest) to 6. Faster speeds switch
  // libaom to its real-time mode, whose rate control aborts the process on
  // one quantizer for every frame (libaom 3.6): they are refused.
  int speed = 6;
  // 0 (lossless coding of the planes) to 63, for every frame and plane;
  // with a target PSNR, chosen per run instead.
  int quantizer = 20;
  int keyframe_interval = 0;  // 0: the first frame is the only key frame
  AvifMatrix matrix = AvifMatrix::kBt601;
  int threads = 1;  // libaom's threads; 1 runs on the calling thread
  // When above 0, the quantizer is chosen per run: the largest whose
  // animation, decoded again, reaches this mean RGB PSNR over the frames
  // (the mean of each frame's PSNR over its three channels as
  // export/frame_error.h measures it, 99 dB for a frame unchanged; dB). The
  // search finds the quantizer that bisection would on a sample of
  // `sample_frames` frames spread over the turn (probing where the PSNRs
  // measured put it, in fewer encodings), each encoding of it asked to reach
  // the target plus `sample_margin_db` (a sample, its frames far apart,
  // codes a little better than the whole); then encodes the whole animation
  // at the quantizer found,
  // and while the animation falls short and fewer than `full_encodes` encodings
  // of it were made, again at a quantizer as much finer as the shortfall asks.
  // Where even that falls short (frames no quantizer brings to the target, such
  // as few hard-edged colours beyond what 8-bit luma and colour difference
  // round trips), the last encoding is returned. Same frames and target, same
  // bytes.
  double target_psnr = 0;
  int sample_frames = 6;
  double sample_margin_db = 0.3;
  int full_encodes = 2;
  // Further libaom options by their aomenc names ("aq-mode", "2"), for
  // measurements; libaom's error minimised is always the squared one
  // ("tune" "psnr").
  std::vector<std::pair<std::string, std::string>> codec_options;
};

// What a run chose, and what it cost.
struct AvifChoice {
  int quantizer = 0;
  double psnr = 0;  // with a target: the animation's, decoded again
  int sample_encodes = 0, full_encodes = 0;
};

// The largest quantizer from 0 to 63 whose PSNR, as `measure(q, &psnr)`
// gives it, reaches `goal`, or 0 when none above 0 does: the one bisection
// finds, given that the PSNR falls as the quantizer grows. It probes where
// the PSNRs measured so far put the crossing (a first guess, then a step
// assumed, then between the two sides) and, from its fourth probe on,
// bisects what is still open: three or four probes where the PSNR falls
// nearly in a line, at most nine. Returns -1 as soon as `measure` returns
// false.
int LargestQuantizerReaching(double goal,
                             const std::function<bool(int, double*)>& measure);

// Encodes `count` frames (CV_8UC3, blue-green-red, all of one size, only
// read) as one animated AVIF that loops forever, each frame shown for
// `delay_ms` milliseconds, into `*bytes`, and what it chose into `*choice`
// when that is given. Returns kOk; kBadCount when `count` is not within 1
// to kMaxExportFrames; kNoEncoder when the encoder plugin is neither beside
// the executable nor at its install path, or it (or a library it needs)
// cannot be loaded; kOutOfMemory or kNoDescriptors when loading it ran out
// of those, kOutOfMemory when libavif or libaom ran out of memory;
// kWriteFailed when they failed otherwise, when this libavif has no libaom
// encoder, or when the frames or a setting are outside what is stated
// above (nothing is written to `*bytes` then).
ExportStatus EncodeAvifAnimation(const cv::Mat* frameImages, int count,
                                 int delay_ms, std::vector<uint8_t>* bytes,
                                 const AvifSettings& settings = {},
                                 AvifChoice* choice = nullptr);

// Encodes as above and writes the file at `outputPath` whole or not at all
// (export/export_file.h). Returns the encoder's failure, else kOk;
// kOutOfMemory, kNoDescriptors or kWriteFailed when the write failed for
// that reason, leaving `outputPath` as it was.
ExportStatus WriteAvifAnimation(const char* outputPath,
                                const cv::Mat* frameImages, int count,
                                int delay_ms,
                                const AvifSettings& settings = {});

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_AVIF_EXPORT_H_
