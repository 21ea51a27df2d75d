/*
 * Loads the TIFF plugin on demand and has it open the file, then either pulls its rows into the
 * sink or passes the file to the general decoder, once the sink has admitted the header's facts.
 */
#include "load/formats/tiff.h"

#include <memory>
#include <utility>

#include "load/formats/general.h"
#include "load/formats/tiff_plugin.h"
#include "load/plugin_loader.h"

namespace globespin {
namespace {

using OpenFunction = decltype(&globespin_open_tiff);

// The TIFF decoder: libtiff and its codecs map about 10 MB here.
Plugin tiff_decoder{GLOBESPIN_TIFF_PLUGIN_NAME,
                    GLOBESPIN_TIFF_PLUGIN_INSTALL_PATH, "globespin_open_tiff",
                    size_t{32} << 20, nullptr};

}  // namespace

LoadStatus DecodeTiff(const InputFile& file, const InputLimits& limits,
                      RowSink* sink) {
  LoadStatus status = LoadStatus::kNoDecoder;
  const auto open =
      reinterpret_cast<OpenFunction>(PluginEntry(&tiff_decoder, &status));
  if (!open) return status;
  std::unique_ptr<TiffImage> image;
  status = static_cast<LoadStatus>(open(file.fd, &image));
  if (status != LoadStatus::kOk) return status;
  const TiffHeader& header = image->header();
  HeaderFacts facts;
  facts.width = header.width;
  facts.height = header.height;
  facts.channels = header.grey ? 1 : 3;
  // Counts the path that will run: 1000 x 500 pixels left to the general decoder are 1,500,000
  // bytes plus a strip or tile as RGBA.
  facts.whole_bytes =
      header.streamed ? header.buffer_bytes : header.general_decoder_bytes;
  ImageMetadata metadata;
  if (sink->wants_metadata()) {
    // Fills the same header that `header` refers to, so the copy below must come after it.
    status = image->ReadMetadata();
    if (status != LoadStatus::kOk) return status;
    metadata = {header.xmp, header.icc, header.xmp_dropped, header.icc_dropped};
  }
  status = sink->Admit(facts, std::move(metadata));
  if (status != LoadStatus::kOk) return status;
  if (!header.streamed) {
    // Frees libtiff's handle before the second decode; `header` dangles from here on.
    image.reset();
    return DecodeWithGeneralDecoder(file, limits, sink);
  }
  // Allocates the row buffers, hence only after admission.
  status = image->Start();
  if (status != LoadStatus::kOk) return status;
  return sink->Reduce(image.get());
}

}  // namespace globespin
