/*
 * Builds image files in memory with XMP and ICC metadata placed by hand, so that tests control the
 * bytes a reader meets. The writers for JPEG, PNG and WebP encode the picture with OpenCV and
 * splice segments or chunks into the result, while the TIFF one goes through libtiff and a
 * temporary file. Profiles are made with littleCMS and returned as strings, ready to pass to those
 * writers. HostileMetadataFiles combines these pieces, damages sizes or contents, and pairs the
 * files with the result codes expected of the program.
 */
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

// Used with sizeof, which counts the terminating null: the marker format needs that byte between
// signature and packet.
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";
// With its null this takes 12 bytes of a marker.
constexpr char kIccSignature[] = "ICC_PROFILE";
// The largest marker payload, 65,533 bytes, less the 12-byte signature and the two bytes for
// marker number and count.
constexpr size_t kIccSegmentBytes = 65519;

// Appends the low `bytes` bytes of `v`, most significant first, as JPEG and PNG store numbers:
// 0x1234 in two bytes gives 12 34. Higher bits are dropped silently.
void PutBig(std::string* s, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}
// The same with the least significant byte first, as RIFF stores numbers: 255 in three bytes gives
// FF 00 00.
void PutLittle(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

std::string Encoded(const char* ext, const cv::Mat& image,
                    const std::vector<int>& params = {}) {
  std::vector<uint8_t> bytes;
  // A refused encode ends the process, so no caller splices metadata into an empty string.
  if (!cv::imencode(ext, image, bytes, params)) std::abort();
  return std::string(bytes.begin(), bytes.end());
}

// Takes ownership of `profile` and closes it, so the handle must not be used afterwards. The first
// save, with no buffer, only reports the size; the second fills a string of that size.
std::string Saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

cmsCIExyY D65() { return {0.3127, 0.3290, 1.0}; }

// littleCMS stores its own copy of the tag, which is why the text object can be freed straight
// after the write.
void Describe(cmsHPROFILE profile, const char* text) {
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", text);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
}

}  // namespace

std::string GpanoPacket(const Properties& properties, bool elements,
                        const std::string& prefix) {
  std::string packet =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\" xmlns:" +
      prefix + "=\"http://ns.google.com/photos/1.0/panorama/\"";
  // The rdf:Description start tag is still open here. The element form closes it and adds one
  // child per property; the attribute form goes on inside it and ends it with "/>". Names and
  // values go in unescaped, so they must already be valid XML text.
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
    // Code 0 puts the payload in as it stands, with no marker or length around it.
    if (segment.code == 0) {
      inserted += segment.payload;
      continue;
    }
    inserted += '\xFF';
    inserted += static_cast<char>(segment.code);
    // The length field counts its own two bytes but not the marker: a payload of 100 bytes is
    // declared as 102. At 65,533 bytes the field reaches 65,535, its maximum.
    PutBig(&inserted, static_cast<uint32_t>(segment.payload.size() + 2), 2);
    inserted += segment.payload;
  }
  // The first two bytes are SOI, which must stay in front.
  return jpeg.substr(0, 2) + inserted + jpeg.substr(2);
}

std::string JpegWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc) {
  std::vector<JpegSegment> segments;
  if (!xmp.empty()) {
    segments.push_back(
        {0xE1, std::string(kXmpSignature, sizeof kXmpSignature) + xmp});
  }
  // Rounds up: 65,519 bytes need one marker, 65,520 need two, and an empty profile needs none, so
  // the loop is skipped.
  const size_t count = (icc.size() + kIccSegmentBytes - 1) / kIccSegmentBytes;
  for (size_t i = 0; i < count; ++i) {
    std::string payload(kIccSignature, sizeof kIccSignature);
    // Marker number, counted from 1, then the total. A reader joins the parts by these, and as
    // single bytes they allow up to 255 markers.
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
    // The length counts the data alone, without type or CRC.
    PutBig(&inserted, static_cast<uint32_t>(data.size()), 4);
    // The CRC covers type and data together but not the length, so both are joined before it is
    // computed.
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
    // compressBound gives the worst-case size for the buffer; compress then sets `size` to the
    // bytes really used, and the string is cut to that.
    uLongf size = compressBound(static_cast<uLong>(icc.size()));
    std::string compressed(size, '\0');
    compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
             reinterpret_cast<const Bytef*>(icc.data()),
             static_cast<uLong>(icc.size()));
    compressed.resize(size);
    // Profile name, its terminating null, and compression method 0. The length 13 is passed
    // because the literal contains nulls, at which a plain conversion would stop.
    chunks.emplace_back("iCCP",
                        std::string("ICC profile\0\0", 13) + compressed);
  }
  return WithPngChunks(Encoded(".png", image), chunks);
}

// Rebuilds the simple file as an extended one. VP8X has to come first and announce the chunks that
// follow, the profile goes before the image, and the packet goes after it.
std::string WebpWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc) {
  const std::string simple =
      Encoded(".webp", image, {cv::IMWRITE_WEBP_QUALITY, 90});
  auto chunk = [](const char* type, const std::string& data) {
    std::string c(type, 4);
    PutLittle(&c, static_cast<uint32_t>(data.size()), 4);
    c += data;
    // Chunks start at even offsets, so odd data gets a padding byte that the size does not count:
    // 5 bytes of data make a chunk of 4 + 4 + 5 + 1 = 14.
    if (data.size() % 2 != 0) c += '\0';
    return c;
  };
  std::string vp8x;
  // Flag bits for a profile (0x20) and for XMP (4); with both present the byte is 0x24. Three
  // reserved zero bytes follow.
  vp8x += static_cast<char>((icc.empty() ? 0 : 0x20) | (xmp.empty() ? 0 : 4));
  vp8x += std::string(3, '\0');
  // Width and height are stored less one, in 24 bits: 256 x 128 is written as 255 and 127.
  PutLittle(&vp8x, static_cast<uint32_t>(image.cols - 1), 3);
  PutLittle(&vp8x, static_cast<uint32_t>(image.rows - 1), 3);
  std::string body = "WEBP" + chunk("VP8X", vp8x);
  if (!icc.empty()) body += chunk("ICCP", icc);
  // Skips the old 12-byte header: "RIFF", size and "WEBP".
  body += simple.substr(12);  // the image's chunk
  if (!xmp.empty()) body += chunk("XMP ", xmp);
  std::string riff = "RIFF";
  // The RIFF size covers what follows the field, including the "WEBP" tag that `body` begins with.
  PutLittle(&riff, static_cast<uint32_t>(body.size()), 4);
  return riff + body;
}

std::string TiffWith(const cv::Mat& image, const std::string& xmp,
                     const std::string& icc) {
  // libtiff writes to a path here, so the file is made in a temporary directory and read back
  // before `dir` goes out of scope.
  TempDir dir;
  const std::string path = dir.File("with.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) std::abort();
  // TIFFSetField is variadic and converts nothing, so the casts must give exactly the types that
  // the tags expect. The layout tags have to be set before the first scanline is written.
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
      // OpenCV keeps pixels blue first, while the RGB photometric tag promises red first, so the
      // outer samples are swapped.
      row[3 * x] = bgr[3 * x + 2];
      row[3 * x + 1] = bgr[3 * x + 1];
      row[3 * x + 2] = bgr[3 * x];
    }
    if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) std::abort();
  }
  // Closing writes out the remaining data and the tag directory, so it must come before the read.
  TIFFClose(tif);
  return ReadFileBytes(path);
}

std::string AdobeRgbProfile() {
  const cmsCIExyY white = D65();
  const cmsCIExyYTRIPLE primaries = {
      {0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  // 563/256 is 2.19921875. One curve serves the three channels, and since the profile keeps copies
  // it is freed once, after the profile is made.
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  Describe(profile, "Adobe RGB primaries (test)");
  return Saved(profile);
}

std::string TabulatedSrgbProfile() {
  const cmsCIExyY white = D65();
  const cmsCIExyYTRIPLE primaries = {
      {0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsUInt16Number table[1024];
  for (int i = 0; i < 1024; ++i) {
    // The sRGB decoding curve sampled at 1,024 points: entries 0 to 41 (v up to about 0.0401) lie
    // on the straight part, and from 42 (about 0.0411) the power applies. The last entry has v = 1
    // and becomes 65535.
    const double v = i / 1023.0;
    const double linear =
        v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    table[i] = static_cast<cmsUInt16Number>(std::lround(linear * 65535));
  }
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, 1024, table);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  // Must precede Describe, because littleCMS chooses how to encode the description by the
  // profile's version.
  cmsSetProfileVersion(profile, 2.1);
  Describe(profile, "sRGB IEC61966-2.1 (test)");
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
  // Only the header fields change: the profile claims to be a CMYK output profile but keeps the
  // tags of the Lab profile it was made from.
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  return Saved(profile);
}

std::vector<HostileFile> HostileMetadataFiles() {
  const cv::Mat image = SyntheticPanorama({256, 128}, 21);
  // A crop that fits: columns 64 to 319 of 512 and rows 32 to 159 of 256, at the image's own size.
  // Cases that expect "placed" rely on this.
  const Properties crop = CropProperties(512, 256, 256, 128, 64, 32);
  const std::string gpano = GpanoPacket(crop);
  const std::string jpeg = JpegWith(image, "", "");
  const std::string xmp_signature(kXmpSignature, sizeof kXmpSignature);
  // Gives the good packet with one value replaced. A name that matches no key changes nothing, so
  // a misspelt one would yield a valid packet.
  auto with_crop = [&crop](const char* name, const std::string& value) {
    Properties properties = crop;
    for (auto& [key, v] : properties) {
      if (key == name) v = value;
    }
    return GpanoPacket(properties);
  };
  std::vector<HostileFile> files;
  auto add = [&files](const char* name, std::string bytes, const char* code,
                      const char* placement, const char* colour) {
    files.push_back({name, std::move(bytes), code, placement, colour});
  };

  // Declared sizes beyond the file, and beyond the bound.
  const std::string huge_size("\xF0\xFF\xFF\xFF", 4);
  std::string webp = WebpWith(image, gpano, AdobeRgbProfile());
  // The size field follows the four-byte tag, and little-endian F0 FF FF FF reads as
  // 4,294,967,280. The packet's chunk is last, hence the search from the end.
  webp.replace(webp.rfind("XMP ") + 4, 4, huge_size);
  add("xmp-declared-4gb.webp", webp, "generated", "xmp_too_large", "converted");
  // (The image's chunk is then past the end of the file, for libwebp too.)
  webp = WebpWith(image, gpano, AdobeRgbProfile());
  // Searched from the front, since the profile's chunk comes before the image data.
  webp.replace(webp.find("ICCP") + 4, 4, huge_size);
  add("icc-declared-4gb.webp", webp, "too_short", "no_xmp", "");
  // 5,242,880 spaces. Put before a good packet, they leave its size as the reason for refusal.
  const std::string five_mb(5 << 20, ' ');
  add("xmp-5mb.webp", WebpWith(image, five_mb + gpano, ""), "generated",
      "xmp_too_large", "no_profile");
  add("xmp-5mb.tif", TiffWith(image, five_mb + gpano, ""), "generated",
      "xmp_too_large", "no_profile");
  add("icc-5mb.tif", TiffWith(image, "", five_mb), "generated", "no_xmp",
      "profile_too_large");
  // A profile header that declares 2 GB, in a PNG (libpng checks it).
  std::string lying = AdobeRgbProfile();
  // A profile begins with its own size, big-endian; this one claims 2,147,483,647 bytes while the
  // data keeps its real length.
  lying.replace(0, 4, std::string("\x7F\xFF\xFF\xFF", 4));
  add("icc-declared-2gb.png", PngWith(image, gpano, lying), "generated",
      "placed", "no_profile");
  // Compressed text chunks of 7.9 MB each, the packet's keyword among them.
  {
    const std::string spaces(7'900'000, ' ');
    uLongf size = compressBound(static_cast<uLong>(spaces.size()));
    std::string deflated(size, '\0');
    compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
              reinterpret_cast<const Bytef*>(spaces.data()),
              static_cast<uLong>(spaces.size()), 9);
    deflated.resize(size);
    std::vector<std::pair<std::string, std::string>> chunks;
    // Expanded in full, the 200 chunks would come to 1.58 GB of text, though equal bytes deflate
    // to very little in the file.
    for (int i = 0; i < 200; ++i) {
      chunks.emplace_back(
          "iTXt", std::string("XML:com.adobe.xmp\0\1\0\0\0", 22) + deflated);
    }
    add("xmp-text-bombs.png", WithPngChunks(PngWith(image, "", ""), chunks),
        "generated", "xmp_too_large", "no_profile");
  }
  // Thousands of markers: a profile over the bound, and packets after the
  // first.
  {
    std::vector<JpegSegment> segments;
    // Signature, two count bytes and this data fill a marker to its limit of 65,533; a hundred of
    // them carry 6,551,900 profile bytes.
    const std::string data(kIccSegmentBytes, 'i');
    for (int i = 0; i < 100; ++i) {
      segments.push_back(
          {0xE2, std::string(kIccSignature, sizeof kIccSignature) +
                     char(i + 1) + char(100) + data});
    }
    add("icc-100-markers.jpg", WithJpegSegments(jpeg, segments), "generated",
        "no_xmp", "profile_too_large");
    segments.clear();
    segments.push_back({0xE1, xmp_signature + gpano});
    const std::string padding(65000, ' ');
    // 65 million bytes of blank packets follow the good one. The expected "placed" holds only if
    // the first packet is the one used.
    for (int i = 0; i < 1000; ++i) {
      segments.push_back({0xE1, xmp_signature + padding});
    }
    add("xmp-1000-markers.jpg", WithJpegSegments(jpeg, segments), "generated",
        "placed", "no_profile");
  }
  // A marker that declares more than the file holds.
  add("xmp-marker-cut.jpg",
      jpeg.substr(0, 2) + "\xFF\xE1\xFF\xFF" + xmp_signature + "<x:x",
      "unreadable", "", "");
  // Malformed, entities, nesting.
  add("xmp-malformed.jpg", JpegWith(image, gpano.substr(0, 300), ""),
      "generated", "xmp_unreadable", "no_profile");
  {
    std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">";
    // Entity a is ten letters and each later one is ten references to the one before, so b expands
    // to 100 letters and k, the eleventh, to 10^11.
    for (char e = 'b'; e <= 'k'; ++e) {
      std::string references;
      for (int i = 0; i < 10; ++i) {
        references += std::string("&") + char(e - 1) + ";";
      }
      laughs += std::string("<!ENTITY ") + e + " \"" + references + "\">";
    }
    laughs += "]><x>&k;</x>";
    add("xmp-billion-laughs.jpg", JpegWith(image, laughs, ""), "generated",
        "xmp_unreadable", "no_profile");
  }
  {
    std::string deep;
    // The elements are properly closed, so depth is the only trouble. At 3,850,000 bytes the
    // packet must also stay under the size bound, or the code would be xmp_too_large instead.
    for (int i = 0; i < 550'000; ++i) deep += "<a>";
    for (int i = 0; i < 550'000; ++i) deep += "</a>";
    add("xmp-nested-550000.webp", WebpWith(image, deep, ""), "generated",
        "xmp_unreadable", "no_profile");
  }
  // Several descriptions: the first value of each property wins.
  {
    std::string several = gpano;
    const std::string second =
        "<rdf:Description xmlns:GPano=\"http://ns.google.com/photos/1.0/"
        "panorama/\" GPano:FullPanoWidthPixels=\"9999\"/>\n";
    // One copy goes after the original description and one before it, so the full width reads
    // 9999, 512, 9999 in document order. The other five values appear only in the original.
    several.insert(several.find(" </rdf:RDF>"), second);
    several.insert(several.find("  <rdf:Description"), second);
    add("gpano-several.jpg", JpegWith(image, several, ""), "generated",
        "placed", "no_profile");
  }
  // Absurd values.
  add("gpano-2-31-wide.jpg",
      JpegWith(image, with_crop("FullPanoWidthPixels", "2147483648"), ""),
      "too_large", "placed", "");
  add("gpano-negative.jpg",
      JpegWith(image, with_crop("CroppedAreaLeftPixels", "-64"), ""),
      "generated", "negative", "no_profile");
  add("gpano-fractional.png",
      PngWith(image, with_crop("FullPanoHeightPixels", "256.5"), ""),
      "generated", "not_whole", "no_profile");
  add("gpano-non-numeric.tif",
      TiffWith(image, with_crop("CroppedAreaTopPixels", "top"), ""),
      "generated", "not_whole", "no_profile");
  // A 1 with 4,000 zeros, beyond both a 64-bit integer and a double; it shares its expected code
  // with fractions and words.
  add("gpano-huge-numbers.webp",
      WebpWith(image,
               with_crop("CroppedAreaImageWidthPixels",
                         "1" + std::string(4000, '0')),
               ""),
      "generated", "not_whole", "no_profile");
  // Profiles littleCMS cannot open.
  add("icc-garbage.jpg", JpegWith(image, gpano, std::string(5000, '\x5A')),
      "generated", "placed", "unopenable");
  {
    std::string tags = AdobeRgbProfile();
    // The tag count follows the 128-byte header; this one claims 268,435,455 tags.
    tags.replace(128, 4, std::string("\x0F\xFF\xFF\xFF", 4));
    add("icc-tag-count.jpg", JpegWith(image, "", tags), "generated", "no_xmp",
        "unopenable");
  }
  return files;
}

}  // namespace globespin::testing
