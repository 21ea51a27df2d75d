// WebP: libwebp's incremental decoder is given the file a little more at a time
// (as much as gives it about 16 more rows) and gives its rows in order to
// load/row_reduction.h, which reduces them as they arrive. The file's bytes
// are kept as they are read (libwebp keeps a lossy image's data to its
// end). Its output rows go to a buffer that is only address space: each
// page is given back as soon as the reduction has taken its rows, so what
// stays in memory is the rows between the decoder and the reduction. A
// lossy image is decoded a macroblock row at a time; a lossless one (or a
// lossy one's alpha plane) libwebp decodes whole, 4 bytes (1 for alpha) a
// pixel, which the decode budget (load/input_limits.h) must allow. The
// result is identical, bit for bit, to decoding the whole file with the
// image library (which decodes WebP with the same libwebp) and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_WEBP_H_
#define GLOBESPIN_LOAD_FORMATS_WEBP_H_

#include "load/decoder.h"

namespace globespin {

// Decodes the WebP file in `file` (read with pread) into `sink`
// (load/decoder.h), to blue-green-red; an alpha channel is dropped. The
// header facts come from libwebp's own header reader (WebPGetFeatures),
// with what libwebp keeps for the whole image. Statuses: kOk, kUnreadable
// (not a WebP libwebp decodes, or an animation), kTooShort (the file ends
// before the image does), kOutOfMemory (memory or the decoding thread) and
// the admission's refusals. When the sink wants the metadata, the payloads
// of an extended file's first ICCP and XMP chunks are kept, each within
// kMaxMetadataBytes, wherever they stand (the XMP chunk follows the image
// data): the chunk headers are read with pread, at most 256 of them.
LoadStatus DecodeWebp(const InputFile& file, const InputLimits& limits,
                      RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_WEBP_H_
