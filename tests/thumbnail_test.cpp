/*
 * Runs MakeThumbnail from end to end on a copy of a sample picture and checks the outcome it
 * returns, the files it leaves and the frames it hands back. Some tests compare two runs that must
 * agree, one decodes the written files and measures them against the source frames, and others
 * make a run fail and check what remains. A row of kOutputFormats stands for an output throughout:
 * the same index picks its suffix, its flag in the options and the entry that `failed_output`
 * points to. Each test works in its own TempDir, so none sees another's files.
 */
#include "thumbnail/thumbnail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "export/frame_error.h"
#include "platform/beside.h"
#include "tests/support/avif_reader.h"
#include "tests/support/gif_reader.h"
#include "tests/support/test_util.h"
#include "tests/support/webp_reader.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Rows are looked up by name at compile time, so reordering the table does not change which output
// a test picks. The order of `written` is still spelled out in the tests that check it.
constexpr size_t kGif = OutputRow("gif");
constexpr size_t kWebp = OutputRow("webp");
constexpr size_t kAvif = OutputRow("avif");
constexpr size_t kPoster = OutputRow("poster");
const std::string kGifSuffix = kOutputFormats[kGif].suffix;
const std::string kWebpSuffix = kOutputFormats[kWebp].suffix;
const std::string kAvifSuffix = kOutputFormats[kAvif].suffix;
const std::string kPosterSuffix = kOutputFormats[kPoster].suffix;

// Works on a copy because outputs go beside the input by default, which would otherwise fill the
// samples directory. SAMPLES_PATH has to be a string literal, as it is joined to the file name at
// compile time.
std::string SampleCopy(const TempDir& dir) {
  const std::string path = dir.File("pano.jpg");
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", path);
  return path;
}

TEST(MakeThumbnailTest, WritesBesideTheInputReportingFramesAndStagesInOrder) {
  const TempDir dir;
  const std::string path = SampleCopy(dir);
  std::vector<int> reported;
  std::vector<ThumbnailStage> stages;
  std::vector<cv::Mat> frames;
  ThumbnailOptions options;
  // The callbacks append to plain vectors without a lock, so this test relies on calls that do not
  // overlap.
  options.on_frame = [&](int frame) { reported.push_back(frame); };
  options.on_stage = [&](ThumbnailStage stage) { stages.push_back(stage); };
  options.frames = &frames;
  const ThumbnailOutcome outcome = MakeThumbnail(path, options);
  ASSERT_EQ(outcome.status, ThumbnailStatus::kDone);
  // The suffix is added to the whole name, so pano.jpg keeps its extension.
  EXPECT_EQ(outcome.gif_path, path + kGifSuffix);
  EXPECT_GT(fs::file_size(outcome.gif_path), 0u);
  // Comparing whole lists catches a frame that is skipped, repeated or reported out of turn, which
  // a count alone would not.
  std::vector<int> in_order(kFrameCount);
  for (int i = 0; i < kFrameCount; ++i) in_order[i] = i;
  EXPECT_EQ(reported, in_order);
  EXPECT_EQ(stages, (std::vector<ThumbnailStage>{ThumbnailStage::kLoaded,
                                                 ThumbnailStage::kRendered,
                                                 ThumbnailStage::kExported}));
  // Must be an ASSERT, since frames[0] is read next.
  ASSERT_EQ(frames.size(), size_t{kFrameCount});
  EXPECT_EQ(frames[0].size(), cv::Size(kFrameWidth, kFrameHeight));
  EXPECT_EQ(frames[0].type(), CV_8UC3);
}

TEST(MakeThumbnailTest, FramesAloneWriteNothingAndMatchAWrittenRun) {
  const TempDir dir;
  const std::string path = SampleCopy(dir);
  std::vector<cv::Mat> written, alone;
  ThumbnailOptions options;
  options.frames = &written;
  options.gif_path = dir.File("elsewhere.gif");
  ASSERT_EQ(MakeThumbnail(path, options).status, ThumbnailStatus::kDone);
  EXPECT_TRUE(fs::exists(dir.File("elsewhere.gif")));
  EXPECT_FALSE(fs::exists(path + kGifSuffix));

  // Starting from fresh options drops the GIF path and the pointer to `written`, so the second run
  // cannot touch the frames it is compared with.
  options = {};
  options.frames = &alone;
  // The default selection includes the GIF, so it has to be cleared for a run that writes nothing.
  options.outputs.reset();
  // The first run left this at its default, so the comparison also requires the frames not to
  // depend on this setting.
  options.render_threads = 1;
  ASSERT_EQ(MakeThumbnail(path, options).status, ThumbnailStatus::kDone);
  EXPECT_FALSE(fs::exists(path + kGifSuffix));
  ASSERT_EQ(alone.size(), written.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    // Stops at the first difference. Every frame uses the same tag, so a later mismatch would
    // overwrite the image files of the first.
    ASSERT_TRUE(testing::ImagesEqual(written[i], alone[i], "frame"));
  }
}

TEST(MakeThumbnailTest, WorkKeptOnTheCallingThreadGivesTheSameFile) {
  const TempDir dir;
  const std::string path = SampleCopy(dir);
  ThumbnailOptions options;
  options.gif_path = dir.File("threads.gif");
  ASSERT_EQ(MakeThumbnail(path, options).status, ThumbnailStatus::kDone);
  {
    // Alive for the second run only; the braces end it before the files are compared.
    const ScopedInlineBeside inline_only;
    options.gif_path = dir.File("inline.gif");
    ASSERT_EQ(MakeThumbnail(path, options).status, ThumbnailStatus::kDone);
  }
  EXPECT_EQ(testing::ReadFileBytes(dir.File("threads.gif")),
            testing::ReadFileBytes(dir.File("inline.gif")));
}

TEST(MakeThumbnailTest, FailuresEndWithTheirStatusAndNoFile) {
  const TempDir dir;
  const std::string sample = SampleCopy(dir);
  const struct {
    const char* why;
    std::string input;
    std::string gif_path;
    ThumbnailStatus expected;
    // Stays null for the cases that fail on their input, where no output is to blame.
    const OutputFormat* failed_output = nullptr;
  } cases[] = {
      {"no such file", dir.File("missing.jpg"), "",
       ThumbnailStatus::kUnreadable},
      {"a directory", dir.path(), dir.File("d.gif"),
       ThumbnailStatus::kUnreadable},
      {"an output folder that does not exist", sample,
       dir.File("no/such/folder.gif"), ThumbnailStatus::kOutputError,
       &kOutputFormats[kGif]},
      // Refused before the input is even opened: no filesystem here takes
      // a 300-byte name.
      {"an output name no filesystem takes", dir.File("missing.jpg"),
       dir.File(std::string(300, 'n') + ".gif"), ThumbnailStatus::kOutputError,
       &kOutputFormats[kGif]},
  };
  for (const auto& c : cases) {
    ThumbnailOptions options;
    options.gif_path = c.gif_path;
    const ThumbnailOutcome outcome = MakeThumbnail(c.input, options);
    EXPECT_EQ(outcome.status, c.expected) << c.why;
    // Compares addresses: the outcome must point at the entry in kOutputFormats itself, not at a
    // copy of it.
    EXPECT_EQ(outcome.failed_output, c.failed_output) << c.why;
    // For the 300-byte name the lookup itself fails, and exists without an error code would throw
    // instead of returning false.
    std::error_code unused;
    EXPECT_FALSE(fs::exists(outcome.gif_path, unused)) << c.why;
  }
}

// Every output at once, in another directory: the GIF as ever, the WebP
// decoded by libwebp's demuxer (60 frames of 88x66, 100 ms each, looping
// forever, every frame at least as close to its source as the GIF's, in RGB
// and in luma) and the PNG still exactly the first frame.
TEST(MakeThumbnailTest, EveryOutputRoundTrips) {
  const TempDir dir;
  const std::string path = SampleCopy(dir);
  // The test makes the output directory itself before the run.
  fs::create_directory(dir.File("out"));
  std::vector<cv::Mat> frames;
  ThumbnailOptions options;
  options.outputs.set();
  options.output_dir = dir.File("out");
  options.frames = &frames;
  const ThumbnailOutcome outcome = MakeThumbnail(path, options);
  ASSERT_EQ(outcome.status, ThumbnailStatus::kDone);
  // With an output directory set, files keep the input's full name there, as in out/pano.jpg
  // followed by the suffix.
  const std::string base = dir.File("out/pano.jpg");
  EXPECT_EQ(outcome.written, (std::vector<std::string>{
                                 base + kGifSuffix, base + kWebpSuffix,
                                 base + kAvifSuffix, base + kPosterSuffix}));
  // OutputPaths must give the same paths in the same order from the input and options alone.
  EXPECT_EQ(OutputPaths(path, options), outcome.written);
  EXPECT_FALSE(fs::exists(path + kGifSuffix));
  ASSERT_EQ(frames.size(), size_t{kFrameCount});

  const testing::DecodedWebp webp = testing::ReadWebp(base + kWebpSuffix);
  ASSERT_TRUE(webp.ok);
  EXPECT_EQ(webp.canvas, cv::Size(kFrameWidth, kFrameHeight));
  EXPECT_EQ(webp.loop_count, 0);
  EXPECT_EQ(webp.delays, std::vector<int>(kFrameCount, 100));
  ASSERT_EQ(webp.frames.size(), frames.size());
  const testing::DecodedGif gif = testing::ReadGif(base + kGifSuffix);
  ASSERT_EQ(gif.frames.size(), frames.size());
  // The GIF is the yardstick, frame by frame: a single frame on which the WebP is further from the
  // source fails the test, even if its average is better.
  for (size_t i = 0; i < frames.size(); ++i) {
    const FrameError of_webp = ErrorOf(frames[i], webp.frames[i]);
    const FrameError of_gif = ErrorOf(frames[i], gif.frames[i]);
    EXPECT_LE(of_webp.rgb, of_gif.rgb) << i;
    EXPECT_LE(of_webp.luma, of_gif.luma) << i;
  }
  // Together with the error checks above, this keeps the WebP from gaining its quality by simply
  // spending more bytes than the GIF.
  EXPECT_LT(fs::file_size(base + kWebpSuffix),
            fs::file_size(base + kGifSuffix));

  // The AVIF: the same frames, 100 ms each, at least at the GIF's mean RGB
  // PSNR, in fewer bytes.
  const testing::DecodedAvif avif = testing::ReadAvif(base + kAvifSuffix);
  ASSERT_TRUE(avif.ok);
  EXPECT_EQ(avif.size, cv::Size(kFrameWidth, kFrameHeight));
  EXPECT_EQ(avif.delays_ms, std::vector<double>(kFrameCount, 100.0));
  ASSERT_EQ(avif.frames.size(), frames.size());
  double avif_psnr = 0, gif_psnr = 0;
  // PSNR is taken over samples, not pixels: 3 x 88 x 66 = 17,424 a frame.
  const double samples = 3.0 * kFrameWidth * kFrameHeight;
  // Both sums run over the same number of frames, so comparing them is the same as comparing the
  // means. Unlike the WebP, one AVIF frame may be worse than the GIF's if others make up for it.
  for (size_t i = 0; i < frames.size(); ++i) {
    avif_psnr += PsnrOf(ErrorOf(frames[i], avif.frames[i]).rgb, samples);
    gif_psnr += PsnrOf(ErrorOf(frames[i], gif.frames[i]).rgb, samples);
  }
  EXPECT_GE(avif_psnr, gif_psnr);
  EXPECT_LT(fs::file_size(base + kAvifSuffix),
            fs::file_size(base + kGifSuffix));

  // Reads the file with the channels and depth it was stored with, so an added alpha channel shows
  // as a type mismatch instead of being dropped. An unreadable file gives an empty image, which
  // fails on its size.
  const cv::Mat poster = cv::imread(base + kPosterSuffix, cv::IMREAD_UNCHANGED);
  EXPECT_TRUE(testing::ImagesEqual(frames[0], poster, "poster"));
}

// A run that writes the GIF, the WebP and the AVIF hands the two the GIF it
// wrote: each file is the one a run of that output alone writes.
TEST(MakeThumbnailTest, OutputsBesideTheGifAreTheOutputsAlone) {
  const TempDir dir;
  const std::string path = SampleCopy(dir);
  // Both kinds of run give their files the same names, so they need separate directories.
  fs::create_directory(dir.File("both"));
  fs::create_directory(dir.File("alone"));
  ThumbnailOptions both;
  both.outputs[kGif] = both.outputs[kWebp] = both.outputs[kAvif] = true;
  both.output_dir = dir.File("both");
  ASSERT_EQ(MakeThumbnail(path, both).status, ThumbnailStatus::kDone);
  for (const size_t row : {kGif, kWebp, kAvif}) {
    ThumbnailOptions alone;
    // Clears the default selection first, or the WebP and AVIF runs would write a GIF too and not
    // be runs of one output.
    alone.outputs.reset();
    alone.outputs[row] = true;
    alone.output_dir = dir.File("alone");
    ASSERT_EQ(MakeThumbnail(path, alone).status, ThumbnailStatus::kDone);
    const std::string name =
        std::string("/pano.jpg") + kOutputFormats[row].suffix;
    // The three single runs share a directory without overwriting each other, as their names
    // differ in the suffix.
    EXPECT_EQ(testing::ReadFileBytes(dir.File("both") + name),
              testing::ReadFileBytes(dir.File("alone") + name))
        << kOutputFormats[row].name;
  }
}

// An output that cannot be written ends the run with its own status; the
// outputs before it stay, nothing is left at its path.
TEST(MakeThumbnailTest, AFailedLaterOutputKeepsTheEarlierOnes) {
  const TempDir dir;
  const std::string path = SampleCopy(dir);
  // A directory where the still would go.
  fs::create_directory(path + kPosterSuffix);
  ThumbnailOptions options;
  // The still comes last in the order of writing, so the other three are complete by the time it
  // fails.
  options.outputs.set();
  const ThumbnailOutcome outcome = MakeThumbnail(path, options);
  EXPECT_EQ(outcome.status, ThumbnailStatus::kOutputError);
  EXPECT_EQ(outcome.failed_output, &kOutputFormats[kPoster]);
  EXPECT_EQ(outcome.written,
            (std::vector<std::string>{path + kGifSuffix, path + kWebpSuffix,
                                      path + kAvifSuffix}));
  // The failed run must not clear away what was already at the path.
  EXPECT_TRUE(fs::is_directory(path + kPosterSuffix));
  // Refused before the decode: a name of 241 characters takes the GIF's
  // suffix within a file name's 255, not the WebP's.
  const std::string long_name = dir.File(std::string(237, 'a') + ".jpg");
  // 237 letters and ".jpg" make 241, which leaves 14 characters for a suffix.
  fs::copy_file(path, long_name);
  // With the still switched off, only the GIF, WebP and AVIF names count in the second run.
  options.outputs[kPoster] = false;
  const ThumbnailOutcome refused = MakeThumbnail(long_name, options);
  EXPECT_EQ(refused.status, ThumbnailStatus::kOutputError);
  // The GIF comes first and its name fits, so the WebP is the first output to be refused.
  EXPECT_EQ(refused.failed_output, &kOutputFormats[kWebp]);
  EXPECT_TRUE(refused.written.empty());
  // The GIF could have been written under this name; its absence shows that the names are checked
  // before anything is written.
  EXPECT_FALSE(fs::exists(long_name + kGifSuffix));
}

}  // namespace
}  // namespace globespin
