// The JPEG path: rows decoded by libjpeg and reduced as they arrive, held
// to the image library's whole-image decode and resize, and its refusals.
#include "load/formats/jpeg.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>

#include "animation/parameters.h"
#include "load/formats/jpeg_guard.h"
#include "load/panorama_loader.h"
#include "platform/beside.h"
#include "reference/reference_pipeline.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/loaded_frames.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ImagesEqual;
using testing::TempDir;

struct JpegKind {
  const char* name;
  cv::Size size;
  int h_sampling = 2, v_sampling = 2;  // of the first component
  bool progressive = false;
  bool grey = false;
  bool cmyk = false;
  int orientation = 0;   // EXIF orientation tag, 0 for no EXIF block
  bool ycck = false;     // CMYK stored as YCCK
  int restart_rows = 0;  // MCU rows between restart markers, 0 for none
};
void PrintTo(const JpegKind& c, std::ostream* os) { *os << c.name; }

// Writes `image` (CV_8UC3) as a JPEG of the given kind with libjpeg.
void WriteJpeg(const std::string& path, const cv::Mat& image,
               const JpegKind& kind) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_stdio_dest(&info, f);
  info.image_width = image.cols;
  info.image_height = image.rows;
  info.input_components = kind.grey ? 1 : (kind.cmyk ? 4 : 3);
  info.in_color_space =
      kind.grey ? JCS_GRAYSCALE : (kind.cmyk ? JCS_CMYK : JCS_EXT_BGR);
  jpeg_set_defaults(&info);
  if (kind.ycck) jpeg_set_colorspace(&info, JCS_YCCK);
  jpeg_set_quality(&info, 90, TRUE);
  if (!kind.grey) {
    info.comp_info[0].h_samp_factor = kind.h_sampling;
    info.comp_info[0].v_samp_factor = kind.v_sampling;
  }
  if (kind.progressive) jpeg_simple_progression(&info);
  info.restart_in_rows = kind.restart_rows;
  jpeg_start_compress(&info, TRUE);
  if (kind.orientation) {
    const uint8_t exif[] = {'E',  'x',  'i',
                            'f',  0,    0,
                            'I',  'I',  '*',
                            0,    8,    0,
                            0,    0,    1,
                            0,  // one entry
                            0x12, 0x01, 3,
                            0,    1,    0,
                            0,    0,    static_cast<uint8_t>(kind.orientation),
                            0,    0,    0,
                            0,    0,    0,
                            0};
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif, sizeof exif);
  }
  cv::Mat src = image;
  if (kind.grey) cv::cvtColor(image, src, cv::COLOR_BGR2GRAY);
  if (kind.cmyk) cv::cvtColor(image, src, cv::COLOR_BGR2BGRA);
  for (int y = 0; y < src.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(src.ptr<uint8_t>(y));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
}

class JpegLoadTest : public ::testing::TestWithParam<JpegKind> {};

TEST_P(JpegLoadTest, WorkImageEqualsTheReference) {
  const JpegKind& kind = GetParam();
  TempDir dir;
  const std::string path = dir.File("pano.jpg");
  WriteJpeg(path, testing::SyntheticPanorama(kind.size, 11), kind);
  const cv::Mat expected = reference::WorkImage(path);
  ASSERT_FALSE(expected.empty());
  cv::Mat work;
  ASSERT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk);
  EXPECT_TRUE(ImagesEqual(expected, work, "work"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegLoadTest,
    ::testing::Values(
        JpegKind{"Yuv420", {2048, 1024}, 2, 2},
        JpegKind{"Yuv422", {1000, 500}, 2, 1},
        JpegKind{"Yuv444", {1000, 500}, 1, 1},
        JpegKind{"Yuv440", {1000, 500}, 1, 2},
        JpegKind{"Progressive", {1000, 500}, 2, 2, true},
        JpegKind{"Grey", {1000, 500}, 1, 1, false, true},
        JpegKind{"OddSize4003x2001", {4003, 2001}, 2, 2},
        JpegKind{"NotDivisibleBy4", {1001, 503}, 2, 2},
        JpegKind{"Tiny", {4, 4}, 2, 2}, JpegKind{"Portrait", {300, 500}, 2, 2},
        // Four components, turned into blue-green-red as the image
        // library does.
        JpegKind{"Cmyk", {400, 200}, 1, 1, false, false, true},
        JpegKind{"Ycck420", {1001, 503}, 2, 2, false, false, true, 0, true},
        JpegKind{"CmykProgressive", {400, 200}, 2, 2, true, false, true},
        // EXIF orientation is not applied, on either path.
        JpegKind{"Rotated", {400, 200}, 2, 2, false, false, false, 6},
        JpegKind{"CmykRotated", {400, 200}, 1, 1, false, false, true, 8},
        JpegKind{"UprightExif", {400, 200}, 2, 2, false, false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The frames of the whole fast path (rows decoded only where the frames read
// them, geometry once, finishing only for the window) against the
// straightforward pipeline.
class FastPathFramesTest : public ::testing::TestWithParam<JpegKind> {};

TEST_P(FastPathFramesTest, EqualTheStraightforwardPipeline) {
  const JpegKind& kind = GetParam();
  TempDir dir;
  std::string path = dir.File("pano.jpg");
  if (kind.size.area() == 0) {
    path = SAMPLES_PATH "/taj-mahal.jpg";
  } else {
    WriteJpeg(path, testing::SyntheticPanorama(kind.size, 12, 0.05), kind);
  }
  EXPECT_TRUE(testing::FramesEqualTheStraightforwardPipeline(path));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FastPathFramesTest,
    ::testing::Values(JpegKind{"Sample", {0, 0}},
                      JpegKind{"OddSize4003x2001", {4003, 2001}, 2, 2},
                      JpegKind{"Yuv422Odd", {1001, 503}, 2, 1},
                      JpegKind{"Yuv444Progressive", {2000, 1000}, 1, 1, true},
                      JpegKind{"Grey", {1000, 500}, 1, 1, false, true},
                      JpegKind{"Large", {5376, 2688}, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A JPEG whose header claims 60000 x 60000 pixels: refused before any
// pixel memory is taken.
TEST(JpegTest, HugeDeclaredSizeIsRefused) {
  TempDir dir;
  const std::string path = dir.File("bomb.jpg");
  WriteJpeg(path, testing::SyntheticPanorama({16, 16}, 1),
            JpegKind{"", {16, 16}});
  std::string bytes = testing::ReadFileBytes(path);
  // Patch the frame header (FF C0): height and width at offsets 5 and 7.
  const size_t sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {
    bytes[at] = static_cast<char>(60000 >> 8);
    bytes[at + 1] = static_cast<char>(60000 & 255);
  }
  std::ofstream(path, std::ios::binary) << bytes;
  cv::Mat work;
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kTooLarge);
}

// Writes `bytes` to `path` and checks that the loader has the outcome the
// image library has: the same working image, or a failure.
void ExpectLibraryOutcome(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  const cv::Mat expected = reference::WorkImage(path);
  cv::Mat work;
  const LoadStatus status = LoadWorkImage(path.c_str(), &work);
  if (expected.empty()) {
    EXPECT_NE(status, LoadStatus::kOk);
  } else {
    ASSERT_EQ(status, LoadStatus::kOk);
    EXPECT_TRUE(ImagesEqual(expected, work, "damaged"));
  }
}

// Data that ends before the image does is too short, wherever it ends and
// whether or not the rows there are wanted; a file that lacks only its end
// marker, or has bytes after it, decodes as the library decodes it. A file
// cut in its headers stays unreadable.
TEST(JpegTest, CutJpegsAreTooShortUnlessOnlyTheEndMarkerIsMissing) {
  TempDir dir;
  const std::string path = dir.File("pano.jpg");
  for (const JpegKind& kind :
       {JpegKind{"Baseline", {800, 400}},
        JpegKind{"Progressive", {800, 400}, 2, 2, true},
        JpegKind{"Grey", {800, 400}, 1, 1, false, true}}) {
    SCOPED_TRACE(kind.name);
    WriteJpeg(path, testing::SyntheticPanorama(kind.size, 3), kind);
    const std::string bytes = testing::ReadFileBytes(path);
    const struct {
      size_t keep;
      std::optional<LoadStatus> expected;  // nullopt: as the library does
    } cuts[] = {
        {bytes.size() * 3 / 10, LoadStatus::kTooShort},
        {bytes.size() / 2, LoadStatus::kTooShort},
        {bytes.size() * 95 / 100, LoadStatus::kTooShort},
        {bytes.size() - 10, LoadStatus::kTooShort},
        {size_t{700}, LoadStatus::kTooShort},  // in the first scan
        {size_t{100}, LoadStatus::kUnreadable},
        {bytes.size() - 2, std::nullopt},  // without its end marker
        {bytes.size(), std::nullopt},      // with bytes after it
    };
    for (const auto& cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut.keep));
      const std::string cut_path = dir.File("cut.jpg");
      if (!cut.expected) {
        ExpectLibraryOutcome(cut_path, cut.keep == bytes.size()
                                           ? bytes + std::string(300, '\0')
                                           : bytes.substr(0, cut.keep));
        continue;
      }
      std::ofstream(cut_path, std::ios::binary) << bytes.substr(0, cut.keep);
      // All rows, and only the top fifth: the rest is skipped, and its
      // data read all the same.
      for (const int wanted : {100, 20}) {
        SCOPED_TRACE(wanted);
        cv::Mat work;
        EXPECT_EQ(LoadWorkImage(cut_path.c_str(), &work,
                                [wanted](cv::Size size) {
                                  return cv::Range(0,
                                                   size.height * wanted / 100);
                                }),
                  *cut.expected);
      }
    }
  }
}

// Damaged data is decoded as far as the library decodes it.
TEST(JpegTest, DamagedJpegsDecodeAsFarAsTheLibraryDoes) {
  TempDir dir;
  const std::string path = dir.File("pano.jpg");
  WriteJpeg(path, testing::SyntheticPanorama({800, 400}, 3),
            JpegKind{"", {800, 400}});
  const std::string bytes = testing::ReadFileBytes(path);
  // Bytes flipped in the headers and in the entropy-coded data.
  for (size_t at :
       {size_t{20}, size_t{160}, bytes.size() / 3, bytes.size() / 2}) {
    SCOPED_TRACE("flipped at " + std::to_string(at));
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    ExpectLibraryOutcome(dir.File("damaged.jpg"), damaged);
  }
}

// A progressive file may have up to kMaxJpegScans scans.
TEST(JpegTest, ProgressiveScansAreLimited) {
  TempDir dir;
  for (const int scans : {kMaxJpegScans, kMaxJpegScans + 1}) {
    SCOPED_TRACE(scans);
    const std::string path = dir.File("scans.jpg");
    std::ofstream(path, std::ios::binary)
        << testing::ProgressiveJpegOfScans(scans);
    cv::Mat work;
    EXPECT_EQ(
        LoadWorkImage(path.c_str(), &work),
        scans <= kMaxJpegScans ? LoadStatus::kOk : LoadStatus::kUnreadable);
  }
}

// Where no thread can be started, the JPEG path decodes on the calling
// thread, with the same result.
TEST(JpegTest, WithoutAThreadTheJpegIsDecodedOnTheCallingThread) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs address space";
  const std::string path = SAMPLES_PATH "/taj-mahal.jpg";
  const cv::Mat expected = reference::WorkImage(path);
  const int status = testing::RunWhereNoThreadCanStart([&] {
    cv::Mat work;
    if (LoadWorkImage(path.c_str(), &work) != LoadStatus::kOk) return 1;
    return cv::norm(expected, work, cv::NORM_INF) == 0 ? 0 : 2;
  });
  if (status == testing::kNoLimit) GTEST_SKIP() << "threads still start";
  EXPECT_EQ(status, 0);
}

// Loads the JPEG at `path` as the loader does, with rows `band` wanted (all
// when it is empty) and the decode split as `split` says.
struct SplitLoad {
  LoadStatus status;
  cv::Mat work;
  bool was_split = false;
};
SplitLoad LoadJpeg(const std::string& path, cv::Range band,
                   JpegDecodeSplit split) {
  SplitLoad load;
  std::FILE* stdio = std::fopen(path.c_str(), "rb");
  if (!stdio) return {LoadStatus::kUnreadable, {}};
  const InputFile file{fileno(stdio), stdio, std::filesystem::file_size(path)};
  const InputLimits limits = LimitsInForce();
  const RowsNeeded rows_needed = [band](cv::Size) { return band; };
  RowSink sink(file, limits, band.empty() ? RowsNeeded() : rows_needed,
               &load.work);
  load.status = DecodeJpegSplit(file, &sink, split, &load.was_split);
  std::fclose(stdio);
  return load;
}

// Two decoders, each for a part of the wanted rows, give the same working
// image, bit for bit, and the same status as one: with and without restart
// markers, with damaged data, on all rows or a band. A progressive file is
// never split, nor is a decode whose side work stays on its thread (a
// batch worker).
TEST(JpegTest, ASplitDecodeGivesTheSameWorkImage) {
  struct Case {
    JpegKind kind;
    bool splits;
    bool damaged = false;
  };
  const Case cases[] = {
      {JpegKind{"Baseline420", {1600, 800}, 2, 2}, true},
      {JpegKind{
           "Restarts", {1600, 800}, 2, 2, false, false, false, 0, false, 1},
       true},
      {JpegKind{"Restarts422Odd",
                {1203, 601},
                2,
                1,
                false,
                false,
                false,
                0,
                false,
                3},
       true},
      {JpegKind{"Grey", {1000, 500}, 1, 1, false, true}, true},
      {JpegKind{"Cmyk", {800, 400}, 1, 1, false, false, true}, true},
      {JpegKind{"Damaged", {1600, 800}, 2, 2}, true, true},
      {JpegKind{"Progressive", {1600, 800}, 2, 2, true}, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.name);
    const std::string path = dir.File(std::string(c.kind.name) + ".jpg");
    WriteJpeg(path, testing::SyntheticPanorama(c.kind.size, 5), c.kind);
    if (c.damaged) {
      std::string bytes = testing::ReadFileBytes(path);
      for (size_t i = bytes.size() * 3 / 5; i < bytes.size() * 3 / 5 + 64;
           i += 7) {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
      }
      std::ofstream(path, std::ios::binary) << bytes;
    }
    const int height = c.kind.size.height / kWorkDivisor;
    for (const cv::Range band :
         {cv::Range(), cv::Range(height / 5, height * 4 / 5),
          cv::Range(height / 2, height / 2 + 1)}) {
      SCOPED_TRACE(band.start);
      const SplitLoad one = LoadJpeg(path, band, JpegDecodeSplit::kNever);
      const SplitLoad two =
          LoadJpeg(path, band, JpegDecodeSplit::kWherePossible);
      EXPECT_FALSE(one.was_split);
      EXPECT_EQ(two.was_split, c.splits);
      ASSERT_EQ(one.status, two.status);
      if (one.status != LoadStatus::kOk) continue;
      const cv::Range rows = band.empty() ? cv::Range(0, height) : band;
      EXPECT_TRUE(ImagesEqual(one.work.rowRange(rows), two.work.rowRange(rows),
                              "work"));
    }
    const ScopedInlineBeside batch_worker;
    EXPECT_FALSE(LoadJpeg(path, {}, JpegDecodeSplit::kWherePossible).was_split);
  }
}

// A thread kept to one processor has no second core for a second decoder.
TEST(JpegTest, OneAllowedProcessorKeepsOneDecoder) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  TempDir dir;
  const std::string path = dir.File("pano.jpg");
  WriteJpeg(path, testing::SyntheticPanorama({1600, 800}, 5),
            JpegKind{"Baseline420", {1600, 800}, 2, 2});
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const SplitLoad pinned = LoadJpeg(path, {}, JpegDecodeSplit::kWherePossible);
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned.status, LoadStatus::kOk);
  EXPECT_FALSE(pinned.was_split);
  if (CPU_COUNT(&before) >= 2) {
    EXPECT_TRUE(LoadJpeg(path, {}, JpegDecodeSplit::kWherePossible).was_split);
  }
}

}  // namespace
}  // namespace globespin
