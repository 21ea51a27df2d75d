#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "gif/colour_search.h"
#include "gif/encode.h"
#include "gif/lzw_encoder.h"
#include "platform/vector_extensions.h"
#include "tests/support/gif_reader.h"
#include "tests/support/sample_frames.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::SampleFrames;
using testing::TempDir;

// The code stream giflib's encoder writes for `indices` as one image of a
// GIF whose colour table has 2^bits entries: the image data's sub-blocks,
// joined.
std::vector<uint8_t> GiflibCodes(const std::vector<uint8_t>& indices,
                                 int bits) {
  std::vector<uint8_t> file;
  auto append = [](GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&file, append, &error);
  ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
  const int width =
      static_cast<int>(indices.size() <= 65535 ? indices.size() : 1000);
  const int height = static_cast<int>(indices.size()) / width;
  EXPECT_EQ(static_cast<size_t>(width) * height, indices.size());
  EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr), GIF_OK);
  EXPECT_EQ(EGifPutLine(gif, const_cast<GifPixelType*>(indices.data()),
                        static_cast<int>(indices.size())),
            GIF_OK);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  // Header, screen, colour table, image descriptor, minimum code size.
  size_t at = 13 + 3 * (size_t{1} << bits) + 10;
  EXPECT_EQ(file[at], std::max(bits, 2));
  std::vector<uint8_t> codes;
  for (++at; file[at] != 0; at += file[at] + 1) {
    codes.insert(codes.end(), file.begin() + at + 1,
                 file.begin() + at + 1 + file[at]);
  }
  return codes;
}

// `count` frames of 88x66 noise drawn by cv::RNG(seed) from `distribution`
// with parameters a and b (as cv::RNG::fill takes them).
std::vector<cv::Mat> NoiseFrames(int count, uint64_t seed, int distribution,
                                 double a, double b) {
  std::vector<cv::Mat> frames(count);
  cv::RNG rng(seed);
  for (cv::Mat& f : frames) {
    f.create(66, 88, CV_8UC3);
    rng.fill(f, distribution, a, b);
  }
  return frames;
}

// Decodes an encoded animation, written to `path` first for giflib.
testing::DecodedGif DecodeEncoded(const std::vector<uint8_t>& bytes,
                                  const std::string& path) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return testing::ReadGif(path);
}

// The encoder's use of vector instructions changes nothing in the file: on
// the sample's frames, on them dimmed to a sixth (a palette dense in dark
// colours: long candidate lists, halved cells, many entries a pixel may
// take), and on noise, where distance ties between palette entries are
// common.
TEST(GifEncodeTest, VectorExtensionsGiveTheSameBytes) {
  const std::vector<cv::Mat> noise =
      NoiseFrames(12, 7, cv::RNG::UNIFORM, 0, 256);
  const std::vector<cv::Mat> dim = [] {
    std::vector<cv::Mat> frames(SampleFrames().size());
    for (size_t k = 0; k < frames.size(); ++k) {
      SampleFrames()[k].convertTo(frames[k], -1, 1.0 / 6);
    }
    return frames;
  }();
  for (const auto* frames : {&SampleFrames(), &dim, &noise}) {
    const testing::RgbaFrames rgba(*frames);
    std::vector<uint8_t> bytes[2];
    for (const bool extensions : {true, false}) {
      const ScopedVectorExtensions use(extensions);
      const auto encoded = gif::EncodeGifAnimation(rgba.views(), 10);
      ASSERT_TRUE(encoded);
      bytes[extensions] = *encoded;
    }
    EXPECT_FALSE(bytes[0].empty());
    EXPECT_TRUE(bytes[0] == bytes[1]);
  }
}

// Whatever the lossy threshold, a pixel is shown no farther from its true
// colour (squared distance) than the nearest palette entry plus the
// threshold, or plus the bias for keeping the screen where that is larger.
// The palette is the file's colour table up to the transparent index.
class GifLossyBoundTest : public ::testing::TestWithParam<int> {};

TEST_P(GifLossyBoundTest, EveryPixelStaysWithinItsThreshold) {
  const std::vector<cv::Mat> noise =
      NoiseFrames(6, 11, cv::RNG::NORMAL, 128, 40);
  gif::EncodeOptions options;
  options.choose_per_input = false;
  options.lossy_threshold = GetParam();
  TempDir dir;
  for (const auto* frames : {&SampleFrames(), &noise}) {
    const testing::RgbaFrames rgba(*frames);
    const auto bytes = gif::EncodeGifAnimation(rgba.views(), 10, options);
    ASSERT_TRUE(bytes);
    // The transparent index is in the second frame's control block.
    const uint8_t kControl[] = {0x21, 0xF9, 0x04};
    auto control = std::search(bytes->begin(), bytes->end(),
                               std::begin(kControl), std::end(kControl));
    control = std::search(control + 1, bytes->end(), std::begin(kControl),
                          std::end(kControl));
    ASSERT_LT(control + 6, bytes->end());
    const int entries = control[6];
    const auto gif = DecodeEncoded(*bytes, dir.File("bound.gif"));
    ASSERT_EQ(gif.frames.size(), frames->size());
    int worst_excess = INT32_MIN;
    for (size_t k = 0; k < frames->size(); ++k) {
      for (int y = 0; y < 66; ++y) {
        for (int x = 0; x < 88; ++x) {
          const cv::Vec3b s = (*frames)[k].at<cv::Vec3b>(y, x);
          auto distance = [&](int r, int g, int b) {
            return (s[2] - r) * (s[2] - r) + (s[1] - g) * (s[1] - g) +
                   (s[0] - b) * (s[0] - b);
          };
          int nearest = INT32_MAX;
          for (int i = 0; i < entries; ++i) {
            const uint8_t* c = bytes->data() + 13 + 3 * i;
            nearest = std::min(nearest, distance(c[0], c[1], c[2]));
          }
          const cv::Vec3b d = gif.frames[k].at<cv::Vec3b>(y, x);
          worst_excess =
              std::max(worst_excess, distance(d[2], d[1], d[0]) - nearest);
        }
      }
    }
    EXPECT_LE(worst_excess, std::max(GetParam(), options.keep_bias));
    // Without a threshold the bound is reached only by kept pixels.
    if (GetParam() == 0) {
      EXPECT_GE(worst_excess, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, GifLossyBoundTest,
                         ::testing::Values(0, 60, 300, 5000));

// Whether the GIF has frames that keep the screen: a transparent index in
// some frame's control block.
bool KeepsTheScreen(const std::vector<uint8_t>& gif) {
  const uint8_t kControl[] = {0x21, 0xF9, 0x04};
  for (auto at = gif.begin();;) {
    at = std::search(at, gif.end(), std::begin(kControl), std::end(kControl));
    if (gif.end() - at < 4) return false;
    if (at[3] & 1) return true;
    ++at;
  }
}

// Frames that repeat the screen keep it (a transparent index from the
// second frame on) when the choice is left to the encoder, and never when
// keeping the screen is switched off; either way the file shows the frames.
TEST(GifEncodeTest, KeepsTheScreenWhereFramesRepeatItUnlessSwitchedOff) {
  const std::vector<cv::Mat> still(
      12, NoiseFrames(1, 5, cv::RNG::UNIFORM, 0, 256)[0]);
  const testing::RgbaFrames rgba(still);
  gif::EncodeOptions off;
  off.choose_per_input = false;
  off.keep_screen = false;
  const struct {
    gif::EncodeOptions options;
    bool keeps;
  } cases[] = {{gif::EncodeOptions{}, true}, {off, false}};
  TempDir dir;
  for (const auto& c : cases) {
    const auto bytes = gif::EncodeGifAnimation(rgba.views(), 10, c.options);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(KeepsTheScreen(*bytes), c.keeps);
    const auto gif = DecodeEncoded(*bytes, dir.File("still.gif"));
    ASSERT_EQ(gif.frames.size(), still.size());
    // The last frame is shown as well as the first.
    EXPECT_GT(testing::Psnr(still.back(), gif.frames.back()),
              testing::Psnr(still[0], gif.frames[0]) - 0.5);
  }
}

// A byte budget: a file within it, decoding to the sixty frames of 88x66
// at a tenth of a second each, looping; the very file of no budget when
// that fits; nothing (EFBIG) when even the smallest setting does not fit.
// On the sample's frames, which the per-input choice encodes without
// keeping the screen (so the smaller palettes fill their tables), and on a
// still frame, where it keeps it.
struct BudgetCase {
  const char* name;
  bool still;
  uint64_t max_bytes;  // 0: the size of the file of no budget
  bool fits;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class GifBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(GifBudgetTest, StaysWithinTheBudgetOrGivesNothing) {
  const BudgetCase& c = GetParam();
  const std::vector<cv::Mat> still(
      60, NoiseFrames(1, 3, cv::RNG::NORMAL, 128, 50)[0]);
  const std::vector<cv::Mat>& frames = c.still ? still : SampleFrames();
  const testing::RgbaFrames rgba(frames);
  const auto unbudgeted = gif::EncodeGifAnimation(rgba.views(), 10);
  ASSERT_TRUE(unbudgeted);
  EXPECT_EQ(KeepsTheScreen(*unbudgeted), c.still);
  gif::EncodeOptions options;
  options.max_bytes = c.max_bytes ? c.max_bytes : unbudgeted->size();
  errno = 0;
  const auto bytes = gif::EncodeGifAnimation(rgba.views(), 10, options);
  if (!c.fits) {
    EXPECT_FALSE(bytes);
    EXPECT_EQ(errno, EFBIG);
    return;
  }
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), options.max_bytes);
  if (!c.max_bytes) {
    EXPECT_TRUE(*bytes == *unbudgeted);
  }
  TempDir dir;
  const testing::DecodedGif gif = DecodeEncoded(*bytes, dir.File("b.gif"));
  ASSERT_TRUE(gif.ok);
  EXPECT_EQ(gif.screen, cv::Size(88, 66));
  EXPECT_EQ(gif.loop_count, 0);
  ASSERT_EQ(gif.frames.size(), 60u);
  EXPECT_EQ(gif.delays, std::vector<int>(60, 10));
  // Still the frames, and the last as well as the first.
  for (const size_t k : {size_t{0}, size_t{59}}) {
    EXPECT_GT(testing::Psnr(frames[k], gif.frames[k]), 20) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, GifBudgetTest,
    ::testing::Values(BudgetCase{"Generous", false, 0, true},
                      BudgetCase{"Half", false, 150000, true},
                      BudgetCase{"Tight", false, 90000, true},
                      BudgetCase{"Impossible", false, 20000, false},
                      BudgetCase{"StillGenerous", true, 0, true},
                      BudgetCase{"StillTight", true, 18000, true},
                      BudgetCase{"StillImpossible", true, 2000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixed setting is only checked against the budget.
TEST(GifEncodeTest, AFixedSettingOverTheBudgetGivesNothing) {
  const testing::RgbaFrames rgba(SampleFrames());
  gif::EncodeOptions fixed;
  fixed.choose_per_input = false;
  const auto free = gif::EncodeGifAnimation(rgba.views(), 10, fixed);
  ASSERT_TRUE(free);
  fixed.max_bytes = free->size();
  const auto within = gif::EncodeGifAnimation(rgba.views(), 10, fixed);
  ASSERT_TRUE(within);
  EXPECT_TRUE(*within == *free);
  fixed.max_bytes = free->size() - 1;
  errno = 0;
  EXPECT_FALSE(gif::EncodeGifAnimation(rgba.views(), 10, fixed));
  EXPECT_EQ(errno, EFBIG);
}

// With no room for another thread, the animation is encoded on the calling
// thread alone, to the same bytes.
TEST(GifEncodeTest, NoThreadToBeHadEncodesOnTheCallingThread) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs address space";
  const testing::RgbaFrames rgba(SampleFrames());
  const std::vector<gif::RgbaFrame>& frames = rgba.views();
  const auto expected = gif::EncodeGifAnimation(frames, 10);
  ASSERT_TRUE(expected);
  const int status = testing::RunWhereNoThreadCanStart([&] {
    const auto bytes = gif::EncodeGifAnimation(frames, 10);
    return bytes && *bytes == *expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

// A pixel's choices, from the candidates of its cell, are those a look at
// every palette entry gives: the nearest (ties to the lowest index), and
// every entry within min(nearest, keep) + threshold of the colour (within
// 128 in each channel beyond 128^2) with the nearest. On random palettes
// whose entries share channel values and repeat (ties), of one entry
// (limits beyond 128^2), from candidates of the threshold's slack or more,
// with the vector extensions and without.
TEST(ColourSearchTest, ChoicesAreThoseOfTheWholePalette) {
  std::mt19937 random(3);
  for (const int entries : {1, 63, 255}) {
    std::vector<gif::Rgb> palette(static_cast<size_t>(entries));
    for (gif::Rgb& c : palette) {
      c = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
           static_cast<uint8_t>(random() % 32)};  // blue values repeat
    }
    for (size_t i = 1; i < palette.size(); i += 7) palette[i] = palette[i - 1];
    for (const auto& [threshold, slack] :
         {std::pair{0, 0}, std::pair{-10, 0}, std::pair{30, 160},
          std::pair{160, 160}, std::pair{5000, 5000}}) {
      SCOPED_TRACE(::testing::Message() << entries << " entries, threshold "
                                        << threshold << ", slack " << slack);
      gif::Candidates candidates(palette, slack);
      for (int trial = 0; trial < 400; ++trial) {
        const uint8_t rgba[4] = {static_cast<uint8_t>(random()),
                                 static_cast<uint8_t>(random()),
                                 static_cast<uint8_t>(random() % 40), 255};
        const int keep = trial % 3 == 0   ? INT32_MAX >> 2
                         : trial % 3 == 1 ? static_cast<int>(random() % 3000)
                                          : static_cast<int>(random() % 60);
        int nearest = INT32_MAX;
        for (int i = 0; i < entries; ++i) {
          nearest = std::min(nearest, gif::Distance(rgba, palette[i]) << 8 | i);
        }
        const int limit = std::min(nearest >> 8, keep) + threshold;
        gif::IndexSet expected{};
        for (int i = 0; i < entries; ++i) {
          const gif::Rgb& c = palette[static_cast<size_t>(i)];
          const int far =
              std::max({std::abs(rgba[0] - c.r), std::abs(rgba[1] - c.g),
                        std::abs(rgba[2] - c.b)});
          if ((gif::Distance(rgba, c) <= limit && far <= 128) ||
              i == (nearest & 255)) {
            expected[i >> 6] |= uint64_t{1} << (i & 63);
          }
        }
        const gif::Candidates::Span span = candidates.For(rgba);
        for (const bool extensions : {false, true}) {
          const ScopedVectorExtensions use(extensions);
          gif::IndexSet near;
          ASSERT_EQ(gif::ChoicesOf(rgba, span, keep, threshold, near), nearest)
              << extensions;
          ASSERT_EQ(near, expected) << extensions;
        }
      }
    }
  }
}

// A cell lists the same entries, in the same order, whether its lists are
// made with the vector extensions or without: on random palettes of every
// size the encoder uses, with repeated entries and dense dark ones (halved
// cells, long lists whose last block is partly filled), at the slacks the
// thresholds take.
TEST(ColourSearchTest, CellsListTheSameEntriesWithAndWithoutExtensions) {
  std::mt19937 random(5);
  for (const int entries : {1, 9, 63, 127, 255}) {
    for (const int dark : {256, 24}) {
      std::vector<gif::Rgb> palette(static_cast<size_t>(entries));
      for (gif::Rgb& c : palette) {
        c = {static_cast<uint8_t>(random() % dark),
             static_cast<uint8_t>(random() % dark),
             static_cast<uint8_t>(random() % dark)};
      }
      for (size_t i = 2; i < palette.size(); i += 5)
        palette[i] = palette[i - 2];
      for (const int slack : {0, 30, 160, 5000}) {
        SCOPED_TRACE(::testing::Message() << entries << " entries below "
                                          << dark << ", slack " << slack);
        std::unique_ptr<gif::Candidates> made[2];
        for (const bool extensions : {false, true}) {
          const ScopedVectorExtensions use(extensions);
          made[extensions] = std::make_unique<gif::Candidates>(palette, slack);
        }
        for (int trial = 0; trial < 600; ++trial) {
          const uint8_t rgba[4] = {static_cast<uint8_t>(random() % (dark + 8)),
                                   static_cast<uint8_t>(random() % (dark + 8)),
                                   static_cast<uint8_t>(random() % (dark + 8)),
                                   255};
          const gif::Candidates::Span* spans[2];
          for (const bool extensions : {false, true}) {
            const ScopedVectorExtensions use(extensions);
            spans[extensions] = &made[extensions]->For(rgba);
          }
          ASSERT_EQ(spans[0]->count, spans[1]->count);
          ASSERT_GE(spans[0]->count, 1);
          for (int k = 0; k < spans[0]->count; ++k) {
            ASSERT_EQ(spans[0]->index[k], spans[1]->index[k]) << k;
            ASSERT_EQ(spans[0]->red_green[k], spans[1]->red_green[k]) << k;
            ASSERT_EQ(spans[0]->blue[k], spans[1]->blue[k]) << k;
          }
        }
      }
    }
  }
}

TEST(LzwEncoderTest, WritesTheCodeStreamGiflibWrites) {
  std::mt19937 random(7);
  auto noise = [&](size_t n, int colours) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(random() % colours);
    return v;
  };
  // Long runs grow strings up to the longest codes; noise over 256 colours
  // fills the table many times over (clear codes mid-image); 2-colour
  // images use the smallest code size.
  std::vector<uint8_t> runs(300000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = (i / 5000) % 3;
  std::vector<uint8_t> ramp(60000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (i * 7 / 13) % 200;
  const struct {
    const char* name;
    std::vector<uint8_t> indices;
    int bits;
  } cases[] = {
      {"one pixel", {3}, 2},
      {"two colours", noise(5808, 2), 1},
      {"runs", runs, 2},
      {"noise 16", noise(100000, 16), 4},
      {"noise 256", noise(200000, 256), 8},
      {"ramp", ramp, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ours;
    gif::LzwEncoder encoder(std::max(c.bits, 2));
    encoder.Start(&ours);
    for (uint8_t i : c.indices) encoder.Add(i);
    encoder.Finish();
    EXPECT_EQ(ours, GiflibCodes(c.indices, c.bits));
  }
}

// Coding strings the table holds with Extend() where Add() says a string
// starts afresh writes the very stream Add() alone writes, the coder's
// greedy carrying on across the strings included: strings of random lengths
// along the table (as the lossy search finds them), on noise of few colours
// (long strings, carried on often) and of 256 (the table full many times
// over, so strings straddle clear codes).
TEST(LzwEncoderTest, ExtendingAlongTheTableWritesWhatAddingWrites) {
  std::mt19937 random(5);
  for (const int colours : {3, 256}) {
    SCOPED_TRACE(colours);
    std::vector<uint8_t> indices;
    std::vector<uint8_t> extended, added;
    gif::LzwEncoder encoder(8), plain(8);
    encoder.Start(&extended);
    plain.Start(&added);
    while (indices.size() < 200000) {
      // A string of the table: a run of known children from a random index.
      std::vector<uint8_t> string{static_cast<uint8_t>(random() % colours)};
      std::vector<int> codes{string[0]};
      const size_t length =
          std::min<size_t>(1 + random() % 12, 200000 - indices.size());
      while (string.size() < length) {
        const uint64_t* children = encoder.Children(codes.back());
        std::vector<int> known;
        for (int i = 0; i < colours; ++i) {
          if (children[i >> 6] >> (i & 63) & 1) known.push_back(i);
        }
        if (known.empty()) break;
        const int i = known[random() % known.size()];
        string.push_back(static_cast<uint8_t>(i));
        codes.push_back(encoder.Child(codes.back(), i));
      }
      const bool along = encoder.Add(string[0]);
      for (size_t d = 1; d < string.size(); ++d) {
        if (along) {
          encoder.Extend(codes[d]);
        } else {
          encoder.Add(string[d]);
        }
      }
      for (const uint8_t i : string) plain.Add(i);
      indices.insert(indices.end(), string.begin(), string.end());
    }
    encoder.Finish();
    plain.Finish();
    EXPECT_EQ(extended, added);
    EXPECT_EQ(added, GiflibCodes(indices, 8));
  }
}

// The height of every string of the table, as the longest path below it
// gives it: (children ? 1 + the tallest child's : 0).
int CheckHeights(const gif::LzwEncoder& encoder, int code) {
  int tallest = 0;
  const uint64_t* children = encoder.Children(code);
  for (int i = 0; i < 256; ++i) {
    if (children[i >> 6] >> (i & 63) & 1) {
      tallest =
          std::max(tallest, 1 + CheckHeights(encoder, encoder.Child(code, i)));
    }
  }
  EXPECT_EQ(encoder.Height(code), tallest) << "code " << code;
  return tallest;
}

TEST(LzwEncoderTest, KnowsHowFarEachStringExtends) {
  std::mt19937 random(11);
  // Runs make deep strings; noise makes wide ones, and past 4096 codes it
  // has started over after a clear code.
  std::vector<uint8_t> runs(20000), noise(30000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = (i / 700) % 3;
  for (auto& x : noise) x = static_cast<uint8_t>(random() % 16);
  for (const auto& [name, indices] :
       {std::pair{"runs", runs}, std::pair{"noise", noise},
        std::pair{"noise, partly",
                  std::vector<uint8_t>(noise.begin(), noise.begin() + 3000)}}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> codes;
    gif::LzwEncoder encoder(8);
    encoder.Start(&codes);
    for (uint8_t i : indices) encoder.Add(i);
    int tallest = 0;
    for (int code = 0; code < 256; ++code) {
      tallest = std::max(tallest, CheckHeights(encoder, code));
    }
    EXPECT_GT(tallest, 2);
    encoder.Finish();
  }
}

}  // namespace
}  // namespace globespin
