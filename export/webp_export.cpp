/*
 * Turns a run of frames into one animated WebP in memory and can then hand the bytes to the atomic
 * file writer. The settings are checked once and become a single config shared by the frames; each
 * frame is then encoded separately and pushed into a mux in display order, and the mux is
 * assembled last. libwebp's structs sit in holders that free them on scope exit, so the early
 * returns need no cleanup. The caller's vector is assigned only after assembly succeeds.
 */
#include "export/webp_export.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

namespace globespin {
namespace {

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

// libwebp's WebPConfig for `settings`; false when this libwebp refuses it.
bool MakeConfig(const WebpSettings& settings, WebPConfig* config) {
  // This fills in every field with libwebp's defaults, so it has to come before the assignments
  // below.
  if (!WebPConfigInit(config)) return false;  // a libwebp of another interface
  config->quality = settings.quality;
  config->method = settings.method;
  config->sns_strength = settings.sns_strength;
  config->filter_strength = settings.filter_strength;
  config->segments = settings.segments;
  config->use_sharp_yuv = settings.sharp_yuv ? 1 : 0;
  config->lossless = settings.lossless ? 1 : 0;
  config->near_lossless = settings.near_lossless;
  // Out-of-range values are caught here, not clamped: a method of 7 fails, and the export ends
  // with kWriteFailed before a mux exists.
  return WebPValidateConfig(config) != 0;
}

// Encodes one blue-green-red frame as a single-image WebP into `*out`.
ExportStatus EncodeFrame(const cv::Mat& frame, const WebPConfig& config,
                         EncodedFrame* out) {
  Picture picture;
  // Lossy frames are imported straight to YUV; lossless ones, and the
  // sharp conversion (which the encoder does from ARGB), need ARGB.
  picture.get()->use_argb = config.lossless || config.use_sharp_yuv;
  // The import allocates its planes from the size and use_argb, so all three are set before it.
  picture.get()->width = frame.cols;
  picture.get()->height = frame.rows;
  // The stride is the matrix's own row step, so rows with padding between them are read correctly.
  if (!WebPPictureImportBGR(picture.get(), frame.ptr<uint8_t>(),
                            static_cast<int>(frame.step[0]))) {
    return ExportStatus::kOutOfMemory;
  }
  picture.get()->writer = WebPMemoryWrite;
  picture.get()->custom_ptr = out->get();
  if (!WebPEncode(&config, picture.get())) {
    return picture.get()->error_code == VP8_ENC_ERROR_OUT_OF_MEMORY
               ? ExportStatus::kOutOfMemory
               : ExportStatus::kWriteFailed;
  }
  return ExportStatus::kOk;
}

ExportStatus StatusOfMuxError(WebPMuxError error) {
  return error == WEBP_MUX_MEMORY_ERROR ? ExportStatus::kOutOfMemory
                                        : ExportStatus::kWriteFailed;
}

}  // namespace

ExportStatus EncodeWebpAnimation(const cv::Mat* frameImages, int count,
                                 int delay_ms, std::vector<uint8_t>* bytes,
                                 const WebpSettings& settings) {
  // Counts of 0 and 256 are both refused; 1 and 255 pass.
  if (count < 1 || count > kMaxExportFrames) return ExportStatus::kBadCount;
  WebPConfig config;
  if (!MakeConfig(settings, &config)) return ExportStatus::kWriteFailed;
  const Mux mux(WebPMuxNew());
  if (!mux) return ExportStatus::kOutOfMemory;
  WebPMuxAnimParams params;
  params.bgcolor = 0xffffffff;  // opaque white, as libwebp's own default
  params.loop_count = 0;        // forever
  WebPMuxError error = WebPMuxSetAnimationParams(mux.get(), &params);
  if (error != WEBP_MUX_OK) return StatusOfMuxError(error);
  for (int i = 0; i < count; ++i) {
    EncodedFrame encoded;
    const ExportStatus status = EncodeFrame(frameImages[i], config, &encoded);
    if (status != ExportStatus::kOk) return status;
    WebPMuxFrameInfo frame = {};
    frame.bitstream.bytes = encoded.get()->mem;
    frame.bitstream.size = encoded.get()->size;
    frame.duration = delay_ms;
    frame.id = WEBP_CHUNK_ANMF;
    frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
    frame.blend_method = WEBP_MUX_NO_BLEND;  // each frame whole, opaque
    // The last argument makes the mux copy the bitstream, which is needed because `encoded` frees
    // its memory at the end of this iteration.
    error = WebPMuxPushFrame(mux.get(), &frame, 1);
    if (error != WEBP_MUX_OK) return StatusOfMuxError(error);
  }
  EncodedData data;
  error = WebPMuxAssemble(mux.get(), data.get());
  if (error != WEBP_MUX_OK) return StatusOfMuxError(error);
  // The assembled buffer belongs to `data` and is freed on return, so the bytes are copied out,
  // replacing what the vector held.
  bytes->assign(data.get()->bytes, data.get()->bytes + data.get()->size);
  return ExportStatus::kOk;
}

ExportStatus WriteWebpAnimation(const char* outputPath,
                                const cv::Mat* frameImages, int count,
                                int delay_ms, const WebpSettings& settings) {
  std::vector<uint8_t> bytes;
  // Encoding finishes before the path is touched, so a failed encode leaves any existing file
  // alone.
  const ExportStatus encoded =
      EncodeWebpAnimation(frameImages, count, delay_ms, &bytes, settings);
  if (encoded != ExportStatus::kOk) return encoded;
  return WriteExportedFile(outputPath, bytes);
}

}  // namespace globespin
