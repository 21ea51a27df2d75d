#include "export/avif_boxes.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace globespin {
namespace {

uint64_t Read(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void Write(uint8_t* p, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// One box of the file: where it starts, where its body starts (after the
// size and type, and the 64-bit size when it has one) and where it ends.
struct Box {
  size_t start = 0, body = 0, end = 0;
  std::string_view type;
  bool wide = false;  // its size is the 64-bit one
};

// The boxes in [begin, end) of `bytes`, in order; nullopt when one is
// malformed or runs past `end`.
std::optional<std::vector<Box>> Children(const std::vector<uint8_t>& bytes,
                                         size_t begin, size_t end) {
  std::vector<Box> boxes;
  while (begin < end) {
    if (end - begin < 8) return std::nullopt;
    Box box;
    box.start = begin;
    box.type = std::string_view(
        reinterpret_cast<const char*>(bytes.data() + begin + 4), 4);
    uint64_t size = Read(&bytes[begin], 4);
    box.body = begin + 8;
    if (size == 1) {
      if (end - begin < 16) return std::nullopt;
      size = Read(&bytes[begin + 8], 8);
      box.body = begin + 16;
      box.wide = true;
    } else if (size == 0) {
      size = end - begin;
    }
    if (size < box.body - begin || size > end - begin) return std::nullopt;
    box.end = begin + size;
    boxes.push_back(box);
    begin = box.end;
  }
  return boxes;
}

const Box* Find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// The children of `box` (of a full box: after its version and flags).
std::optional<std::vector<Box>> Inside(const std::vector<uint8_t>& bytes,
                                       const Box& box, bool full = false) {
  const size_t skip = full ? 4 : 0;
  if (box.end - box.body < skip) return std::nullopt;
  return Children(bytes, box.body + skip, box.end);
}

// Adds `grow` to the size of `box`; false when it would not fit.
bool Grow(std::vector<uint8_t>* bytes, const Box& box, uint64_t grow) {
  const int n = box.wide ? 8 : 4;
  uint8_t* field = bytes->data() + box.start + (box.wide ? 8 : 0);
  const uint64_t size = Read(field, n);
  if (size == 0) return true;  // to the end of the file: grows by itself
  if (n == 4 && size + grow > UINT32_MAX) return false;
  Write(field, n, size + grow);
  return true;
}

// Adds `shift` to the `n`-byte offset at `at` when it points at or past
// `from`; false when the result would not fit.
bool Move(std::vector<uint8_t>* bytes, size_t at, int n, uint64_t from,
          uint64_t shift) {
  if (n == 0) return true;
  uint8_t* field = bytes->data() + at;
  const uint64_t offset = Read(field, n);
  if (offset < from) return true;
  if (n < 8 && offset + shift >= (uint64_t{1} << (8 * n))) return false;
  Write(field, n, offset + shift);
  return true;
}

// Moves the chunk offsets of the 'stco' or 'co64' box `box`.
bool MoveChunks(std::vector<uint8_t>* bytes, const Box& box, uint64_t from,
                uint64_t shift) {
  const int n = box.type == "co64" ? 8 : 4;
  if (box.end - box.body < 8) return false;
  const uint64_t count = Read(&(*bytes)[box.body + 4], 4);
  if (count > (box.end - box.body - 8) / n) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!Move(bytes, box.body + 8 + i * n, n, from, shift)) return false;
  }
  return true;
}

// Moves the file offsets of the items that 'iloc' box `box` places in the
// file itself (construction method 0).
bool MoveItems(std::vector<uint8_t>* bytes, const Box& box, uint64_t from,
               uint64_t shift) {
  const uint8_t* b = bytes->data();
  size_t p = box.body;
  auto take = [&](int n, uint64_t* value) {
    if (box.end - p < static_cast<size_t>(n)) return false;
    *value = Read(b + p, n);
    p += n;
    return true;
  };
  uint64_t version, flags, sizes, more, count;
  if (!take(1, &version) || !take(3, &flags) || !take(1, &sizes) ||
      !take(1, &more) || version > 2) {
    return false;
  }
  const int offset_size = static_cast<int>(sizes >> 4);
  const int length_size = static_cast<int>(sizes & 15);
  const int base_size = static_cast<int>(more >> 4);
  const int index_size = version >= 1 ? static_cast<int>(more & 15) : 0;
  for (const int n : {offset_size, length_size, base_size, index_size}) {
    if (n != 0 && n != 4 && n != 8) return false;
  }
  if (!take(version < 2 ? 2 : 4, &count)) return false;
  for (uint64_t item = 0; item < count; ++item) {
    uint64_t id, method = 0, reference, base, extents;
    if (!take(version < 2 ? 2 : 4, &id) ||
        (version >= 1 && !take(2, &method)) || !take(2, &reference)) {
      return false;
    }
    const size_t base_at = p;
    if (!take(base_size, &base) || !take(2, &extents)) return false;
    // Only items in this file, at offsets into it, are moved: by their base
    // when it is given, else by each extent's own offset.
    const bool in_file = (method & 15) == 0 && reference == 0;
    if (in_file && base_size > 0 && base != 0 &&
        !Move(bytes, base_at, base_size, from, shift)) {
      return false;
    }
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index, offset, length;
      if (!take(index_size, &index)) return false;
      const size_t offset_at = p;
      if (!take(offset_size, &offset) || !take(length_size, &length)) {
        return false;
      }
      if (in_file && (base_size == 0 || base == 0) &&
          !Move(bytes, offset_at, offset_size, from, shift)) {
        return false;
      }
    }
  }
  return true;
}

// Sets the duration of the 'mvhd' or 'tkhd' box `box` to indefinite.
bool SetIndefinite(std::vector<uint8_t>* bytes, const Box& box) {
  if (box.end - box.body < 36) return false;
  const bool wide = (*bytes)[box.body] == 1;
  // After the version and flags, the two times (8 bytes each in version
  // 1, else 4), then the movie's timescale, or the track's ID and 4
  // reserved bytes.
  const size_t at =
      box.body + 4 + (wide ? 16 : 8) + (box.type == "tkhd" ? 8 : 4);
  Write(bytes->data() + at, wide ? 8 : 4, wide ? UINT64_MAX : UINT32_MAX);
  return true;
}

bool ClearTimesIn(std::vector<uint8_t>* bytes, size_t begin, size_t end) {
  const auto boxes = Children(*bytes, begin, end);
  if (!boxes) return false;
  for (const Box& box : *boxes) {
    if (box.type == "moov" || box.type == "trak" || box.type == "mdia") {
      ClearTimesIn(bytes, box.body, box.end);
    } else if ((box.type == "mvhd" || box.type == "tkhd" ||
                box.type == "mdhd") &&
               box.end - box.body >= 20) {
      uint8_t* body = bytes->data() + box.body;
      std::fill(body + 4, body + 4 + (body[0] == 1 ? 16 : 8), uint8_t{0});
    }
  }
  return true;
}

// libavif 1.x's edit list for a repetition count of "infinite": one edit,
// `segment` movie ticks of the media from its start at rate 1, repeated.
std::vector<uint8_t> RepeatingEditList(uint64_t segment) {
  std::vector<uint8_t> box(44, 0);
  Write(&box[0], 4, 44);
  std::memcpy(&box[4], "edts", 4);
  Write(&box[8], 4, 36);
  std::memcpy(&box[12], "elst", 4);
  box[16] = 1;                  // version 1: 64-bit fields
  Write(&box[17], 3, 1);        // flags: it repeats
  Write(&box[20], 4, 1);        // one entry
  Write(&box[24], 8, segment);  // its segment_duration
  Write(&box[32], 8, 0);        // media_time: from the start
  Write(&box[40], 2, 1);        // media_rate_integer
  Write(&box[42], 2, 0);        // media_rate_fraction
  return box;
}

bool StateLoopIn(std::vector<uint8_t>* bytes) {
  const auto top = Children(*bytes, 0, bytes->size());
  if (!top) return false;
  const Box* moov = Find(*top, "moov");
  if (!moov) return false;
  const auto in_moov = Inside(*bytes, *moov);
  if (!in_moov) return false;
  const Box* mvhd = Find(*in_moov, "mvhd");
  const Box* trak = Find(*in_moov, "trak");
  if (!mvhd || !trak || mvhd->end - mvhd->body < 24) return false;
  const auto in_trak = Inside(*bytes, *trak);
  if (!in_trak) return false;
  if (Find(*in_trak, "edts")) return true;  // stated already
  const Box* tkhd = Find(*in_trak, "tkhd");
  const Box* mdia = Find(*in_trak, "mdia");
  if (!tkhd || !mdia) return false;
  const auto in_mdia = Inside(*bytes, *mdia);
  if (!in_mdia) return false;
  const Box* mdhd = Find(*in_mdia, "mdhd");
  if (!mdhd || mdhd->end - mdhd->body < 24) return false;

  // The media's duration in the movie's ticks.
  const uint8_t* b = bytes->data();
  const bool movie_wide = b[mvhd->body] == 1, media_wide = b[mdhd->body] == 1;
  const uint64_t movie_scale = Read(b + mvhd->body + (movie_wide ? 20 : 12), 4);
  const size_t media_at = mdhd->body + (media_wide ? 20 : 12);
  if (mdhd->end - media_at < (media_wide ? 12u : 8u)) return false;
  const uint64_t media_scale = Read(b + media_at, 4);
  const uint64_t media = Read(b + media_at + 4, media_wide ? 8 : 4);
  if (movie_scale == 0 || media_scale == 0) return false;
  const uint64_t segment =
      movie_scale == media_scale
          ? media
          : static_cast<uint64_t>(static_cast<long double>(media) *
                                      movie_scale / media_scale +
                                  0.5L);

  // Where the edit list goes: after the track header and its references.
  size_t at = tkhd->end;
  for (const Box& box : *in_trak) {
    if (box.start == at && box.type == "tref") at = box.end;
  }
  const std::vector<uint8_t> edts = RepeatingEditList(segment);
  const uint64_t shift = edts.size();

  // Everything is changed in place first, then the box is inserted.
  if (!Grow(bytes, *moov, shift) || !Grow(bytes, *trak, shift) ||
      !SetIndefinite(bytes, *mvhd) || !SetIndefinite(bytes, *tkhd)) {
    return false;
  }
  for (const Box& track : *in_moov) {
    if (track.type != "trak") continue;
    const auto in_track = Inside(*bytes, track);
    const Box* media_box = in_track ? Find(*in_track, "mdia") : nullptr;
    const auto in_media = media_box ? Inside(*bytes, *media_box) : std::nullopt;
    const Box* minf = in_media ? Find(*in_media, "minf") : nullptr;
    const auto in_minf = minf ? Inside(*bytes, *minf) : std::nullopt;
    const Box* stbl = in_minf ? Find(*in_minf, "stbl") : nullptr;
    const auto in_stbl = stbl ? Inside(*bytes, *stbl) : std::nullopt;
    if (!in_stbl) return false;
    for (const Box& box : *in_stbl) {
      if ((box.type == "stco" || box.type == "co64") &&
          !MoveChunks(bytes, box, at, shift)) {
        return false;
      }
    }
  }
  if (const Box* meta = Find(*top, "meta")) {
    const auto in_meta = Inside(*bytes, *meta, /*full=*/true);
    if (!in_meta) return false;
    if (const Box* iloc = Find(*in_meta, "iloc")) {
      if (!MoveItems(bytes, *iloc, at, shift)) return false;
    }
  }
  bytes->insert(bytes->begin() + static_cast<std::ptrdiff_t>(at), edts.begin(),
                edts.end());
  return true;
}

}  // namespace

void ClearAvifTimes(std::vector<uint8_t>* bytes) {
  ClearTimesIn(bytes, 0, bytes->size());
}

bool StateAvifLoop(std::vector<uint8_t>* bytes) {
  std::vector<uint8_t> copy = *bytes;
  if (!StateLoopIn(&copy)) return false;
  *bytes = std::move(copy);
  return true;
}

}  // namespace globespin
