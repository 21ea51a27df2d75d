// The general decoder: the image library's own decoding (cv::imread), in a
// plugin loaded on first use (load/formats/imread_plugin.h), for the kinds
// the program does not stream: PAM, run-length coded BMP and the TIFF kinds
// its TIFF path leaves. It decodes the whole image, which the sink then
// reduces; the image library's own pixel limit is set from the limits
// (load/input_limits.h, SetImageLibraryLimit), so that its reading of any
// header refuses an image over the ceiling or the decode budget before it
// allocates for it.
#ifndef GLOBESPIN_LOAD_FORMATS_GENERAL_H_
#define GLOBESPIN_LOAD_FORMATS_GENERAL_H_

#include "load/decoder.h"

namespace globespin {

// Decodes `file` with the general decoder into `sink`, which the caller's
// reading of the header has admitted already (BMP, TIFF); the decoded
// image must have the admitted size. Loads the plugin when the address
// space for it can be had (else kOutOfMemory). Statuses: kOk, kUnreadable
// (not an image it decodes), kOverBudget or kTooLarge (over the library's
// limit), kNoDecoder (the plugin or a library it needs is missing or
// damaged), kOutOfMemory, kNoDescriptors, kLibraryError.
LoadStatus DecodeWithGeneralDecoder(const InputFile& file,
                                    const InputLimits& limits, RowSink* sink);

// PAM, whose header only the image library reads: decoded as above, and
// admitted from the decoded image's size (the library's limit having held
// it to the ceiling and the budget before it allocated).
LoadStatus DecodePam(const InputFile& file, const InputLimits& limits,
                     RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_GENERAL_H_
