#include "export/avif_export.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "export/avif_boxes.h"
#include "export/avif_plugin.h"
#include "export/frame_error.h"
#include "load/plugin_loader.h"

namespace globespin {
namespace {

// The fall in PSNR a quantizer step that a retry of the search assumes.
constexpr double kRetrySlopeDb = 0.25;

// The search's first quantizer, about where it ends on photographs and
// maps, and the fall in PSNR a step there (0.36-0.40 dB from 16 to 18 on
// the development set's photograph and map), which the second assumes.
constexpr int kFirstProbe = 16;
constexpr double kSearchSlopeDb = 0.4;

using EncodeFunction = decltype(&globespin_encode_avif);

// The AVIF encoder: libavif, its four AV1 codecs and their libraries (some
// thirty) map about 30 MB here; libaom allocates for the frames as it
// codes them, which the encoder reports.
Plugin avif_encoder{GLOBESPIN_AVIF_PLUGIN_NAME,
                    GLOBESPIN_AVIF_PLUGIN_INSTALL_PATH, "globespin_encode_avif",
                    size_t{64} << 20, nullptr};

// The encoder's entry, loaded on first use, or null with `*status` set.
EncodeFunction Encoder(ExportStatus* status) {
  LoadStatus loaded = LoadStatus::kNoDecoder;
  const auto encode =
      reinterpret_cast<EncodeFunction>(PluginEntry(&avif_encoder, &loaded));
  if (encode) return encode;
  *status = loaded == LoadStatus::kOutOfMemory ? ExportStatus::kOutOfMemory
            : loaded == LoadStatus::kNoDescriptors
                ? ExportStatus::kNoDescriptors
                : ExportStatus::kNoEncoder;
  return nullptr;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

int MatrixCode(AvifMatrix matrix) {
  switch (matrix) {
    case AvifMatrix::kBt601:
      return 1;
    case AvifMatrix::kBt709:
      return 2;
    case AvifMatrix::kIdentity:
      break;
  }
  return 0;
}

// Encodes the frames at `frameImages[0]`, `[stride]`, `[2 * stride]`, ...
// (`count` of them, checked) at `quantizer` into `*bytes`, and, when
// `decoded` is given, decodes them again into it.
ExportStatus EncodeFrames(EncodeFunction encode, const cv::Mat* frameImages,
                          int count, int stride, int delay_ms,
                          const AvifSettings& settings, int quantizer,
                          std::vector<uint8_t>* bytes,
                          std::vector<cv::Mat>* decoded = nullptr) {
  std::vector<const uint8_t*> pixels(static_cast<size_t>(count));
  std::vector<size_t> row_bytes(static_cast<size_t>(count));
  std::vector<uint8_t*> into;
  for (int i = 0; i < count; ++i) {
    pixels[i] = frameImages[i * stride].data;
    row_bytes[i] = frameImages[i * stride].step[0];
  }
  if (decoded) {
    decoded->assign(static_cast<size_t>(count), cv::Mat());
    for (cv::Mat& frame : *decoded) {
      frame.create(frameImages[0].size(), CV_8UC3);
      into.push_back(frame.data);
    }
  }
  std::vector<const char*> options;
  for (const auto& [key, value] : settings.codec_options) {
    options.push_back(key.c_str());
    options.push_back(value.c_str());
  }
  options.push_back(nullptr);
  GlobespinAvifRequest request{};
  request.width = frameImages[0].cols;
  request.height = frameImages[0].rows;
  request.count = count;
  request.frames = pixels.data();
  request.row_bytes = row_bytes.data();
  request.delay_ms = delay_ms;
  request.speed = settings.speed;
  request.quantizer = quantizer;
  request.keyframe_interval = settings.keyframe_interval;
  request.threads = settings.threads;
  request.matrix = MatrixCode(settings.matrix);
  request.codec_options = options.data();
  request.decoded = decoded ? into.data() : nullptr;
  uint8_t* data = nullptr;
  size_t size = 0;
  const auto status = static_cast<ExportStatus>(encode(&request, &data, &size));
  if (status != ExportStatus::kOk) return status;
  const std::unique_ptr<uint8_t, FreeDeleter> owned(data);
  bytes->assign(data, data + size);
  return ExportStatus::kOk;
}

// The mean over the frames of each frame's RGB PSNR (export/frame_error.h)
// of `decoded` against the frames they were encoded from (as
// EncodeFrames takes them).
double MeanPsnr(const cv::Mat* frameImages, int stride,
                const std::vector<cv::Mat>& decoded) {
  double sum = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const cv::Mat& frame = frameImages[i * stride];
    sum += PsnrOf(ErrorOf(frame, decoded[i]).rgb,
                  3.0 * static_cast<double>(frame.total()));
  }
  return sum / static_cast<double>(decoded.size());
}

// The file as the program writes it: no clock times, and a loop.
ExportStatus Finish(std::vector<uint8_t>* bytes) {
  ClearAvifTimes(bytes);
  return StateAvifLoop(bytes) ? ExportStatus::kOk : ExportStatus::kWriteFailed;
}

}  // namespace

int LargestQuantizerReaching(double goal,
                             const std::function<bool(int, double*)>& measure) {
  // lo reaches the goal (or is 0, not measured); none above hi does.
  int lo = 0, hi = 63;
  double lo_psnr = -1, above_psnr = -1;  // at lo and at hi + 1, if measured
  for (int probes = 0; lo < hi; ++probes) {
    int q = kFirstProbe;
    if (probes >= 3) {
      q = (lo + hi + 1) / 2;
    } else if (lo_psnr >= 0 && above_psnr >= 0) {
      q = lo + static_cast<int>(std::floor(
                   (lo_psnr - goal) / (lo_psnr - above_psnr) * (hi + 1 - lo)));
    } else if (lo_psnr >= 0) {
      q = lo + static_cast<int>(std::floor((lo_psnr - goal) / kSearchSlopeDb));
    } else if (above_psnr >= 0) {
      q = hi + 1 -
          static_cast<int>(std::ceil((goal - above_psnr) / kSearchSlopeDb));
    }
    q = std::clamp(q, lo + 1, hi);
    double psnr = 0;
    if (!measure(q, &psnr)) return -1;
    if (psnr >= goal) {
      lo = q;
      lo_psnr = psnr;
    } else {
      hi = q - 1;
      above_psnr = psnr;
    }
  }
  return lo;
}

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
  ExportStatus status = ExportStatus::kOk;
  const EncodeFunction encode = Encoder(&status);
  if (!encode) return status;
  AvifChoice made;
  if (!choice) choice = &made;
  choice->quantizer = settings.quantizer;
  choice->full_encodes = 1;
  choice->sample_encodes = 0;
  std::vector<uint8_t> encoded;
  if (settings.target_psnr <= 0) {
    status = EncodeFrames(encode, frameImages, count, 1, delay_ms, settings,
                          settings.quantizer, &encoded);
    if (status == ExportStatus::kOk) status = Finish(&encoded);
    if (status == ExportStatus::kOk) *bytes = std::move(encoded);
    return status;
  }
  // Encodes `n` frames `stride` apart at `q` into `encoded` and measures
  // them.
  std::vector<cv::Mat> decoded;
  auto trial = [&](int n, int stride, int q, double* psnr) {
    const ExportStatus result =
        EncodeFrames(encode, frameImages, n, stride, delay_ms, settings, q,
                     &encoded, &decoded);
    if (result == ExportStatus::kOk) {
      *psnr = MeanPsnr(frameImages, stride, decoded);
    }
    return result;
  };
  // The largest quantizer whose sample (every stride-th frame) reaches the
  // target plus the margin.
  const int stride = std::max(1, count / std::max(1, settings.sample_frames));
  const int sample = (count + stride - 1) / stride;
  const int lo =
      LargestQuantizerReaching(settings.target_psnr + settings.sample_margin_db,
                               [&](int q, double* psnr) {
                                 status = trial(sample, stride, q, psnr);
                                 ++choice->sample_encodes;
                                 return status == ExportStatus::kOk;
                               });
  if (lo < 0) return status;
  // The whole animation at it; while it falls short, again at a quantizer
  // as many steps finer as the shortfall and the margin ask at
  // kRetrySlopeDb (the PSNR often falls faster a step, so this errs towards
  // reaching the target).
  for (int q = lo, tries = 1;; ++tries) {
    double psnr = 0;
    status = trial(count, 1, q, &psnr);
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
  status = Finish(&encoded);
  if (status == ExportStatus::kOk) *bytes = std::move(encoded);
  return status;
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
