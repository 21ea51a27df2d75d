#include "load/formats/general.h"

#include "load/formats/imread_plugin.h"
#include "load/plugin_loader.h"

namespace globespin {
namespace {

using ReadFunction = decltype(&globespin_read_image);

// The general decoder. Its libraries map about 190 MB here, and the image
// library reports no failure to allocate inside its decoders (the image is
// then merely unreadable). The image library reads its limits when its
// codec module loads.
Plugin general_decoder{GLOBESPIN_PLUGIN_NAME, GLOBESPIN_PLUGIN_INSTALL_PATH,
                       "globespin_read_image", size_t{224} << 20,
                       SetImageLibraryLimit};

}  // namespace

LoadStatus DecodeWithGeneralDecoder(const InputFile& file,
                                    const InputLimits& limits, RowSink* sink) {
  LoadStatus failure = LoadStatus::kNoDecoder;
  const auto read =
      reinterpret_cast<ReadFunction>(PluginEntry(&general_decoder, &failure));
  if (!read) return failure;
  cv::Mat image;
  const int status = read(file.fd, &image);
  if (status < static_cast<int>(LoadStatus::kOk) ||
      status > static_cast<int>(LoadStatus::kBadMaxDecodeMegabytes)) {
    return LoadStatus::kUnreadable;
  }
  // The library's own reading of the header found more pixels than its
  // limit, which is the decode budget's where that is below the ceiling.
  if (status == static_cast<int>(LoadStatus::kTooLarge) &&
      ImageLibraryPixelLimit(limits) < limits.max_pixels) {
    return LoadStatus::kOverBudget;
  }
  if (status != static_cast<int>(LoadStatus::kOk)) {
    return static_cast<LoadStatus>(status);
  }
  return sink->ReduceDecoded(image);
}

LoadStatus DecodePam(const InputFile& file, const InputLimits& limits,
                     RowSink* sink) {
  return DecodeWithGeneralDecoder(file, limits, sink);
}

}  // namespace globespin
