#include <avif/avif.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webp/demux.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "export/avif_boxes.h"
#include "export/avif_export.h"
#include "export/frame_error.h"
#include "export/gif_export.h"
#include "export/shown_gif.h"
#include "export/webp_export.h"
#include "export/webp_palette.h"
#include "gif/encode.h"
#include "platform/beside.h"
#include "tests/support/avif_reader.h"
#include "tests/support/gif_reader.h"
#include "tests/support/sample_frames.h"
#include "tests/support/test_util.h"
#include "tests/support/webp_reader.h"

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
  // Nonzero means success to the exporter, so a test that leaves this alone gets a writer that
  // works.
  int result = 1;
  int error = 0;  // errno as the writer leaves it
  std::vector<BitmapHandle> released;
};
// The fakes are plain functions without a context argument, so they find the current test's
// recorder here. It is null outside a running test.
Recorder* g_recorder = nullptr;

BitmapHandle FakeCreate(const BitmapInfo* info, const void* pixels) {
  const int w = info->bmiHeader.biWidth, h = info->bmiHeader.biHeight;
  // The size includes row padding: a width of 3 gives 9 bytes of pixels padded to 12, so two rows
  // take 24 bytes.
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
  // Takes the 1 off again, so "release 0" names the same bitmap as "create 0".
  g_recorder->calls.push_back(
      "release " + std::to_string(reinterpret_cast<uintptr_t>(handle) - 1));
  g_recorder->released.push_back(handle);
}

const ImgctlOps kFakeOps{FakeCreate, FakeWrite, FakeRelease};

class GifExportTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the log starts empty and the presets are
  // back at their defaults.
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
    // For two frames this gives create 0, create 1, write, release 0, release 1; for none, just
    // write.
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
  // An OR is zero only if each operand is, so one check covers three fields.
  EXPECT_EQ(h.biSizeImage | h.biClrUsed | h.biClrImportant, 0u);
  EXPECT_EQ(h.biXPelsPerMeter | h.biYPelsPerMeter, 0);
  const auto& q = recorder_.created[0].header.bmiColors[0];
  EXPECT_EQ(q.rgbBlue | q.rgbGreen | q.rgbRed | q.rgbReserved, 0);
}

TEST_F(GifExportTest, BufferHoldsTheFrameBottomUpWithBytesUnchanged) {
  cv::Mat frame(66, 88, CV_8UC3, cv::Scalar(1, 2, 3));
  // Four different corners, each with three different channel values, would show a missing
  // vertical flip, a mirrored row or swapped channels.
  frame.at<cv::Vec3b>(0, 0) = {10, 20, 30};    // top-left
  frame.at<cv::Vec3b>(65, 0) = {40, 50, 60};   // bottom-left
  frame.at<cv::Vec3b>(65, 87) = {70, 80, 90};  // bottom-right
  frame.at<cv::Vec3b>(0, 87) = {11, 12, 13};   // top-right
  ASSERT_EQ(WriteGifAnimation("x.gif", &frame, 1, 10, kFakeOps),
            ExportStatus::kOk);
  const std::vector<uint8_t>& b = recorder_.created[0].pixels;
  // Rows are 88 * 3 = 264 bytes, already a multiple of 4, and 66 * 264 = 17424. The assertion also
  // keeps the offsets read below in range.
  ASSERT_EQ(b.size(), 17424u);
  auto at = [&](size_t i) {
    return std::vector<int>{b[i], b[i + 1], b[i + 2]};
  };
  // The top row is stored last, at 65 * 264 = 17160. The last pixel of a row starts at 87 * 3 =
  // 261, which puts the top-right corner at 17421.
  EXPECT_EQ(at(17160), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(at(0), (std::vector<int>{40, 50, 60}));
  EXPECT_EQ(at(261), (std::vector<int>{70, 80, 90}));
  EXPECT_EQ(at(17421), (std::vector<int>{11, 12, 13}));
}

TEST_F(GifExportTest, RowPaddingOfTheImageIsNotCopied) {
  // A view into a wider image: rows 300 bytes apart, 264 of them pixels.
  cv::Mat wide(66, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Mat frame = wide(cv::Rect(0, 0, 88, 66));
  // The view shares memory with the wide image, so this leaves the 12 columns to its right white.
  // Copying across the row gap would bring in bytes of 255.
  frame.setTo(cv::Scalar(5, 6, 7));
  ASSERT_EQ(frame.step[0], 300u);
  ASSERT_EQ(WriteGifAnimation("x.gif", &frame, 1, 10, kFakeOps),
            ExportStatus::kOk);
  const std::vector<uint8_t>& b = recorder_.created[0].pixels;
  ASSERT_EQ(b.size(), 17424u);
  // 264 is a multiple of 3, so the 5, 6, 7 pattern runs on from row to row without a break.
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
  // Whether bitmaps are created and released. It is looked at only when the writer is expected to
  // be called.
  bool converts;
  bool writes;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CountCase.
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
  // A count of 0 expects a lone write, while a refused count expects no calls at all.
  EXPECT_EQ(recorder_.calls, c.writes ? ExpectedCalls(c.converts ? c.count : 0)
                                      : std::vector<std::string>{});
}

// 255 and 256 sit on either side of the limit. The two cases with count 0 differ only in the
// writer's result, which shows that it alone settles the outcome.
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
      {EMSGSIZE, ExportStatus::kOverMaxBytes},  // no file within the budget
      {EFBIG, ExportStatus::kWriteFailed},      // a file size limit
      {EACCES, ExportStatus::kWriteFailed},     // anything else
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
  // 65546 is 65536 + 10, so its low 16 bits hold 10.
  ASSERT_EQ(WriteGifAnimation("x.gif", frames.data(), 1, 65546, kFakeOps),
            ExportStatus::kOk);
  EXPECT_EQ(recorder_.delay, 10);
}

TEST_F(GifExportTest, FailedAllocationReleasesExactlyTheFramesBefore) {
  std::vector<cv::Mat> frames = Frames(3);
  // A frame header that claims about 3 TB of pixels, over a small buffer.
  static uint8_t tiny[16];
  // The Mat only borrows the 16 bytes. Its claimed size is 2^20 * 2^20 * 3 bytes, so the
  // allocation has to fail before any pixel is read.
  frames[2] = cv::Mat(1 << 20, 1 << 20, CV_8UC3, tiny);
  EXPECT_EQ(WriteGifAnimation("x.gif", frames.data(), 3, 10, kFakeOps),
            ExportStatus::kOutOfMemory);
  // There is no "create 2" and no "write": the export stops before the third bitmap exists, so
  // only two handles need releasing.
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"create 0", "create 1", "release 0",
                                      "release 1"}));
}

// Squared differences summed over the pixels: RGB over the three channels,
// luma (0.299 R + 0.587 G + 0.114 B) once a pixel.
TEST(FrameErrorTest, SumsSquaredDifferencesInRgbAndInLuma) {
  const cv::Mat source(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
  struct Case {
    const char* name;
    cv::Vec3b pixel;  // at (1, 2), blue-green-red
    double rgb, luma;
  } cases[] = {
      {"the same", {10, 20, 30}, 0, 0},
      {"blue +4", {14, 20, 30}, 16, 0.114 * 0.114 * 16},
      {"green -3, red +1",
       {10, 17, 31},
       10,
       (0.299 - 3 * 0.587) * (0.299 - 3 * 0.587)},
      {"grey +2 (luma +2)", {12, 22, 32}, 12, 4},
  };
  for (const Case& c : cases) {
    cv::Mat shown = source.clone();
    shown.at<cv::Vec3b>(1, 2) = c.pixel;
    const FrameError e = ErrorOf(source, shown);
    EXPECT_EQ(e.rgb, c.rgb) << c.name;
    EXPECT_NEAR(e.luma, c.luma, 1e-9) << c.name;
    EXPECT_NEAR(PsnrOf(e.rgb, 18),
                c.rgb ? 10 * std::log10(65025.0 * 18 / c.rgb) : 99, 1e-9)
        << c.name;
  }
}

// A frame of smooth colour with texture, as RGBA: many colours close
// together, which merging can take down to few.
cv::Mat TexturedRgba(int seed) {
  cv::Mat bgr = testing::SyntheticPanorama(cv::Size(88, 66), seed);
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return rgba;
}

// Each pixel's group by its colour's top bits: 8 x 8 x 4 groups.
std::vector<uint8_t> CoarseGroups(const cv::Mat& rgba) {
  std::vector<uint8_t> start(rgba.total());
  for (size_t p = 0; p < start.size(); ++p) {
    const uint8_t* px = rgba.ptr<uint8_t>() + 4 * p;
    start[p] = static_cast<uint8_t>((px[0] >> 5) << 5 | (px[1] >> 5) << 2 |
                                    px[2] >> 6);
  }
  return start;
}

// The error of showing every pixel in its palette colour, from the pixels.
FrameError ErrorOfPalette(const cv::Mat& rgba, const FramePalette& palette) {
  FrameError e;
  for (size_t p = 0; p < rgba.total(); ++p) {
    const uint8_t* px = rgba.ptr<uint8_t>() + 4 * p;
    const gif::Rgb& c = palette.colours[palette.index[p]];
    const int r = px[0] - c.r, g = px[1] - c.g, b = px[2] - c.b;
    e.rgb += r * r + g * g + b * b;
    const double y = LumaOf(b, g, r);
    e.luma += y * y;
  }
  return e;
}

// Merging keeps within both budgets, says its error exactly, and takes
// fewer colours the more the budget allows (one colour when it allows
// anything); further rounds only take it lower.
TEST(WebpPaletteTest, MergesAsFarAsTheBudgetAllows) {
  const cv::Mat rgba = TexturedRgba(3);
  const std::vector<uint8_t> start = CoarseGroups(rgba);
  const FramePalette unmerged =
      ReduceFramePalette(rgba.ptr<uint8_t>(), rgba.total(), start, {}, 1);
  size_t last = unmerged.colours.size() + 1;
  for (const double scale : {1.0, 1.5, 3.0, 10.0, 1e9}) {
    const FrameError budget{unmerged.error.rgb * scale,
                            unmerged.error.luma * scale};
    size_t colours = 0;
    for (const int rounds : {1, 3}) {
      const FramePalette p = ReduceFramePalette(
          rgba.ptr<uint8_t>(), rgba.total(), start, budget, rounds);
      const FrameError actual = ErrorOfPalette(rgba, p);
      EXPECT_EQ(p.error.rgb, actual.rgb) << scale << " " << rounds;
      EXPECT_NEAR(p.error.luma, actual.luma, 1e-6 * actual.luma + 1e-9);
      EXPECT_LE(p.error.rgb, budget.rgb) << scale << " " << rounds;
      EXPECT_LE(p.error.luma, budget.luma) << scale << " " << rounds;
      if (rounds == 1) colours = p.colours.size();
      EXPECT_LE(p.colours.size(), colours) << scale << " " << rounds;
    }
    EXPECT_LT(colours, last) << scale;
    last = colours;
  }
  EXPECT_EQ(last, 1u);
  // Beyond the budget from the start: nothing merges, each group keeps its
  // mean.
  const FramePalette tight =
      ReduceFramePalette(rgba.ptr<uint8_t>(), rgba.total(), start, {1, 1}, 3);
  EXPECT_EQ(tight.colours.size(), unmerged.colours.size());
  EXPECT_EQ(tight.error.rgb, unmerged.error.rgb);
}

// Shaping: within the budget whatever it allows; a screen that already
// shows the frame exactly is kept everywhere; a budget below the palette's
// own error keeps only the screen's pixels that show no worse.
TEST(WebpPaletteTest, ShapingKeepsWithinTheBudget) {
  const cv::Mat rgba = TexturedRgba(5);
  const std::vector<uint8_t> start = CoarseGroups(rgba);
  const FramePalette p =
      ReduceFramePalette(rgba.ptr<uint8_t>(), rgba.total(), start, {}, 1);
  cv::Mat exact, other;
  cv::cvtColor(rgba, exact, cv::COLOR_RGBA2BGR);
  cv::cvtColor(TexturedRgba(6), other, cv::COLOR_RGBA2BGR);
  size_t runs_at_own = 0;
  for (const double scale : {1.0, 1.3, 2.0}) {
    for (const cv::Mat* screen : {static_cast<const cv::Mat*>(nullptr),
                                  static_cast<const cv::Mat*>(&other)}) {
      const FrameError budget{p.error.rgb * scale, p.error.luma * scale};
      int step = 0;
      const ShapedFrame s =
          ShapeFrame(rgba.ptr<uint8_t>(), 88, 66, p,
                     screen ? screen->ptr<uint8_t>() : nullptr, budget, &step);
      EXPECT_LE(s.error.rgb, budget.rgb) << scale;
      EXPECT_LE(s.error.luma, budget.luma) << scale;
      size_t runs = 0;
      for (size_t q = 1; q < s.choice.size(); ++q) {
        runs += s.choice[q] == s.choice[q - 1];
        if (!screen) {
          EXPECT_NE(s.choice[q], kScreen);
        }
      }
      if (scale == 1.0 && !screen) runs_at_own = runs;
      if (scale > 1.0 && !screen) {
        EXPECT_GT(runs, runs_at_own) << scale;
      }
    }
  }
  int step = 3;
  const ShapedFrame kept = ShapeFrame(rgba.ptr<uint8_t>(), 88, 66, p,
                                      exact.ptr<uint8_t>(), p.error, &step);
  EXPECT_EQ(kept.error.rgb, 0);
  for (const uint16_t c : kept.choice) ASSERT_EQ(c, kScreen);
  const ShapedFrame strict =
      ShapeFrame(rgba.ptr<uint8_t>(), 88, 66, p, other.ptr<uint8_t>(),
                 {p.error.rgb / 2, p.error.luma / 2}, &step);
  EXPECT_LE(strict.error.rgb, p.error.rgb);
  for (size_t q = 0; q < strict.choice.size(); ++q) {
    if (strict.choice[q] != kScreen) {
      EXPECT_EQ(strict.choice[q], p.index[q]) << q;
    }
  }
}

// The bytes as a file `name` in `dir`, for the readers.
std::string Written(const testing::TempDir& dir, const std::string& name,
                    const std::vector<uint8_t>& bytes) {
  const std::string path = dir.File(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

// The frames of a WebP, exactly as its source frames.
::testing::AssertionResult ShowsExactly(const std::vector<uint8_t>& webp,
                                        const std::vector<cv::Mat>& frames) {
  const testing::TempDir dir;
  const testing::DecodedWebp decoded =
      testing::ReadWebp(Written(dir, "a.webp", webp));
  if (decoded.frames.size() != frames.size()) {
    return ::testing::AssertionFailure() << decoded.frames.size() << " frames";
  }
  for (size_t k = 0; k < frames.size(); ++k) {
    const ::testing::AssertionResult same = testing::ImagesEqual(
        frames[k], decoded.frames[k], "frame " + std::to_string(k));
    if (!same) return same;
  }
  return ::testing::AssertionSuccess();
}

// The export's reading of a GIF shows what giflib and a viewer show.
TEST(ShownGifTest, DecodesTheFramesAsAViewerShowsThem) {
  const std::vector<cv::Mat>& frames = testing::SampleFrames();
  const testing::RgbaFrames rgba(frames);
  const std::optional<std::vector<uint8_t>> gif =
      gif::EncodeGifAnimation(rgba.views(), kFrameDelay);
  ASSERT_TRUE(gif);
  const testing::TempDir dir;
  const testing::DecodedGif expected =
      testing::ReadGif(Written(dir, "a.gif", *gif));
  const std::optional<ShownGif> shown = DecodeGif(*gif);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->frames.size(), expected.frames.size());
  for (size_t k = 0; k < expected.frames.size(); ++k) {
    ASSERT_TRUE(testing::ImagesEqual(expected.frames[k], shown->frames[k],
                                     "frame " + std::to_string(k)));
  }
  EXPECT_GE(shown->palette.size(), 64u);
  EXPECT_FALSE(
      DecodeGif(std::vector<uint8_t>(gif->begin(), gif->begin() + 40)));
  EXPECT_FALSE(DecodeGif({'G', 'I', 'F'}));
}

// The sample's 60 frames as the export writes them, and the GIF of them.
struct WebpOfSample {
  std::vector<uint8_t> webp, gif;
  testing::DecodedWebp decoded;
  testing::DecodedGif gif_decoded;
};
const WebpOfSample& SampleWebp() {
  static const WebpOfSample sample = [] {
    WebpOfSample s;
    const std::vector<cv::Mat>& frames = testing::SampleFrames();
    const testing::RgbaFrames rgba(frames);
    s.gif = *gif::EncodeGifAnimation(rgba.views(), kFrameDelay);
    EXPECT_EQ(
        EncodeWebpAnimation(frames.data(), kFrameCount, kWebpFrameMs, &s.webp),
        ExportStatus::kOk);
    const testing::TempDir dir;
    s.decoded = testing::ReadWebp(Written(dir, "a.webp", s.webp));
    s.gif_decoded = testing::ReadGif(Written(dir, "a.gif", s.gif));
    return s;
  }();
  return sample;
}

// The round trip: a looping animation of every frame at 100 ms, each shown
// at least as faithfully as the GIF shows it, in RGB and in luma, in fewer
// bytes than the GIF.
// The GIF's PSNR that the AVIF is held to is that of the very file the GIF
// export writes, as giflib shows it.
TEST(ShownGifTest, TheGifsPsnrIsThatOfTheGifExportsFile) {
  testing::TempDir dir;
  const std::vector<cv::Mat>& frames = testing::SampleFrames();
  const std::string path = dir.File("pano.gif");
  ASSERT_EQ(
      WriteGifAnimation(path.c_str(), frames.data(), kFrameCount, kFrameDelay),
      ExportStatus::kOk);
  const testing::DecodedGif gif = testing::ReadGif(path);
  ASSERT_EQ(gif.frames.size(), frames.size());
  double sum = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    sum += PsnrOf(ErrorOf(frames[i], gif.frames[i]).rgb,
                  3.0 * static_cast<double>(frames[i].total()));
  }
  const std::optional<double> psnr =
      GifPsnrOf(frames.data(), kFrameCount, kWebpFrameMs);
  ASSERT_TRUE(psnr.has_value());
  EXPECT_NEAR(*psnr, sum / kFrameCount, 1e-9);
  EXPECT_GT(*psnr, 30.0);
}

TEST(WebpExportTest, ShowsEveryFrameAtLeastAsFaithfullyAsTheGif) {
  const WebpOfSample& s = SampleWebp();
  const std::vector<cv::Mat>& frames = testing::SampleFrames();
  ASSERT_TRUE(s.decoded.ok);
  EXPECT_EQ(s.decoded.canvas, cv::Size(kFrameWidth, kFrameHeight));
  EXPECT_EQ(s.decoded.loop_count, 0);
  EXPECT_EQ(s.decoded.delays, std::vector<int>(kFrameCount, 100));
  ASSERT_EQ(s.decoded.frames.size(), frames.size());
  ASSERT_EQ(s.gif_decoded.frames.size(), frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    const FrameError webp = ErrorOf(frames[k], s.decoded.frames[k]);
    const FrameError gif = ErrorOf(frames[k], s.gif_decoded.frames[k]);
    EXPECT_LE(webp.rgb, gif.rgb) << k;
    EXPECT_LE(webp.luma, gif.luma) << k;
  }
  EXPECT_LT(s.webp.size(), s.gif.size());
}

// The same frames give the same bytes: again, given the GIF instead of
// encoding it, and with both halves on the calling thread.
TEST(WebpExportTest, SameFramesSameBytesOnOneThreadOrTwo) {
  const WebpOfSample& s = SampleWebp();
  const std::vector<cv::Mat>& frames = testing::SampleFrames();
  auto encode = [&](const std::vector<uint8_t>* gif) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(EncodeWebpAnimation(frames.data(), kFrameCount, kWebpFrameMs,
                                  &bytes, {}, gif),
              ExportStatus::kOk);
    return bytes;
  };
  EXPECT_EQ(encode(nullptr), s.webp);
  EXPECT_EQ(encode(&s.gif), s.webp);
  const ScopedInlineBeside one_thread;
  EXPECT_EQ(encode(nullptr), s.webp);
}

// The kinds of frame chunk (VP8 lossy, VP8L lossless) of a WebP, in order.
std::string FrameKinds(const std::vector<uint8_t>& bytes) {
  const WebPData data{bytes.data(), bytes.size()};
  const std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(
      WebPDemux(&data), WebPDemuxDelete);
  std::string kinds;
  WebPIterator it;
  if (!demux || !WebPDemuxGetFrame(demux.get(), 1, &it)) return kinds;
  do {
    const bool lossless =
        it.fragment.size >= 4 && std::memcmp(it.fragment.bytes, "VP8L", 4) == 0;
    kinds += lossless ? 'L' : 'y';
  } while (WebPDemuxNextFrame(&it));
  WebPDemuxReleaseIterator(&it);
  return kinds;
}

// Eight frames of smooth colour, moving.
std::vector<cv::Mat> SmoothFrames() {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 8; ++i) {
    cv::Mat s(66, 88, CV_8UC3);
    for (int y = 0; y < 66; ++y) {
      for (int x = 0; x < 88; ++x) {
        s.at<cv::Vec3b>(y, x) = cv::Vec3b(
            static_cast<uint8_t>(60 + x + 2 * i),
            static_cast<uint8_t>(40 + 2 * y),
            static_cast<uint8_t>(128 + 60 * std::sin((x + 3 * i) / 9.0) *
                                           std::cos(y / 7.0)));
      }
    }
    frames.push_back(s);
  }
  return frames;
}

// Each frame is coded the smaller way: flat colours that the GIF shows
// exactly, losslessly (and exactly); smooth colour, which the GIF shows
// with error, lossily.
TEST(WebpExportTest, FlatColourIsCodedLosslesslySmoothColourLossily) {
  std::vector<cv::Mat> flat;
  for (int i = 0; i < 8; ++i) {
    cv::Mat f(66, 88, CV_8UC3, cv::Scalar(20, 160, 230));
    cv::rectangle(f, cv::Rect(10 + 7 * i, 9, 31, 23), cv::Scalar(200, 40, 30),
                  cv::FILLED);
    cv::circle(f, cv::Point(60, 40 - 3 * i), 15, cv::Scalar(30, 220, 40),
               cv::FILLED, cv::LINE_4);
    flat.push_back(f);
  }
  const std::vector<cv::Mat> smooth = SmoothFrames();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(EncodeWebpAnimation(flat.data(), 8, 100, &bytes),
            ExportStatus::kOk);
  EXPECT_EQ(FrameKinds(bytes), "LLLLLLLL");
  EXPECT_TRUE(ShowsExactly(bytes, flat));
  ASSERT_EQ(EncodeWebpAnimation(smooth.data(), 8, 100, &bytes),
            ExportStatus::kOk);
  EXPECT_EQ(FrameKinds(bytes), "yyyyyyyy");
}

// Every setting reaches the encoder: each gives other bytes than the
// defaults on frames where it matters (the lossy method where frames are
// lossy, the others on the sample, mostly lossless); a budget 3 dB tighter
// gives a larger file.
TEST(WebpExportTest, EachSettingReachesTheEncoder) {
  const std::vector<cv::Mat>& sample = testing::SampleFrames();
  const std::vector<cv::Mat> smooth = SmoothFrames();
  struct Case {
    const char* name;
    const std::vector<cv::Mat>* frames;
    WebpSettings settings;
  } cases[] = {
      {"lossy method 0", &smooth, {}},
      {"lossless quality 0", &sample, {}},
      {"3 rounds", &sample, {}},
      {"3 dB tighter", &sample, {}},
  };
  cases[0].settings.lossy_method = 0;
  cases[1].settings.lossless_quality = 0;
  cases[2].settings.palette_rounds = 3;
  cases[3].settings.target_offset_db = 3;
  auto encode = [](const std::vector<cv::Mat>& frames,
                   const WebpSettings& settings) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(
        EncodeWebpAnimation(frames.data(), static_cast<int>(frames.size()), 100,
                            &bytes, settings),
        ExportStatus::kOk);
    return bytes;
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> defaults = encode(*c.frames, {});
    const std::vector<uint8_t> bytes = encode(*c.frames, c.settings);
    EXPECT_NE(bytes, defaults) << c.name;
    if (c.settings.target_offset_db > 0) {
      EXPECT_GT(bytes.size(), defaults.size()) << c.name;
    }
  }
}

// A budget no palette reaches (60 dB tighter than the GIF's): every frame
// coded losslessly as it is.
TEST(WebpExportTest, FramesBeyondEveryPaletteAreCodedExactly) {
  const std::vector<cv::Mat>& all = testing::SampleFrames();
  const std::vector<cv::Mat> frames(all.begin(), all.begin() + 4);
  WebpSettings exact;
  exact.target_offset_db = 60;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(EncodeWebpAnimation(frames.data(), 4, 100, &bytes, exact),
            ExportStatus::kOk);
  EXPECT_EQ(FrameKinds(bytes), "LLLL");
  EXPECT_TRUE(ShowsExactly(bytes, frames));
}

// What the export refuses, and writes nothing for.
TEST(WebpExportTest, RefusesFramesItCannotCode) {
  const std::vector<cv::Mat>& sample = testing::SampleFrames();
  const WebpOfSample& s = SampleWebp();
  std::vector<cv::Mat> mixed(sample.begin(), sample.begin() + 2);
  mixed.push_back(cv::Mat(20, 30, CV_8UC3, cv::Scalar::all(7)));
  std::vector<cv::Mat> four_channels{cv::Mat(66, 88, CV_8UC4)};
  const std::vector<uint8_t> not_a_gif{'G', 'I', 'F', '8', '9', 'a'};
  struct Case {
    const char* name;
    const cv::Mat* frames;
    int count;
    const std::vector<uint8_t>* gif;
    ExportStatus expected;
  } cases[] = {
      {"no frames", sample.data(), 0, nullptr, ExportStatus::kBadCount},
      {"too many frames", sample.data(), kMaxExportFrames + 1, nullptr,
       ExportStatus::kBadCount},
      {"frames of two sizes", mixed.data(), 3, nullptr,
       ExportStatus::kWriteFailed},
      {"four channels", four_channels.data(), 1, nullptr,
       ExportStatus::kWriteFailed},
      {"a GIF of other frames", sample.data(), 10, &s.gif,
       ExportStatus::kWriteFailed},
      {"not a GIF", sample.data(), 2, &not_a_gif, ExportStatus::kWriteFailed},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(EncodeWebpAnimation(c.frames, c.count, 100, &bytes, {}, c.gif),
              c.expected)
        << c.name;
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3})) << c.name;
  }
}

// The sample's first `count` frames.
std::vector<cv::Mat> SampleFrames(int count) {
  const std::vector<cv::Mat>& all = testing::SampleFrames();
  return std::vector<cv::Mat>(all.begin(), all.begin() + count);
}

std::vector<uint8_t> EncodeAvif(const std::vector<cv::Mat>& frames,
                                const AvifSettings& settings,
                                AvifChoice* choice = nullptr) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(EncodeAvifAnimation(frames.data(), static_cast<int>(frames.size()),
                                100, &bytes, settings, choice),
            ExportStatus::kOk);
  return bytes;
}

// The mean over the frames of each frame's RGB PSNR; -1 when the counts
// differ.
double MeanPsnr(const std::vector<cv::Mat>& frames,
                const std::vector<cv::Mat>& decoded) {
  if (frames.size() != decoded.size()) return -1;
  double sum = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    sum += testing::Psnr(frames[i], decoded[i]);
  }
  return sum / frames.size();
}

TEST(AvifExportTest,
     SixtyFramesOf88x66ATenthOfASecondEachInOneLoopingSequence) {
  const std::vector<cv::Mat> frames = SampleFrames(60);
  const testing::DecodedAvif avif =
      testing::DecodeAvif(EncodeAvif(frames, AvifSettings{}));
  ASSERT_TRUE(avif.ok);
  EXPECT_EQ(avif.size, cv::Size(88, 66));
  ASSERT_EQ(avif.frames.size(), 60u);
  EXPECT_EQ(avif.delays_ms, std::vector<double>(60, 100.0));
  EXPECT_TRUE(avif.track.present);  // a sequence, not a still
  // 4:4:4 at full range, tagged as sRGB with the matrix used.
  EXPECT_EQ(avif.depth, 8);
  EXPECT_TRUE(avif.yuv444);
  EXPECT_TRUE(avif.full_range);
  EXPECT_EQ(avif.primaries, AVIF_COLOR_PRIMARIES_BT709);
  EXPECT_EQ(avif.transfer, AVIF_TRANSFER_CHARACTERISTICS_SRGB);
  EXPECT_EQ(avif.matrix, AVIF_MATRIX_COEFFICIENTS_BT601);
  // One key frame; the others predicted from the frames before them.
  std::vector<bool> keyframes(60, false);
  keyframes[0] = true;
  EXPECT_EQ(avif.keyframes, keyframes);
  // Forever, on every libavif, as libavif 1.x states it: an edit list
  // right after the track header that repeats one pass of the media (60
  // frames of 100 ms in milliseconds) from its start at rate 1, the track
  // and the movie of indefinite duration.
  EXPECT_TRUE(avif.track.edit_list);
  EXPECT_TRUE(avif.track.edit_list_after_header);
  EXPECT_TRUE(avif.track.repeats);
  EXPECT_EQ(avif.track.movie_timescale, 1000u);
  EXPECT_EQ(avif.track.segment_duration, 6000u);
  EXPECT_EQ(avif.track.media_time, 0);
  EXPECT_EQ(avif.track.media_rate, 1);
  EXPECT_EQ(avif.track.track_duration, UINT64_MAX);
  EXPECT_EQ(avif.track.movie_duration, UINT64_MAX);
#if AVIF_VERSION >= 1000000
  EXPECT_EQ(avif.repetition_count, AVIF_REPETITION_COUNT_INFINITE);
#endif
  // The still image that the file holds beside the sequence (its primary
  // item, placed by the item locations) is the first frame.
  const testing::DecodedAvif still =
      testing::DecodeAvif(EncodeAvif(frames, AvifSettings{}), true);
  ASSERT_TRUE(still.ok);
  ASSERT_EQ(still.frames.size(), 1u);
  EXPECT_TRUE(testing::ImagesEqual(still.frames[0], avif.frames[0], "still"));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_GT(testing::Psnr(frames[i], avif.frames[i]), 32.0) << "frame " << i;
  }
}

TEST(AvifExportTest, EachMatrixIsTaggedAndDecodesNearTheFrames) {
  const std::vector<cv::Mat> frames = SampleFrames(6);
  const struct {
    AvifMatrix matrix;
    int code;  // the matrix's CICP code point
  } cases[] = {
      {AvifMatrix::kIdentity, AVIF_MATRIX_COEFFICIENTS_IDENTITY},
      {AvifMatrix::kBt601, AVIF_MATRIX_COEFFICIENTS_BT601},
      {AvifMatrix::kBt709, AVIF_MATRIX_COEFFICIENTS_BT709},
  };
  for (const auto& c : cases) {
    AvifSettings settings;
    settings.matrix = c.matrix;
    settings.quantizer = 10;
    const testing::DecodedAvif avif =
        testing::DecodeAvif(EncodeAvif(frames, settings));
    ASSERT_TRUE(avif.ok) << c.code;
    EXPECT_EQ(avif.matrix, c.code);
    EXPECT_GT(MeanPsnr(frames, avif.frames), 38.0) << c.code;
  }
}

// The same frames and settings give the same bytes; each setting reaches
// the encoder.
TEST(AvifExportTest, SameFramesSameBytesAndEachSettingReachesTheEncoder) {
  const std::vector<cv::Mat> frames = SampleFrames(12);
  const std::vector<uint8_t> defaults = EncodeAvif(frames, {});
  ASSERT_FALSE(defaults.empty());
  // Also a second later: libavif's own time stamps are cleared.
  sleep(1);
  EXPECT_EQ(EncodeAvif(frames, {}), defaults);
  AvifSettings coarser, slower, keyed, identity;
  coarser.quantizer = 40;
  slower.speed = 4;
  keyed.keyframe_interval = 4;
  identity.matrix = AvifMatrix::kIdentity;
  EXPECT_LT(EncodeAvif(frames, coarser).size(), defaults.size());
  EXPECT_NE(EncodeAvif(frames, slower), defaults);
  EXPECT_NE(EncodeAvif(frames, identity), defaults);
  const testing::DecodedAvif avif =
      testing::DecodeAvif(EncodeAvif(frames, keyed));
  ASSERT_TRUE(avif.ok);
  for (size_t i = 0; i < 12; i += 4) EXPECT_TRUE(avif.keyframes[i]) << i;
}

// The quantizer search finds what bisection finds, on curves near a line
// and far from one, in few probes.
TEST(AvifExportTest, TheQuantizerSearchFindsWhatBisectionFinds) {
  const struct {
    const char* curve;
    double (*psnr)(int q);
  } curves[] = {
      {"photograph", [](int q) { return 45.0 - 0.6 * q + 0.004 * q * q; }},
      {"steep", [](int q) { return 60.0 - 1.5 * q; }},
      {"shallow", [](int q) { return 42.0 - 0.05 * q; }},
      {"step", [](int q) { return q < 37 ? 50.0 : 20.0; }},
      {"unchanged frames", [](int) { return 99.0; }},
  };
  for (const auto& c : curves) {
    for (double goal = 20.5; goal < 62; goal += 1.7) {
      int lo = 0, hi = 63;
      while (lo < hi) {
        const int q = (lo + hi + 1) / 2;
        if (c.psnr(q) >= goal) {
          lo = q;
        } else {
          hi = q - 1;
        }
      }
      int probes = 0;
      const int found = LargestQuantizerReaching(goal, [&](int q, double* p) {
        EXPECT_TRUE(q >= 1 && q <= 63) << q;
        ++probes;
        *p = c.psnr(q);
        return true;
      });
      EXPECT_EQ(found, lo) << c.curve << " at " << goal << " dB";
      EXPECT_LE(probes, 9) << c.curve << " at " << goal << " dB";
    }
  }
  // Near the first guess, on a curve like the photographs', few probes.
  int probes = 0;
  EXPECT_EQ(LargestQuantizerReaching(35.5,
                                     [&](int q, double* p) {
                                       ++probes;
                                       *p = 41.9 - 0.38 * q;
                                       return true;
                                     }),
            16);
  EXPECT_LE(probes, 4);
  // A failed encoding ends the search.
  EXPECT_EQ(LargestQuantizerReaching(30, [](int, double*) { return false; }),
            -1);
}

// With a target PSNR the quantizer is searched: the animation reaches the
// target (where any quantizer can), a higher target takes a finer quantizer
// and more bytes, and the search is repeatable.
TEST(AvifExportTest, ATargetPsnrIsReachedAndAHigherOneCostsMore) {
  const std::vector<cv::Mat> frames = SampleFrames(12);
  struct Run {
    AvifChoice choice;
    std::vector<uint8_t> bytes;
  };
  auto run = [&](double target) {
    AvifSettings settings;
    settings.target_psnr = target;
    Run r;
    r.bytes = EncodeAvif(frames, settings, &r.choice);
    const testing::DecodedAvif avif = testing::DecodeAvif(r.bytes);
    EXPECT_TRUE(avif.ok);
    // The PSNR it reports is the file's.
    EXPECT_NEAR(MeanPsnr(frames, avif.frames), r.choice.psnr, 1e-6) << target;
    EXPECT_GT(r.choice.sample_encodes, 0);
    return r;
  };
  const Run low = run(34), high = run(40);
  EXPECT_GE(low.choice.psnr, 34.0);
  EXPECT_GE(high.choice.psnr, 40.0);
  EXPECT_LT(high.choice.quantizer, low.choice.quantizer);
  EXPECT_GT(high.bytes.size(), low.bytes.size());
  EXPECT_EQ(run(34).bytes, low.bytes);
  // Beyond reach: the finest quantizer's animation, once.
  const Run beyond = run(90);
  EXPECT_EQ(beyond.choice.quantizer, 0);
  EXPECT_EQ(beyond.choice.full_encodes, 1);
  EXPECT_LT(beyond.choice.psnr, 90.0);
}

TEST(AvifExportTest, RefusesFramesAndSettingsOutsideItsContract) {
  const std::vector<cv::Mat> frames = SampleFrames(2);
  cv::Mat grey;
  cv::cvtColor(frames[1], grey, cv::COLOR_BGR2GRAY);
  const cv::Mat smaller = frames[1](cv::Rect(0, 0, 80, 60));
  AvifSettings real_time, coarse, threadless, unknown_option;
  real_time.speed = 7;
  coarse.quantizer = 64;
  threadless.threads = 0;
  unknown_option.codec_options = {{"no-such-option", "1"}};
  const struct {
    const char* name;
    std::vector<cv::Mat> frames;
    int count;
    AvifSettings settings;
    ExportStatus expected;
  } cases[] = {
      {"no frames", frames, 0, {}, ExportStatus::kBadCount},
      {"too many", frames, kMaxExportFrames + 1, {}, ExportStatus::kBadCount},
      {"grey frame", {frames[0], grey}, 2, {}, ExportStatus::kWriteFailed},
      {"sizes differ", {frames[0], smaller}, 2, {}, ExportStatus::kWriteFailed},
      {"real-time speed", frames, 2, real_time, ExportStatus::kWriteFailed},
      {"quantizer 64", frames, 2, coarse, ExportStatus::kWriteFailed},
      {"no thread", frames, 2, threadless, ExportStatus::kWriteFailed},
      {"unknown libaom option", frames, 2, unknown_option,
       ExportStatus::kWriteFailed},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(
        EncodeAvifAnimation(c.frames.data(), c.count, 100, &bytes, c.settings),
        c.expected)
        << c.name;
    EXPECT_TRUE(bytes.empty()) << c.name;
  }
}

// A small file laid out as libavif lays out an animated AVIF, for the box
// rewriting: 'ftyp', 'meta' with 'iloc', 'moov' with 'mvhd' and one 'trak'
// ('tkhd', 'mdia/mdhd', 'mdia/minf/stbl' with the chunk offsets), 'mdat'.
struct TinyAvif {
  bool mdat_first = false;   // 'mdat' before 'moov'
  bool wide_chunks = false;  // 'co64' in place of 'stco'
  bool item_base = false;    // 'iloc' version 1, the item placed by its base
};

std::vector<uint8_t> Be(uint64_t v, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> MakeBox(const char* type, const std::vector<uint8_t>& body,
                             int version = -1, uint32_t flags = 0) {
  const std::vector<uint8_t> full =
      version < 0 ? std::vector<uint8_t>{}
                  : Cat({Be(static_cast<uint64_t>(version), 1), Be(flags, 3)});
  const std::vector<uint8_t> name(type, type + 4);
  return Cat({Be(8 + full.size() + body.size(), 4), name, full, body});
}

// The file, with its media data's offset into `*data_at`.
std::vector<uint8_t> MakeTinyAvif(const TinyAvif& t, size_t* data_at) {
  const std::vector<uint8_t> payload = {'D', 'A', 'T', 'A'};
  auto build = [&](uint64_t at) {
    const auto ftyp = MakeBox("ftyp", Cat({{'a', 'v', 'i', 's'}, Be(0, 4)}));
    const auto iloc =
        t.item_base
            // Offsets and lengths of 4 bytes, a base of 4, no index; one
            // item, construction method 0, at the base.
            ? MakeBox(
                  "iloc",
                  Cat({Be(0x44, 1), Be(0x40, 1), Be(1, 2), Be(1, 2), Be(0, 2),
                       Be(0, 2), Be(at, 4), Be(1, 2), Be(0, 4), Be(4, 4)}),
                  1)
            : MakeBox("iloc",
                      Cat({Be(0x44, 1), Be(0, 1), Be(1, 2), Be(1, 2), Be(0, 2),
                           Be(1, 2), Be(at, 4), Be(4, 4)}),
                      0);
    const auto meta = MakeBox("meta", iloc, 0);
    // Version 0 headers: 4-byte times, timescale 1000, 6000 ticks long.
    const auto mvhd = MakeBox("mvhd",
                              Cat({Be(7, 4), Be(7, 4), Be(1000, 4), Be(6000, 4),
                                   std::vector<uint8_t>(80, 0)}),
                              0);
    const auto tkhd = MakeBox("tkhd",
                              Cat({Be(7, 4), Be(7, 4), Be(1, 4), Be(0, 4),
                                   Be(6000, 4), std::vector<uint8_t>(60, 0)}),
                              0, 1);
    const auto mdhd = MakeBox(
        "mdhd", Cat({Be(7, 4), Be(7, 4), Be(1000, 4), Be(6000, 4), Be(0, 4)}),
        0);
    const auto chunks = t.wide_chunks
                            ? MakeBox("co64", Cat({Be(1, 4), Be(at, 8)}), 0)
                            : MakeBox("stco", Cat({Be(1, 4), Be(at, 4)}), 0);
    const auto trak = MakeBox(
        "trak",
        Cat({tkhd,
             MakeBox("mdia",
                     Cat({mdhd, MakeBox("minf", MakeBox("stbl", chunks))}))}));
    const auto moov = MakeBox("moov", Cat({mvhd, trak}));
    const auto mdat = MakeBox("mdat", payload);
    return t.mdat_first ? Cat({ftyp, meta, mdat, moov})
                        : Cat({ftyp, meta, moov, mdat});
  };
  // The offset depends only on the boxes' sizes, not on the offsets.
  const std::vector<uint8_t> first = build(0);
  const std::string text(first.begin(), first.end());
  *data_at = text.find("DATA");
  return build(*data_at);
}

// The loop is stated by an edit list added after the track header; the
// boxes that hold it grow, and every offset into the media data follows it
// (or stays, where the data comes before the new box). Stating it again
// changes nothing; a file that is not such a sequence is left as it was.
TEST(AvifBoxesTest, TheLoopIsAddedAndTheOffsetsFollowTheData) {
  const TinyAvif cases[] = {
      {false, false, false}, {false, true, false}, {false, false, true},
      {true, false, false},  {true, true, true},
  };
  for (const TinyAvif& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "mdat first " << c.mdat_first << ", co64 " << c.wide_chunks
                 << ", item base " << c.item_base);
    size_t data_at = 0;
    const std::vector<uint8_t> original = MakeTinyAvif(c, &data_at);
    std::vector<uint8_t> bytes = original;
    ASSERT_TRUE(StateAvifLoop(&bytes));
    ASSERT_EQ(bytes.size(), original.size() + 44);
    const testing::SequenceTrack track = testing::ReadTrack(bytes);
    EXPECT_TRUE(track.edit_list);
    EXPECT_TRUE(track.edit_list_after_header);
    EXPECT_TRUE(track.repeats);
    EXPECT_EQ(track.segment_duration, 6000u);
    EXPECT_EQ(track.media_time, 0);
    EXPECT_EQ(track.media_rate, 1);
    EXPECT_EQ(track.track_duration, UINT32_MAX);  // version 0 headers
    EXPECT_EQ(track.movie_duration, UINT32_MAX);
    // Where the data is now, and what every offset says.
    const std::string text(bytes.begin(), bytes.end());
    const size_t moved = text.find("DATA");
    EXPECT_EQ(moved, c.mdat_first ? data_at : data_at + 44);
    const testing::BoxOffsets offsets = testing::ReadOffsets(bytes);
    EXPECT_EQ(offsets.chunks, std::vector<uint64_t>{moved});
    EXPECT_EQ(offsets.items, std::vector<uint64_t>{moved});
    const std::vector<uint8_t> once = bytes;
    EXPECT_TRUE(StateAvifLoop(&bytes));
    EXPECT_EQ(bytes, once);
  }
  // Not a sequence: no track, a box that runs past its parent.
  size_t data_at = 0;
  const std::vector<uint8_t> good = MakeTinyAvif({}, &data_at);
  const std::string text(good.begin(), good.end());
  std::vector<uint8_t> trackless = good, overrun = good;
  trackless[text.find("trak")] = 'x';
  overrun[text.find("mdia") - 1] += 100;
  for (const std::vector<uint8_t>& bad : {trackless, overrun}) {
    std::vector<uint8_t> bytes = bad;
    EXPECT_FALSE(StateAvifLoop(&bytes));
    EXPECT_EQ(bytes, bad);
  }
}

TEST(AvifExportTest, WritesTheFileWholeOrLeavesThePathAsItWas) {
  testing::TempDir dir;
  const std::vector<cv::Mat> frames = SampleFrames(2);
  const std::string earlier = dir.File("earlier.avif");
  std::ofstream(earlier) << "an earlier thumbnail";
  std::filesystem::create_directory(dir.File("sub"));
  const struct {
    std::string path;
    int count;
    ExportStatus expected;
  } failures[] = {
      {dir.File("none/out.avif"), 2, ExportStatus::kWriteFailed},
      {dir.File("sub"), 2, ExportStatus::kWriteFailed},  // a directory
      {earlier, 0, ExportStatus::kBadCount},             // the encoder refuses
  };
  for (const auto& f : failures) {
    EXPECT_EQ(WriteAvifAnimation(f.path.c_str(), frames.data(), f.count, 100),
              f.expected)
        << f.path;
  }
  EXPECT_EQ(testing::ReadFileBytes(earlier), "an earlier thumbnail");
  EXPECT_EQ(testing::Strays(dir.path(), {"earlier.avif", "sub"}),
            std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("sub")));
  // A write that succeeds replaces the earlier file with the encoder's bytes.
  ASSERT_EQ(WriteAvifAnimation(earlier.c_str(), frames.data(), 2, 100),
            ExportStatus::kOk);
  const std::string written = testing::ReadFileBytes(earlier);
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()),
            EncodeAvif(frames, {}));
  EXPECT_EQ(testing::ReadAvif(earlier).frames.size(), 2u);
}

}  // namespace
}  // namespace globespin
