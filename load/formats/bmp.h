// BMP: an uncompressed bitmap's rows sit at fixed places in the file, so each
// row is read where it lies (bottom-up files from the end of the data back) and
// load/row_reduction.h reduces it as it arrives: the full-size image never
// exists in memory. The header is read and the rows turned into 8-bit
// samples exactly as the image library's own decoder does for
// cv::imread(..., IMREAD_ANYCOLOR): 1-, 4- and 8-bit palettes (grey when
// every entry is grey, and always for the old 12-byte header), 16 bits as
// 5-5-5 or 5-6-5, 24 bits, and 32 bits with the fourth byte dropped. So the
// result is identical, bit for bit, to decoding the whole file with the
// image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_BMP_H_
#define GLOBESPIN_LOAD_FORMATS_BMP_H_

#include "load/decoder.h"

namespace globespin {

// Decodes the BMP in `file` (read with pread) into `sink`
// (load/decoder.h). An uncompressed bitmap must hold all of its rows
// (HeaderFacts::least_file_bytes). A header the image library would refuse
// is kUnreadable. Run-length coded files (RLE4, RLE8) and 32-bit ones with
// colour masks other than a byte each in the usual places (which the image
// library's versions read differently) go to the general decoder
// (load/formats/general.h), admitted for its whole image. Statuses: kOk,
// kUnreadable (also a read that fails), kOutOfMemory, the general
// decoder's and the admission's.
LoadStatus DecodeBmp(const InputFile& file, const InputLimits& limits,
                     RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_BMP_H_
