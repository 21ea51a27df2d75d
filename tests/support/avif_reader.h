// Decoding an animated AVIF back into frames with libavif, for round-trip
// checks, and the loop as the file's edit list states it.
#ifndef GLOBESPIN_TESTS_SUPPORT_AVIF_READER_H_
#define GLOBESPIN_TESTS_SUPPORT_AVIF_READER_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace globespin::testing {

// The first track ('moov/trak') and its edit list ('edts/elst'), as
// written.
struct SequenceTrack {
  bool present = false;  // an image sequence, not a still
  bool edit_list = false;
  bool repeats = false;           // the edit list's flag 1: it repeats
  uint64_t segment_duration = 0;  // of the first edit, in movie ticks
  int64_t media_time = -1;        // where the first edit starts the media
  int media_rate = -1;            // the first edit's rate, its integer part
  uint64_t track_duration = 0;    // 'tkhd', in movie ticks (all bits set:
  uint64_t movie_duration = 0;    // 'mvhd'                  indefinite)
  uint32_t movie_timescale = 0;   // 'mvhd'
  bool edit_list_after_header = false;  // 'edts' right after 'tkhd'
};

// Where a file's boxes place its media data: the first track's chunk
// offsets ('stco' or 'co64'), and the file offset of each extent of the
// items ('meta/iloc', the base plus the extent's offset).
struct BoxOffsets {
  std::vector<uint64_t> chunks, items;
};

// The first track and its edit list, read from the boxes themselves.
SequenceTrack ReadTrack(const std::vector<uint8_t>& bytes);

// The offsets, likewise; empty where a box is missing or malformed.
BoxOffsets ReadOffsets(const std::vector<uint8_t>& bytes);

struct DecodedAvif {
  bool ok = false;
  cv::Size size;
  // libavif's repetition count (1.0 and later): -1 forever, else the
  // repetitions after the first showing; -2 where it is not known (libavif
  // 0.11 has no such field).
  int repetition_count = -2;
  SequenceTrack track;
  int depth = 0;
  bool yuv444 = false, full_range = false;
  int primaries = -1, transfer = -1, matrix = -1;  // the CICP code points
  std::vector<double> delays_ms;
  std::vector<bool> keyframes;
  std::vector<cv::Mat> frames;  // CV_8UC3 BGR
};

// Reads the file: every frame through libavif's decoder (whichever AV1
// decoder it prefers), converted to blue-green-red as libavif does; the
// edit list from the boxes themselves.
DecodedAvif ReadAvif(const std::string& path);

// Decodes `bytes` likewise; with `primary_item`, the file's still image (its
// primary item, which an animated AVIF has too) in place of the sequence.
DecodedAvif DecodeAvif(const std::vector<uint8_t>& bytes,
                       bool primary_item = false);

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_AVIF_READER_H_
