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

void Put(std::string* s, uint64_t v, int bytes, bool little) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (little ? i : bytes - 1 - i);
    s->push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// width x height x 3 noise (or grey 0 when `flat`), encoded with libjpeg.
std::string EncodeJpeg(int width, int height, bool progressive, bool flat) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::mt19937 rng(7);
  std::vector<JSAMPLE> row(size_t{3} * width);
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
  return jpeg.size();
}

// The scans of a JPEG: [start, end) of each, from its SOS marker to the
// next marker after its data; everything before the first and after the
// last stays as it is.
std::vector<std::pair<size_t, size_t>> Scans(const std::string& jpeg) {
  std::vector<std::pair<size_t, size_t>> scans;
  for (size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos;
       at = jpeg.find("\xFF\xDA", at + 2)) {
    const size_t header =
        (static_cast<uint8_t>(jpeg[at + 2]) << 8) | uint8_t(jpeg[at + 3]);
    const size_t end = NextMarker(jpeg, at + 2 + header);
    scans.emplace_back(at, end);
    at = end - 2;
  }
  return scans;
}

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
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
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
  Put(png, data.size(), 4, false);
  const std::string body = type + data;
  png->append(body);
  Put(png,
      crc32(0, reinterpret_cast<const Bytef*>(body.data()),
            static_cast<uInt>(body.size())),
      4, false);
}

}  // namespace

std::string ProgressiveJpegBomb(int width, int height, int scans) {
  std::string jpeg = EncodeJpeg(16, 16, true, false);
  PatchFrameSize(&jpeg, '\xC2', width, height);
  const auto [start, end] = Scans(jpeg).front();
  std::string out = jpeg.substr(0, end);
  for (int i = 1; i < scans; ++i) out += jpeg.substr(start, end - start);
  return out + "\xFF\xD9";
}

std::string BaselineJpegDeclaring(int width, int height) {
  std::string jpeg = EncodeJpeg(16, 16, false, false);
  PatchFrameSize(&jpeg, '\xC0', width, height);
  return jpeg;
}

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
  if (!complete) data.resize(std::min<size_t>(data.size(), 1024));
  PngChunk(&png, "IDAT", data);
  if (complete) PngChunk(&png, "IEND", "");
  return png;
}

std::string SharedStripTiff(int width, int height) {
  constexpr int kRows = 64;
  const int strips = (height + kRows - 1) / kRows;
  const size_t strip = size_t{kRows} * width;
  const std::string data = Deflate(strip, strip, std::string(strip, '\0'));
  std::string tiff = "II*";
  tiff.push_back('\0');
  Put(&tiff, 8, 4, true);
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
    Put(&tiff, e.value, 4, true);
  }
  Put(&tiff, 0, 4, true);
  for (int i = 0; i < strips; ++i) Put(&tiff, data_at, 4, true);
  for (int i = 0; i < strips; ++i) Put(&tiff, data.size(), 4, true);
  return tiff + data;
}

std::string FlatHdr(int width, int height, size_t keep) {
  std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " +
                    std::to_string(height) + " +X " + std::to_string(width) +
                    "\n";
  std::string line;
  Put(&line, 0x0202, 2, false);
  Put(&line, width, 2, false);
  for (int component = 0; component < 4; ++component) {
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

std::string WebpHeader(int width, int height) {
  std::string chunk;
  chunk.push_back('\x2F');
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

std::string WithExifOrientation(const std::string& jpeg, int orientation) {
  // A little-endian TIFF header and one directory entry: tag 0x0112, SHORT.
  std::string exif = std::string("Exif\0\0II*\0", 10);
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
  return {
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
      {"header-16383.webp", WebpHeader(16383, 16383)},
  };
}

}  // namespace globespin::testing
