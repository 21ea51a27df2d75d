#include "export/avif_export.h"

#include <avif/avif.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

// libavif 1.0 made the setters that can fail return an avifResult and added
// the repetition count.
#define GLOBESPIN_AVIF_1 (AVIF_VERSION >= 1000000)

namespace globespin {
namespace {

// The fall in PSNR a quantizer step that a retry of the search assumes.
constexpr double kRetrySlopeDb = 0.25;

struct EncoderDeleter {
  void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
struct ImageDeleter {
  void operator()(avifImage* image) const { avifImageDestroy(image); }
};

// The encoded file, freed by libavif with the holder.
class Output {
 public:
  Output() = default;
  ~Output() { avifRWDataFree(&data_); }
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

avifMatrixCoefficients Coefficients(AvifMatrix matrix) {
  switch (matrix) {
    case AvifMatrix::kBt601:
      return AVIF_MATRIX_COEFFICIENTS_BT601;
    case AvifMatrix::kBt709:
      return AVIF_MATRIX_COEFFICIENTS_BT709;
    case AvifMatrix::kIdentity:
      break;
  }
  return AVIF_MATRIX_COEFFICIENTS_IDENTITY;
}

// A libaom option by name; libavif 0.11 checks it only at the first frame.
ExportStatus SetOption(avifEncoder* encoder, const char* key,
                       const std::string& value) {
#if GLOBESPIN_AVIF_1
  return StatusOf(
      avifEncoderSetCodecSpecificOption(encoder, key, value.c_str()));
#else
  avifEncoderSetCodecSpecificOption(encoder, key, value.c_str());
  return ExportStatus::kOk;
#endif
}

// The encoder for `settings`, or null (with `*status` set) when this libavif
// has no libaom encoder or refuses a setting.
std::unique_ptr<avifEncoder, EncoderDeleter> MakeEncoder(
    const AvifSettings& settings, ExportStatus* status) {
  *status = ExportStatus::kWriteFailed;
  if (settings.speed < 0 || settings.speed > 6 || settings.quantizer < 0 ||
      settings.quantizer > 63 || settings.threads < 1 ||
      settings.keyframe_interval < 0 ||
      !avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE)) {
    return nullptr;
  }
  std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
  if (!encoder) {
    *status = ExportStatus::kOutOfMemory;
    return nullptr;
  }
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = settings.threads;
  encoder->speed = settings.speed;
  // One quantizer for every frame: libaom's constant-quality mode at it.
  encoder->minQuantizer = settings.quantizer;
  encoder->maxQuantizer = settings.quantizer;
  encoder->keyframeInterval = settings.keyframe_interval;
  encoder->timescale = 1000;  // durations in milliseconds
#if GLOBESPIN_AVIF_1
  encoder->repetitionCount = AVIF_REPETITION_COUNT_INFINITE;
#endif
  // The error that libaom minimises is the squared one, on every libavif
  // (1.x would have it weigh structural similarity instead).
  *status = SetOption(encoder.get(), "tune", "psnr");
  for (const auto& [key, value] : settings.codec_options) {
    if (*status == ExportStatus::kOk) {
      *status = SetOption(encoder.get(), key.c_str(), value);
    }
  }
  if (*status != ExportStatus::kOk) return nullptr;
  return encoder;
}

uint64_t BigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Zeroes the creation and modification times ("unknown") of the movie, and
// of every track and its media, in the boxes of [begin, end): libavif
// stamps them with the clock, and the same frames must give the same bytes.
void ClearTimes(uint8_t* begin, uint8_t* end) {
  while (end - begin >= 8) {
    const uint64_t size = BigEndian(begin, 4);
    if (size < 8 || size > static_cast<uint64_t>(end - begin)) return;
    const std::string type(reinterpret_cast<const char*>(begin + 4), 4);
    uint8_t* body = begin + 8;
    if (type == "moov" || type == "trak" || type == "mdia") {
      ClearTimes(body, begin + size);
    } else if ((type == "mvhd" || type == "tkhd" || type == "mdhd") &&
               size >= 8 + 20) {
      // A version byte and three of flags, then the two times: 8 bytes
      // each in version 1, else 4.
      std::fill(body + 4, body + 4 + (body[0] == 1 ? 16 : 8), uint8_t{0});
    }
    begin += size;
  }
}

// Encodes the frames at `frameImages[0]`, `[stride]`, `[2 * stride]`, ...
// (`count` of them, checked) at `quantizer` into `*bytes`.
ExportStatus EncodeFrames(const cv::Mat* frameImages, int count, int stride,
                          int delay_ms, const AvifSettings& settings,
                          int quantizer, std::vector<uint8_t>* bytes) {
  ExportStatus status;
  AvifSettings at = settings;
  at.quantizer = quantizer;
  const auto encoder = MakeEncoder(at, &status);
  if (!encoder) return status;
  const cv::Mat& first = frameImages[0];
  const std::unique_ptr<avifImage, ImageDeleter> image(avifImageCreate(
      static_cast<uint32_t>(first.cols), static_cast<uint32_t>(first.rows), 8,
      AVIF_PIXEL_FORMAT_YUV444));
  if (!image) return ExportStatus::kOutOfMemory;
  image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;  // sRGB's primaries
  image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  image->matrixCoefficients = Coefficients(settings.matrix);
  image->yuvRange = AVIF_RANGE_FULL;
  for (int i = 0; i < count; ++i) {
    const cv::Mat& frame = frameImages[i * stride];
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_BGR;
    rgb.depth = 8;
    // libavif's own conversion on every libavif, whether or not it has
    // libyuv: the same planes everywhere.
    rgb.avoidLibYUV = AVIF_TRUE;
    rgb.pixels = frame.data;  // only read
    rgb.rowBytes = static_cast<uint32_t>(frame.step[0]);
    status = StatusOf(avifImageRGBToYUV(image.get(), &rgb));
    if (status != ExportStatus::kOk) return status;
    status = StatusOf(avifEncoderAddImage(encoder.get(), image.get(),
                                          static_cast<uint64_t>(delay_ms),
                                          AVIF_ADD_IMAGE_FLAG_NONE));
    if (status != ExportStatus::kOk) return status;
  }
  Output output;
  status = StatusOf(avifEncoderFinish(encoder.get(), output.get()));
  if (status != ExportStatus::kOk) return status;
  bytes->assign(output.get()->data, output.get()->data + output.get()->size);
  ClearTimes(bytes->data(), bytes->data() + bytes->size());
  return ExportStatus::kOk;
}

// The mean over the frames of the RGB PSNR of `bytes` decoded against the
// frames it was encoded from (as EncodeFrames takes them) into `*psnr`.
ExportStatus DecodedPsnr(const std::vector<uint8_t>& bytes,
                         const cv::Mat* frameImages, int count, int stride,
                         double* psnr) {
  const std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(
      avifDecoderCreate(), avifDecoderDestroy);
  if (!decoder) return ExportStatus::kOutOfMemory;
  decoder->maxThreads = 1;
  ExportStatus status = StatusOf(
      avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()));
  if (status == ExportStatus::kOk)
    status = StatusOf(avifDecoderParse(decoder.get()));
  if (status != ExportStatus::kOk) return status;
  if (decoder->imageCount != count) return ExportStatus::kWriteFailed;
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    status = StatusOf(avifDecoderNextImage(decoder.get()));
    if (status != ExportStatus::kOk) return status;
    const cv::Mat& frame = frameImages[i * stride];
    cv::Mat decoded(frame.size(), CV_8UC3);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoder->image);
    rgb.format = AVIF_RGB_FORMAT_BGR;
    rgb.depth = 8;
    rgb.pixels = decoded.data;  // converted as libavif converts by default
    rgb.rowBytes = static_cast<uint32_t>(decoded.step[0]);
    status = StatusOf(avifImageYUVToRGB(decoder->image, &rgb));
    if (status != ExportStatus::kOk) return status;
    // As the benchmarks measure it: 99 dB for a frame unchanged.
    const double squared = cv::norm(frame, decoded, cv::NORM_L2SQR);
    sum += squared == 0
               ? 99
               : 10 * std::log10(255.0 * 255.0 * 3 * frame.total() / squared);
  }
  *psnr = sum / count;
  return ExportStatus::kOk;
}

}  // namespace

ExportStatus EncodeAvifAnimation(const cv::Mat* frameImages, int count,
                                 int delay_ms, std::vector<uint8_t>* bytes,
                                 const AvifSettings& settings,
                                 AvifChoice* choice) {
  if (count < 1 || count > kMaxExportFrames) return ExportStatus::kBadCount;
  const cv::Mat& first = frameImages[0];
  for (int i = 0; i < count; ++i) {
    if (frameImages[i].type() != CV_8UC3 ||
        frameImages[i].size() != first.size() || first.empty()) {
      return ExportStatus::kWriteFailed;
    }
  }
  AvifChoice made;
  if (!choice) choice = &made;
  choice->quantizer = settings.quantizer;
  choice->full_encodes = 1;
  choice->sample_encodes = 0;
  if (settings.target_psnr <= 0) {
    return EncodeFrames(frameImages, count, 1, delay_ms, settings,
                        settings.quantizer, bytes);
  }
  // Encodes `n` frames `stride` apart at `q` into `encoded` and measures
  // them.
  std::vector<uint8_t> encoded;
  auto trial = [&](int n, int stride, int q, double* psnr) {
    ExportStatus status =
        EncodeFrames(frameImages, n, stride, delay_ms, settings, q, &encoded);
    if (status == ExportStatus::kOk) {
      status = DecodedPsnr(encoded, frameImages, n, stride, psnr);
    }
    return status;
  };
  // The largest quantizer whose sample (every stride-th frame) reaches the
  // target plus the margin, by bisection: the PSNR falls as the quantizer
  // grows.
  const int stride = std::max(1, count / std::max(1, settings.sample_frames));
  const int sample = (count + stride - 1) / stride;
  int lo = 0, hi = 63;
  while (lo < hi) {
    const int q = (lo + hi + 1) / 2;
    double psnr = 0;
    const ExportStatus status = trial(sample, stride, q, &psnr);
    if (status != ExportStatus::kOk) return status;
    ++choice->sample_encodes;
    if (psnr >= settings.target_psnr + settings.sample_margin_db) {
      lo = q;
    } else {
      hi = q - 1;
    }
  }
  // The whole animation at it; while it falls short, again at a quantizer
  // as many steps finer as the shortfall and the margin ask at
  // kRetrySlopeDb (the PSNR often falls faster a step, so this errs towards
  // reaching the target).
  for (int q = lo, tries = 1;; ++tries) {
    double psnr = 0;
    const ExportStatus status = trial(count, 1, q, &psnr);
    if (status != ExportStatus::kOk) return status;
    choice->quantizer = q;
    choice->full_encodes = tries;
    choice->psnr = psnr;
    if (psnr >= settings.target_psnr || q == 0 ||
        tries >= settings.full_encodes) {
      break;
    }
    const int steps = static_cast<int>(
        std::ceil((settings.target_psnr + settings.sample_margin_db - psnr) /
                  kRetrySlopeDb));
    q = std::max(0, q - std::max(1, steps));
  }
  *bytes = std::move(encoded);
  return ExportStatus::kOk;
}

ExportStatus WriteAvifAnimation(const char* outputPath,
                                const cv::Mat* frameImages, int count,
                                int delay_ms, const AvifSettings& settings) {
  std::vector<uint8_t> bytes;
  const ExportStatus encoded =
      EncodeAvifAnimation(frameImages, count, delay_ms, &bytes, settings);
  if (encoded != ExportStatus::kOk) return encoded;
  return WriteExportedFile(outputPath, bytes);
}

}  // namespace globespin
