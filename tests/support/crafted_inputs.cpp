#include "tests/support/crafted_inputs.h"

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace globespin::testing {
namespace {

// Appends the low `bytes` bytes of v and drops the rest, so a value must fit its field. 0x0112 in
// two bytes is 12 01 when little and 01 12 otherwise. A count of 0 appends nothing, which Tiff
// relies on when a value fills its field; above 8 the shift would be too wide.
void Put(std::string* s, uint64_t v, int bytes, bool little) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (little ? i : bytes - 1 - i);
    s->push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// width x height of noise (or one value when `flat`), RGB or (when
// `space` is CMYK or YCCK) CMYK, encoded with libjpeg in `space`.
std::string EncodeJpeg(int width, int height, bool progressive, bool flat,
                       J_COLOR_SPACE space = JCS_YCbCr) {
  const bool cmyk = space == JCS_CMYK || space == JCS_YCCK;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer and size 0, libjpeg allocates the buffer itself and replaces it as it
  // grows. `out` and `size` are final only after jpeg_finish_compress, and the buffer must be
  // released with free.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = cmyk ? 4 : 3;
  info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The defaults are chosen from in_color_space, so that is set first. jpeg_set_colorspace then
  // overrides the default file colour space, and the progressive script comes last because it
  // depends on the components this leaves.
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, space);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  // The fixed seed gives the same noise on each call.
  std::mt19937 rng(7);
  std::vector<JSAMPLE> row(size_t(info.input_components) * width);
  while (info.next_scanline < info.image_height) {
    for (JSAMPLE& v : row) v = flat ? 0 : static_cast<JSAMPLE>(rng());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

void PatchFrameSize(std::string* jpeg, char sof, int width, int height) {
  // The size sits 5 bytes past the marker's start: 2 of marker, 2 of length and 1 of precision,
  // then height before width. The string must contain this frame marker, C0 for baseline or C2 for
  // progressive. The coded data is left as it was for the old size.
  const size_t at = jpeg->find(std::string("\xFF") + sof);
  std::string size;
  Put(&size, height, 2, false);
  Put(&size, width, 2, false);
  jpeg->replace(at + 5, 4, size);
}

// Where the marker segment or entropy-coded data starting at `from` ends:
// the next marker that is not a stuffed byte or a restart marker.
size_t NextMarker(const std::string& jpeg, size_t from) {
  for (size_t i = from; i + 1 < jpeg.size(); ++i) {
    const auto next = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && next != 0 &&
        (next < 0xD0 || next > 0xD7)) {
      return i;
    }
  }
  // With no further marker the data runs to the end of the string.
  return jpeg.size();
}

// The scans of a JPEG: [start, end) of each, from its SOS marker to the
// next marker after its data; everything before the first and after the
// last stays as it is.
std::vector<std::pair<size_t, size_t>> Scans(const std::string& jpeg) {
  std::vector<std::pair<size_t, size_t>> scans;
  for (size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos;
       at = jpeg.find("\xFF\xDA", at + 2)) {
    // The header length counts its own two bytes but not the marker, so at + 2 + header is the
    // first byte of coded data.
    const size_t header =
        (static_cast<uint8_t>(jpeg[at + 2]) << 8) | uint8_t(jpeg[at + 3]);
    const size_t end = NextMarker(jpeg, at + 2 + header);
    scans.emplace_back(at, end);
    // The loop adds 2 again, so the next search starts exactly at `end`.
    at = end - 2;
  }
  return scans;
}

// Compresses `zero_bytes` bytes in rounds of at most `chunk`, each read from the start of `fill`,
// which must therefore hold at least `chunk` bytes. A large stream thus needs only one row or
// strip in memory. Window bits of 15 give the zlib header and trailer that PNG and Deflate TIFF
// expect.
std::string Deflate(size_t zero_bytes, size_t chunk, const std::string& fill) {
  z_stream z{};
  // Runs of zeros: run-length matching finds deflate's longest matches
  // at once.
  deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
  std::string out;
  std::string buffer(64 << 10, '\0');
  size_t left = zero_bytes;
  while (true) {
    const size_t n = std::min(left, chunk);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(fill.data()));
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    // Z_FINISH goes with the last round only, as it closes the stream. With zero_bytes of 0 the
    // first round is also the last and yields a valid empty stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer can mean that more output is waiting, so deflate is called again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

void PngChunk(std::string* png, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum covers the type and the data.
  Put(png, data.size(), 4, false);
  const std::string body = type + data;
  png->append(body);
  Put(png,
      crc32(0, reinterpret_cast<const Bytef*>(body.data()),
            static_cast<uInt>(body.size())),
      4, false);
}

// Bits written least significant first, as a lossless WebP stores them.
class LsbBits {
 public:
  // A new byte starts whenever count_ is a multiple of 8, so values may straddle bytes. Writing 1
  // in one bit and then three 0 bits gives the byte 0x01, with four bits still free for the next
  // call.
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++count_) {
      if (count_ % 8 == 0) bytes_.push_back('\0');
      if ((value >> i) & 1)
        bytes_.back() |= static_cast<char>(1 << (count_ % 8));
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t count_ = 0;
};

// A TIFF directory entry: tag, type, count and value (or the offset of the
// values when they do not fit in the entry).
struct TiffEntry {
  int tag, type;
  uint64_t count, value;
};

// A TIFF of one directory, `entries` in the order given, followed by
// `data`; `data_offset_tags` get the offset of `data` as their value.
// `extra` (the out-of-line values) follows the directory, and
// `extra_offset_tags` point at it.
std::string Tiff(std::vector<TiffEntry> entries, const std::string& data,
                 bool big, bool little,
                 const std::vector<int>& data_offset_tags,
                 const std::string& extra = "",
                 const std::vector<int>& extra_offset_tags = {}) {
  std::string tiff = little ? "II" : "MM";
  const size_t header = big ? 16 : 8;
  const size_t entry = big ? 20 : 12;
  const size_t word = big ? 8 : 4;
  // The directory is the entry count, the entries and the offset of the next directory. Nine
  // classic entries take 2 + 9 * 12 + 4 = 114 bytes, so after the 8-byte header the out-of-line
  // values start at 122, and so does `data` when there are none.
  const size_t directory = (big ? 8 : 2) + entries.size() * entry + word;
  const size_t extra_at = header + directory;
  const size_t data_at = extra_at + extra.size();
  for (TiffEntry& e : entries) {
    // `entries` is a by-value copy, so offsets can be filled in here, once the layout is known,
    // without touching the caller's list.
    for (const int tag : data_offset_tags) {
      if (e.tag == tag) e.value = data_at;
    }
    for (const int tag : extra_offset_tags) {
      if (e.tag == tag) e.value = extra_at;
    }
  }
  Put(&tiff, big ? 43 : 42, 2, little);
  if (big) {
    Put(&tiff, 8, 2, little);
    Put(&tiff, 0, 2, little);
  }
  Put(&tiff, header, static_cast<int>(word), little);
  Put(&tiff, entries.size(), big ? 8 : 2, little);
  for (const TiffEntry& e : entries) {
    Put(&tiff, e.tag, 2, little);
    Put(&tiff, e.type, 2, little);
    Put(&tiff, e.count, static_cast<int>(word), little);
    // A value shorter than the field sits at its start.
    const int size = e.type == 3 || e.type == 8 ? 2 : e.type == 16 ? 8 : 4;
    // Byte order makes the width matter: in a big-endian BigTIFF the SHORT 1 must be 00 01
    // followed by six zeros, not a 1 at the end of the field. Several values, or a LONG8 in a
    // classic file, do not fit, so the whole field is written as an offset.
    const int width = e.count == 1 && size <= int(word) ? size : int(word);
    Put(&tiff, e.value, width, little);
    Put(&tiff, 0, static_cast<int>(word) - width, little);
  }
  // A next-directory offset of 0 ends the chain.
  Put(&tiff, 0, static_cast<int>(word), little);
  return tiff + extra + data;
}

// `rows` rows of white in T.6 (G4) fax code: each is one vertical-0 code
// (a single 1 bit) against the white row above it.
std::string WhiteFaxRows(int rows) {
  // Rounds up to whole bytes: 16384 rows take 2048 bytes, whatever the width.
  return std::string((size_t(rows) + 7) / 8, '\xFF');
}

void Marker(std::string* s, int marker, const std::string& body) {
  Put(s, marker, 2, false);
  // The length counts itself but not the marker, hence the 2.
  Put(s, body.size() + 2, 2, false);
  s->append(body);
}

// A box of a .jp2 file.
std::string Box(const char* type, const std::string& body) {
  std::string box;
  // A box's length includes its own 4 bytes and the 4 of its type.
  Put(&box, body.size() + 8, 4, false);
  return box + type + body;
}

// A DICOM file: `preamble` (padded to 128 bytes), the file meta group with
// `transfer_syntax`, the image's rows and columns and grey 8-bit samples,
// and the pixel data element `pixel_data` (its header included).
std::string Dicom(const std::string& preamble, std::string transfer_syntax,
                  int width, int height) {
  // The short explicit form: group, number, two-letter type and a 16-bit length, so a value must
  // stay below 64 KB. Pixel data needs the longer header, which the callers write themselves.
  auto element = [](uint16_t group, uint16_t number, const char* vr,
                    const std::string& value) {
    std::string e;
    Put(&e, group, 2, true);
    Put(&e, number, 2, true);
    e += vr;
    Put(&e, value.size(), 2, true);
    return e + value;
  };
  auto us = [](uint64_t v) {
    std::string s;
    Put(&s, v, 2, true);
    return s;
  };
  // DICOM values have even length; the 19 characters of "1.2.840.10008.1.2.1" become 20.
  if (transfer_syntax.size() % 2) transfer_syntax.push_back('\0');
  const std::string meta = element(2, 0x10, "UI", transfer_syntax);
  // The group length counts the bytes after its own element, so `meta` is built before it.
  std::string length;
  Put(&length, meta.size(), 4, true);
  // The preamble may be at most 128 bytes, or the subtraction wraps around. "DICM" must start at
  // offset 128.
  std::string dicom = preamble + std::string(128 - preamble.size(), '\0');
  dicom += "DICM" + element(2, 0, "UL", length) + meta;
  dicom +=
      element(0x28, 0x02, "US", us(1)) +
      element(0x28, 0x04, "CS", "MONOCHROME2 ") +
      element(0x28, 0x10, "US", us(height)) +
      element(0x28, 0x11, "US", us(width)) + element(0x28, 0x100, "US", us(8)) +
      element(0x28, 0x101, "US", us(8)) + element(0x28, 0x102, "US", us(7)) +
      element(0x28, 0x103, "US", us(0));
  return dicom;
}

}  // namespace

// The five codes take no bits per pixel, so the header describes the whole picture: 43 bits of
// fields and 5 * 4 of codes make 63 bits, or 8 bytes. `bytes` pads this with zeros but never
// shortens it, and `bare` leaves out the VP8L chunk header. Sizes are stored less one in 14 bits,
// so 16384 is the largest.
std::string FlatLosslessWebp(int width, int height, size_t bytes, bool bare) {
  LsbBits bits;
  bits.Put(0x2F, 8);  // the lossless signature
  bits.Put(width - 1, 14);
  bits.Put(height - 1, 14);
  bits.Put(0, 1);  // no alpha
  bits.Put(0, 3);  // version 0
  bits.Put(0, 1);  // no transform
  bits.Put(0, 1);  // no colour cache
  bits.Put(0, 1);  // one group of prefix codes
  // Green (with lengths), red, blue, alpha and distance: each a simple code
  // of one symbol, 0, which takes no bits to code.
  for (int code = 0; code < 5; ++code) {
    bits.Put(1, 1);  // simple
    bits.Put(0, 1);  // one symbol
    bits.Put(0, 1);  // of 1 bit
    bits.Put(0, 1);  // symbol 0
  }
  std::string chunk = bits.bytes();
  if (chunk.size() < bytes) chunk.resize(bytes, '\0');
  // RIFF chunks occupy an even number of bytes. Padding first means the sizes below count the pad
  // byte too.
  if (chunk.size() % 2) chunk.push_back('\0');
  std::string webp = "RIFF";
  Put(&webp, 4 + (bare ? 0 : 8) + chunk.size(), 4, true);
  webp += "WEBP";
  if (!bare) {
    webp += "VP8L";
    Put(&webp, chunk.size(), 4, true);
  }
  return webp + chunk;
}

std::string FaxTiff(int width, int height, TiffSize how) {
  const bool big = how == TiffSize::kBigTiff || how == TiffSize::kBigTiffMM;
  // The TIFF type of the width and height: 8 is SSHORT, 9 is SLONG, 16 is LONG8 and 3 is SHORT.
  const int size_type = how == TiffSize::kSShort         ? 8
                        : how == TiffSize::kSLong        ? 9
                        : how == TiffSize::kLong8 || big ? 16
                                                         : 3;
  const std::string data = WhiteFaxRows(height);
  std::vector<TiffEntry> entries = {
      {256, size_type, 1, uint64_t(width)},
      {257, size_type, 1, uint64_t(height)},
      {258, 3, 1, 1},
      {259, 3, 1, 4},  // T.6
      {262, 3, 1, 0},  // white is zero
      {273, big ? 16 : 4, 1, 0},
      {277, 3, 1, 1},
      {278, 4, 1, uint64_t(height)},
      {279, 4, 1, data.size()},
  };
  if (how == TiffSize::kWidthTwice) {
    // The second width, 16, goes right after the first, which keeps the tags in ascending order.
    entries.insert(entries.begin() + 1, TiffEntry{256, 3, 1, 16});
  }
  if (how != TiffSize::kLong8) {
    return Tiff(entries, data, big, how != TiffSize::kBigTiffMM, {273});
  }
  // LONG8 does not fit in a classic entry: the values follow the directory.
  std::string values;
  Put(&values, width, 8, true);
  Put(&values, height, 8, true);
  // Only the width's entry gets the offset of `values` here; the height's still holds the height
  // itself until it is replaced below.
  std::string tiff = Tiff(entries, data, false, true, {273}, values, {256});
  // The height's value is the width's offset plus 8.
  const size_t height_entry = 8 + 2 + 12 + 8;
  // The height's value field is at 30: the header, the entry count, the width's entry, then 8
  // bytes of tag, type and count. With nine entries the values start at 122, so 130 is written
  // there.
  std::string offset;
  Put(&offset, 8 + 2 + entries.size() * 12 + 4 + 8, 4, true);
  tiff.replace(height_entry, 4, offset);
  return tiff;
}

// There is one tile offset, so the tile must cover the whole image, and the data holds tile_height
// rows rather than `height`. Sizes are SHORTs and must stay below 65536.
std::string FaxTiledTiff(int width, int height, int tile_width,
                         int tile_height) {
  const std::string data = WhiteFaxRows(tile_height);
  return Tiff(
      {
          {256, 3, 1, uint64_t(width)},
          {257, 3, 1, uint64_t(height)},
          {258, 3, 1, 1},
          {259, 3, 1, 4},
          {262, 3, 1, 0},
          {277, 3, 1, 1},
          {322, 3, 1, uint64_t(tile_width)},
          {323, 3, 1, uint64_t(tile_height)},
          {324, 4, 1, 0},
          {325, 4, 1, data.size()},
      },
      data, false, true, {324});
}

// Writes the headers and a tile whose packets are all marked empty, so the size depends on the
// components and not on the dimensions: 102 bytes for one component. One packet per resolution and
// component holds up to 32768 a side, the extent of a default precinct.
std::string EmptyJ2kCodestream(int width, int height, int components) {
  std::string j2k = "\xFF\x4F";  // SOC
  std::string siz;
  Put(&siz, 0, 2, false);
  // Image extent, image offset, tile size and tile offset: the tile equals the image, so a single
  // tile part is enough.
  for (const uint64_t v :
       {uint64_t(width), uint64_t(height), uint64_t{0}, uint64_t{0},
        uint64_t(width), uint64_t(height), uint64_t{0}, uint64_t{0}}) {
    Put(&siz, v, 4, false);
  }
  Put(&siz, components, 2, false);
  for (int c = 0; c < components; ++c) siz += "\x07\x01\x01";  // 8 bits
  Marker(&j2k, 0xFF51, siz);
  // LRCP, one layer, no colour transform, 5 levels, 64x64 blocks, 5/3.
  Marker(&j2k, 0xFF52,
         std::string("\x00\x00\x00\x01\x00\x05\x04\x04\x00\x01", 10));
  Marker(&j2k, 0xFF5C, "\x40" + std::string(16, '\x40'));  // no quantisation
  // One tile of empty packets: one byte each, for 6 resolutions of each
  // component.
  const std::string packets(size_t{6} * components, '\0');
  std::string sot;
  Put(&sot, 0, 2, false);
  // The tile part's length runs from the start of its SOT marker: 12 bytes of SOT segment, 2 of
  // SOD marker and the packets, 20 for one component.
  Put(&sot, 12 + 2 + packets.size(), 4, false);
  sot += std::string("\x00\x01", 2);
  Marker(&j2k, 0xFF90, sot);
  j2k += "\xFF\x93" + packets + "\xFF\xD9";
  return j2k;
}

std::string EmptyJp2(int width, int height, int components) {
  std::string ihdr;
  // Unlike the codestream's own header, this box puts the height first.
  Put(&ihdr, height, 4, false);
  Put(&ihdr, width, 4, false);
  Put(&ihdr, components, 2, false);
  ihdr += std::string("\x07\x07\x00\x00", 4);
  std::string colr = std::string("\x01\x00\x00", 3);
  Put(&colr, components == 1 ? 17 : 16, 4, false);  // grey or sRGB
  // Strings with zero bytes inside are given an explicit length, as they would otherwise end at
  // the first zero.
  return std::string("\0\0\0\x0CjP  \r\n\x87\n", 12) +
         Box("ftyp", std::string("jp2 \0\0\0\0jp2 ", 12)) +
         Box("jp2h", Box("ihdr", ihdr) + Box("colr", colr)) +
         Box("jp2c", EmptyJ2kCodestream(width, height, components));
}

// The same codestream serves as the preamble and as the pixel data. A reader that checks the first
// bytes finds JPEG 2000, one that checks offset 128 finds DICOM. At 102 bytes it fits the 128-byte
// preamble.
std::string DicomWithJ2kPreamble(int width, int height) {
  const std::string j2k = EmptyJ2kCodestream(width, height, 1);
  std::string dicom = Dicom(j2k, "1.2.840.10008.1.2.4.90", width, height);
  // Encapsulated pixel data: an empty offset table, one fragment, the end.
  std::string pixels =
      std::string("\xE0\x7F\x10\x00OB\0\0\xFF\xFF\xFF\xFF", 12);
  // A tag is group then number, each little-endian, so one 32-bit value carries the number in its
  // high half: this writes FE FF 00 E0, group FFFE and number E000.
  Put(&pixels, 0xE000FFFE, 4, true);
  Put(&pixels, 0, 4, true);
  Put(&pixels, 0xE000FFFE, 4, true);
  Put(&pixels, j2k.size(), 4, true);
  pixels += j2k;
  Put(&pixels, 0xE0DDFFFE, 4, true);
  Put(&pixels, 0, 4, true);
  return dicom + pixels;
}

std::string DicomWithTiffPreamble(int width, int height) {
  // The TIFF's strip is the pixel data, whose offset is known once the
  // rest is laid out: lay it out with a dummy preamble first.
  const size_t pixel_bytes = size_t(width) * height;
  // The preamble is padded to 128 bytes whatever it holds, so the dummy gives the final layout.
  // The 12 is the pixel element's header: tag, type, two reserved bytes and a 32-bit length. For
  // this syntax the offset is 262 + 12 = 274.
  const size_t data_at =
      Dicom("", "1.2.840.10008.1.2.1", width, height).size() + 12;
  const std::string tiff = Tiff({{256, 4, 1, uint64_t(width)},
                                 {257, 4, 1, uint64_t(height)},
                                 {258, 3, 1, 8},
                                 {259, 3, 1, 1},
                                 {262, 3, 1, 1},
                                 {273, 4, 1, data_at},
                                 {277, 3, 1, 1},
                                 {278, 4, 1, uint64_t(height)},
                                 {279, 4, 1, pixel_bytes}},
                                "", false, true, {});
  std::string pixels = std::string("\xE0\x7F\x10\x00OB\0\0", 8);
  // The declared length is that of the full image, though only 4096 bytes follow.
  Put(&pixels, pixel_bytes, 4, true);
  return Dicom(tiff, "1.2.840.10008.1.2.1", width, height) + pixels +
         std::string(4096, '\x80');
}

std::string CmykJpeg(int width, int height, bool ycck, bool flat) {
  return EncodeJpeg(width, height, false, flat, ycck ? JCS_YCCK : JCS_CMYK);
}

// Encodes 16x16 noise, declares the given size and keeps only the first scan, repeated until there
// are `scans` of them. At least one scan is always present. The tables ahead of the first scan
// stay in force for the copies.
std::string ProgressiveJpegBomb(int width, int height, int scans) {
  std::string jpeg = EncodeJpeg(16, 16, true, false);
  PatchFrameSize(&jpeg, '\xC2', width, height);
  // `auto` copies the pair; a reference would dangle once the temporary vector is gone.
  const auto [start, end] = Scans(jpeg).front();
  std::string out = jpeg.substr(0, end);
  for (int i = 1; i < scans; ++i) out += jpeg.substr(start, end - start);
  return out + "\xFF\xD9";
}

// The coded data still ends after the 16x16 blocks, so it falls short of any larger declared size.
std::string BaselineJpegDeclaring(int width, int height) {
  std::string jpeg = EncodeJpeg(16, 16, false, false);
  PatchFrameSize(&jpeg, '\xC0', width, height);
  return jpeg;
}

// Repeats the last scan, whose tables are still in force, and keeps the real frame size. The YCbCr
// script of libjpeg has 10 scans, so asking for 101 adds 91 copies; asking for 10 or fewer leaves
// the file as encoded.
std::string ProgressiveJpegOfScans(int scans) {
  const std::string jpeg = EncodeJpeg(64, 32, true, false);
  const auto all = Scans(jpeg);
  const auto [start, end] = all.back();
  std::string out = jpeg.substr(0, end);
  for (int i = static_cast<int>(all.size()); i < scans; ++i) {
    out += jpeg.substr(start, end - start);
  }
  return out + jpeg.substr(end);
}

std::string ZeroPng(int width, int height, bool complete, bool colour) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  Put(&header, width, 4, false);
  Put(&header, height, 4, false);
  // 8-bit grey or 8-bit colour.
  header +=
      std::string(colour ? "\x08\x02\x00\x00\x00" : "\x08\x00\x00\x00\x00", 5);
  PngChunk(&png, "IHDR", header);
  // Each row is a filter byte and `width` pixels, all zero.
  const size_t row = size_t{1} + size_t{colour ? 3u : 1u} * width;
  std::string data = Deflate(row * (complete ? height : std::min(height, 64)),
                             row, std::string(row, '\0'));
  // An incomplete file compresses at most 64 rows, keeps at most 1024 bytes of that and gets no
  // IEND. The cut comes before PngChunk, so the chunk's length and checksum still match its data.
  if (!complete) data.resize(std::min<size_t>(data.size(), 1024));
  PngChunk(&png, "IDAT", data);
  if (complete) PngChunk(&png, "IEND", "");
  return png;
}

std::string PngWithLyingChunk(const std::string& type, bool after_image_data) {
  std::string png = ZeroPng(64, 32, true, true);
  // The signature and the header chunk, or all but the end chunk.
  png.resize(after_image_data ? png.size() - 12 : 8 + 25);
  Put(&png, 0x7FFFFFFF, 4, false);
  return png + type + "abc";
}

std::string PngWithChunks(
    const std::vector<std::pair<std::string, std::string>>& chunks,
    bool before_header) {
  const std::string png = ZeroPng(64, 32, true, true);
  std::string added;
  for (const auto& [type, data] : chunks) PngChunk(&added, type.c_str(), data);
  // After the signature, or after the header chunk too.
  const size_t at = before_header ? 8 : 8 + 25;
  return png.substr(0, at) + added + png.substr(at);
}

std::string PngWithTextBombs(int chunks, size_t text_bytes,
                             bool international) {
  // A keyword and its terminator, then for iTXt the compression flag, the
  // compression method and an empty language and translated keyword, for
  // zTXt the compression method.
  const std::string prefix =
      international ? std::string("k\0\1\0\0\0", 6) : std::string("k\0\0", 3);
  const std::string letters(text_bytes, 'a');
  const std::string text = prefix + Deflate(text_bytes, text_bytes, letters);
  return PngWithChunks(std::vector<std::pair<std::string, std::string>>(
      chunks, {international ? "iTXt" : "zTXt", text}));
}

// Compresses one strip of 64 zero rows and points every strip offset at it, so the file grows by
// just 8 bytes per strip. The height must exceed 64: with a single strip, the entries would have
// to hold the offset and size themselves.
std::string SharedStripTiff(int width, int height) {
  constexpr int kRows = 64;
  const int strips = (height + kRows - 1) / kRows;
  const size_t strip = size_t{kRows} * width;
  const std::string data = Deflate(strip, strip, std::string(strip, '\0'));
  std::string tiff = "II*";
  tiff.push_back('\0');
  Put(&tiff, 8, 4, true);
  // The header, the count, ten entries and the next-directory offset end at 134. The strip offsets
  // start there, followed by the strip sizes. For 32768 rows that is 512 strips, so the sizes
  // start at 2182 and the data at 4230.
  const size_t arrays = 8 + 2 + 10 * 12 + 4;
  const size_t data_at = arrays + 8 * size_t(strips);
  struct Entry {
    int tag, type;
    uint64_t count, value;
  };
  const Entry entries[] = {
      {256, 4, 1, uint64_t(width)},
      {257, 4, 1, uint64_t(height)},
      {258, 3, 1, 8},
      {259, 3, 1, 8},  // Deflate
      {262, 3, 1, 1},
      {273, 4, uint64_t(strips), arrays},
      {277, 3, 1, 1},
      {278, 4, 1, kRows},
      {279, 4, uint64_t(strips), arrays + 4 * size_t(strips)},
      {284, 3, 1, 1},
  };
  Put(&tiff, 10, 2, true);
  for (const Entry& e : entries) {
    Put(&tiff, e.tag, 2, true);
    Put(&tiff, e.type, 2, true);
    Put(&tiff, e.count, 4, true);
    // In little-endian order a SHORT written as 4 bytes already sits at the start of its field, so
    // no padding is needed.
    Put(&tiff, e.value, 4, true);
  }
  Put(&tiff, 0, 4, true);
  for (int i = 0; i < strips; ++i) Put(&tiff, data_at, 4, true);
  for (int i = 0; i < strips; ++i) Put(&tiff, data.size(), 4, true);
  return tiff + data;
}

// `keep` limits the file to that many bytes and may cut it in the middle of a row; 0 keeps all
// rows.
std::string FlatHdr(int width, int height, size_t keep) {
  std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " +
                    std::to_string(height) + " +X " + std::to_string(width) +
                    "\n";
  std::string line;
  // 02 02 and the width open a run-length coded row, which stores its four components one after
  // another. This form requires a width below 32768.
  Put(&line, 0x0202, 2, false);
  Put(&line, width, 2, false);
  for (int component = 0; component < 4; ++component) {
    // A run is 128 plus its length, at most 127, then the value. A width of 16384 takes 129 full
    // runs and one of a single pixel, so a row is 4 + 4 * 260 = 1044 bytes.
    for (int left = width; left > 0; left -= 127) {
      line.push_back(static_cast<char>(128 + std::min(left, 127)));
      line.push_back(static_cast<char>(0x80));
    }
  }
  for (int y = 0; y < height && (keep == 0 || hdr.size() < keep); ++y) {
    hdr += line;
  }
  if (keep != 0 && hdr.size() > keep) hdr.resize(keep);
  return hdr;
}

std::string PgmHeader(int width, int height) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) +
         "\n255\n" + std::string(64, '\x7F');
}

std::string BmpHeader(int width, int height) {
  // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, stored as 16. The file size
  // below is that of the full picture, although 64 bytes of pixels follow the header.
  const uint64_t row = (uint64_t(width) * 3 + 3) / 4 * 4;
  std::string bmp = "BM";
  Put(&bmp, 54 + row * height, 4, true);
  Put(&bmp, 0, 4, true);
  Put(&bmp, 54, 4, true);
  Put(&bmp, 40, 4, true);
  Put(&bmp, width, 4, true);
  Put(&bmp, height, 4, true);
  Put(&bmp, 1, 2, true);
  Put(&bmp, 24, 2, true);
  bmp += std::string(24, '\0');
  return bmp + std::string(64, '\x7F');
}

std::string FlatRleBmp(int width, int height) {
  std::string data;
  for (int y = 0; y < height; ++y) {
    // A run is a count of at most 255 and a palette index. A width of 8192 takes 33 runs, so with
    // its end code a row is 68 bytes.
    for (int left = width; left > 0; left -= 255) {
      data.push_back(static_cast<char>(std::min(left, 255)));
      data.push_back('\0');
    }
    // 0 0 ends a row and 0 1 ends the bitmap, so the last row gets the latter.
    data += std::string(y == height - 1 ? "\0\1" : "\0\0", 2);
  }
  std::string bmp = "BM";
  Put(&bmp, 54 + 1024 + data.size(), 4, true);
  Put(&bmp, 0, 4, true);
  Put(&bmp, 54 + 1024, 4, true);
  Put(&bmp, 40, 4, true);
  Put(&bmp, width, 4, true);
  Put(&bmp, height, 4, true);
  Put(&bmp, 1, 2, true);
  Put(&bmp, 8, 2, true);
  Put(&bmp, 1, 4, true);  // RLE8
  bmp += std::string(20, '\0');
  // All 256 palette entries are the same colour, stored blue first as 80 60 40 00.
  for (int i = 0; i < 256; ++i) Put(&bmp, 0x00406080, 4, true);
  return bmp + data;
}

std::string WebpHeader(int width, int height) {
  std::string chunk;
  chunk.push_back('\x2F');
  // One 32-bit word, low bits first: width less one in 14 bits, height less one in 14, the alpha
  // bit, and a version of 0 in the top three.
  Put(&chunk,
      uint64_t(width - 1) | (uint64_t(height - 1) << 14) | (uint64_t(1) << 28),
      4, true);
  chunk += std::string(59, '\0');
  std::string webp = "RIFF";
  Put(&webp, 4 + 8 + chunk.size(), 4, true);
  webp += "WEBPVP8L";
  Put(&webp, chunk.size(), 4, true);
  return webp + chunk;
}

// Inserts the segment straight after the 2-byte start marker, ahead of everything else, so `jpeg`
// must begin with that marker.
std::string WithExifOrientation(const std::string& jpeg, int orientation) {
  // A little-endian TIFF header and one directory entry: tag 0x0112, SHORT.
  std::string exif = std::string("Exif\0\0II*\0", 10);
  // The directory's offset counts from the "II", not from "Exif".
  Put(&exif, 8, 4, true);
  Put(&exif, 1, 2, true);
  Put(&exif, 0x0112, 2, true);
  Put(&exif, 3, 2, true);
  Put(&exif, 1, 4, true);
  Put(&exif, orientation, 4, true);
  Put(&exif, 0, 4, true);
  std::string app1 = "\xFF\xE1";
  Put(&app1, exif.size() + 2, 2, false);
  return jpeg.substr(0, 2) + app1 + exif + jpeg.substr(2);
}

std::vector<CraftedFile> CraftedFiles() {
  std::vector<CraftedFile> files = {
      {"progressive-32768.jpg", ProgressiveJpegBomb(32768, 32768, 1)},
      {"progressive-16384-3000-scans.jpg",
       ProgressiveJpegBomb(16384, 16384, 3000)},
      {"zeros-32768.png", ZeroPng(32768, 32768, true)},
      {"shared-strips-32768.tiff", SharedStripTiff(32768, 32768)},
      {"flat-16384.hdr", FlatHdr(16384, 16384)},
      {"baseline-16384-truncated.jpg", BaselineJpegDeclaring(16384, 16384)},
      {"progressive-8000x4000-99kb.jpg",
       ProgressiveJpegBomb(8000, 4000, 1) + std::string(99 << 10, '\0')},
      {"progressive-101-scans.jpg", ProgressiveJpegOfScans(101)},
      {"zeros-16384-cut.png", ZeroPng(16384, 16384, false)},
      // Complete colour PNGs of zeros (345 pixels a byte): decoded as a
      // stream of rows, at the ceiling and at a panorama's usual size.
      {"zeros-colour-16384.png", ZeroPng(16384, 16384, true, true)},
      {"zeros-colour-8192x4096.png", ZeroPng(8192, 4096, true, true)},
      {"shared-strips-16000x8000.tiff", SharedStripTiff(16000, 8000)},
      {"flat-16384-cut.hdr", FlatHdr(16384, 16384, 100 << 10)},
      {"header-16384.pgm", PgmHeader(16384, 16384)},
      {"header-16384.bmp", BmpHeader(16384, 16384)},
      {"rle-flat-8192x4096.bmp", FlatRleBmp(8192, 4096)},
      {"header-16383.webp", WebpHeader(16383, 16383)},
      {"lossless-flat-16383-bare.webp",
       FlatLosslessWebp(16383, 16383, 20, true)},
      {"lossless-flat-10240x5120-100kb.webp",
       FlatLosslessWebp(10240, 5120, 100 << 10)},
      {"fax-sshort-16384.tiff", FaxTiff(16384, 16384, TiffSize::kSShort)},
      {"fax-slong-16384.tiff", FaxTiff(16384, 16384, TiffSize::kSLong)},
      {"fax-long8-16384.tiff", FaxTiff(16384, 16384, TiffSize::kLong8)},
      {"fax-bigtiff-16384.tiff", FaxTiff(16384, 16384, TiffSize::kBigTiff)},
      {"fax-bigtiff-mm-16384.tiff",
       FaxTiff(16384, 16384, TiffSize::kBigTiffMM)},
      {"fax-width-twice-16384.tiff",
       FaxTiff(16384, 16384, TiffSize::kWidthTwice)},
      {"fax-64-in-16384x16368-tile.tiff", FaxTiledTiff(64, 64, 16384, 16368)},
      {"empty-16384-grey.j2k", EmptyJ2kCodestream(16384, 16384, 1)},
      {"empty-16384-colour.jp2", EmptyJp2(16384, 16384, 3)},
      {"dicom-j2k-16384.dcm", DicomWithJ2kPreamble(16384, 16384)},
      {"dicom-raw-16384-cut.dcm", DicomWithTiffPreamble(16384, 16384)},
      {"cmyk-flat-16384.jpg", CmykJpeg(16384, 16384, false, true)},
      // 100 zTXt chunks of 7.9 MB of text, 7.7 KB each.
      {"ztxt-bombs-100x7.9mb.png", PngWithTextBombs(100, 7'900'000, false)},
  };
  // A chunk declaring 2^31-1 bytes in a file of 44 or 84, before or after
  // the image data, of each kind that libpng reads whole.
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL"}) {
    for (const bool after : {false, true}) {
      files.push_back({std::string("lying-") + type +
                           (after ? "-after" : "-before") + "-idat.png",
                       PngWithLyingChunk(type, after)});
    }
  }
  return files;
}

}  // namespace globespin::testing
