#include "export/webp_export.h"

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "export/frame_error.h"
#include "export/shown_gif.h"
#include "export/webp_palette.h"
#include "gif/colour_search.h"
#include "gif/encode.h"
#include "platform/beside.h"

namespace globespin {
namespace {

// The largest side a WebP holds.
constexpr int kMaxSide = 16383;
// The longest run of frames coded one way before both are tried again.
constexpr int kLongestProbePeriod = 16;
// A lossy frame with more than this many dB to spare is tried at a lower
// quality too.
constexpr double kSpareDb = 0.5;
// Coding the other way is not worth more probes unless it saves this share
// of the bytes, in percent.
constexpr int kGainPercent = 5;
// The quality the search starts from, and its first guess of the dB a step
// of quality buys (each frame's trials correct it).
constexpr int kFirstQuality = 90;
constexpr double kFirstSlopeDb = 0.25;
// The most lossy trials a frame is given.
constexpr int kLossyTrials = 3;

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using Mux = std::unique_ptr<WebPMux, MuxDeleter>;

// A libwebp struct, set up by `kInit` and freed by `kFree` with the holder.
template <typename T, auto kInit, auto kFree>
class Held {
 public:
  // Initialising here makes the free in the destructor valid even when the struct was never
  // filled, as when an import or an assembly fails.
  Held() { kInit(&value_); }
  ~Held() { kFree(&value_); }
  // A copy would share the struct's pointers, and both holders would free them.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};

// The result can be dropped because WebPConfigInit checks the same interface number, and
// MakeConfig runs before any picture is made.
void InitPicture(WebPPicture* picture) { WebPPictureInit(picture); }

using Picture = Held<WebPPicture, InitPicture, WebPPictureFree>;
// One encoded frame, a single-image WebP file.
using EncodedFrame =
    Held<WebPMemoryWriter, WebPMemoryWriterInit, WebPMemoryWriterClear>;
// The assembled file.
using EncodedData = Held<WebPData, WebPDataInit, WebPDataClear>;

ExportStatus StatusOfMuxError(WebPMuxError error) {
  return error == WEBP_MUX_MEMORY_ERROR ? ExportStatus::kOutOfMemory
                                        : ExportStatus::kWriteFailed;
}

// One way of coding a frame, tried: the single-image WebP file, what it
// shows and how far that is from the frame.
struct Trial {
  std::vector<uint8_t> file;
  cv::Mat shown;  // CV_8UC3, blue-green-red
  FrameError error;
  bool over = false;  // has transparent pixels: drawn over the frame before
};

bool Within(const FrameError& e, const FrameError& budget) {
  return e.rgb <= budget.rgb && e.luma <= budget.luma;
}

// By how many dB the error stays within the budget (negative: beyond it),
// the tighter of RGB and luma.
double MarginDb(const FrameError& e, const FrameError& budget) {
  auto margin = [](double error, double bound) {
    if (error <= 0) return 99.0;
    if (bound <= 0) return -99.0;
    return 10 * std::log10(bound / error);
  };
  return std::min(margin(e.rgb, budget.rgb), margin(e.luma, budget.luma));
}

// Encodes `picture` with `config` into `*file`.
ExportStatus Encode(const WebPConfig& config, WebPPicture* picture,
                    std::vector<uint8_t>* file) {
  EncodedFrame out;
  picture->writer = WebPMemoryWrite;
  picture->custom_ptr = out.get();
  if (!WebPEncode(&config, picture)) {
    return picture->error_code == VP8_ENC_ERROR_OUT_OF_MEMORY
               ? ExportStatus::kOutOfMemory
               : ExportStatus::kWriteFailed;
  }
  file->assign(out.get()->mem, out.get()->mem + out.get()->size);
  return ExportStatus::kOk;
}

// libwebp's configuration, lossy at `quality` or lossless; false when this
// libwebp refuses it.
bool MakeConfig(const WebpSettings& settings, bool lossless, int quality,
                WebPConfig* config) {
  if (!WebPConfigInit(config)) return false;  // a libwebp of another interface
  config->lossless = lossless ? 1 : 0;
  if (lossless) {
    config->method = settings.lossless_method;
    config->quality = settings.lossless_quality;
  } else {
    config->method = settings.lossy_method;
    config->quality = static_cast<float>(quality);
  }
  return WebPValidateConfig(config) != 0;
}

// What both halves of the animation read.
struct Animation {
  const cv::Mat* frames;                 // blue-green-red
  std::vector<cv::Mat> rgba;             // the same, red-green-blue-alpha
  std::vector<FrameError> budgets;       // per frame
  std::unique_ptr<gif::Candidates> gif;  // the GIF's palette (null: none)
  WebpSettings settings;
  WebPConfig lossless;
};

// The coder of a run of frames, the first drawn whole.
class RunCoder {
 public:
  explicit RunCoder(const Animation& animation) : a_(animation) {}

  // Codes frames [first, end) into `coded`, which has a place for each.
  ExportStatus Code(int first, int end, std::vector<Trial>& coded) {
    for (int k = first; k < end; ++k) {
      const ExportStatus status = CodeFrame(k, k == first, &coded[k]);
      if (status != ExportStatus::kOk) return status;
      canvas_ = coded[k].shown;
    }
    return ExportStatus::kOk;
  }

 private:
  enum class Way { kLossy, kLossless };

  ExportStatus CodeFrame(int k, bool first, Trial* out) {
    // Both ways on the first frame, every period_ frames, and when the
    // frames have grown or shrunk much since both were last tried.
    const bool probe = first || since_probe_ + 1 >= period_;
    bool lossy_tried = false, lossless_tried = false;
    std::optional<Trial> lossy, lossless;
    if (probe || winner_ == Way::kLossy) {
      lossy_tried = true;
      const ExportStatus status = SearchLossy(k, &lossy);
      if (status != ExportStatus::kOk) return status;
    }
    if (probe || winner_ == Way::kLossless || !lossy ||
        Drifted(lossy->file.size())) {
      lossless_tried = true;
      lossless.emplace();
      const ExportStatus status = Lossless(k, &*lossless);
      if (status != ExportStatus::kOk) return status;
    }
    if (!lossy_tried && Drifted(lossless->file.size())) {
      lossy_tried = true;
      const ExportStatus status = SearchLossy(k, &lossy);
      if (status != ExportStatus::kOk) return status;
    }
    const bool lossy_wins =
        lossy && (!lossless || lossy->file.size() <= lossless->file.size());
    const Way way = lossy_wins ? Way::kLossy : Way::kLossless;
    if (lossy_tried && lossless_tried) {
      // While one way wins clearly, the other is tried less often.
      const size_t won = (lossy_wins ? lossy : lossless)->file.size();
      // While the way that won keeps winning, or the other would save
      // little, both are tried less often.
      const size_t lost =
          lossy && lossless ? (lossy_wins ? lossless : lossy)->file.size() : 0;
      const bool keeps =
          way == winner_ || lost * 100 < won * (100 + kGainPercent);
      period_ = keeps && !first ? std::min(2 * period_, kLongestProbePeriod)
                                : std::max(a_.settings.probe_period, 1);
      winner_ = way;
      since_probe_ = 0;
      probed_size_ = won;
    } else {
      ++since_probe_;
    }
    *out = std::move(lossy_wins ? *lossy : *lossless);
    return ExportStatus::kOk;
  }

  // Whether a frame coded the winning way is much larger or smaller than
  // the last frame on which both ways were tried.
  bool Drifted(size_t size) const {
    return 10 * size > 13 * probed_size_ || 10 * size < 7 * probed_size_;
  }

  // The lossy coding of frame k at `quality`.
  ExportStatus TryLossy(int k, int quality, Trial* t) {
    const cv::Mat& frame = a_.frames[k];
    WebPConfig config;
    if (!MakeConfig(a_.settings, false, quality, &config)) {
      return ExportStatus::kWriteFailed;
    }
    Picture picture;
    picture.get()->width = frame.cols;
    picture.get()->height = frame.rows;
    if (!WebPPictureImportBGR(picture.get(), frame.ptr<uint8_t>(),
                              static_cast<int>(frame.step[0]))) {
      return ExportStatus::kOutOfMemory;
    }
    const ExportStatus status = Encode(config, picture.get(), &t->file);
    if (status != ExportStatus::kOk) return status;
    t->shown.create(frame.size(), CV_8UC3);
    if (!WebPDecodeBGRInto(t->file.data(), t->file.size(), t->shown.data,
                           t->shown.total() * 3,
                           static_cast<int>(t->shown.step[0]))) {
      return ExportStatus::kWriteFailed;
    }
    t->error = ErrorOf(frame, t->shown);
    t->over = false;
    return ExportStatus::kOk;
  }

  // The lossy coding of frame k at the lowest quality found within its
  // budget in a few trials, searched from the quality the last frame needed
  // (by the dB a step of quality bought on the frames before); nothing in
  // `*found` when even quality 100 is beyond it.
  ExportStatus SearchLossy(int k, std::optional<Trial>* found) {
    const FrameError& budget = a_.budgets[k];
    int quality = quality_;
    int failing = -1, meeting = 101;  // the qualities known to fail, meet
    for (int trial = 0; trial < kLossyTrials; ++trial) {
      Trial t;
      const ExportStatus status = TryLossy(k, quality, &t);
      if (status != ExportStatus::kOk) return status;
      const double margin = MarginDb(t.error, budget);
      if (trial > 0) {  // what the step bought
        slope_ = std::clamp((margin - margin_) / (quality - tried_), 0.05, 2.0);
      }
      tried_ = quality;
      margin_ = margin;
      if (margin >= 0) {
        meeting = quality;
        *found = std::move(t);
        if (margin <= kSpareDb) break;
      } else {
        failing = quality;
      }
      const int step = static_cast<int>(std::ceil(std::abs(margin) / slope_));
      const int next = std::clamp(quality + (margin >= 0 ? -step : step),
                                  failing + 1, std::min(meeting - 1, 100));
      if (next == quality || next < failing + 1 || next > 100) break;
      quality = next;
    }
    quality_ = std::min(meeting, 100);
    return ExportStatus::kOk;
  }

  // The lossless coding of frame k showing `shown`, except where `clear`
  // (per pixel) leaves the screen as it is, with the error that shows.
  ExportStatus EncodeLossless(int k, cv::Mat shown,
                              const std::vector<bool>& clear,
                              const FrameError& error, Trial* t) {
    const cv::Mat& frame = a_.frames[k];
    Picture picture;
    picture.get()->use_argb = 1;
    picture.get()->width = frame.cols;
    picture.get()->height = frame.rows;
    if (!WebPPictureAlloc(picture.get())) return ExportStatus::kOutOfMemory;
    t->over = false;
    for (int y = 0; y < frame.rows; ++y) {
      uint8_t* colour = shown.ptr<uint8_t>(y);
      uint32_t* argb = picture.get()->argb + y * picture.get()->argb_stride;
      for (int x = 0; x < frame.cols; ++x, colour += 3) {
        if (clear[static_cast<size_t>(y) * frame.cols + x]) {
          argb[x] = 0;  // transparent
          const uint8_t* screen = canvas_.ptr<uint8_t>(y) + 3 * x;
          std::copy(screen, screen + 3, colour);
          t->over = true;
        } else {
          argb[x] = 0xff000000u | uint32_t{colour[2]} << 16 |
                    uint32_t{colour[1]} << 8 | colour[0];
        }
      }
    }
    const ExportStatus status = Encode(a_.lossless, picture.get(), &t->file);
    t->shown = shown;
    t->error = error;
    return status;
  }

  // The lossless coding of frame k in the fewest colours its budget allows,
  // shaped for the coder (export/webp_palette.h), or of the frame as it is
  // (transparent where the screen already shows it) when the palette cannot
  // keep within the budget.
  ExportStatus Lossless(int k, Trial* t) {
    const cv::Mat& frame = a_.frames[k];
    const cv::Mat& rgba = a_.rgba[k];
    const size_t pixels = frame.total();
    std::vector<bool> clear(pixels, false);
    if (a_.gif) {
      std::vector<uint8_t> start(pixels);
      for (size_t p = 0; p < pixels; ++p) {
        const uint8_t* px = rgba.ptr<uint8_t>() + 4 * p;
        start[p] =
            static_cast<uint8_t>(gif::NearestOf(px, a_.gif->For(px)) & 0xff);
      }
      const FramePalette palette =
          ReduceFramePalette(rgba.ptr<uint8_t>(), pixels, start, a_.budgets[k],
                             a_.settings.palette_rounds);
      if (Within(palette.error, a_.budgets[k])) {
        const ShapedFrame shaped =
            ShapeFrame(rgba.ptr<uint8_t>(), frame.cols, frame.rows, palette,
                       canvas_.empty() ? nullptr : canvas_.ptr<uint8_t>(),
                       a_.budgets[k], &threshold_);
        cv::Mat shown(frame.size(), CV_8UC3);
        for (size_t p = 0; p < pixels; ++p) {
          uint8_t* out = shown.ptr<uint8_t>() + 3 * p;
          if (shaped.choice[p] == kScreen) {
            clear[p] = true;
            continue;
          }
          const gif::Rgb& c = palette.colours[shaped.choice[p]];
          out[0] = c.b;
          out[1] = c.g;
          out[2] = c.r;
        }
        return EncodeLossless(k, shown, clear, shaped.error, t);
      }
    }
    cv::Mat shown = frame.clone();
    if (!canvas_.empty()) {
      for (size_t p = 0; p < pixels; ++p) {
        clear[p] = std::equal(shown.ptr<uint8_t>() + 3 * p,
                              shown.ptr<uint8_t>() + 3 * p + 3,
                              canvas_.ptr<uint8_t>() + 3 * p);
      }
    }
    return EncodeLossless(k, shown, clear, FrameError{}, t);
  }

  const Animation& a_;
  cv::Mat canvas_;  // what the frame before shows
  Way winner_ = Way::kLossless;
  int period_ = 1, since_probe_ = 0;
  size_t probed_size_ = 0;
  int threshold_ = 0;  // ShapeFrame's step on the last lossless frame
  int quality_ = kFirstQuality;
  double slope_ = kFirstSlopeDb;
  int tried_ = 0;      // the quality last tried
  double margin_ = 0;  // and its margin
};

// Whether the frames are `count` of one size a WebP holds.
bool FramesFit(const cv::Mat* frames, int count) {
  for (int i = 0; i < count; ++i) {
    const cv::Mat& f = frames[i];
    if (f.type() != CV_8UC3 || f.size() != frames[0].size() || f.empty() ||
        f.cols > kMaxSide || f.rows > kMaxSide) {
      return false;
    }
  }
  return true;
}

// The failure of a GIF encoding or decoding, from errno.
ExportStatus StatusOfErrno() {
  return errno == ENOMEM ? ExportStatus::kOutOfMemory
                         : ExportStatus::kWriteFailed;
}

// Each frame's error budget from the GIF of the frames (encoded here when
// `given` is null), and the GIF's palette.
ExportStatus LearnFromGif(const cv::Mat* frames, int count, int delay_ms,
                          const std::vector<uint8_t>* given,
                          Animation* animation) {
  std::optional<std::vector<uint8_t>> encoded;
  if (!given) {
    encoded = EncodeGifOf(animation->rgba, delay_ms);
    if (!encoded) return StatusOfErrno();
    given = &*encoded;
  }
  errno = 0;
  const std::optional<ShownGif> shown = DecodeGif(*given);
  if (!shown) return StatusOfErrno();
  if (static_cast<int>(shown->frames.size()) != count ||
      shown->frames[0].size() != frames[0].size()) {
    return ExportStatus::kWriteFailed;
  }
  const double scale =
      std::pow(10.0, -animation->settings.target_offset_db / 10);
  for (int k = 0; k < count; ++k) {
    const FrameError e = ErrorOf(frames[k], shown->frames[k]);
    animation->budgets.push_back({e.rgb * scale, e.luma * scale});
  }
  if (!shown->palette.empty() && shown->palette.size() <= 256) {
    animation->gif = std::make_unique<gif::Candidates>(shown->palette);
  }
  return ExportStatus::kOk;
}

ExportStatus Assemble(const std::vector<Trial>& coded, int delay_ms,
                      std::vector<uint8_t>* bytes) {
  const Mux mux(WebPMuxNew());
  if (!mux) return ExportStatus::kOutOfMemory;
  WebPMuxAnimParams params;
  params.bgcolor = 0xffffffff;  // opaque white, as libwebp's own default
  params.loop_count = 0;        // forever
  WebPMuxError error = WebPMuxSetAnimationParams(mux.get(), &params);
  if (error != WEBP_MUX_OK) return StatusOfMuxError(error);
  for (const Trial& t : coded) {
    WebPMuxFrameInfo frame = {};
    frame.bitstream.bytes = t.file.data();
    frame.bitstream.size = t.file.size();
    frame.duration = delay_ms;
    frame.id = WEBP_CHUNK_ANMF;
    frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
    frame.blend_method = t.over ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
    error = WebPMuxPushFrame(mux.get(), &frame, 1);
    if (error != WEBP_MUX_OK) return StatusOfMuxError(error);
  }
  EncodedData data;
  error = WebPMuxAssemble(mux.get(), data.get());
  if (error != WEBP_MUX_OK) return StatusOfMuxError(error);
  bytes->assign(data.get()->bytes, data.get()->bytes + data.get()->size);
  return ExportStatus::kOk;
}

ExportStatus EncodeOrThrow(const cv::Mat* frameImages, int count, int delay_ms,
                           std::vector<uint8_t>* bytes,
                           const WebpSettings& settings,
                           const std::vector<uint8_t>* gif) {
  if (!FramesFit(frameImages, count)) return ExportStatus::kWriteFailed;
  Animation animation;
  animation.frames = frameImages;
  animation.settings = settings;
  WebPConfig lossy;
  if (!MakeConfig(settings, true, 0, &animation.lossless) ||
      !MakeConfig(settings, false, 0, &lossy)) {
    return ExportStatus::kWriteFailed;
  }
  for (int k = 0; k < count; ++k) {
    animation.rgba.push_back(RgbaOf(frameImages[k]));
  }
  ExportStatus status =
      LearnFromGif(frameImages, count, delay_ms, gif, &animation);
  if (status != ExportStatus::kOk) return status;
  // The halves, each drawn from its own first frame.
  std::vector<Trial> coded(count);
  const int half = count / 2;
  ExportStatus second = ExportStatus::kOk;
  RunSideBySide(
      [&] {
        RunCoder coder(animation);
        status = coder.Code(0, half, coded);
      },
      [&] {
        RunCoder coder(animation);
        second = coder.Code(half, count, coded);
      });
  if (status != ExportStatus::kOk) return status;
  if (second != ExportStatus::kOk) return second;
  return Assemble(coded, delay_ms, bytes);
}

}  // namespace

ExportStatus EncodeWebpAnimation(const cv::Mat* frameImages, int count,
                                 int delay_ms, std::vector<uint8_t>* bytes,
                                 const WebpSettings& settings,
                                 const std::vector<uint8_t>* gif) {
  if (count < 1 || count > kMaxExportFrames) return ExportStatus::kBadCount;
  try {
    return EncodeOrThrow(frameImages, count, delay_ms, bytes, settings, gif);
  } catch (const std::bad_alloc&) {
    return ExportStatus::kOutOfMemory;
  } catch (const std::system_error&) {  // a thread's own resources
    return ExportStatus::kOutOfMemory;
  }
}

ExportStatus WriteWebpAnimation(const char* outputPath,
                                const cv::Mat* frameImages, int count,
                                int delay_ms, const WebpSettings& settings,
                                const std::vector<uint8_t>* gif) {
  std::vector<uint8_t> bytes;
  const ExportStatus encoded =
      EncodeWebpAnimation(frameImages, count, delay_ms, &bytes, settings, gif);
  if (encoded != ExportStatus::kOk) return encoded;
  return WriteExportedFile(outputPath, bytes);
}

}  // namespace globespin
