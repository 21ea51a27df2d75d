// JPEG: libjpeg decodes the rows (load/formats/jpeg_guard.h) and
// load/row_reduction.h reduces them as they arrive, so the full-size image
// never exists in memory and decoding costs what libjpeg costs. The result is
// identical, bit for bit, to decoding the whole file with the image library
// (its EXIF orientation not applied) and resizing it: grey, colour, and CMYK or
// YCCK (which libjpeg gives as CMYK, turned into blue-green-red with the image
// library's arithmetic).
#ifndef GLOBESPIN_LOAD_FORMATS_JPEG_H_
#define GLOBESPIN_LOAD_FORMATS_JPEG_H_

#include "load/decoder.h"

namespace globespin {

// Decodes the JPEG in `file` into `sink` (load/decoder.h), to
// blue-green-red or grey; a component count other than 1, 3 or 4 is
// kUnreadable. The header facts are libjpeg's reading of its header; a
// progressive (or other multi-scan) file also needs a byte for every 1,024
// bytes of the coefficients libjpeg keeps for the whole image (its first
// scan holds at least a bit for every 8x8 block), and may have at most
// kMaxJpegScans scans (load/formats/jpeg_guard.h; kUnreadable beyond).
// Damaged data that libjpeg can decode past is decoded as far as possible,
// silently, as the image library does; data that ends before the image
// does, wherever it ends, is kTooShort (a file that lacks only its end
// marker decodes). Only the rows the sink wants are written; the decoder
// skips what the others need (reading the data of the last ones only when
// the file does not end with its end marker, to tell a missing marker from
// a cut). When the sink wants the metadata, the XMP packet and the ICC
// profile of the markers before the first scan are kept with the header
// facts, each within its bound (load/formats/jpeg_metadata.h). Statuses:
// kOk, kUnreadable, kOutOfMemory, kTooShort and the admission's refusals.
//
// With a second core idle, a large file is decoded by two decoders side by
// side, each for a part of the wanted rows (RowSink::ReduceInTwo): never a
// progressive file, never while side work runs inline (platform/beside.h: a
// batch worker), and only from a size at which the second decoder, which
// also reads the data of the rows above its own, saves time, while another
// processor would idle (platform/idle_processor.h); and never when the
// thread may run on one processor only. The working image is the same bytes
// either way.
LoadStatus DecodeJpeg(const InputFile& file, const InputLimits& limits,
                      RowSink* sink);

// DecodeJpeg with the split chosen by `split` (kWherePossible leaves out
// the size and idle rules, kNever splits nothing); `*was_split`, when
// given, says whether the decode was split.
enum class JpegDecodeSplit { kWhenLarge, kWherePossible, kNever };
LoadStatus DecodeJpegSplit(const InputFile& file, RowSink* sink,
                           JpegDecodeSplit split, bool* was_split = nullptr);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_JPEG_H_
