// Panoramas that carry metadata, made here: XMP packets and ICC profiles
// written into JPEG, PNG, WebP and TIFF files as each format keeps them,
// GPano packets, and colour profiles made with littleCMS.
#ifndef GLOBESPIN_TESTS_SUPPORT_METADATA_FILES_H_
#define GLOBESPIN_TESTS_SUPPORT_METADATA_FILES_H_

#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace globespin::testing {

// An XMP packet giving GPano `properties` (name, value), in the attribute
// form on one rdf:Description, or (`elements`) in the element form, with
// the namespace bound to `prefix`.
using Properties = std::vector<std::pair<std::string, std::string>>;
std::string GpanoPacket(const Properties& properties, bool elements = false,
                        const std::string& prefix = "GPano");

// The six crop values of a file of `width` x `height` at `left`, `top` in a
// full panorama of `full_width` x `full_height`.
Properties CropProperties(int full_width, int full_height, int width,
                          int height, int left, int top);

// `image` (CV_8UC3, blue-green-red) encoded by the image library, with the
// XMP packet `xmp` and the ICC profile `icc` (each left out when empty):
//   JPEG  an APP1 marker of the packet, the profile in APP2 ICC_PROFILE
//         markers of at most 65,519 bytes each, after SOI;
//   PNG   an uncompressed iTXt chunk XML:com.adobe.xmp and an iCCP chunk,
//         after IHDR;
//   WebP  the extended format: VP8X, ICCP, the image, XMP;
//   TIFF  tags 700 and 34675 (written by libtiff, uncompressed).
std::string JpegWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc);
std::string PngWith(const cv::Mat& image, const std::string& xmp,
                    const std::string& icc);
std::string WebpWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc);
std::string TiffWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc);

// `jpeg` with marker segments inserted after its SOI marker: each a marker
// code and a payload (at most 65,533 bytes), or a raw byte string when the
// code is 0.
struct JpegSegment {
  int code;
  std::string payload;
};
std::string WithJpegSegments(const std::string& jpeg,
                             const std::vector<JpegSegment>& segments);

// `png` with `chunks` (type, data) inserted after its IHDR chunk, each with
// its CRC.
std::string WithPngChunks(
    const std::string& png,
    const std::vector<std::pair<std::string, std::string>>& chunks);

// Colour profiles, as ICC bytes (written by littleCMS): RGB with the
// primaries of Adobe RGB (1998), D65 and gamma 563/256; sRGB as another
// tool writes it (version 2, D65 white, a 1,024-entry curve); littleCMS's
// own sRGB; a grey one; one that declares CMYK data.
std::string AdobeRgbProfile();
std::string TabulatedSrgbProfile();
std::string BuiltInSrgbProfile();
std::string GreyProfile();
std::string CmykProfile();

// The hostile metadata of the bad-input table, as files, with what a run
// with --gpano --srgb ends with: its JSON record's "code", and the codes of
// its "placement" and "colour" objects (empty where the record has none).
// Each lies about a size, repeats itself, is malformed or holds absurd
// values: XMP packets and ICC profiles of any declared size in every
// carrier, thousands of markers, entities, deep nesting, several GPano
// descriptions, a full panorama 2^31 wide, negative, fractional and
// non-numeric values.
struct HostileFile {
  std::string name;
  std::string bytes;
  std::string code, placement, colour;
};
std::vector<HostileFile> HostileMetadataFiles();

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_METADATA_FILES_H_
