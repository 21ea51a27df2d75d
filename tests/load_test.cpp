// The loader: which decoder takes a file, and the general decoder's working
// image held to the image library's decode and resize.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace globespin
