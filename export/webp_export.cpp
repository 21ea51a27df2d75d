#include "export/webp_export.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

namespace globespin {
namespace {

struct AnimEncoderDeleter {
  void operator()(WebPAnimEncoder* encoder) const {
    WebPAnimEncoderDelete(encoder);
  }
};
using AnimEncoder = std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter>;

// One frame's picture, freed with the holder.
class Picture {
 public:
  Picture() { WebPPictureInit(&picture_); }
  ~Picture() { WebPPictureFree(&picture_); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  WebPPicture* get() { return &picture_; }

 private:
  WebPPicture picture_;
};

// The encoded file, freed with the holder.
class EncodedData {
 public:
  EncodedData() { WebPDataInit(&data_); }
  ~EncodedData() { WebPDataClear(&data_); }
  EncodedData(const EncodedData&) = delete;
  EncodedData& operator=(const EncodedData&) = delete;
  WebPData* get() { return &data_; }

 private:
  WebPData data_;
};

}  // namespace

ExportStatus EncodeWebpAnimation(const cv::Mat* frameImages, int count,
                                 int delay_ms, std::vector<uint8_t>* bytes,
                                 const WebpSettings& settings) {
  if (count < 1 || count > kMaxExportFrames) return ExportStatus::kBadCount;
  const int width = frameImages[0].cols;
  const int height = frameImages[0].rows;

  WebPAnimEncoderOptions options;
  WebPConfig config;
  if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) {
    return ExportStatus::kWriteFailed;  // a libwebp of another interface
  }
  options.anim_params.loop_count = 0;  // forever
  options.kmax = 1;                    // every frame a key frame
  options.allow_mixed = settings.allow_mixed ? 1 : 0;
  config.quality = settings.quality;
  config.method = settings.method;
  config.sns_strength = settings.sns_strength;
  config.filter_strength = settings.filter_strength;
  config.segments = settings.segments;
  config.use_sharp_yuv = settings.sharp_yuv ? 1 : 0;
  config.lossless = settings.lossless ? 1 : 0;
  config.near_lossless = settings.near_lossless;
  if (!WebPValidateConfig(&config)) return ExportStatus::kWriteFailed;

  const AnimEncoder encoder(WebPAnimEncoderNew(width, height, &options));
  if (!encoder) return ExportStatus::kOutOfMemory;
  for (int i = 0; i < count; ++i) {
    const cv::Mat& frame = frameImages[i];
    Picture picture;
    picture.get()->use_argb = 1;
    picture.get()->width = width;
    picture.get()->height = height;
    if (!WebPPictureImportBGR(picture.get(), frame.ptr<uint8_t>(),
                              static_cast<int>(frame.step[0]))) {
      return ExportStatus::kOutOfMemory;
    }
    if (!WebPAnimEncoderAdd(encoder.get(), picture.get(), i * delay_ms,
                            &config)) {
      return picture.get()->error_code == VP8_ENC_ERROR_OUT_OF_MEMORY
                 ? ExportStatus::kOutOfMemory
                 : ExportStatus::kWriteFailed;
    }
  }
  // The end time gives the last frame its delay.
  EncodedData data;
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, count * delay_ms, nullptr) ||
      !WebPAnimEncoderAssemble(encoder.get(), data.get())) {
    return ExportStatus::kOutOfMemory;
  }
  bytes->assign(data.get()->bytes, data.get()->bytes + data.get()->size);
  return ExportStatus::kOk;
}

ExportStatus WriteWebpAnimation(const char* outputPath,
                                const cv::Mat* frameImages, int count,
                                int delay_ms, const WebpSettings& settings) {
  std::vector<uint8_t> bytes;
  const ExportStatus encoded =
      EncodeWebpAnimation(frameImages, count, delay_ms, &bytes, settings);
  if (encoded != ExportStatus::kOk) return encoded;
  return WriteExportedFile(outputPath, bytes);
}

}  // namespace globespin
