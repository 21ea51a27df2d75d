// Fuzzes the reading of XMP packets: the GPano properties (libexpat), the
// placement and the heading they give, for a file of 4000x2000.
#include <cstdint>
#include <string_view>

#include "metadata/gpano.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  globespin::ImageMetadata metadata;
  metadata.xmp.assign(reinterpret_cast<const char*>(data), size);
  const globespin::GpanoReading gpano = globespin::ReadGpano(metadata);
  (void)globespin::ChoosePlacement(gpano, 4000, 2000);
  (void)globespin::ChooseHeading(gpano);
  return 0;
}
