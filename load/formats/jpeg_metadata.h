// A JPEG's metadata, kept while libjpeg reads its header: the XMP packet of
// the APP1 marker that begins "http://ns.adobe.com/xap/1.0/" and a zero byte,
// and the ICC profile of the APP2 "ICC_PROFILE" markers.
//
// libjpeg's own way to keep markers (jpeg_save_markers, which
// jpeg_read_icc_profile reads) keeps every marker of a kind, whatever their
// number: a file of thousands of 64 KB APP2 markers would cost memory in
// proportion to the file. Here a marker processor reads each APP1 and APP2
// marker as libjpeg meets it and keeps only what is asked for, within the
// bound:
//   XMP   the first such APP1 marker's packet (at most 65,504 bytes: one
//         marker holds it); any other APP1 marker is skipped;
//   ICC   the ICC_PROFILE segments, as long as they add up to no more than
//         kMaxMetadataBytes (load/decoder.h) and number no more than 255
//         (their sequence numbers are bytes); past that the profile is
//         dropped (ImageMetadata::icc_dropped) and the rest skipped. The
//         segments are put together by jpeg_read_icc_profile's rules: every
//         sequence number from 1 to the count the first one gives, each
//         once, all giving that count; otherwise there is no profile.
// Skipped bytes are read past as libjpeg skips them, so a marker costs the
// reading of its bytes and no more.
#ifndef GLOBESPIN_LOAD_FORMATS_JPEG_METADATA_H_
#define GLOBESPIN_LOAD_FORMATS_JPEG_METADATA_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
// After <cstdio> and <cstddef>: jpeglib.h needs FILE and size_t declared.
#include <jpeglib.h>

#include "load/decoder.h"

namespace globespin {

// Keeps the metadata of the header `info` reads while it lives: made
// before jpeg_read_header, it sets the processors of APP1 and APP2 (and
// `info`'s client_data, which must be free); destroyed after, it sets
// libjpeg's own skipping back. The source `info` reads must not suspend
// (the program's never do). Not copyable.
class JpegMetadataReader {
 public:
  explicit JpegMetadataReader(j_decompress_ptr info);
  ~JpegMetadataReader();
  JpegMetadataReader(const JpegMetadataReader&) = delete;
  JpegMetadataReader& operator=(const JpegMetadataReader&) = delete;

  // What was kept, the ICC segments put together; leaves the reader empty.
  ImageMetadata Take();

 private:
  static boolean Process(j_decompress_ptr info);
  void ProcessMarker(j_decompress_ptr info);

  struct Segment {
    uint8_t sequence, count;
    std::string data;
  };
  j_decompress_ptr info_;
  ImageMetadata metadata_;
  bool xmp_found_ = false;
  std::vector<Segment> segments_;
  size_t segment_bytes_ = 0;
};

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_JPEG_METADATA_H_
