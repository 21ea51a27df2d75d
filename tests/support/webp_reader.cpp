/*
 * Reads an animated WebP into memory and lets libwebp compose each full canvas, which is copied
 * out as a blue-green-red image. End times become durations on the way. The ok flag is set only
 * once every frame has decoded.
 */
#include "tests/support/webp_reader.h"

#include <webp/demux.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace globespin::testing {

DecodedWebp ReadWebp(const std::string& path) {
  DecodedWebp out;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  // Only points at the bytes, which must outlive the decoder; they are declared earlier and so
  // destroyed later.
  WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return out;
  options.color_mode = MODE_BGRA;
  const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
      WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return out;
  out.canvas = cv::Size(static_cast<int>(info.canvas_width),
                        static_cast<int>(info.canvas_height));
  out.loop_count = static_cast<int>(info.loop_count);
  // End times of 40 and 100 give delays of 40 and 60.
  int previous = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
      return out;
    }
    // Wraps the decoder's own buffer, which the next frame overwrites, so the channels are copied
    // into a new image without alpha.
    const cv::Mat bgra(out.canvas, CV_8UC4, canvas);
    cv::Mat bgr(out.canvas, CV_8UC3);
    const int blue_green_red[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&bgra, 1, &bgr, 1, blue_green_red, 3);
    out.frames.push_back(bgr);
    // A frame's timestamp is when it ends.
    out.delays.push_back(timestamp - previous);
    previous = timestamp;
  }
  out.ok = true;
  return out;
}

}  // namespace globespin::testing
