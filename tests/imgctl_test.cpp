/*
 * Checks GIF output from start to finish: bitmaps or sample frames are written to a file in a
 * temporary directory, and the file is then decoded and compared with its source. Some tests enter
 * through WriteGifAnimation, which takes cv::Mat frames and returns a status; others call imgctl
 * directly with bitmap handles, where zero means failure. The failure tests look at the directory
 * as well as the result, so a leftover temporary file or a damaged earlier file counts as an
 * error. The last tests cover which bitmap headers are accepted and how row order is read.
 */
#include "imgctl/imgctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "export/gif_export.h"
#include "tests/support/gif_reader.h"
#include "tests/support/sample_frames.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::SampleFrames;
using testing::Strays;
using testing::TempDir;

// Makes handles for frames and releases them at the end of the scope.
class Handles {
 public:
  explicit Handles(const std::vector<cv::Mat>& frames) {
    for (const cv::Mat& f : frames) {
      imgctl::BitmapInfo info{};
      // The negative height marks the rows as top-down, the order cv::Mat keeps them in, so they
      // can be copied without flipping.
      info.bmiHeader = {40, f.cols, -f.rows, 1, 24, 0, 0, 0, 0, 0, 0};
      std::vector<uint8_t> rows(imgctl::DibRowBytes(f.cols) * f.rows);
      for (int y = 0; y < f.rows; ++y) {
        // Rows are copied singly because the two strides can differ: a DIB row is padded to a
        // multiple of four bytes, so 2 pixels take 6 bytes of colour in an 8-byte row. The padding
        // stays zero from the vector's construction. Both sides hold blue, green, red, so no
        // channel swap is needed.
        std::memcpy(&rows[y * imgctl::DibRowBytes(f.cols)], f.ptr(y),
                    f.cols * 3);
      }
      handles_.push_back(imgctl::CreateBitmap(&info, rows.data()));
    }
  }
  ~Handles() {
    for (auto h : handles_) imgctl::ReleaseBitmap(h);
  }
  // Gives the list itself, not a copy: a handle overwritten through it would no longer be released
  // by the destructor.
  std::vector<imgctl::BitmapHandle>& get() { return handles_; }

 private:
  std::vector<imgctl::BitmapHandle> handles_;
};

// The README's picture shows what the program draws now. Its palette and
// code stream may differ from one libimagequant release to the next, so the
// picture is held to the sample's 24-bit frames, not to bytes.
TEST(GifRoundTripTest, ReadmePictureShowsTheCurrentFrames) {
  const testing::DecodedGif picture =
      testing::ReadGif(DOCS_PATH "/taj-mahal.jpg.thumbnail.gif");
  ASSERT_TRUE(picture.ok);
  const std::vector<cv::Mat>& frames = SampleFrames();
  // Must stop the test on a mismatch, since the loop indexes both lists by the same k.
  ASSERT_EQ(picture.frames.size(), frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    // Higher is closer. With a peak of 255, 30 dB is a mean squared error of about 65.
    const double psnr = testing::Psnr(frames[k], picture.frames[k]);
    // A frame drawn differently, or frames out of order, fall far below.
    EXPECT_GT(psnr, 30.0) << "frame " << k
                          << ": run scripts/update-readme-thumbnail.sh";
    EXPECT_GT(psnr,
              testing::Psnr(frames[(k + 1) % frames.size()], picture.frames[k]))
        << "frame " << k;
  }
}

TEST(GifRoundTripTest, DecodesToTheSixtyFramesInOrderLoopingForever) {
  TempDir dir;
  const std::string path = dir.File("pano.jpg.thumbnail.gif");
  const std::vector<cv::Mat>& frames = SampleFrames();
  ASSERT_EQ(
      WriteGifAnimation(path.c_str(), frames.data(), kFrameCount, kFrameDelay),
      ExportStatus::kOk);

  const testing::DecodedGif gif = testing::ReadGif(path);
  ASSERT_TRUE(gif.ok);
  EXPECT_EQ(gif.screen, cv::Size(88, 66));
  EXPECT_EQ(gif.loop_count, 0);
  ASSERT_EQ(gif.frames.size(), size_t{kFrameCount});
  // The mean is held to 33 dB, above the 30 dB asked of a single frame, so a few hard frames may
  // dip but a general loss of quality fails.
  double total = 0;
  for (int k = 0; k < kFrameCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(gif.delays[k], kFrameDelay);
    const double psnr = testing::Psnr(frames[k], gif.frames[k]);
    total += psnr;
    EXPECT_GT(psnr, 30.0);
    // Each decoded frame is nearer its own source than the neighbours'.
    EXPECT_GT(psnr,
              testing::Psnr(frames[(k + 1) % kFrameCount], gif.frames[k]));
    // Adding kFrameCount keeps the left side of % from going negative: for k = 0 the neighbour is
    // the last frame, where a plain k - 1 would give index -1.
    EXPECT_GT(psnr, testing::Psnr(frames[(k + kFrameCount - 1) % kFrameCount],
                                  gif.frames[k]));
  }
  EXPECT_GT(total / kFrameCount, 33.0);
  EXPECT_EQ(Strays(dir.path(), {"pano.jpg.thumbnail.gif"}),
            std::vector<std::string>{});
  // Created like any new file: readable by all under the usual umask.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is cleared for a moment and put back at once. With
  // a mask of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// A byte budget reaches the encoder through the export and the layer: a
// file within it, or, when none can be, kOverMaxBytes with an earlier file
// at the path left as it was and nothing else behind.
TEST(GifRoundTripTest, AByteBudgetIsMetOrNothingIsWritten) {
  TempDir dir;
  const std::string path = dir.File("pano.jpg.thumbnail.gif");
  const std::vector<cv::Mat>& frames = SampleFrames();
  ASSERT_EQ(WriteGifAnimation(path.c_str(), frames.data(), kFrameCount,
                              kFrameDelay, DefaultImgctlOps(), {100000}),
            ExportStatus::kOk);
  EXPECT_LE(fs::file_size(path), 100000u);
  EXPECT_EQ(testing::ReadGif(path).frames.size(), size_t{kFrameCount});
  // Taken after the successful write, so the failing call below has a real animation at the path
  // to preserve.
  const std::string before = testing::ReadFileBytes(path);
  EXPECT_EQ(WriteGifAnimation(path.c_str(), frames.data(), kFrameCount,
                              kFrameDelay, DefaultImgctlOps(), {5000}),
            ExportStatus::kOverMaxBytes);
  EXPECT_EQ(testing::ReadFileBytes(path), before);
  EXPECT_EQ(Strays(dir.path(), {"pano.jpg.thumbnail.gif"}),
            std::vector<std::string>{});
}

TEST(GifRoundTripTest, ReplacesALinkAtThePathWithoutFollowingIt) {
  TempDir dir;
  const std::string target = dir.File("precious.txt");
  std::ofstream(target) << "keep me";
  const std::string path = dir.File("out.gif");
  // Opening the path for writing in the ordinary way would follow this link and overwrite the
  // target. The checks below want the target's text intact and a regular GIF in the link's place.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  Handles handles(std::vector<cv::Mat>{SampleFrames()[0]});
  ASSERT_NE(imgctl::WriteAnimatedGif(path.c_str(), handles.get().data(), 1, 10,
                                     nullptr),
            0);
  EXPECT_EQ(testing::ReadFileBytes(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(testing::ReadGif(path).ok);
}

// Writes that must fail, leaving no file and no temporary file.
struct FailureCase {
  const char* name;
  std::function<std::string(const TempDir&)> path;  // the output path
  // May be empty, in which case the handles are passed as they are and the path alone causes the
  // failure.
  std::function<void(std::vector<imgctl::BitmapHandle>&)> spoil;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GifWriteFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GifWriteFailureTest, ReturnsZeroAndLeavesNothingBehind) {
  TempDir dir;
  std::ofstream(dir.File("earlier.gif")) << "an earlier thumbnail";
  // Runs before the write because it may also prepare the directory, as the case that creates
  // "sub" does.
  const std::string path = GetParam().path(dir);
  Handles handles(std::vector<cv::Mat>{SampleFrames()[0], SampleFrames()[1]});
  // A copy, so that spoiling it leaves the original handles for the destructor to release.
  std::vector<imgctl::BitmapHandle> list = handles.get();
  if (GetParam().spoil) GetParam().spoil(list);
  EXPECT_EQ(
      imgctl::WriteAnimatedGif(path.c_str(), list.data(),
                               static_cast<int>(list.size()), 10, nullptr),
      0);
  EXPECT_EQ(testing::ReadFileBytes(dir.File("earlier.gif")),
            "an earlier thumbnail");
  // "sub" is allowed because one case makes it on purpose.
  EXPECT_EQ(Strays(dir.path(), {"earlier.gif", "sub"}),
            std::vector<std::string>{});
}

imgctl::Bitmap* Foreign() {
  // Static, so the address stays valid after the return. It is neither null nor a result of
  // CreateBitmap, so a null check alone would not reject it.
  static int not_a_bitmap;
  return reinterpret_cast<imgctl::Bitmap*>(&not_a_bitmap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GifWriteFailureTest,
    ::testing::Values(
        FailureCase{"MissingDirectory",
                    [](const TempDir& d) { return d.File("none/out.gif"); },
                    {}},
        FailureCase{"UnwritableDirectory",
                    [](const TempDir&) { return std::string("/proc/out.gif"); },
                    {}},
        FailureCase{"DirectoryAtPath",
                    [](const TempDir& d) {
                      // A directory at the output path cannot be replaced by a regular file.
                      fs::create_directory(d.File("sub"));
                      return d.File("sub");
                    },
                    {}},
        FailureCase{"EarlierFileKeptOnBadHandle",
                    [](const TempDir& d) { return d.File("earlier.gif"); },
                    [](auto& h) { h[1] = nullptr; }},
        FailureCase{"ForeignHandle",
                    [](const TempDir& d) { return d.File("out.gif"); },
                    [](auto& h) { h[0] = Foreign(); }},
        FailureCase{"NoFrames",
                    [](const TempDir& d) { return d.File("out.gif"); },
                    [](auto& h) { h.clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImgctlTest, FramesOfDifferentSizesAreRefused) {
  TempDir dir;
  Handles handles(
      std::vector<cv::Mat>{cv::Mat(66, 88, CV_8UC3, cv::Scalar(1, 2, 3)),
                           cv::Mat(60, 88, CV_8UC3, cv::Scalar(1, 2, 3))});
  EXPECT_EQ(imgctl::WriteAnimatedGif(dir.File("x.gif").c_str(),
                                     handles.get().data(), 2, 10, nullptr),
            0);
}

TEST(ImgctlTest, CreateBitmapRefusesHeadersItCannotRead) {
  const uint8_t pixels[64] = {};
  // Starts from a valid 2x2 header and applies one change, so a refusal can be put down to that
  // change. The unmodified header is tried first to show that the baseline is accepted.
  auto make = [&](auto change) {
    imgctl::BitmapInfo info{};
    info.bmiHeader = {40, 2, 2, 1, 24, 0, 0, 0, 0, 0, 0};
    change(info.bmiHeader);
    return imgctl::CreateBitmap(&info, pixels);
  };
  auto ok = make([](auto&) {});
  EXPECT_NE(ok, nullptr);
  imgctl::ReleaseBitmap(ok);
  EXPECT_EQ(make([](auto& h) { h.biBitCount = 32; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biCompression = 1; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biPlanes = 2; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biWidth = 0; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biHeight = 0; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biSize = 12; }), nullptr);
  // The pixels would take 3 * 2^40 bytes, which is 0 modulo 2^32, so a size worked out in 32 bits
  // would look tiny. Only 64 bytes are supplied, so the refusal has to come before the pixels are
  // read.
  EXPECT_EQ(make([](auto& h) { h.biWidth = 1 << 20, h.biHeight = 1 << 20; }),
            nullptr);
  EXPECT_EQ(imgctl::CreateBitmap(nullptr, pixels), nullptr);
  // Releasing null, foreign or released handles does nothing.
  imgctl::ReleaseBitmap(nullptr);
  imgctl::ReleaseBitmap(Foreign());
  imgctl::ReleaseBitmap(ok);
}

TEST(ImgctlTest, BottomUpAndTopDownBitmapsShowTheSameImage) {
  // 2x2: top row red, green; bottom row blue, white.
  const uint8_t bottom_up[16] = {255, 0, 0,   255, 255, 255, 0, 0,
                                 0,   0, 255, 0,   255, 0,   0, 0};
  const uint8_t top_down[16] = {0,   0, 255, 0,   255, 0,   0, 0,
                                255, 0, 0,   255, 255, 255, 0, 0};
  TempDir dir;
  for (int sign : {1, -1}) {
    imgctl::BitmapInfo info{};
    // A height of 2 means the bottom row comes first, and -2 the top row; the array passed below
    // is chosen to match.
    info.bmiHeader = {40, 2, 2 * sign, 1, 24, 0, 0, 0, 0, 0, 0};
    imgctl::BitmapHandle h =
        imgctl::CreateBitmap(&info, sign > 0 ? bottom_up : top_down);
    const std::string path = dir.File("t.gif");
    ASSERT_NE(imgctl::WriteAnimatedGif(path.c_str(), &h, 1, 10, nullptr), 0);
    imgctl::ReleaseBitmap(h);
    const testing::DecodedGif gif = testing::ReadGif(path);
    ASSERT_EQ(gif.frames.size(), 1u);
    // Exact equality is asked for, as four colours fit in a GIF palette without loss. Vec3b is
    // blue, green, red, so (0, 0, 255) is red; an image shown upside down would have blue here.
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(1, 0), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(1, 1), cv::Vec3b(255, 255, 255));
  }
}

}  // namespace
}  // namespace globespin
