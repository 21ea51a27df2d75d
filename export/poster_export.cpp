/*
 * Compresses one BGR frame into a PNG in memory, then optionally hands the finished bytes to the
 * file writer. The public encoder prepares everything with a destructor (libpng handles, row
 * pointers, output buffer) before entering the setjmp frame, where libpng pulls the rows and
 * pushes compressed bytes through a callback. The caller's vector is replaced only after the whole
 * stream has been produced.
 */
#include "export/poster_export.h"

#include <png.h>

#include <csetjmp>

namespace globespin {
namespace {

// libpng's write structures, destroyed with the holder.
class PngWriter {
 public:
  // When the first creation fails the second is skipped and both stay null, so users must test
  // both handles before encoding.
  PngWriter()
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                     nullptr)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  // Declared before info_ because members initialise in this order and info_ is created from png_.
  png_structp png_;
  png_infop info_;
};

void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The encoding proper. libpng reports failure by longjmp to the setjmp
// here: nothing in this frame may need a destructor, so the rows and the
// output vector belong to the caller.
bool Encode(const PngWriter& writer, const cv::Mat& rgb, bool srgb,
            std::vector<png_bytep>& rows, std::vector<uint8_t>& out) {
  // Must precede the other libpng calls here: an error in any of them resumes at this line with a
  // nonzero value.
  if (setjmp(png_jmpbuf(writer.png()))) return false;
  png_set_write_fn(writer.png(), &out, AppendToVector, nullptr);
  png_set_IHDR(writer.png(), writer.info(), static_cast<png_uint_32>(rgb.cols),
               static_cast<png_uint_32>(rgb.rows), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (srgb) {
    png_set_sRGB(writer.png(), writer.info(), PNG_sRGB_INTENT_PERCEPTUAL);
  }
  png_set_compression_level(writer.png(), 9);
  // libpng keeps this pointer rather than copying the pixels, so rows and frame must outlive the
  // write below.
  png_set_rows(writer.png(), writer.info(), rows.data());
  // Writes header, rows and trailer in one call, swapping blue and red on the way because the rows
  // are BGR and PNG stores RGB.
  png_write_png(writer.png(), writer.info(), PNG_TRANSFORM_BGR, nullptr);
  return true;
}

}  // namespace

ExportStatus EncodePosterPng(const cv::Mat& frame, std::vector<uint8_t>* bytes,
                             bool srgb) {
  const PngWriter writer;
  if (!writer.png() || !writer.info()) return ExportStatus::kOutOfMemory;
  std::vector<png_bytep> rows(static_cast<size_t>(frame.rows));
  for (int y = 0; y < frame.rows; ++y) {
    // libpng only reads the rows it is given.
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(frame.ptr<uint8_t>(y));
  }
  std::vector<uint8_t> out;
  // Raw pixel size, so 640 by 480 reserves 921,600 bytes; a stream no larger than that never
  // reallocates.
  out.reserve(static_cast<size_t>(frame.total()) * 3);
  if (!Encode(writer, frame, srgb, rows, out)) {
    return ExportStatus::kOutOfMemory;
  }
  *bytes = std::move(out);
  return ExportStatus::kOk;
}

ExportStatus WritePosterPng(const char* outputPath, const cv::Mat& frame,
                            bool srgb) {
  std::vector<uint8_t> bytes;
  const ExportStatus encoded = EncodePosterPng(frame, &bytes, srgb);
  if (encoded != ExportStatus::kOk) return encoded;
  return WriteExportedFile(outputPath, bytes);
}

}  // namespace globespin
