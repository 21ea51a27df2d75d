// Metadata in loads: every carrier's XMP packet and ICC profile read within
// their bounds and only when asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "load/panorama_loader.h"
#include "tests/support/metadata_files.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::CropProperties;
using testing::GpanoPacket;
using testing::ImagesEqual;
using testing::Properties;
using testing::TempDir;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A format that carries metadata, and its writer.
struct Carrier {
  const char* name;
  std::string (*make)(const cv::Mat&, const std::string&, const std::string&);
};
constexpr Carrier kCarriers[] = {
    {"JPEG", testing::JpegWith},
    {"PNG", testing::PngWith},
    {"WebP", testing::WebpWith},
    {"TIFF", testing::TiffWith},
};

// Each format gives its packet and profile when asked, and nothing when
// not; the working image is the same either way. A JPEG's profile spread
// over several markers is put together.
TEST(MetadataLoadTest, EveryCarrierGivesItsPacketAndProfile) {
  TempDir dir;
  const cv::Mat image = testing::SyntheticPanorama({160, 80}, 3);
  const std::string xmp =
      GpanoPacket(CropProperties(320, 160, 160, 80, 10, 20));
  const std::string icc = testing::AdobeRgbProfile();
  LoadOptions read;
  read.read_metadata = true;
  for (const Carrier& carrier : kCarriers) {
    SCOPED_TRACE(carrier.name);
    const std::string path = dir.File(carrier.name);
    WriteFile(path, carrier.make(image, xmp, icc));
    cv::Mat plain, with;
    LoadDetails without, details;
    ASSERT_EQ(LoadWorkImage(path.c_str(), &plain, {}, &without),
              LoadStatus::kOk);
    EXPECT_TRUE(without.metadata.xmp.empty());
    EXPECT_TRUE(without.metadata.icc.empty());
    ASSERT_EQ(LoadWorkImage(path.c_str(), &with, {}, &details, read),
              LoadStatus::kOk);
    EXPECT_EQ(details.metadata.xmp, xmp);
    EXPECT_EQ(details.metadata.icc, icc);
    EXPECT_FALSE(details.metadata.xmp_dropped || details.metadata.icc_dropped);
    EXPECT_TRUE(ImagesEqual(plain, with, carrier.name));
    EXPECT_FALSE(details.placement.has_value());
  }
  // 150,000 bytes: three APP2 markers.
  std::string large(150000, '\0');
  std::mt19937 rng(5);
  for (char& c : large) c = static_cast<char>(rng());
  const std::string path = dir.File("large.jpg");
  WriteFile(path, testing::JpegWith(image, "", large));
  cv::Mat work;
  LoadDetails details;
  ASSERT_EQ(LoadWorkImage(path.c_str(), &work, {}, &details, read),
            LoadStatus::kOk);
  EXPECT_EQ(details.metadata.icc, large);
}

// libjpeg's own reading of the profile (every APP2 marker kept, then
// jpeg_read_icc_profile): whether there is one, and its bytes.
std::optional<std::string> LibjpegProfile(const std::string& jpeg) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               jpeg.size());
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  JOCTET* data = nullptr;
  unsigned int length = 0;
  std::optional<std::string> profile;
  // (It warns of a malformed profile through the error manager's message.)
  errors.emit_message = [](j_common_ptr, int) {};
  if (jpeg_read_icc_profile(&info, &data, &length)) {
    profile.emplace(reinterpret_cast<char*>(data), length);
    std::free(data);
  }
  jpeg_destroy_decompress(&info);
  return profile;
}

// The ICC_PROFILE segments are put together by jpeg_read_icc_profile's
// rules: in any order, each once, all of one count.
TEST(MetadataLoadTest, AJpegProfileIsPutTogetherAsLibjpegDoes) {
  const cv::Mat image = testing::SyntheticPanorama({64, 32}, 1);
  const std::string plain = testing::JpegWith(image, "", "");
  auto segment = [](int sequence, int count, const std::string& data) {
    return testing::JpegSegment{0xE2, std::string("ICC_PROFILE\0", 12) +
                                          char(sequence) + char(count) + data};
  };
  const struct {
    const char* name;
    std::vector<testing::JpegSegment> segments;
  } cases[] = {
      {"in order", {segment(1, 2, "abc"), segment(2, 2, "def")}},
      {"out of order",
       {segment(2, 3, "B"), segment(3, 3, "C"), segment(1, 3, "A")}},
      {"one missing", {segment(1, 3, "A"), segment(3, 3, "C")}},
      {"one twice", {segment(1, 2, "A"), segment(1, 2, "A")}},
      {"counts that differ", {segment(1, 2, "A"), segment(2, 3, "B")}},
      {"a sequence number of 0", {segment(0, 1, "A")}},
      {"a count of 0", {segment(1, 0, "A")}},
      {"empty segments", {segment(1, 1, "")}},
      {"another APP2 marker between",
       {segment(1, 2, "A"), {0xE2, "FPXR\0data"}, segment(2, 2, "B")}},
      {"too short for its header", {{0xE2, "ICC_PROF"}}},
  };
  TempDir dir;
  const std::string path = dir.File("in.jpg");
  LoadOptions read;
  read.read_metadata = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = testing::WithJpegSegments(plain, c.segments);
    WriteFile(path, jpeg);
    cv::Mat work;
    LoadDetails details;
    ASSERT_EQ(LoadWorkImage(path.c_str(), &work, {}, &details, read),
              LoadStatus::kOk);
    EXPECT_EQ(details.metadata.icc, LibjpegProfile(jpeg).value_or(""));
  }
}

// Metadata over the bound is dropped, and noted, in every carrier; the
// first XMP marker of a JPEG is its packet, whatever follows.
TEST(MetadataLoadTest, MetadataOverTheBoundIsDroppedAndNoted) {
  TempDir dir;
  const cv::Mat image = testing::SyntheticPanorama({64, 32}, 2);
  const std::string over(kMaxMetadataBytes + 1, 'x');
  const std::string at(kMaxMetadataBytes, 'y');
  LoadOptions read;
  read.read_metadata = true;
  // A JPEG's XMP fits in one marker; PNG's text is read by libpng within its
  // own limit of 8 MB a chunk.
  for (const Carrier& carrier : kCarriers) {
    for (const bool profile : {false, true}) {
      SCOPED_TRACE(std::string(carrier.name) + (profile ? " ICC" : " XMP"));
      if (!profile && std::string(carrier.name) == "JPEG") continue;
      // libpng checks a profile's header; over the bound it is dropped by
      // libpng's size check or by ours, never kept.
      const std::string path = dir.File(carrier.name);
      for (const std::string* bytes : {&over, &at}) {
        WriteFile(path, carrier.make(image, profile ? "" : *bytes,
                                     profile ? *bytes : ""));
        cv::Mat work;
        LoadDetails details;
        ASSERT_EQ(LoadWorkImage(path.c_str(), &work, {}, &details, read),
                  LoadStatus::kOk);
        const std::string& kept =
            profile ? details.metadata.icc : details.metadata.xmp;
        const bool dropped = profile ? details.metadata.icc_dropped
                                     : details.metadata.xmp_dropped;
        if (bytes == &over) {
          EXPECT_TRUE(kept.empty());
          if (!(profile && std::string(carrier.name) == "PNG")) {
            EXPECT_TRUE(dropped);
          }
        } else if (!(profile && std::string(carrier.name) == "PNG")) {
          EXPECT_EQ(kept, at);
        }
      }
    }
  }
  const std::string first = GpanoPacket({{"FullPanoWidthPixels", "1"}});
  std::vector<testing::JpegSegment> markers;
  for (const std::string& packet :
       {first, GpanoPacket({{"FullPanoWidthPixels", "2"}})}) {
    markers.push_back(
        {0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet});
  }
  WriteFile(
      dir.File("two.jpg"),
      testing::WithJpegSegments(testing::JpegWith(image, "", ""),
                                {{0xE1, "Exif\0\0"}, markers[0], markers[1]}));
  cv::Mat work;
  LoadDetails details;
  ASSERT_EQ(
      LoadWorkImage(dir.File("two.jpg").c_str(), &work, {}, &details, read),
      LoadStatus::kOk);
  EXPECT_EQ(details.metadata.xmp, first);
}

}  // namespace
}  // namespace globespin
