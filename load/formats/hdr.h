// Radiance HDR: each scanline (run-length coded, or flat) is decoded and turned
// into 8 bits as it is read, and load/row_reduction.h reduces the rows as they
// arrive, so neither the full-size image nor its floats ever exist in
// memory. The header, the scanlines and the conversion follow the image
// library's own decoder for cv::imread(..., IMREAD_ANYCOLOR): only the
// usual "-Y height +X width" orientation; each sample the mantissa times
// 2^(exponent - 136) as a float, times 255, rounded half to even and held
// to 0..255 (a product too large for an int giving 0, as the library's
// conversion does). So the result is identical, bit for bit, to decoding
// the whole file with the image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_HDR_H_
#define GLOBESPIN_LOAD_FORMATS_HDR_H_

#include "load/decoder.h"

namespace globespin {

// Decodes the Radiance HDR in `file` (read through its stdio stream, from
// its start) into `sink` (load/decoder.h). A header the image library would
// refuse (any other orientation among them) or damaged scanlines are
// kUnreadable; data that ends before the last scanline does is kTooShort.
// Every scanline is decoded, in order; only the rows the sink wants are
// reduced. Statuses: kOk, kUnreadable (also a read that fails), kTooShort,
// kOutOfMemory and the admission's refusals.
LoadStatus DecodeHdr(const InputFile& file, const InputLimits& limits,
                     RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_HDR_H_
