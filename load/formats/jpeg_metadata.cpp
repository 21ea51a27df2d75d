#include "load/formats/jpeg_metadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace globespin {
namespace {

constexpr int kXmpMarker = JPEG_APP0 + 1;
constexpr int kIccMarker = JPEG_APP0 + 2;
// Each with its terminating zero, which the marker holds too.
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";
constexpr char kIccSignature[] = "ICC_PROFILE";
constexpr size_t kXmpHeaderBytes = sizeof kXmpSignature;
// The signature, then the segment's sequence number and the count.
constexpr size_t kIccHeaderBytes = sizeof kIccSignature + 2;
constexpr size_t kMaxIccSegments = 255;

// Reads the next `n` bytes of the marker being processed into `out`, or
// past them when `out` is null. A fatal error of the source (libjpeg's
// stdio source meeting an empty file) jumps out of here to the guard.
void ReadMarkerBytes(j_decompress_ptr info, uint8_t* out, size_t n) {
  jpeg_source_mgr* source = info->src;
  while (n > 0) {
    // A source that suspends (not the program's) would leave the rest.
    if (source->bytes_in_buffer == 0 && !source->fill_input_buffer(info)) {
      return;
    }
    const size_t take = std::min(n, source->bytes_in_buffer);
    if (out != nullptr) {
      std::memcpy(out, source->next_input_byte, take);
      out += take;
    }
    source->next_input_byte += take;
    source->bytes_in_buffer -= take;
    n -= take;
  }
}

// Makes `*bytes` `n` bytes long; false when the memory cannot be had.
bool Resize(std::string* bytes, size_t n) noexcept {
  try {
    bytes->resize(n);
    return true;
  } catch (...) {
    return false;
  }
}

uint8_t* Data(std::string* bytes) {
  return reinterpret_cast<uint8_t*>(bytes->data());
}

}  // namespace

JpegMetadataReader::JpegMetadataReader(j_decompress_ptr info) : info_(info) {
  info_->client_data = this;
  jpeg_set_marker_processor(info_, kXmpMarker, Process);
  jpeg_set_marker_processor(info_, kIccMarker, Process);
}

JpegMetadataReader::~JpegMetadataReader() {
  // A length limit of 0 is libjpeg's skipping.
  jpeg_save_markers(info_, kXmpMarker, 0);
  jpeg_save_markers(info_, kIccMarker, 0);
  info_->client_data = nullptr;
}

boolean JpegMetadataReader::Process(j_decompress_ptr info) {
  static_cast<JpegMetadataReader*>(info->client_data)->ProcessMarker(info);
  return TRUE;
}

// Holds nothing that needs destroying while it reads: a fatal error may
// jump out of ReadMarkerBytes.
void JpegMetadataReader::ProcessMarker(j_decompress_ptr info) {
  uint8_t length_bytes[2] = {};
  ReadMarkerBytes(info, length_bytes, 2);
  const size_t length = size_t{length_bytes[0]} << 8 | length_bytes[1];
  size_t rest = length >= 2 ? length - 2 : 0;
  if (info->unread_marker == kXmpMarker && !xmp_found_ &&
      rest >= kXmpHeaderBytes) {
    std::array<uint8_t, kXmpHeaderBytes> header;
    ReadMarkerBytes(info, header.data(), header.size());
    rest -= header.size();
    if (std::memcmp(header.data(), kXmpSignature, header.size()) == 0) {
      xmp_found_ = true;
      if (Resize(&metadata_.xmp, rest)) {
        ReadMarkerBytes(info, Data(&metadata_.xmp), rest);
        return;
      }
    }
  } else if (info->unread_marker == kIccMarker && !metadata_.icc_dropped &&
             rest >= kIccHeaderBytes) {
    std::array<uint8_t, kIccHeaderBytes> header;
    ReadMarkerBytes(info, header.data(), header.size());
    rest -= header.size();
    if (std::memcmp(header.data(), kIccSignature, sizeof kIccSignature) == 0) {
      bool kept = false;
      if (segments_.size() < kMaxIccSegments &&
          rest <= kMaxMetadataBytes - segment_bytes_) {
        try {
          segments_.push_back({header[kIccHeaderBytes - 2],
                               header[kIccHeaderBytes - 1], std::string()});
          kept = Resize(&segments_.back().data, rest);
        } catch (...) {
        }
      }
      if (kept) {
        segment_bytes_ += rest;
        ReadMarkerBytes(info, Data(&segments_.back().data), rest);
        return;
      }
      // Over the bound (or out of memory): no profile.
      metadata_.icc_dropped = true;
      segments_ = {};
    }
  }
  ReadMarkerBytes(info, nullptr, rest);
}

ImageMetadata JpegMetadataReader::Take() {
  ImageMetadata taken = std::move(metadata_);
  metadata_ = {};
  std::vector<Segment> segments = std::move(segments_);
  segments_ = {};
  segment_bytes_ = 0;
  xmp_found_ = false;
  if (segments.empty()) return taken;
  // jpeg_read_icc_profile's rules.
  const uint8_t count = segments.front().count;
  std::array<const std::string*, kMaxIccSegments + 1> by_sequence{};
  for (const Segment& segment : segments) {
    if (count == 0 || segment.count != count || segment.sequence == 0 ||
        segment.sequence > count || by_sequence[segment.sequence] != nullptr) {
      return taken;
    }
    by_sequence[segment.sequence] = &segment.data;
  }
  std::string profile;
  for (int i = 1; i <= count; ++i) {
    if (by_sequence[size_t(i)] == nullptr) return taken;
    profile += *by_sequence[size_t(i)];
  }
  taken.icc = std::move(profile);
  return taken;
}

}  // namespace globespin
