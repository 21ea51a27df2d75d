// The loader: which decoder takes a file, and the general decoder's working
// image held to the image library's decode and resize.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "reference/reference_pipeline.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ImagesEqual;
using testing::TempDir;

TEST(LoadTest, SamplePanoramasLoadAsTheLibraryDecodesThem) {
  for (const char* name : {"taj-mahal.jpg"}) {
    const std::string path = std::string(SAMPLES_PATH) + "/" + name;
    cv::Mat work;
    ASSERT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk);
    EXPECT_EQ(work.size(), cv::Size(512, 256));
    EXPECT_TRUE(ImagesEqual(reference::WorkImage(path), work, name));
  }
}

// Files as the image library writes them, through the general decoder
// (TIFF, PAM) or the program's own.
TEST(LoadTest, OtherFormatsLoadAsTheLibraryDecodesThem) {
  TempDir dir;
  const cv::Mat image = testing::SyntheticPanorama({403, 201}, 4);
  for (const char* ext : {".png", ".tiff", ".bmp", ".ppm", ".pam"}) {
    const std::string path = dir.File(std::string("pano") + ext);
    ASSERT_TRUE(cv::imwrite(path, image));
    cv::Mat work;
    ASSERT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk) << ext;
    EXPECT_TRUE(ImagesEqual(reference::WorkImage(path), work, ext));
  }
}

// A grey image's working image is its reduction with the grey value in all
// three channels, from every decoder: that is not always the reduction of
// the one-channel image, which the image library rounds differently where
// a cubic sum is an exact half (a few pixels in ten thousand of noise).
TEST(LoadTest, GreyImagesReduceAsThreeEqualChannels) {
  cv::RNG rng(1);
  cv::Mat grey, three_channels;
  for (int width = 64; width < 1024 && three_channels.empty(); width += 4) {
    cv::Mat noise(width / 2, width, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    const cv::Size work(width / 4, width / 8);
    cv::Mat one, three, bgr;
    cv::resize(noise, one, work, 0, 0, cv::INTER_CUBIC);
    cv::cvtColor(noise, bgr, cv::COLOR_GRAY2BGR);
    cv::resize(bgr, three, work, 0, 0, cv::INTER_CUBIC);
    cv::Mat first;
    cv::extractChannel(three, first, 0);
    if (cv::norm(first, one, cv::NORM_INF) > 0) {
      grey = noise;
      three_channels = three;
    }
  }
  ASSERT_FALSE(grey.empty()) << "no image where the two reductions differ";
  TempDir dir;
  // PGM and PNG decoded by the program, TIFF by its plugin, PAM by the
  // general decoder.
  for (const char* ext : {".pgm", ".png", ".tiff", ".pam"}) {
    const std::string path = dir.File(std::string("grey") + ext);
    ASSERT_TRUE(cv::imwrite(path, grey));
    cv::Mat work;
    ASSERT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk) << ext;
    EXPECT_TRUE(ImagesEqual(three_channels, work, ext));
  }
}

// WebP, decoded row by row by libwebp: lossy and lossless, with and
// without alpha, odd sizes, the library's own decode and resize to the bit.
TEST(LoadTest, WebpLoadsAsTheLibraryDecodesIt) {
  TempDir dir;
  const cv::Mat colour = testing::SyntheticPanorama({601, 301}, 6);
  cv::Mat alpha;
  cv::cvtColor(colour, alpha, cv::COLOR_BGR2BGRA);
  for (int y = 0; y < alpha.rows; ++y) {
    for (int x = 0; x < alpha.cols; ++x) {
      alpha.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>(x ^ y);
    }
  }
  const struct {
    const char* name;
    const cv::Mat& image;
    int quality;  // over 100: lossless
  } cases[] = {{"lossy", colour, 80},
               {"lossy-alpha", alpha, 60},
               {"lossless", colour, 101},
               {"lossless-alpha", alpha, 101},
               {"lossy-small", colour(cv::Rect(0, 0, 7, 5)), 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".webp");
    ASSERT_TRUE(
        cv::imwrite(path, c.image, {cv::IMWRITE_WEBP_QUALITY, c.quality}));
    cv::Mat work;
    ASSERT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk);
    EXPECT_TRUE(ImagesEqual(reference::WorkImage(path), work, c.name));
  }
}

TEST(LoadTest, GreyImagesBecomeThreeEqualChannels) {
  TempDir dir;
  cv::Mat grey;
  cv::extractChannel(testing::SyntheticPanorama({400, 200}, 4), grey, 0);
  const std::string path = dir.File("grey.png");
  ASSERT_TRUE(cv::imwrite(path, grey));
  cv::Mat work;
  ASSERT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk);
  ASSERT_EQ(work.type(), CV_8UC3);
  // Repeated in three channels, then reduced.
  EXPECT_TRUE(ImagesEqual(reference::WorkImage(path), work, "grey"));
  std::vector<cv::Mat> planes;
  cv::split(work, planes);
  EXPECT_EQ(cv::norm(planes[0], planes[1], cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(planes[0], planes[2], cv::NORM_INF), 0);
}

// `bytes` through a pipe into LoadWorkImageFromDescriptor, a thread
// writing them while the loader reads.
LoadStatus LoadThroughPipe(const std::string& bytes, cv::Mat* work,
                           LoadDetails* details = nullptr) {
  int ends[2];
  if (pipe(ends) != 0) return LoadStatus::kLibraryError;
  std::thread writer([&] {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n =
          write(ends[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;  // the loader stopped reading
      done += static_cast<size_t>(n);
    }
    close(ends[1]);
  });
  const LoadStatus status =
      LoadWorkImageFromDescriptor(ends[0], work, {}, details);
  close(ends[0]);
  writer.join();
  return status;
}

// An input already open: a regular file read as its path would be, a pipe
// read into memory first, its bytes held within the decode budget and taken
// from it.
TEST(LoadTest, AnOpenInputIsReadLikeAFileWithinTheBudget) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path = SAMPLES_PATH "/taj-mahal.jpg";
  const std::string jpeg = testing::ReadFileBytes(path);
  cv::Mat expected;
  ASSERT_EQ(LoadWorkImage(path.c_str(), &expected), LoadStatus::kOk);

  cv::Mat from_file;
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);  // read from its start anyway
  ASSERT_EQ(LoadWorkImageFromDescriptor(fd, &from_file), LoadStatus::kOk);
  close(fd);
  EXPECT_TRUE(ImagesEqual(expected, from_file, "file"));

  cv::Mat from_pipe;
  LoadDetails details;
  ASSERT_EQ(LoadThroughPipe(jpeg, &from_pipe, &details), LoadStatus::kOk);
  EXPECT_TRUE(ImagesEqual(expected, from_pipe, "pipe"));
  EXPECT_EQ(details.file_bytes, jpeg.size());
  EXPECT_EQ(details.format, std::string("JPEG"));

  // A noise PNG of 4000x200 (2.4 MB), whose rows take 1 MB of the budget:
  // read from its path under a budget of 3 MB, refused from a pipe, where
  // its bytes leave less; a pipe past the budget is refused unread.
  TempDir dir;
  cv::Mat noise(200, 4000, CV_8UC3);
  cv::randu(noise, 0, 256);
  const std::string png_path = dir.File("noise.png");
  ASSERT_TRUE(cv::imwrite(png_path, noise));
  const std::string png = testing::ReadFileBytes(png_path);
  ASSERT_GT(png.size(), size_t{2} << 20);
  setenv(kMaxDecodeMegabytesVariable, "3", 1);
  cv::Mat work;
  EXPECT_EQ(LoadWorkImage(png_path.c_str(), &work), LoadStatus::kOk);
  EXPECT_EQ(LoadThroughPipe(png, &work), LoadStatus::kOverBudget);
  setenv(kMaxDecodeMegabytesVariable, "2", 1);
  EXPECT_EQ(LoadThroughPipe(png, &work), LoadStatus::kOverBudget);
  unsetenv(kMaxDecodeMegabytesVariable);
  EXPECT_EQ(LoadThroughPipe(png, &work), LoadStatus::kOk);
  EXPECT_EQ(LoadThroughPipe("", &work), LoadStatus::kUnreadable);
}

}  // namespace
}  // namespace globespin
