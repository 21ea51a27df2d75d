// PNG: libpng decodes the rows one at a time and load/row_reduction.h reduces
// them as they arrive, so the full-size image never exists in memory: a
// decode costs the working image and a ring of rows, whatever the file
// declares. An interlaced image, whose rows are whole only after its last
// pass, is decoded whole first, within the decode budget, then reduced. The
// size is libpng's own reading of the header. libpng is set up with exactly the
// transformations the image library asks of it for cv::imread(...,
// IMREAD_ANYCOLOR): 16-bit samples stripped to their high byte, alpha (and a
// palette's or colour image's transparency) dropped, a palette expanded, grey
// of 1, 2 or 4 bits widened to 8, colour to blue-green-red and grey with alpha
// to three channels, while plain grey stays grey. So the result is identical,
// bit for bit, to decoding the whole file with the image library and resizing
// it. The chunks around the image are checked as libpng reads their headers:
// one that runs past the end of the file is refused before libpng allocates for
// it; of the kinds libpng reads whole (text, suggested palette, pCAL, sCAL,
// eXIf), one over 8 MB is skipped; a decompressed text or colour profile may
// take at most 8 MB, and at most 8 text and suggested-palette chunks are kept
// (so an XMP packet in iTXt, or an ICC profile, of up to 8 MB stays readable).
#ifndef GLOBESPIN_LOAD_FORMATS_PNG_H_
#define GLOBESPIN_LOAD_FORMATS_PNG_H_

#include "load/decoder.h"

namespace globespin {

// Decodes the PNG in `file` into `sink` (load/decoder.h). The header facts
// are libpng's reading of its header; an interlaced image is held whole (1
// byte a pixel for grey, else 3). Every row is decoded, in order, and the
// file is read to its end chunk, as the image library reads it; only the
// rows the sink wants are reduced. Statuses: kOk, kUnreadable (damaged or
// cut data: libpng's errors, or a chunk other than the image data running
// past the end of the file), kOutOfMemory and the admission's refusals.
// libpng's warnings are not printed. When the sink wants the metadata, the
// chunks before the image data give it, as libpng keeps them: the first
// iTXt chunk of keyword XML:com.adobe.xmp among the text chunks kept (the
// first 8, see above), and the iCCP profile as libpng decompresses and
// checks it, each kept when within kMaxMetadataBytes.
LoadStatus DecodePng(const InputFile& file, const InputLimits& limits,
                     RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_PNG_H_
