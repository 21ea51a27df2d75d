#include "tests/support/metadata_files.h"

#include <lcms2.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/test_util.h"

namespace globespin::testing {
namespace {

constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";
constexpr char kIccSignature[] = "ICC_PROFILE";
constexpr size_t kIccSegmentBytes = 65519;

void PutBig(std::string* s, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}
void PutLittle(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

std::string Encoded(const char* ext, const cv::Mat& image,
                    const std::vector<int>& params = {}) {
  std::vector<uint8_t> bytes;
  if (!cv::imencode(ext, image, bytes, params)) std::abort();
  return std::string(bytes.begin(), bytes.end());
}

std::string Saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

cmsCIExyY D65() { return {0.3127, 0.3290, 1.0}; }

}  // namespace

std::string GpanoPacket(const Properties& properties, bool elements,
                        const std::string& prefix) {
  std::string packet =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\" xmlns:" +
      prefix + "=\"http://ns.google.com/photos/1.0/panorama/\"";
  if (elements) {
    packet += ">\n";
    for (const auto& [name, value] : properties) {
      packet += "   <" + prefix + ":" + name + ">" + value + "</" + prefix +
                ":" + name + ">\n";
    }
    packet += "  </rdf:Description>\n";
  } else {
    for (const auto& [name, value] : properties) {
      packet += "\n   " + prefix + ":" + name + "=\"" + value + "\"";
    }
    packet += "/>\n";
  }
  return packet + " </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

Properties CropProperties(int full_width, int full_height, int width,
                          int height, int left, int top) {
  return {{"FullPanoWidthPixels", std::to_string(full_width)},
          {"FullPanoHeightPixels", std::to_string(full_height)},
          {"CroppedAreaImageWidthPixels", std::to_string(width)},
          {"CroppedAreaImageHeightPixels", std::to_string(height)},
          {"CroppedAreaLeftPixels", std::to_string(left)},
          {"CroppedAreaTopPixels", std::to_string(top)}};
}

std::string WithJpegSegments(const std::string& jpeg,
                             const std::vector<JpegSegment>& segments) {
  std::string inserted;
  for (const JpegSegment& segment : segments) {
    if (segment.code == 0) {
      inserted += segment.payload;
      continue;
    }
    inserted += '\xFF';
    inserted += static_cast<char>(segment.code);
    PutBig(&inserted, static_cast<uint32_t>(segment.payload.size() + 2), 2);
    inserted += segment.payload;
  }
  return jpeg.substr(0, 2) + inserted + jpeg.substr(2);
}

std::string JpegWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc) {
  std::vector<JpegSegment> segments;
  if (!xmp.empty()) {
    segments.push_back(
        {0xE1, std::string(kXmpSignature, sizeof kXmpSignature) + xmp});
  }
  const size_t count = (icc.size() + kIccSegmentBytes - 1) / kIccSegmentBytes;
  for (size_t i = 0; i < count; ++i) {
    std::string payload(kIccSignature, sizeof kIccSignature);
    payload += static_cast<char>(i + 1);
    payload += static_cast<char>(count);
    payload += icc.substr(i * kIccSegmentBytes, kIccSegmentBytes);
    segments.push_back({0xE2, payload});
  }
  return WithJpegSegments(
      Encoded(".jpg", image, {cv::IMWRITE_JPEG_QUALITY, 95}), segments);
}

std::string WithPngChunks(
    const std::string& png,
    const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string inserted;
  for (const auto& [type, data] : chunks) {
    PutBig(&inserted, static_cast<uint32_t>(data.size()), 4);
    const std::string body = type + data;
    inserted += body;
    PutBig(&inserted,
           static_cast<uint32_t>(
               crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                     static_cast<uInt>(body.size()))),
           4);
  }
  // The signature (8 bytes) and IHDR (25).
  return png.substr(0, 33) + inserted + png.substr(33);
}

std::string PngWith(const cv::Mat& image, const std::string& xmp,
                    const std::string& icc) {
  std::vector<std::pair<std::string, std::string>> chunks;
  if (!xmp.empty()) {
    // Keyword, compression flag and method, language tag, translated
    // keyword, text.
    chunks.emplace_back("iTXt",
                        std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp);
  }
  if (!icc.empty()) {
    uLongf size = compressBound(static_cast<uLong>(icc.size()));
    std::string compressed(size, '\0');
    compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
             reinterpret_cast<const Bytef*>(icc.data()),
             static_cast<uLong>(icc.size()));
    compressed.resize(size);
    chunks.emplace_back("iCCP",
                        std::string("ICC profile\0\0", 13) + compressed);
  }
  return WithPngChunks(Encoded(".png", image), chunks);
}

std::string WebpWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc) {
  const std::string simple =
      Encoded(".webp", image, {cv::IMWRITE_WEBP_QUALITY, 90});
  auto chunk = [](const char* type, const std::string& data) {
    std::string c(type, 4);
    PutLittle(&c, static_cast<uint32_t>(data.size()), 4);
    c += data;
    if (data.size() % 2 != 0) c += '\0';
    return c;
  };
  std::string vp8x;
  vp8x += static_cast<char>((icc.empty() ? 0 : 0x20) | (xmp.empty() ? 0 : 4));
  vp8x += std::string(3, '\0');
  PutLittle(&vp8x, static_cast<uint32_t>(image.cols - 1), 3);
  PutLittle(&vp8x, static_cast<uint32_t>(image.rows - 1), 3);
  std::string body = "WEBP" + chunk("VP8X", vp8x);
  if (!icc.empty()) body += chunk("ICCP", icc);
  body += simple.substr(12);  // the image's chunk
  if (!xmp.empty()) body += chunk("XMP ", xmp);
  std::string riff = "RIFF";
  PutLittle(&riff, static_cast<uint32_t>(body.size()), 4);
  return riff + body;
}

std::string TiffWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc) {
  TempDir dir;
  const std::string path = dir.File("with.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) std::abort();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.cols));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.rows));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  if (!xmp.empty()) {
    TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());
  }
  if (!icc.empty()) {
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
  }
  std::vector<uint8_t> row(size_t(image.cols) * 3);
  for (int y = 0; y < image.rows; ++y) {
    const uint8_t* bgr = image.ptr<uint8_t>(y);
    for (int x = 0; x < image.cols; ++x) {
      row[3 * x] = bgr[3 * x + 2];
      row[3 * x + 1] = bgr[3 * x + 1];
      row[3 * x + 2] = bgr[3 * x];
    }
    if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) std::abort();
  }
  TIFFClose(tif);
  return ReadFileBytes(path);
}

std::string AdobeRgbProfile() {
  const cmsCIExyY white = D65();
  const cmsCIExyYTRIPLE primaries = {
      {0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", "Adobe RGB primaries (test)");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  return Saved(profile);
}

std::string TabulatedSrgbProfile() {
  const cmsCIExyY white = D65();
  const cmsCIExyYTRIPLE primaries = {
      {0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsUInt16Number table[1024];
  for (int i = 0; i < 1024; ++i) {
    const double v = i / 1023.0;
    const double linear =
        v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    table[i] = static_cast<cmsUInt16Number>(std::lround(linear * 65535));
  }
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, 1024, table);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsSetProfileVersion(profile, 2.1);
  return Saved(profile);
}

std::string BuiltInSrgbProfile() { return Saved(cmsCreate_sRGBProfile()); }

std::string GreyProfile() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(&white, gamma);
  cmsFreeToneCurve(gamma);
  return Saved(profile);
}

std::string CmykProfile() {
  cmsHPROFILE profile = cmsCreateLab4Profile(nullptr);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  return Saved(profile);
}

}  // namespace globespin::testing
