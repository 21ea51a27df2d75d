// What every decoder takes and gives: the one shape of load/formats/.
//
// A decoder is a function of the DecodeFunction type. It reads the open file
// it is given, hands the facts of its header (and the file's metadata) to
// the row sink's Admit() exactly once, before it allocates anything for the
// image, and, when that says kOk, gives the image's rows to the sink, which
// reduces them into the working image as they arrive. Its status says how
// the decode ended. load/formats/formats.h lists the decoders, one row each,
// with the first bytes that choose them.
#ifndef GLOBESPIN_LOAD_DECODER_H_
#define GLOBESPIN_LOAD_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "load/admission.h"
#include "load/input_limits.h"
#include "load/load_status.h"
#include "load/placement.h"
#include "load/row_reduction.h"

namespace globespin {

// The input, open once: a regular file of `bytes` bytes. Decoders read it
// with ReadAt (pread: no offset is shared) or through `stdio`, which is at
// the file's start when the decoder is called. Neither is closed by them.
struct InputFile {
  int fd = -1;
  std::FILE* stdio = nullptr;
  uint64_t bytes = 0;

  // Reads up to `n` bytes at `offset` into `out`, going on after short
  // reads; returns how many it read: fewer than `n` only at the end of the
  // file or on an error (errno then says which).
  size_t ReadAt(uint64_t offset, void* out, size_t n) const;
};

// The metadata a decoder keeps of the file when the load asks for it
// (LoadOptions::read_metadata), each as the file stores it: the XMP packet
// (UTF-8 XML) and the ICC colour profile, empty when the file has none, the
// decoder does not read it or the load did not ask. Each is held to
// kMaxMetadataBytes: a larger one is dropped, not read, and noted.
struct ImageMetadata {
  std::string xmp;
  std::string icc;
  bool xmp_dropped = false;  // the file's was over kMaxMetadataBytes
  bool icc_dropped = false;
};
inline constexpr size_t kMaxMetadataBytes = size_t{4} << 20;

// Where the file's image goes: called once, with the file's header facts
// and metadata, after the file is admitted and before anything is
// allocated for its image; returns where the image sits in a full
// panorama (load/placement.h), or nullopt for the image as it is.
using PlacementRule = std::function<std::optional<Placement>(
    const HeaderFacts& facts, const ImageMetadata& metadata)>;

// What a load asks beyond the working image.
struct LoadOptions {
  // Keep the file's metadata (ImageMetadata). Without it the decoders read
  // none, at no cost.
  bool read_metadata = false;
  // When set, the image is placed as it says; a placement that does not
  // fit the image (PlacementFits) is not used.
  PlacementRule place;
};

// Where a decoder's rows go: the admission of its header, then the
// reduction of its rows into the working image. Used by one decode.
class RowSink {
 public:
  // `*workImage` receives the working image; `rows_needed` (when given)
  // chooses the rows of it that are written (load/row_reduction.h);
  // `options` says what else the load asks. The sink keeps copies of
  // `file`, `limits`, `rows_needed` and `options`.
  RowSink(const InputFile& file, const InputLimits& limits,
          const RowsNeeded& rows_needed, cv::Mat* workImage,
          const LoadOptions& options = {});
  RowSink(const RowSink&) = delete;
  RowSink& operator=(const RowSink&) = delete;

  // Whether the load keeps the file's metadata: a decoder reads it (within
  // kMaxMetadataBytes) only when this says so.
  bool wants_metadata() const { return options_.read_metadata; }

  // Records `facts` and `metadata` (dropped unless wanted) and decides
  // whether the image may be decoded (load/admission.h): kOk, or the rule
  // that refuses it. When the options place the image, the full panorama
  // they give is then held to the ceiling and the budget too
  // (FullPanoramaFacts), and the working image is that of the full
  // panorama. A decoder calls it once, before it allocates anything for
  // the image.
  [[nodiscard]] LoadStatus Admit(const HeaderFacts& facts,
                                 ImageMetadata metadata = {});

  // Reduces the admitted image, whose rows `decoder` gives from the first
  // (HeaderFacts::channels samples a pixel), into the working image.
  // Reads the decoder to the end of the image. kOk, or the decoder's
  // status when it failed. Throws std::bad_alloc and cv::Exception.
  [[nodiscard]] LoadStatus Reduce(RowDecoder* decoder);

  // The same with the wanted rows cut in two, the lower part from a second
  // decoder on a thread beside this one (ReduceToWorkImageInTwo).
  [[nodiscard]] LoadStatus ReduceInTwo(RowDecoder* decoder,
                                       const SecondDecoder& second,
                                       double upper_share);

  // Reduces an image decoded whole (CV_8UC1 or CV_8UC3, blue-green-red).
  // When nothing was admitted yet (a decoder that learns the size only by
  // decoding, within the limits it was given), admits it first; an image
  // of another size than the one admitted is kLibraryError.
  [[nodiscard]] LoadStatus ReduceDecoded(const cv::Mat& image);

  bool admitted() const { return admitted_; }
  const HeaderFacts& facts() const { return facts_; }
  const ImageMetadata& metadata() const { return metadata_; }
  const InputLimits& limits() const { return limits_; }
  // The placement in use (set by Admit), if any.
  const std::optional<Placement>& placement() const { return placement_; }

 private:
  // The size of the image the reduction reads: the full panorama's when
  // the image is placed.
  cv::Size source() const;
  cv::Size image_size() const;
  // ReduceToWorkImage of `decoder`'s rows, placed when a placement is in
  // use.
  LoadStatus ReducePlaced(RowDecoder* decoder);

  const InputFile file_;
  const InputLimits limits_;
  const RowsNeeded rows_needed_;
  cv::Mat* const workImage_;
  const LoadOptions options_;
  HeaderFacts facts_;
  ImageMetadata metadata_;
  std::optional<Placement> placement_;
  bool admitted_ = false;
};

// A decoder: decodes the image in `file` under `limits` into `sink`.
// Statuses: kOk or why it failed (load/load_status.h). Throws only what the
// sink's `rows_needed` throws, other than std::bad_alloc and cv::Exception.
using DecodeFunction = LoadStatus (*)(const InputFile& file,
                                      const InputLimits& limits, RowSink* sink);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_DECODER_H_
