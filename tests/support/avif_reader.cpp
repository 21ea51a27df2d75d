/*
 * Decodes AVIF bytes into BGR frames through libavif and, separately, walks the container's boxes
 * by hand to report what they state. Both box readers find their boxes by path with FindBox, which
 * recurses through EachBox, and read the big-endian fields with Big. DecodeAvif parses the bytes
 * with libavif first and only then adds the result of ReadTrack and the decoded frames; ReadAvif
 * just loads a file for it. ReadOffsets stands apart and needs no decoder. Pointers into the boxes
 * point into the caller's byte vector, so they hold only while it lives.
 */
#include "tests/support/avif_reader.h"

#include <avif/avif.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace globespin::testing {
namespace {

// The caller makes sure that n bytes, at most 8, can be read; n = 0 gives 0. Bytes 01 02 give 1 <<
// 8 | 2 = 258.
uint64_t Big(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The boxes of [begin, end): calls `visit(type, body, body_end)` for each
// until it returns true; false when none did or the boxes are malformed.
template <typename Visit>
bool EachBox(const uint8_t* begin, const uint8_t* end, Visit visit) {
  while (end - begin >= 8) {
    uint64_t size = Big(begin, 4);
    const std::string type(reinterpret_cast<const char*>(begin + 4), 4);
    const uint8_t* body = begin + 8;
    // Size 1 means the real size is in the 8 bytes after the type, so the body starts at 16; size
    // 0 means the box runs to the end of the range.
    if (size == 1) {
      if (end - begin < 16) return false;
      size = Big(begin + 8, 8);
      body = begin + 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(end - begin);
    }
    // The size includes the header. A smaller one would leave the walk in place or put the body
    // past its end, and a larger one would leave the range.
    if (size < static_cast<uint64_t>(body - begin) ||
        size > static_cast<uint64_t>(end - begin)) {
      return false;
    }
    if (visit(type, body, begin + size)) return true;
    begin += size;
  }
  return false;
}

// The body of the box at `path` (types, one per level, each the first of
// its type) within [begin, end); false when there is none.
bool FindBox(const uint8_t* begin, const uint8_t* end,
             const std::vector<std::string>& path, const uint8_t** body,
             const uint8_t** body_end, size_t level = 0) {
  return EachBox(
      begin, end,
      [&](const std::string& type, const uint8_t* b, const uint8_t* e) {
        if (type != path[level]) return false;
        if (level + 1 == path.size()) {
          *body = b;
          *body_end = e;
          return true;
        }
        // A false from the deeper level lets the walk go on to the next sibling of this type.
        return FindBox(b, e, path, body, body_end, level + 1);
      });
}

}  // namespace

SequenceTrack ReadTrack(const std::vector<uint8_t>& bytes) {
  SequenceTrack track;
  const uint8_t* begin = bytes.data();
  const uint8_t* end = begin + bytes.size();
  const uint8_t *b = nullptr, *e = nullptr;
  // Full boxes: a version byte and three bytes of flags first.
  if (FindBox(begin, end, {"moov", "mvhd"}, &b, &e) && e - b >= 32) {
    // Version 1 widens the two times before the timescale from 4 to 8 bytes each, moving it from
    // 12 to 20; the 32 bytes asked for cover the longer form.
    track.movie_timescale = static_cast<uint32_t>(Big(b + (b[0] ? 20 : 12), 4));
    track.movie_duration = b[0] ? Big(b + 24, 8) : Big(b + 16, 4);
  }
  track.present = FindBox(begin, end, {"moov", "trak"}, &b, &e);
  if (track.present) {
    // Whether the box after the track header is the edit list.
    bool after_header = false;
    // Stops at the box following 'tkhd', whatever its type; with none following, the flag stays
    // false.
    EachBox(b, e, [&](const std::string& type, const uint8_t*, const uint8_t*) {
      if (after_header) {
        track.edit_list_after_header = type == "edts";
        return true;
      }
      after_header = type == "tkhd";
      return false;
    });
  }
  if (FindBox(begin, end, {"moov", "trak", "tkhd"}, &b, &e) && e - b >= 36) {
    track.track_duration = b[0] ? Big(b + 28, 8) : Big(b + 20, 4);
  }
  if (!FindBox(begin, end, {"moov", "trak", "edts", "elst"}, &b, &e) ||
      e - b < 8) {
    return track;
  }
  track.edit_list = true;
  track.repeats = (Big(b + 1, 3) & 1) != 0;
  const bool wide = b[0] == 1;
  // With no complete first entry the list still counts as present, and the fields of the edit keep
  // their defaults. An entry takes 20 bytes from offset 8 in the wide form, 12 in the narrow.
  if (Big(b + 4, 4) == 0 || e - b < (wide ? 28 : 20)) return track;
  track.segment_duration = wide ? Big(b + 8, 8) : Big(b + 8, 4);
  // Signed casts keep a narrow FFFFFFFF as -1 rather than 4294967295.
  track.media_time = wide ? static_cast<int64_t>(Big(b + 16, 8))
                          : static_cast<int32_t>(Big(b + 12, 4));
  track.media_rate = static_cast<int16_t>(Big(b + (wide ? 24 : 16), 2));
  return track;
}

BoxOffsets ReadOffsets(const std::vector<uint8_t>& bytes) {
  BoxOffsets out;
  const uint8_t* begin = bytes.data();
  const uint8_t* end = begin + bytes.size();
  const uint8_t *b = nullptr, *e = nullptr;
  for (const char* type : {"stco", "co64"}) {
    if (FindBox(begin, end, {"moov", "trak", "mdia", "minf", "stbl", type}, &b,
                &e) &&
        e - b >= 8) {
      const int n = type[1] == 'o' ? 8 : 4;
      const uint64_t count = Big(b + 4, 4);
      // Stops at the last whole entry in the box, however large the stated count.
      for (uint64_t i = 0; i < count && b + 8 + (i + 1) * n <= e; ++i) {
        out.chunks.push_back(Big(b + 8 + i * n, n));
      }
    }
  }
  // 'meta' is a full box: its boxes start after the version and flags.
  if (!FindBox(begin, end, {"meta"}, &b, &e) || e - b < 4 ||
      !FindBox(b + 4, e, {"iloc"}, &b, &e) || e - b < 8) {
    return out;
  }
  const int version = b[0];
  // Each half byte is a field width in bytes: 0x44 gives 4-byte offsets and 4-byte lengths. A
  // width of 0 means the field is absent and reads as 0.
  const int offset_size = b[4] >> 4, length_size = b[4] & 15;
  const int base_size = b[5] >> 4, index_size = version ? b[5] & 15 : 0;
  const uint8_t* p = b + 6;
  // Moves on even when the field does not fit, so the loops' p < e test ends a truncated list.
  auto take = [&](int n) {
    const uint64_t v = p + n <= e ? Big(p, n) : 0;
    p += n;
    return v;
  };
  const uint64_t items = take(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < items && p < e; ++i) {
    take(version < 2 ? 2 : 4);  // item_ID
    if (version) take(2);       // construction_method
    take(2);                    // data_reference_index
    const uint64_t base = take(base_size);
    const uint64_t extents = take(2);
    for (uint64_t x = 0; x < extents && p < e; ++x) {
      // Fields are taken in file order, so the unused ones must be taken too.
      take(index_size);
      out.items.push_back(base + take(offset_size));
      take(length_size);
    }
  }
  return out;
}

DecodedAvif DecodeAvif(const std::vector<uint8_t>& bytes, bool primary_item) {
  DecodedAvif out;
  const std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(
      avifDecoderCreate(), avifDecoderDestroy);
  // The source has to be chosen before the parse, which acts on it.
  if (decoder && primary_item) {
    decoder->requestedSource = AVIF_DECODER_SOURCE_PRIMARY_ITEM;
  }
  // libavif reads from the caller's bytes without copying them, so they must outlive the decoder.
  if (!decoder ||
      avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()) !=
          AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) {
    return out;
  }
  out.track = ReadTrack(bytes);
#if AVIF_VERSION >= 1000000
  out.repetition_count = decoder->repetitionCount;
#endif
  const avifImage* image = decoder->image;
  out.size =
      cv::Size(static_cast<int>(image->width), static_cast<int>(image->height));
  out.depth = static_cast<int>(image->depth);
  out.yuv444 = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV444;
  out.full_range = image->yuvRange == AVIF_RANGE_FULL;
  out.primaries = image->colorPrimaries;
  out.transfer = image->transferCharacteristics;
  out.matrix = image->matrixCoefficients;
  for (int i = 0; i < decoder->imageCount; ++i) {
    // A failure here keeps the frames decoded so far, but ok stays false.
    if (avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) return out;
    // A new Mat for each frame: push_back shares the pixels, so a reused buffer would make all the
    // frames show the last one.
    cv::Mat frame(static_cast<int>(decoder->image->height),
                  static_cast<int>(decoder->image->width), CV_8UC3);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoder->image);
    rgb.format = AVIF_RGB_FORMAT_BGR;
    rgb.depth = 8;
    rgb.pixels = frame.data;
    rgb.rowBytes = static_cast<uint32_t>(frame.step[0]);
    if (avifImageYUVToRGB(decoder->image, &rgb) != AVIF_RESULT_OK) return out;
    out.frames.push_back(frame);
    // Seconds to milliseconds: 0.05 becomes 50.
    out.delays_ms.push_back(decoder->imageTiming.duration * 1000);
    out.keyframes.push_back(
        avifDecoderIsKeyframe(decoder.get(), static_cast<uint32_t>(i)) != 0);
  }
  out.ok = true;
  return out;
}

DecodedAvif ReadAvif(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives no bytes, which fail to parse, so the result has ok false.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  return DecodeAvif(bytes);
}

}  // namespace globespin::testing
