// PBM, PGM and PPM (the portable any-maps but PAM): binary rows sit at fixed
// places in the file and are read where they lie; text rows are parsed in
// order. Either way load/row_reduction.h reduces them as they arrive, so the
// full-size image never exists in memory. The header is read and the samples
// turned into 8 bits exactly as the image library's own decoder does for
// cv::imread(..., IMREAD_ANYCOLOR): bitmaps and grey maps stay grey (a bitmap's
// 1 black), text samples over the maximum value are clamped to it and, when it
// is under 256, scaled to 255 by it; binary 8-bit samples are taken as they
// are, whatever the maximum; samples of 16 bits (a maximum over 255) keep their
// high byte. So the result is identical, bit for bit, to decoding the whole
// file with the image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_PNM_H_
#define GLOBESPIN_LOAD_FORMATS_PNM_H_

#include "load/decoder.h"

namespace globespin {

// Decodes the P1 to P6 file in `file` (read with pread) into `sink`
// (load/decoder.h). A binary file must hold all of its rows
// (HeaderFacts::least_file_bytes); text that ends before its last sample
// (and the blank after it) does is kTooShort. A header the image library
// would refuse, or text other than numbers, blanks and comments, is
// kUnreadable. Statuses: kOk, kUnreadable (also a read that fails),
// kTooShort, kOutOfMemory and the admission's refusals.
LoadStatus DecodePnm(const InputFile& file, const InputLimits& limits,
                     RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_PNM_H_
