// The AVIF encoder, kept in a plugin of its own (libglobespin_avif.so).
//
// libavif and the codecs it links (some thirty libraries, libaom among
// them) are mapped only when a run writes an AVIF, not at every start. The
// plugin codes the frames it is given as one AV1 sequence with libaom
// through libavif, and can decode the result again with libavif, so that
// its caller can measure it (export/avif_export.h holds the program's side:
// the settings, the quantizer search, the file's boxes). Its interface is
// plain C: the plugin links no image library and the program no libavif,
// and memory crosses between them only through malloc and free.
#ifndef GLOBESPIN_EXPORT_AVIF_PLUGIN_H_
#define GLOBESPIN_EXPORT_AVIF_PLUGIN_H_

#include <cstddef>
#include <cstdint>

extern "C" {

// What one encoding is asked: every field is read, nothing is kept.
struct GlobespinAvifRequest {
  int width, height;  // of every frame, in pixels, 1 or more
  int count;          // the frames, 1 or more
  // `count` frames of 8-bit blue-green-red pixels, each `row_bytes[i]`
  // bytes a row (at least 3 * width).
  const uint8_t* const* frames;
  const size_t* row_bytes;
  int delay_ms;  // how long each frame is shown
  // libaom's cpu-used (0-6), one quantizer for every frame and plane
  // (0-63), a key frame every `keyframe_interval` frames (0: the first
  // only), libaom's threads (1: the calling thread alone).
  int speed, quantizer, keyframe_interval, threads;
  int matrix;  // 0 the identity (GBR planes), 1 BT.601, 2 BT.709
  // Further libaom options by their aomenc names: key, value, key, value,
  // ..., then null; or null for none.
  const char* const* codec_options;
  // Null, or `count` buffers of 3 * width * height bytes each, into which
  // the file is decoded again by libavif (blue-green-red, rows packed).
  uint8_t* const* decoded;
};

// Encodes the request's frames as one animated AVIF, 8-bit 4:4:4 at full
// range, tagged as sRGB (BT.709 primaries, the sRGB transfer) with the
// matrix asked; libaom minimises the squared error ("tune" "psnr"). On
// success sets `*bytes` to a buffer from malloc (the caller frees it) of
// `*size` bytes, fills `decoded` when asked, and returns 0
// (globespin::ExportStatus::kOk, export/export_file.h); else returns
// another ExportStatus as an int, kOutOfMemory or kWriteFailed (a setting
// outside the above, no libaom encoder in this libavif, any other failure
// of libavif or libaom), leaving `*bytes` and `*size` as they were. The file
// is as libavif writes it: its times are the clock's and, before libavif
// 1.0, it states no loop. Throws nothing.
int globespin_encode_avif(const GlobespinAvifRequest* request, uint8_t** bytes,
                          size_t* size) noexcept;

}  // extern "C"

#endif  // GLOBESPIN_EXPORT_AVIF_PLUGIN_H_
