// Metadata in runs: every carrier's XMP packet and ICC profile read within
// their bounds and only when asked for; --gpano's placement held to the
// plain pipeline on an explicitly padded image, its heading to frames
// rendered at the turned yaws; --srgb held to littleCMS applied to the
// plain run's frames; and the hostile table, each file ending within a
// bounded address space, silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "export/poster_export.h"
#include "load/formats/jpeg.h"
#include "load/panorama_loader.h"
#include "render/globe_renderer.h"
#include "tests/support/metadata_files.h"
#include "tests/support/test_util.h"
#include "thumbnail/thumbnail.h"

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

// The frames of a run of the file at `path` with `options` (no file
// written), and its outcome.
struct Frames {
  ThumbnailOutcome outcome;
  std::vector<cv::Mat> frames;
};
Frames RunFrames(const std::string& path, ThumbnailOptions options = {}) {
  Frames run;
  options.outputs = {};
  options.frames = &run.frames;
  run.outcome = MakeThumbnail(path, options);
  return run;
}

::testing::AssertionResult FramesEqual(const std::vector<cv::Mat>& expected,
                                       const std::vector<cv::Mat>& actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << expected.size() << " frames against " << actual.size();
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    ::testing::AssertionResult equal =
        ImagesEqual(expected[i], actual[i], "frame" + std::to_string(i));
    if (!equal) return equal << " (frame " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

// `image` placed at `placement`: black but for its pixels, its columns
// wrapping round the full width.
cv::Mat Padded(const cv::Mat& image, const Placement& placement) {
  cv::Mat full(static_cast<int>(placement.full_height),
               static_cast<int>(placement.full_width), image.type(),
               cv::Scalar::all(0));
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const int column = static_cast<int>((placement.left + uint64_t(x)) %
                                          placement.full_width);
      const int row = static_cast<int>(placement.top) + y;
      if (image.channels() == 1) {
        full.at<uint8_t>(row, column) = image.at<uint8_t>(y, x);
      } else {
        full.at<cv::Vec3b>(row, column) = image.at<cv::Vec3b>(y, x);
      }
    }
  }
  return full;
}

// --gpano's frames are the plain run's on the file's pixels padded
// explicitly with black into the full panorama: in every carrier, wrapping
// round, grey, and for a resized copy whose values are scaled.
TEST(MetadataLoadTest, APlacedFileGivesThePaddedImagesFrames) {
  const struct {
    const char* name;
    const Carrier& carrier;
    cv::Size size;
    bool grey;
    Properties crop;      // as the file says
    Placement placement;  // in the file's pixels
  } cases[] = {
      {"wrapping round",
       kCarriers[0],
       {1200, 400},
       false,
       CropProperties(1600, 800, 1200, 400, 1000, 150),
       {1600, 800, 1000, 150}},
      {"grey",
       kCarriers[1],
       {800, 300},
       true,
       CropProperties(1600, 800, 800, 300, 0, 0),
       {1600, 800, 0, 0}},
      {"at the bottom",
       kCarriers[2],
       {600, 300},
       false,
       CropProperties(1600, 800, 600, 300, 100, 500),
       {1600, 800, 100, 500}},
      {"in strips",
       kCarriers[3],
       {800, 400},
       false,
       CropProperties(1600, 800, 800, 400, 400, 200),
       {1600, 800, 400, 200}},
      {"a copy at half the size",
       kCarriers[0],
       {1200, 400},
       false,
       CropProperties(3200, 1600, 2400, 800, 2000, 300),
       {1600, 800, 1000, 150}},
  };
  TempDir dir;
  ThumbnailOptions gpano;
  gpano.gpano = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat image = testing::SyntheticPanorama(c.size, 11, 0.05);
    if (c.grey) cv::extractChannel(image, image, 1);
    const std::string path = dir.File("placed");
    WriteFile(path, c.carrier.make(image, GpanoPacket(c.crop), ""));
    // The file's pixels as decoded, padded.
    const cv::Mat decoded = cv::imread(path, cv::IMREAD_ANYCOLOR);
    ASSERT_FALSE(decoded.empty());
    const std::string padded = dir.File("padded.png");
    ASSERT_TRUE(cv::imwrite(padded, Padded(decoded, c.placement)));
    const Frames placed = RunFrames(path, gpano);
    ASSERT_EQ(placed.outcome.status, ThumbnailStatus::kDone);
    ASSERT_TRUE(placed.outcome.placement.has_value());
    EXPECT_EQ(placed.outcome.placement->reason, PlacementReason::kPlaced);
    EXPECT_EQ(placed.outcome.placement->placement, c.placement);
    EXPECT_EQ(placed.outcome.heading->reason, HeadingReason::kNoInitialView);
    EXPECT_TRUE(FramesEqual(RunFrames(padded).frames, placed.frames));
  }
}

// A JPEG decoded by two decoders side by side gives the same placed
// working image as one.
TEST(MetadataLoadTest, ASplitJpegDecodeIsPlacedAlike) {
  TempDir dir;
  const std::string path = dir.File("split.jpg");
  WriteFile(path, testing::JpegWith(testing::SyntheticPanorama({1200, 400}, 4),
                                    "", ""));
  LoadOptions options;
  options.place = [](const HeaderFacts&, const ImageMetadata&) {
    return std::optional<Placement>(Placement{1600, 800, 1000, 150});
  };
  cv::Mat works[2];
  bool split[2] = {};
  const RowsNeeded all_rows;
  const InputLimits limits;
  for (const int i : {0, 1}) {
    std::FILE* stdio = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stdio, nullptr);
    const InputFile file{fileno(stdio), stdio,
                         std::filesystem::file_size(path)};
    RowSink sink(file, limits, all_rows, &works[i], options);
    EXPECT_EQ(DecodeJpegSplit(file, &sink,
                              i == 0 ? JpegDecodeSplit::kNever
                                     : JpegDecodeSplit::kWherePossible,
                              &split[i]),
              LoadStatus::kOk);
    std::fclose(stdio);
  }
  EXPECT_EQ(works[0].size(), cv::Size(400, 200));
  if (!split[1]) GTEST_SKIP() << "no second core for the split decode";
  EXPECT_TRUE(ImagesEqual(works[0], works[1], "split"));
}

// A crop that is the whole panorama, and GPano that is not valid, give
// the plain run's frames (a heading apart); the placement's full panorama
// is held to the ceiling and the budget.
TEST(MetadataLoadTest, AWholeOrInvalidCropGivesThePlainFrames) {
  TempDir dir;
  const cv::Mat image = testing::SyntheticPanorama({800, 400}, 8);
  const std::string huge = std::to_string(int64_t{1} << 31);
  const struct {
    const char* name;
    Properties properties;
    PlacementReason reason;
    ThumbnailStatus status = ThumbnailStatus::kDone;
  } cases[] = {
      {"the whole panorama", CropProperties(800, 400, 800, 400, 0, 0),
       PlacementReason::kPlaced},
      {"none", {}, PlacementReason::kNoGpano},
      {"negative", CropProperties(1600, 800, 800, 400, -5, 0),
       PlacementReason::kNegative},
      {"fractional",
       {{"FullPanoWidthPixels", "1600.5"},
        {"FullPanoHeightPixels", "800"},
        {"CroppedAreaImageWidthPixels", "800"},
        {"CroppedAreaImageHeightPixels", "400"},
        {"CroppedAreaLeftPixels", "0"},
        {"CroppedAreaTopPixels", "0"}},
       PlacementReason::kNotWhole},
      {"does not fit", CropProperties(700, 400, 800, 400, 0, 0),
       PlacementReason::kDoesNotFit},
      {"2^31 wide: over the ceiling",
       {{"FullPanoWidthPixels", huge},
        {"FullPanoHeightPixels", "800"},
        {"CroppedAreaImageWidthPixels", "800"},
        {"CroppedAreaImageHeightPixels", "400"},
        {"CroppedAreaLeftPixels", "0"},
        {"CroppedAreaTopPixels", "0"}},
       PlacementReason::kPlaced,
       ThumbnailStatus::kTooLarge},
      // 200,000 x 256 bytes of rows: over the 48 MB budget.
      {"rows over the budget", CropProperties(200000, 400, 800, 400, 0, 0),
       PlacementReason::kPlaced, ThumbnailStatus::kOverBudget},
  };
  const std::string plain_path = dir.File("plain.png");
  ASSERT_TRUE(cv::imwrite(plain_path, image));
  const Frames plain = RunFrames(plain_path);
  ThumbnailOptions gpano;
  gpano.gpano = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("crop.png");
    WriteFile(path, testing::PngWith(image, GpanoPacket(c.properties), ""));
    const Frames run = RunFrames(path, gpano);
    EXPECT_EQ(run.outcome.status, c.status);
    ASSERT_TRUE(run.outcome.placement.has_value());
    EXPECT_EQ(run.outcome.placement->reason, c.reason);
    if (c.status == ThumbnailStatus::kDone) {
      EXPECT_TRUE(FramesEqual(plain.frames, run.frames));
    }
  }
}

// Frame k faces yaw 6k + h: the frames of the turned yaws, rendered on the
// plain working image; and frame 0 faces the initial view, headings
// growing to the right.
TEST(MetadataLoadTest, TheSpinStartsAtTheInitialView) {
  TempDir dir;
  const cv::Mat image = testing::SyntheticPanorama({800, 400}, 9);
  const std::string plain_path = dir.File("plain.png");
  ASSERT_TRUE(cv::imwrite(plain_path, image));
  cv::Mat work;
  ASSERT_EQ(LoadWorkImage(plain_path.c_str(), &work), LoadStatus::kOk);
  const GlobeRenderer renderer(work.size(), kTilt);
  ThumbnailOptions gpano;
  gpano.gpano = true;
  const struct {
    const char* view;
    const char* pose;  // null: absent
    double h;
  } cases[] = {{"90", nullptr, 90},
               {"93.5", "0.5", 93},
               {"10", "350", 20},
               {"-1.25", nullptr, 358.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    Properties properties = CropProperties(800, 400, 800, 400, 0, 0);
    properties.emplace_back("InitialViewHeadingDegrees", c.view);
    if (c.pose) properties.emplace_back("PoseHeadingDegrees", c.pose);
    const std::string path = dir.File("heading.png");
    WriteFile(path, testing::PngWith(image, GpanoPacket(properties), ""));
    const Frames run = RunFrames(path, gpano);
    ASSERT_EQ(run.outcome.status, ThumbnailStatus::kDone);
    EXPECT_EQ(run.outcome.heading->reason, HeadingReason::kApplied);
    EXPECT_EQ(run.outcome.heading->degrees, c.h);
    std::vector<cv::Mat> expected;
    for (const double yaw : FrameYaws(c.h)) {
      expected.push_back(renderer.RenderFrame(work, yaw));
    }
    EXPECT_TRUE(FramesEqual(expected, run.frames));
  }
  // A red stripe 90 degrees right of the centre (heading 90 with the
  // centre at 0) is in the middle of frame 0 when the initial view is 90,
  // and nowhere near it otherwise.
  cv::Mat stripe(400, 800, CV_8UC3, cv::Scalar(80, 80, 80));
  stripe.colRange(580, 620).setTo(cv::Scalar(0, 0, 255));
  Properties properties = CropProperties(800, 400, 800, 400, 0, 0);
  properties.emplace_back("InitialViewHeadingDegrees", "90");
  const std::string path = dir.File("stripe.png");
  WriteFile(path, testing::PngWith(stripe, GpanoPacket(properties), ""));
  const cv::Vec3b centre =
      RunFrames(path, gpano)
          .frames[0]
          .at<cv::Vec3b>(kFrameHeight / 2, kFrameWidth / 2);
  EXPECT_GT(centre[2], 200);
  EXPECT_LT(centre[0], 40);
  const cv::Vec3b plain_centre = RunFrames(path).frames[0].at<cv::Vec3b>(
      kFrameHeight / 2, kFrameWidth / 2);
  EXPECT_LT(plain_centre[2], 120);
}

// `frames` converted by littleCMS directly: the embedded profile to its
// built-in sRGB, perceptual, 8 bits.
std::vector<cv::Mat> ConvertedByLcms(const std::vector<cv::Mat>& frames,
                                     const std::string& icc) {
  cmsHPROFILE from = cmsOpenProfileFromMem(icc.data(), icc.size());
  cmsHPROFILE to = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = cmsCreateTransform(from, TYPE_BGR_8, to, TYPE_BGR_8,
                                               INTENT_PERCEPTUAL, 0);
  std::vector<cv::Mat> converted;
  for (const cv::Mat& frame : frames) {
    cv::Mat out(frame.size(), CV_8UC3);
    cmsDoTransform(transform, frame.data, out.data,
                   static_cast<cmsUInt32Number>(frame.total()));
    converted.push_back(out);
  }
  cmsDeleteTransform(transform);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  return converted;
}

// --srgb: an RGB profile's frames are littleCMS's conversion of the plain
// frames; an sRGB profile (as another tool writes it or as littleCMS
// does), none, a grey, CMYK or other profile and one that does not open
// leave them as they are, and the outcome says why.
TEST(MetadataLoadTest, FramesAreConvertedFromAnRgbProfileOnly) {
  TempDir dir;
  const cv::Mat image = testing::SyntheticPanorama({400, 200}, 12);
  std::string lab;
  {
    cmsHPROFILE profile = cmsCreateLab4Profile(nullptr);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    lab.resize(size);
    cmsSaveProfileToMem(profile, lab.data(), &size);
    cmsCloseProfile(profile);
  }
  const struct {
    const char* name;
    std::string icc;
    ColourReason reason;
    const char* description = nullptr;
  } cases[] = {
      {"Adobe RGB", testing::AdobeRgbProfile(), ColourReason::kConverted,
       "Adobe RGB primaries (test)"},
      {"sRGB as another tool writes it", testing::TabulatedSrgbProfile(),
       ColourReason::kSrgb},
      {"littleCMS's sRGB", testing::BuiltInSrgbProfile(), ColourReason::kSrgb,
       "sRGB built-in"},
      {"none", "", ColourReason::kNoProfile},
      {"grey", testing::GreyProfile(), ColourReason::kGreyProfile},
      {"CMYK", testing::CmykProfile(), ColourReason::kCmykProfile},
      {"Lab", lab, ColourReason::kOtherProfile},
      {"not a profile", std::string(300, 'p'), ColourReason::kUnopenable},
  };
  ThumbnailOptions srgb;
  srgb.srgb = true;
  for (const Carrier& carrier : {kCarriers[0], kCarriers[2]}) {
    const std::string plain_path = dir.File("plain");
    WriteFile(plain_path, carrier.make(image, "", ""));
    const Frames plain = RunFrames(plain_path);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(carrier.name) + ", " + c.name);
      const std::string path = dir.File("profiled");
      WriteFile(path, carrier.make(image, "", c.icc));
      const Frames run = RunFrames(path, srgb);
      ASSERT_EQ(run.outcome.status, ThumbnailStatus::kDone);
      ASSERT_TRUE(run.outcome.colour.has_value());
      EXPECT_EQ(run.outcome.colour->reason, c.reason);
      if (c.description) {
        EXPECT_EQ(run.outcome.colour->description, c.description);
      }
      EXPECT_TRUE(FramesEqual(c.reason == ColourReason::kConverted
                                  ? ConvertedByLcms(plain.frames, c.icc)
                                  : plain.frames,
                              run.frames));
      EXPECT_FALSE(run.outcome.placement || run.outcome.heading);
    }
  }
}

// Whether the PNG `bytes` has an sRGB chunk.
bool HasSrgbChunk(const std::string& png) {
  return png.find("sRGB") != std::string::npos;
}

// The poster carries an sRGB chunk under --srgb, and decodes to the first
// frame either way; without the option its bytes are as ever.
TEST(MetadataLoadTest, ThePosterIsTaggedSrgbUnderTheOption) {
  TempDir dir;
  const std::string path = dir.File("pano.jpg");
  WriteFile(path, testing::JpegWith(testing::SyntheticPanorama({400, 200}, 6),
                                    "", testing::AdobeRgbProfile()));
  for (const bool srgb : {false, true}) {
    SCOPED_TRACE(srgb);
    ThumbnailOptions options;
    options.outputs = {};
    options.outputs[OutputRow("poster")] = true;
    options.srgb = srgb;
    std::vector<cv::Mat> frames;
    options.frames = &frames;
    ASSERT_EQ(MakeThumbnail(path, options).status, ThumbnailStatus::kDone);
    const std::string poster_path =
        path + kOutputFormats[OutputRow("poster")].suffix;
    const std::string poster = testing::ReadFileBytes(poster_path);
    EXPECT_EQ(HasSrgbChunk(poster), srgb);
    std::vector<uint8_t> plain;
    ASSERT_EQ(EncodePosterPng(frames[0], &plain), ExportStatus::kOk);
    EXPECT_EQ(poster == std::string(plain.begin(), plain.end()), !srgb);
    EXPECT_TRUE(ImagesEqual(
        frames[0], cv::imread(poster_path, cv::IMREAD_COLOR), "poster"));
  }
}

}  // namespace
}  // namespace globespin
