/*
 * Turns a C request into one AVIF file in memory by driving libavif. The exported function takes
 * the request through a check, an encoder set up from its settings, a loop that converts and adds
 * the frames, and, when buffers for it were given, a decoding of the finished file. A step that
 * fails hands its ExportStatus straight back to the caller. The output pointers are written only
 * once nothing more can fail, and scoped holders release libavif's objects on early returns too.
 */
#include "export/avif_plugin.h"

#include <avif/avif.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "export/export_file.h"

// libavif 1.0 made the setters that can fail return an avifResult and added
// the repetition count.
#define GLOBESPIN_AVIF_1 (AVIF_VERSION >= 1000000)

namespace globespin {
namespace {

struct EncoderDeleter {
  void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
struct DecoderDeleter {
  void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};
struct ImageDeleter {
  void operator()(avifImage* image) const { avifImageDestroy(image); }
};

// The encoded file, freed by libavif with the holder.
class Output {
 public:
  Output() = default;
  ~Output() { avifRWDataFree(&data_); }
  // A copy would free the same libavif buffer a second time.
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  avifRWData* get() { return &data_; }

 private:
  avifRWData data_ = AVIF_DATA_EMPTY;
};

ExportStatus StatusOf(avifResult result) {
  if (result == AVIF_RESULT_OK) return ExportStatus::kOk;
  return result == AVIF_RESULT_OUT_OF_MEMORY ? ExportStatus::kOutOfMemory
                                             : ExportStatus::kWriteFailed;
}

// Valid has already bounded `matrix` to 0 to 2, so the last return stands for 0 alone.
avifMatrixCoefficients Coefficients(int matrix) {
  if (matrix == 1) return AVIF_MATRIX_COEFFICIENTS_BT601;
  if (matrix == 2) return AVIF_MATRIX_COEFFICIENTS_BT709;
  return AVIF_MATRIX_COEFFICIENTS_IDENTITY;
}

// A libaom option by name; libavif 0.11 checks it only at the first frame.
ExportStatus SetOption(avifEncoder* encoder, const char* key,
                       const char* value) {
#if GLOBESPIN_AVIF_1
  return StatusOf(avifEncoderSetCodecSpecificOption(encoder, key, value));
#else
  avifEncoderSetCodecSpecificOption(encoder, key, value);
  return ExportStatus::kOk;
#endif
}

bool Valid(const GlobespinAvifRequest& r) {
  if (r.width < 1 || r.height < 1 || r.count < 1 || !r.frames || !r.row_bytes ||
      r.delay_ms < 0 || r.speed < 0 || r.speed > 6 || r.quantizer < 0 ||
      r.quantizer > 63 || r.keyframe_interval < 0 || r.threads < 1 ||
      r.matrix < 0 || r.matrix > 2) {
    return false;
  }
  for (int i = 0; i < r.count; ++i) {
    // The product is formed in size_t, not int. A width of 100 needs rows of at least 300 bytes;
    // 299 is refused.
    if (!r.frames[i] || r.row_bytes[i] < 3 * static_cast<size_t>(r.width)) {
      return false;
    }
  }
  return true;
}

// The encoder for `r`, or null (with `*status` set) when this libavif has
// no libaom encoder or refuses a setting.
std::unique_ptr<avifEncoder, EncoderDeleter> MakeEncoder(
    const GlobespinAvifRequest& r, ExportStatus* status) {
  *status = ExportStatus::kWriteFailed;
  // A null name means no such encoder in this libavif; `*status` already holds kWriteFailed for
  // that case.
  if (!avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE)) {
    return nullptr;
  }
  std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
  if (!encoder) {
    *status = ExportStatus::kOutOfMemory;
    return nullptr;
  }
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = r.threads;
  encoder->speed = r.speed;
  // One quantizer for every frame: libaom's constant-quality mode at it.
  encoder->minQuantizer = r.quantizer;
  encoder->maxQuantizer = r.quantizer;
  encoder->keyframeInterval = r.keyframe_interval;
  encoder->timescale = 1000;  // durations in milliseconds
#if GLOBESPIN_AVIF_1
  encoder->repetitionCount = AVIF_REPETITION_COUNT_INFINITE;
#endif
  // The error that libaom minimises is the squared one, on every libavif
  // (1.x would have it weigh structural similarity instead).
  *status = SetOption(encoder.get(), "tune", "psnr");
  // A null list skips the loop, and a key followed by null ends it unset. After a refusal the
  // remaining pairs are passed over, so the first failure is the one returned.
  for (const char* const* o = r.codec_options; o && o[0] && o[1]; o += 2) {
    if (*status == ExportStatus::kOk) {
      *status = SetOption(encoder.get(), o[0], o[1]);
    }
  }
  if (*status != ExportStatus::kOk) return nullptr;
  return encoder;
}

ExportStatus Encode(const GlobespinAvifRequest& r, Output* output) {
  ExportStatus status;
  const auto encoder = MakeEncoder(r, &status);
  if (!encoder) return status;
  const std::unique_ptr<avifImage, ImageDeleter> image(avifImageCreate(
      static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), 8,
      AVIF_PIXEL_FORMAT_YUV444));
  if (!image) return ExportStatus::kOutOfMemory;
  // These tags must be set before the first conversion, since avifImageRGBToYUV reads the matrix
  // and range from the image. The identity matrix also needs the 4:4:4 format chosen above.
  image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;  // sRGB's primaries
  image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  image->matrixCoefficients = Coefficients(r.matrix);
  image->yuvRange = AVIF_RANGE_FULL;
  for (int i = 0; i < r.count; ++i) {
    avifRGBImage rgb;
    // The defaults take size and depth from the image and reset the other fields, so the fields
    // below are set after this call.
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_BGR;
    rgb.depth = 8;
    // libavif's own conversion on every libavif, whether or not it has
    // libyuv: the same planes everywhere.
    rgb.avoidLibYUV = AVIF_TRUE;
    rgb.pixels = const_cast<uint8_t*>(r.frames[i]);  // only read
    rgb.rowBytes = static_cast<uint32_t>(r.row_bytes[i]);
    status = StatusOf(avifImageRGBToYUV(image.get(), &rgb));
    if (status != ExportStatus::kOk) return status;
    status = StatusOf(avifEncoderAddImage(encoder.get(), image.get(),
                                          static_cast<uint64_t>(r.delay_ms),
                                          AVIF_ADD_IMAGE_FLAG_NONE));
    if (status != ExportStatus::kOk) return status;
  }
  // Finishing drains the frames libaom still holds and writes the container; `output` is empty
  // until then.
  return StatusOf(avifEncoderFinish(encoder.get(), output->get()));
}

// Decodes `file` into the request's `decoded` buffers, converted as
// libavif converts by default.
ExportStatus Decode(const GlobespinAvifRequest& r, const avifRWData& file) {
  const std::unique_ptr<avifDecoder, DecoderDeleter> decoder(
      avifDecoderCreate());
  if (!decoder) return ExportStatus::kOutOfMemory;
  decoder->maxThreads = 1;
  // The decoder reads `file.data` in place, so the buffer must outlive it; EncodeRequest's Output
  // does.
  ExportStatus status =
      StatusOf(avifDecoderSetIOMemory(decoder.get(), file.data, file.size));
  if (status == ExportStatus::kOk) {
    status = StatusOf(avifDecoderParse(decoder.get()));
  }
  if (status != ExportStatus::kOk) return status;
  // The caller compares decoded frame i with source frame i, which a different number of frames
  // would make meaningless.
  if (decoder->imageCount != r.count) return ExportStatus::kWriteFailed;
  for (int i = 0; i < r.count; ++i) {
    status = StatusOf(avifDecoderNextImage(decoder.get()));
    if (status != ExportStatus::kOk) return status;
    // The caller's buffers are sized from the request, while the conversion below takes its extent
    // from the decoded image. A larger image would be written past the end of `r.decoded[i]`, so
    // this check has to come first.
    if (decoder->image->width != static_cast<uint32_t>(r.width) ||
        decoder->image->height != static_cast<uint32_t>(r.height)) {
      return ExportStatus::kWriteFailed;
    }
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoder->image);
    rgb.format = AVIF_RGB_FORMAT_BGR;
    rgb.depth = 8;
    rgb.pixels = r.decoded[i];
    rgb.rowBytes = static_cast<uint32_t>(3 * r.width);
    status = StatusOf(avifImageYUVToRGB(decoder->image, &rgb));
    if (status != ExportStatus::kOk) return status;
  }
  return ExportStatus::kOk;
}

ExportStatus EncodeRequest(const GlobespinAvifRequest& r, uint8_t** bytes,
                           size_t* size) {
  if (!Valid(r)) return ExportStatus::kWriteFailed;
  Output output;
  ExportStatus status = Encode(r, &output);
  // A file that cannot be decoded again fails the whole request, although its encoding succeeded.
  if (status == ExportStatus::kOk && r.decoded)
    status = Decode(r, *output.get());
  if (status != ExportStatus::kOk) return status;
  const size_t n = output.get()->size;
  // The caller releases the result with free, but libavif's buffer must go back through
  // avifRWDataFree, hence the copy. At least one byte is asked for because malloc(0) may return
  // null, which would be taken for lack of memory.
  auto* copy = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
  if (!copy) return ExportStatus::kOutOfMemory;
  std::memcpy(copy, output.get()->data, n);
  *bytes = copy;
  *size = n;
  return ExportStatus::kOk;
}

}  // namespace
}  // namespace globespin

extern "C" int globespin_encode_avif(const GlobespinAvifRequest* request,
                                     uint8_t** bytes, size_t* size) noexcept {
  using globespin::ExportStatus;
  // An exception leaving this noexcept function would end the process, so it becomes a status
  // here; bad_alloc keeps its own.
  try {
    if (!request || !bytes || !size) {
      return static_cast<int>(ExportStatus::kWriteFailed);
    }
    return static_cast<int>(globespin::EncodeRequest(*request, bytes, size));
  } catch (const std::bad_alloc&) {
    return static_cast<int>(ExportStatus::kOutOfMemory);
  } catch (...) {
    return static_cast<int>(ExportStatus::kWriteFailed);
  }
}
