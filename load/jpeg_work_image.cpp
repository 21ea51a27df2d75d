#include "load/jpeg_work_image.h"

#include <unistd.h>

#include <cstdint>
#include <new>
#include <system_error>
#include <vector>

#include "load/input_limits.h"
#include "load/jpeg_guard.h"
#include "load/row_reduction.h"
#include "thumbnail/parameters.h"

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

// The checks made from the header, before anything is allocated for the
// image; kOk when decoding may start.
LoadStatus CheckHeader(const jpeg_decompress_struct& info,
                       uint64_t file_bytes) {
  const LoadStatus status =
      CheckDeclaredSize({info.image_width, info.image_height}, file_bytes);
  if (status != LoadStatus::kOk) return status;
  if (jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info)) &&
      CoefficientBytes(info) / kMaxCoefficientBytesPerByte > file_bytes) {
    return LoadStatus::kTooShort;
  }
  return LoadStatus::kOk;
}

LoadStatus Decode(JpegDecompressor* decompressor, std::FILE* file,
                  uint64_t file_bytes, cv::Mat* workImage,
                  const std::function<cv::Range(cv::Size)>& rows_needed) {
  LoadStatus status = decompressor->Guarded([file](j_decompress_ptr info) {
    jpeg_stdio_src(info, file);
    jpeg_read_header(info, TRUE);
  });
  if (status != LoadStatus::kOk) return status;
  jpeg_decompress_struct* info = decompressor->get();
  status = CheckHeader(*info, file_bytes);
  if (status != LoadStatus::kOk) return status;
  const bool grey = info->num_components == 1;
  const bool cmyk = info->num_components == 4;  // CMYK or YCCK
  if (info->num_components != 3 && !grey && !cmyk) {
    return LoadStatus::kUnreadable;
  }
  if (info->image_width < kWorkDivisor || info->image_height < kWorkDivisor) {
    return LoadStatus::kTooSmall;
  }
  info->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // For a progressive file this reads every scan.
  status = decompressor->Guarded(
      [](j_decompress_ptr info) { jpeg_start_decompress(info); });
  if (status != LoadStatus::kOk) return status;

  const cv::Size source(static_cast<int>(info->image_width),
                        static_cast<int>(info->image_height));
  uint8_t tail[2] = {};
  const bool ends_with_end_marker =
      file_bytes >= 2 && pread(fileno(file), tail, 2, file_bytes - 2) == 2 &&
      tail[0] == 0xFF && tail[1] == JPEG_EOI;
  JpegRows decoder(decompressor, ends_with_end_marker, cmyk ? source.width : 0);
  status = ReduceToWorkImage(&decoder, source, grey, rows_needed, workImage);
  if (status != LoadStatus::kOk) return status;
  jpeg_abort_decompress(info);
  return LoadStatus::kOk;
}

}  // namespace

LoadStatus LoadJpegWorkImage(
    std::FILE* file, uint64_t file_bytes, cv::Mat* workImage,
    const std::function<cv::Range(cv::Size)>& rows_needed) {
  return CatchDecodeFailures([&] {
    JpegDecompressor decompressor;
    return Decode(&decompressor, file, file_bytes, workImage, rows_needed);
  });
}

}  // namespace globespin
