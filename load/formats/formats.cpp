/*
 * Recognises an image's format from the file's first bytes. SniffInputFormat reads the head once
 * and tries the table's rows in order until one matches, so a row's position decides between tests
 * that would both pass. The matching row carries the format's decoder, or nullptr for a format
 * that is recognised but not decoded; a null row means that nothing matched. Calling the decoder
 * is left to the caller.
 */
#include "load/formats/formats.h"

#include <cstring>
#include <iterator>

#include "load/formats/bmp.h"
#include "load/formats/general.h"
#include "load/formats/hdr.h"
#include "load/formats/jpeg.h"
#include "load/formats/png.h"
#include "load/formats/pnm.h"
#include "load/formats/tiff.h"
#include "load/formats/webp.h"

namespace globespin {
namespace {

// Whether `head` holds `magic` (a string literal, its terminating zero not
// counted) at `at`.
template <size_t N>
bool Holds(const uint8_t* head, size_t size, const char (&magic)[N],
           size_t at = 0) {
  // The size is tested first, so memcmp stays within the bytes read. Zeros written inside a
  // literal do count: "II*\0" has N = 5, so four bytes are compared, the last of them zero.
  return size >= at + N - 1 && std::memcmp(head + at, magic, N - 1) == 0;
}

bool AnyMap(const uint8_t* h, size_t n, char first, char last) {
  auto blank = [](uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  // The blank in third place keeps ordinary text from matching: with '1' to '6', "P6\n" passes and
  // "P65" does not.
  return n >= 3 && h[0] == 'P' && h[1] >= first && h[1] <= last && blank(h[2]);
}

// The first rows are tried first. DICOM comes before all: its preamble may
// be a whole image of another format, there to be read by that format's
// decoder.
constexpr InputFormatRow kRows[] = {
    {"DICOM",
     [](const uint8_t* h, size_t n) { return Holds(h, n, "DICM", 128); },
     nullptr},
    {"JPEG",
     [](const uint8_t* h, size_t n) { return Holds(h, n, "\xFF\xD8\xFF"); },
     DecodeJpeg},
    {"PNG",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "\x89PNG\r\n\x1a\n");
     },
     DecodePng},
    {"TIFF",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "II*\0") || Holds(h, n, "MM\0*") ||
              Holds(h, n, "II+\0") || Holds(h, n, "MM\0+");
     },
     DecodeTiff},
    {"WebP",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "RIFF") && Holds(h, n, "WEBP", 8);
     },
     DecodeWebp},
    {"BMP", [](const uint8_t* h, size_t n) { return Holds(h, n, "BM"); },
     DecodeBmp},
    {"PNM", [](const uint8_t* h, size_t n) { return AnyMap(h, n, '1', '6'); },
     DecodePnm},
    {"PAM", [](const uint8_t* h, size_t n) { return AnyMap(h, n, '7', '7'); },
     DecodePam},
    {"Radiance HDR",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "#?RADIANCE") || Holds(h, n, "#?RGBE");
     },
     DecodeHdr},
    // Told, and refused.
    {"GIF",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "GIF87a") || Holds(h, n, "GIF89a");
     },
     nullptr},
    {"JPEG 2000",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "\xFF\x4F\xFF\x51") ||
              Holds(h, n, "\0\0\0\x0CjP  \r\n\x87\n");
     },
     nullptr},
    {"JPEG XL",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "\xFF\x0A") ||
              Holds(h, n, "\0\0\0\x0CJXL \r\n\x87\n");
     },
     nullptr},
    {"HEIF",
     [](const uint8_t* h, size_t n) {
       // The first four bytes are the box's size, which varies, so the test starts at "ftyp" and
       // then takes the major brand at byte 8. Compatible brands listed after it are not looked
       // at.
       return Holds(h, n, "ftyp", 4) &&
              (Holds(h, n, "heic", 8) || Holds(h, n, "heix", 8) ||
               Holds(h, n, "mif1", 8) || Holds(h, n, "msf1", 8) ||
               Holds(h, n, "avif", 8) || Holds(h, n, "avis", 8));
     },
     nullptr},
    {"OpenEXR",
     [](const uint8_t* h, size_t n) { return Holds(h, n, "v/1\x01"); },
     nullptr},
    {"PFM",
     [](const uint8_t* h, size_t n) {
       return Holds(h, n, "PF\n") || Holds(h, n, "Pf\n");
     },
     nullptr},
    {"Sun raster",
     [](const uint8_t* h, size_t n) { return Holds(h, n, "\x59\xA6\x6A\x95"); },
     nullptr},
    {"Photoshop",
     [](const uint8_t* h, size_t n) { return Holds(h, n, "8BPS"); }, nullptr},
};

}  // namespace

std::span<const InputFormatRow> InputFormats() { return kRows; }

const InputFormatRow* SniffInputFormat(const InputFile& file) {
  uint8_t head[kSniffBytes] = {};
  // A file shorter than the head gives a smaller n, and every test checks its length against n, so
  // an empty file matches no row.
  const size_t n = file.ReadAt(0, head, sizeof head);
  for (const InputFormatRow& row : kRows) {
    if (row.sniff(head, n)) return &row;
  }
  return nullptr;
}

}  // namespace globespin
