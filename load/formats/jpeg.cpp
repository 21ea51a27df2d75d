#include "load/formats/jpeg.h"

#include <jerror.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "load/formats/jpeg_guard.h"
#include "load/formats/jpeg_metadata.h"
#include "load/row_reduction.h"
#include "platform/beside.h"
#include "platform/idle_processor.h"

namespace globespin {
namespace {

// The bytes of the coefficients libjpeg keeps for the whole image when the
// file has more than one scan.
uint64_t CoefficientBytes(const jpeg_decompress_struct& info) {
  uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c) {
    blocks += uint64_t{info.comp_info[c].width_in_blocks} *
              info.comp_info[c].height_in_blocks;
  }
  return blocks * sizeof(JBLOCK);
}
constexpr uint64_t kMaxCoefficientBytesPerByte = 1024;

// The split decode (SplitsDecode below): from this many source pixels, and
// with this share of the wanted rows for the upper part's decoder, since
// the lower one also decodes the entropy-coded data of the rows above its
// own. At 8192x4096 on two cores (the plan beside them) the two parts then
// end together: 23.6 ms against 24.8 at a share of 0.5, the lower part's
// CPU 23.1 ms against 24.2; at 4096x2048 the two shares are alike.
constexpr uint64_t kSplitDecodeMinPixels = uint64_t{4} << 20;
constexpr double kSplitDecodeUpperShare = 0.55;

// A row of CMYK as libjpeg gives it (as stored: Adobe's inverted values
// are not turned back) to blue-green-red, with the image library's own
// arithmetic for such files.
void CmykToBgr(const uint8_t* cmyk, int width, uint8_t* bgr) {
  for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[0] = static_cast<uint8_t>(k - ((255 - cmyk[2]) * k >> 8));
    bgr[1] = static_cast<uint8_t>(k - ((255 - cmyk[1]) * k >> 8));
    bgr[2] = static_cast<uint8_t>(k - ((255 - cmyk[0]) * k >> 8));
  }
}

// The rows of a started decompression, for the row reduction: as libjpeg
// gives them, or from CMYK (libjpeg's output for CMYK and YCCK files) when
// `cmyk_width` is not 0.
//
// libjpeg skips to the end of the image without reading the data. That is
// taken as it is when the file ends with its end marker (FF D9), which then
// follows all of the data: in entropy-coded data a 0xFF byte is followed by
// 0x00 or a restart marker, never by D9. Otherwise (a cut file, one without
// its end marker, one with bytes after it) a skip that reaches the end stops
// at the last row, which is decoded, so that data cut anywhere is noticed.
class JpegRows : public RowDecoder {
 public:
  JpegRows(JpegDecompressor* decompressor, bool ends_with_end_marker,
           int cmyk_width)
      : decompressor_(decompressor),
        read_to_end_(!ends_with_end_marker),
        scratch_(read_to_end_ ? size_t{decompressor->get()->output_width} *
                                    decompressor->get()->output_components
                              : 0),
        cmyk_row_(size_t{4} * cmyk_width) {}

  LoadStatus SkipRows(int count) override {
    const jpeg_decompress_struct* info = decompressor_->get();
    const bool to_end =
        read_to_end_ &&
        info->output_scanline + static_cast<JDIMENSION>(count) >=
            info->output_height;
    auto rows = static_cast<JDIMENSION>(to_end ? count - 1 : count);
    while (rows > 0) {
      JDIMENSION skipped = 0;
      const LoadStatus status =
          decompressor_->Guarded([&](j_decompress_ptr info) {
            skipped = jpeg_skip_scanlines(info, rows);
          });
      if (status != LoadStatus::kOk) return status;
      if (skipped == 0) break;
      rows -= skipped;
    }
    return to_end ? ReadRow(scratch_.data()) : LoadStatus::kOk;
  }

  LoadStatus ReadRow(uint8_t* row) override {
    uint8_t* const out = cmyk_row_.empty() ? row : cmyk_row_.data();
    const LoadStatus status =
        decompressor_->Guarded([out](j_decompress_ptr info) {
          JSAMPROW rows[1] = {out};
          jpeg_read_scanlines(info, rows, 1);
        });
    if (!cmyk_row_.empty()) {
      CmykToBgr(cmyk_row_.data(), static_cast<int>(cmyk_row_.size() / 4), row);
    }
    return status;
  }

 private:
  JpegDecompressor* decompressor_;
  const bool read_to_end_;        // the data is read to the last row
  std::vector<uint8_t> scratch_;  // the last row, decoded only to be read
  std::vector<uint8_t> cmyk_row_;
};

// libjpeg's source for a second decoder of the file: its bytes read with
// pread from the file's start, so that the decoder needs no file position
// of its own. Like libjpeg's own stdio source, it meets the end of the file
// with a warning and a made-up end marker.
class PreadSource {
 public:
  PreadSource(int fd, uint64_t start) : fd_(fd), offset_(start) {
    manager_.init_source = [](j_decompress_ptr) {};
    manager_.fill_input_buffer = Fill;
    manager_.skip_input_data = Skip;
    manager_.resync_to_restart = jpeg_resync_to_restart;
    manager_.term_source = [](j_decompress_ptr) {};
  }
  PreadSource(const PreadSource&) = delete;
  PreadSource& operator=(const PreadSource&) = delete;

  // Makes `info` read from this source, which must outlive its use.
  void Attach(j_decompress_ptr info) { info->src = &manager_; }

 private:
  // The source whose manager `info` reads (the first member of a
  // standard-layout class).
  static PreadSource* Of(j_decompress_ptr info) {
    return reinterpret_cast<PreadSource*>(info->src);
  }
  static boolean Fill(j_decompress_ptr info) {
    PreadSource* self = Of(info);
    ssize_t got;
    do {
      got = pread(self->fd_, self->buffer_, sizeof self->buffer_,
                  static_cast<off_t>(self->offset_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      WARNMS(info, JWRN_JPEG_EOF);
      self->buffer_[0] = 0xFF;
      self->buffer_[1] = JPEG_EOI;
      got = 2;
    } else {
      self->offset_ += static_cast<uint64_t>(got);
    }
    self->manager_.next_input_byte = self->buffer_;
    self->manager_.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
  }
  static void Skip(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    PreadSource* self = Of(info);
    jpeg_source_mgr& m = self->manager_;
    const auto bytes = static_cast<size_t>(count);
    if (bytes <= m.bytes_in_buffer) {
      m.next_input_byte += bytes;
      m.bytes_in_buffer -= bytes;
      return;
    }
    self->offset_ += bytes - m.bytes_in_buffer;
    m.bytes_in_buffer = 0;
    Fill(info);
  }

  jpeg_source_mgr manager_{};  // first: see Of()
  const int fd_;
  uint64_t offset_;  // of the byte after the buffer's
  JOCTET buffer_[64 * 1024];
};
static_assert(std::is_standard_layout_v<PreadSource>);

// The facts of the header libjpeg has read: the image's size and the
// channels of its rows, and the least the file must hold for a multi-scan
// file's coefficients.
HeaderFacts FactsOf(const jpeg_decompress_struct& info) {
  HeaderFacts facts;
  facts.width = info.image_width;
  facts.height = info.image_height;
  facts.channels = info.num_components == 1 ? 1 : 3;
  if (jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info))) {
    facts.least_file_bytes =
        CoefficientBytes(info) / kMaxCoefficientBytesPerByte;
  }
  return facts;
}

// Reads the header from the source set in `decompressor`, has it admitted
// by `sink` (the first decoder of a file only: a second one reads the same
// header) and starts the decompression, to blue-green-red, grey or CMYK.
LoadStatus Start(JpegDecompressor* decompressor, RowSink* sink) {
  jpeg_decompress_struct* info = decompressor->get();
  std::optional<JpegMetadataReader> metadata;
  if (sink != nullptr && sink->wants_metadata()) metadata.emplace(info);
  LoadStatus status = decompressor->Guarded(
      [](j_decompress_ptr info) { jpeg_read_header(info, TRUE); });
  ImageMetadata kept = metadata ? metadata->Take() : ImageMetadata();
  metadata.reset();
  if (status != LoadStatus::kOk) return status;
  const bool grey = info->num_components == 1;
  const bool cmyk = info->num_components == 4;  // CMYK or YCCK
  if (info->num_components != 3 && !grey && !cmyk) {
    return LoadStatus::kUnreadable;
  }
  if (sink != nullptr) {
    status = sink->Admit(FactsOf(*info), std::move(kept));
    if (status != LoadStatus::kOk) return status;
  }
  info->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // For a progressive file this reads every scan.
  return decompressor->Guarded(
      [](j_decompress_ptr info) { jpeg_start_decompress(info); });
}

// Whether this thread may run on more than one processor (a process kept to
// one, by taskset or a container's cpuset, has no second core to give).
bool SecondCoreAllowed() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
         CPU_COUNT(&allowed) >= 2;
}

// Whether a decode is split between two decoders. Only a file of one scan
// (a second decoder of a progressive file would read every scan again)
// that ends with its end marker (the upper part's decoder then skips the
// rest without reading it), and only while side work may have a thread of
// its own and a second core to run on: a batch worker keeps its work on
// its thread. A large file is split only while another processor would
// idle: on a busy machine the second decoder would only add work.
bool SplitsDecode(JpegDecodeSplit split, const jpeg_decompress_struct& info,
                  bool ends_with_end_marker) {
  if (split == JpegDecodeSplit::kNever || SideWorkRunsInline() ||
      !SecondCoreAllowed() || !ends_with_end_marker ||
      jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info))) {
    return false;
  }
  return split == JpegDecodeSplit::kWherePossible ||
         (uint64_t{info.image_width} * info.image_height >=
              kSplitDecodeMinPixels &&
          OtherProcessorIdle());
}

LoadStatus Decode(JpegDecompressor* decompressor, const InputFile& file,
                  RowSink* sink, JpegDecodeSplit split, bool* was_split) {
  const off_t start = ftello(file.stdio);
  LoadStatus status = decompressor->Guarded(
      [&file](j_decompress_ptr info) { jpeg_stdio_src(info, file.stdio); });
  if (status == LoadStatus::kOk) status = Start(decompressor, sink);
  if (status != LoadStatus::kOk) return status;
  jpeg_decompress_struct* info = decompressor->get();
  const bool cmyk = info->num_components == 4;
  const int width = static_cast<int>(info->image_width);
  uint8_t tail[2] = {};
  const bool ends_with_end_marker = file.bytes >= 2 &&
                                    file.ReadAt(file.bytes - 2, tail, 2) == 2 &&
                                    tail[0] == 0xFF && tail[1] == JPEG_EOI;
  JpegRows decoder(decompressor, ends_with_end_marker, cmyk ? width : 0);
  const bool in_two =
      start >= 0 && SplitsDecode(split, *info, ends_with_end_marker);
  if (was_split) *was_split = in_two;
  if (in_two) {
    auto second = [&](const ReduceWith& reduce) {
      JpegDecompressor lower;
      PreadSource source_bytes(file.fd, static_cast<uint64_t>(start));
      source_bytes.Attach(lower.get());
      const LoadStatus started = Start(&lower, nullptr);
      if (started != LoadStatus::kOk) return started;
      JpegRows lower_rows(&lower, true, cmyk ? width : 0);
      const LoadStatus reduced = reduce(&lower_rows);
      if (reduced == LoadStatus::kOk) jpeg_abort_decompress(lower.get());
      return reduced;
    };
    status = sink->ReduceInTwo(&decoder, second, kSplitDecodeUpperShare);
  } else {
    status = sink->Reduce(&decoder);
  }
  if (status != LoadStatus::kOk) return status;
  jpeg_abort_decompress(info);
  return LoadStatus::kOk;
}

}  // namespace

LoadStatus DecodeJpegSplit(const InputFile& file, RowSink* sink,
                           JpegDecodeSplit split, bool* was_split) {
  JpegDecompressor decompressor;
  return Decode(&decompressor, file, sink, split, was_split);
}

LoadStatus DecodeJpeg(const InputFile& file, const InputLimits&,
                      RowSink* sink) {
  return DecodeJpegSplit(file, sink, JpegDecodeSplit::kWhenLarge);
}

}  // namespace globespin
