#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "export/gif_export.h"
#include "export/webp_export.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using imgctl::BitmapHandle;
using imgctl::BitmapInfo;

// A stand-in for the imgctl layer that records every call.
struct Recorder {
  struct Created {
    BitmapInfo header;
    std::vector<uint8_t> pixels;  // copied at the call
    const void* buffer;
  };
  std::vector<std::string> calls;
  std::vector<Created> created;
  std::vector<BitmapHandle> written;
  std::string path;
  int count = -1;
  uint16_t delay = 0;
  uint64_t max_bytes = 0;  // UINT64_MAX: no options given
  int result = 1;
  int error = 0;  // errno as the writer leaves it
  std::vector<BitmapHandle> released;
};
Recorder* g_recorder = nullptr;

BitmapHandle FakeCreate(const BitmapInfo* info, const void* pixels) {
  const int w = info->bmiHeader.biWidth, h = info->bmiHeader.biHeight;
  const size_t size = imgctl::DibRowBytes(w) * h;
  const auto* p = static_cast<const uint8_t*>(pixels);
  g_recorder->created.push_back(
      {*info, std::vector<uint8_t>(p, p + size), pixels});
  g_recorder->calls.push_back("create " +
                              std::to_string(g_recorder->created.size() - 1));
  // Handles are numbered from 1, and never dereferenced.
  return reinterpret_cast<BitmapHandle>(g_recorder->created.size());
}

int FakeWrite(const char* path, const BitmapHandle* handles, int count,
              uint16_t delay, const imgctl::AnimationOptions* options) {
  g_recorder->calls.push_back("write");
  g_recorder->max_bytes = options ? options->max_bytes : UINT64_MAX;
  g_recorder->path = path;
  g_recorder->written.assign(handles, handles + count);
  g_recorder->count = count;
  g_recorder->delay = delay;
  errno = g_recorder->error;
  return g_recorder->result;
}

void FakeRelease(BitmapHandle handle) {
  g_recorder->calls.push_back(
      "release " + std::to_string(reinterpret_cast<uintptr_t>(handle) - 1));
  g_recorder->released.push_back(handle);
}

const ImgctlOps kFakeOps{FakeCreate, FakeWrite, FakeRelease};

class GifExportTest : public ::testing::Test {
 protected:
  void SetUp() override { g_recorder = &recorder_; }
  void TearDown() override { g_recorder = nullptr; }

  static std::vector<cv::Mat> Frames(int n) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < n; ++i) {
      frames.push_back(testing::SyntheticPanorama(cv::Size(88, 66), i));
    }
    return frames;
  }

  // The calls of a full export of n frames.
  static std::vector<std::string> ExpectedCalls(int n, bool write = true) {
    std::vector<std::string> calls;
    for (int i = 0; i < n; ++i) calls.push_back("create " + std::to_string(i));
    if (write) calls.push_back("write");
    for (int i = 0; i < n; ++i) calls.push_back("release " + std::to_string(i));
    return calls;
  }

  Recorder recorder_;
};

TEST_F(GifExportTest, ConvertsEveryFrameThenWritesOnceThenReleasesInOrder) {
  const std::vector<cv::Mat> frames = Frames(60);
  EXPECT_EQ(WriteGifAnimation("out/pano.jpg.thumbnail.gif", frames.data(), 60,
                              10, kFakeOps),
            ExportStatus::kOk);
  EXPECT_EQ(recorder_.calls, ExpectedCalls(60));
  EXPECT_EQ(recorder_.path, "out/pano.jpg.thumbnail.gif");
  EXPECT_EQ(recorder_.count, 60);
  EXPECT_EQ(recorder_.delay, 10);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(recorder_.written[i], reinterpret_cast<BitmapHandle>(i + 1));
  }

  const auto& h = recorder_.created[0].header.bmiHeader;
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 88);
  EXPECT_EQ(h.biHeight, 66);  // positive: bottom-up
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biCompression, 0u);
  EXPECT_EQ(h.biSizeImage | h.biClrUsed | h.biClrImportant, 0u);
  EXPECT_EQ(h.biXPelsPerMeter | h.biYPelsPerMeter, 0);
  const auto& q = recorder_.created[0].header.bmiColors[0];
  EXPECT_EQ(q.rgbBlue | q.rgbGreen | q.rgbRed | q.rgbReserved, 0);
}

TEST_F(GifExportTest, BufferHoldsTheFrameBottomUpWithBytesUnchanged) {
  cv::Mat frame(66, 88, CV_8UC3, cv::Scalar(1, 2, 3));
  frame.at<cv::Vec3b>(0, 0) = {10, 20, 30};    // top-left
  frame.at<cv::Vec3b>(65, 0) = {40, 50, 60};   // bottom-left
  frame.at<cv::Vec3b>(65, 87) = {70, 80, 90};  // bottom-right
  frame.at<cv::Vec3b>(0, 87) = {11, 12, 13};   // top-right
  ASSERT_EQ(WriteGifAnimation("x.gif", &frame, 1, 10, kFakeOps),
            ExportStatus::kOk);
  const std::vector<uint8_t>& b = recorder_.created[0].pixels;
  ASSERT_EQ(b.size(), 17424u);
  auto at = [&](size_t i) {
    return std::vector<int>{b[i], b[i + 1], b[i + 2]};
  };
  EXPECT_EQ(at(17160), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(at(0), (std::vector<int>{40, 50, 60}));
  EXPECT_EQ(at(261), (std::vector<int>{70, 80, 90}));
  EXPECT_EQ(at(17421), (std::vector<int>{11, 12, 13}));
}

TEST_F(GifExportTest, RowPaddingOfTheImageIsNotCopied) {
  // A view into a wider image: rows 300 bytes apart, 264 of them pixels.
  cv::Mat wide(66, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Mat frame = wide(cv::Rect(0, 0, 88, 66));
  frame.setTo(cv::Scalar(5, 6, 7));
  ASSERT_EQ(frame.step[0], 300u);
  ASSERT_EQ(WriteGifAnimation("x.gif", &frame, 1, 10, kFakeOps),
            ExportStatus::kOk);
  const std::vector<uint8_t>& b = recorder_.created[0].pixels;
  ASSERT_EQ(b.size(), 17424u);
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], 5 + i % 3) << i;
}

TEST_F(GifExportTest, RowsThatAreNotAMultipleOfFourBytesArePadded) {
  cv::Mat frame(2, 3, CV_8UC3, cv::Scalar(9, 9, 9));  // 9-byte rows
  ASSERT_EQ(WriteGifAnimation("x.gif", &frame, 1, 10, kFakeOps),
            ExportStatus::kOk);
  EXPECT_EQ(recorder_.created[0].pixels,
            (std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0,  //
                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0}));
}

struct CountCase {
  int count;
  int writer_result;
  ExportStatus expected;
  bool converts;
  bool writes;
};
void PrintTo(const CountCase& c, std::ostream* os) {
  *os << "count " << c.count << ", writer " << c.writer_result;
}

class GifExportCountTest : public GifExportTest,
                           public ::testing::WithParamInterface<CountCase> {};

TEST_P(GifExportCountTest, ResultAndCallsFollowCountAndWriter) {
  const CountCase& c = GetParam();
  recorder_.result = c.writer_result;
  const std::vector<cv::Mat> frames = Frames(std::max(c.count, 0));
  EXPECT_EQ(WriteGifAnimation("x.gif", frames.data(), c.count, 10, kFakeOps),
            c.expected);
  EXPECT_EQ(recorder_.calls, c.writes ? ExpectedCalls(c.converts ? c.count : 0)
                                      : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GifExportCountTest,
    ::testing::Values(
        CountCase{255, 1, ExportStatus::kOk, true, true},  // the largest count
        CountCase{256, 1, ExportStatus::kBadCount, false,
                  false},  // refused up front
        CountCase{-1, 1, ExportStatus::kBadCount, false, false},
        CountCase{0, 1, ExportStatus::kOk, false, true},  // the writer decides
        CountCase{0, 0, ExportStatus::kWriteFailed, false, true},
        CountCase{60, 0, ExportStatus::kWriteFailed, true,
                  true}));  // writer fails: all released

TEST_F(GifExportTest, TheWritersErrnoTellsWhyItFailed) {
  const struct {
    int error;
    ExportStatus expected;
  } cases[] = {
      {EMFILE, ExportStatus::kNoDescriptors},  // the process's descriptors
      {ENFILE, ExportStatus::kNoDescriptors},  // the system's
      {ENOMEM, ExportStatus::kOutOfMemory},
      {EFBIG, ExportStatus::kOverMaxBytes},  // no file within the budget
      {EACCES, ExportStatus::kWriteFailed},  // anything else
      {0, ExportStatus::kWriteFailed},
  };
  const std::vector<cv::Mat> frames = Frames(2);
  recorder_.result = 0;
  for (const auto& c : cases) {
    recorder_.error = c.error;
    EXPECT_EQ(WriteGifAnimation("x.gif", frames.data(), 2, 10, kFakeOps),
              c.expected)
        << "errno " << c.error;
  }
  // A writer that succeeds is believed whatever errno holds.
  recorder_.result = 1;
  recorder_.error = ENOMEM;
  EXPECT_EQ(WriteGifAnimation("x.gif", frames.data(), 2, 10, kFakeOps),
            ExportStatus::kOk);
}

TEST_F(GifExportTest, TheByteBudgetIsPassedOn) {
  const std::vector<cv::Mat> frames = Frames(1);
  ASSERT_EQ(WriteGifAnimation("x.gif", frames.data(), 1, 10, kFakeOps),
            ExportStatus::kOk);
  EXPECT_EQ(recorder_.max_bytes, 0u);  // none unless asked
  ASSERT_EQ(
      WriteGifAnimation("x.gif", frames.data(), 1, 10, kFakeOps, {123456}),
      ExportStatus::kOk);
  EXPECT_EQ(recorder_.max_bytes, 123456u);
}

TEST_F(GifExportTest, OnlyTheLow16BitsOfTheDelayArePassedOn) {
  const std::vector<cv::Mat> frames = Frames(1);
  ASSERT_EQ(WriteGifAnimation("x.gif", frames.data(), 1, 65546, kFakeOps),
            ExportStatus::kOk);
  EXPECT_EQ(recorder_.delay, 10);
}

TEST_F(GifExportTest, FailedAllocationReleasesExactlyTheFramesBefore) {
  std::vector<cv::Mat> frames = Frames(3);
  // A frame header that claims about 3 TB of pixels, over a small buffer.
  static uint8_t tiny[16];
  frames[2] = cv::Mat(1 << 20, 1 << 20, CV_8UC3, tiny);
  EXPECT_EQ(WriteGifAnimation("x.gif", frames.data(), 3, 10, kFakeOps),
            ExportStatus::kOutOfMemory);
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"create 0", "create 1", "release 0",
                                      "release 1"}));
}

// Frames of hard colour edges, where every one of the settings below changes
// the bytes: the same settings give the same bytes, and a setting that did
// not reach the encoder (sharp YUV once did not, on frames imported straight
// to YUV) gives the defaults' bytes.
TEST(WebpExportTest, SameSettingsSameBytesAndEachSettingReachesTheEncoder) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 3; ++i) {
    cv::Mat frame(66, 88, CV_8UC3, cv::Scalar(20, 160, 230));
    cv::rectangle(frame, cv::Rect(10 + 7 * i, 9, 31, 23),
                  cv::Scalar(200, 40, 30), cv::FILLED);
    cv::circle(frame, cv::Point(60, 40 - 3 * i), 15, cv::Scalar(30, 220, 40),
               cv::FILLED);
    frames.push_back(frame);
  }
  auto encode = [&](const WebpSettings& settings) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(EncodeWebpAnimation(frames.data(), 3, 100, &bytes, settings),
              ExportStatus::kOk);
    return bytes;
  };
  const std::vector<uint8_t> defaults = encode({});
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(encode({}), defaults);
  WebpSettings sharp, smallest, lossless;
  sharp.sharp_yuv = true;
  smallest.method = 6;
  lossless.lossless = true;
  for (const WebpSettings& settings : {sharp, smallest, lossless}) {
    const std::vector<uint8_t> bytes = encode(settings);
    EXPECT_FALSE(bytes.empty());
    EXPECT_NE(bytes, defaults);
  }
}

}  // namespace
}  // namespace globespin
