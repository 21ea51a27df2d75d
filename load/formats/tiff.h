// TIFF: libtiff runs in a plugin of its own (load/formats/tiff_plugin.h),
// loaded on the first TIFF. Its rows go to load/row_reduction.h as they are
// decoded, so the full-size image never exists in memory: a decode costs the
// working image, the rows being reduced and what libtiff reads at once (a
// scanline, a strip of each plane or a band of tiles, and the raw strip or
// tile), which the decode budget must allow. The sizes are libtiff's. The
// result is identical, bit for bit, to decoding the whole file with the
// image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_TIFF_H_
#define GLOBESPIN_LOAD_FORMATS_TIFF_H_

#include "load/decoder.h"

namespace globespin {

// Decodes the first image of the TIFF in `file` (read with pread, never
// closed) into `sink` (load/decoder.h), reducing only the rows the sink
// wants but decoding every row, so that damage anywhere fails the decode.
// The header facts are libtiff's, with what the decode holds at once (a
// scanline, a strip of each plane or a band of tiles, and the raw strip or
// tile). A kind this path does not give as the image library does (see
// load/formats/tiff_plugin.cpp) goes to the general decoder
// (load/formats/general.h), admitted for its whole image (3 bytes a pixel)
// and its strip or tile as RGBA. Statuses: kOk, kUnreadable (libtiff
// cannot read it, or its data is damaged or cut, also where libtiff
// decodes past damage it reports; see load/formats/tiff_plugin.h),
// kOutOfMemory, kNoDescriptors or kNoDecoder (the plugin could not be loaded),
// kLibraryError and the admission's refusals. When the sink wants the
// metadata, the first image's tags 700 (XMP) and 34675 (ICC profile) give
// it, each within kMaxMetadataBytes (libtiff reads every tag's bytes with
// its directory, within what the file holds).
LoadStatus DecodeTiff(const InputFile& file, const InputLimits& limits,
                      RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_TIFF_H_
