#include "load/formats/tiff_plugin.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "load/decoder.h"

namespace globespin {
namespace {

// The file as libtiff reads it: the caller's descriptor, read with pread
// at an offset of our own, and what libtiff's errors and warnings said.
struct Source {
  int fd = -1;
  uint64_t offset = 0;
  bool out_of_memory = false;
  bool reading_pixels = false;  // the header is read; rows are being decoded
  bool damaged = false;         // libtiff said the pixel data was damaged
};

tmsize_t ReadBytes(thandle_t handle, void* buffer, tmsize_t count) {
  auto* source = static_cast<Source*>(handle);
  size_t done = 0;
  while (done < static_cast<size_t>(count)) {
    const ssize_t got = pread(source->fd, static_cast<char*>(buffer) + done,
                              static_cast<size_t>(count) - done,
                              static_cast<off_t>(source->offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  source->offset += done;
  return static_cast<tmsize_t>(done);
}
tmsize_t WriteBytes(thandle_t, void*, tmsize_t) { return -1; }
toff_t FileSize(thandle_t handle) {
  struct stat st;
  if (fstat(static_cast<Source*>(handle)->fd, &st) != 0) return 0;
  return static_cast<toff_t>(st.st_size);
}
toff_t Seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<Source*>(handle);
  switch (whence) {
    case SEEK_SET:
      source->offset = offset;
      break;
    case SEEK_CUR:
      source->offset += offset;
      break;
    case SEEK_END:
      source->offset = FileSize(handle) + offset;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return source->offset;
}
int CloseFile(thandle_t) { return 0; }  // the caller's descriptor
// Not mapped: libtiff reads what it decodes, a strip or a tile at a time.
int MapFile(thandle_t, void**, toff_t*) { return 0; }
void UnmapFile(thandle_t, void*, toff_t) {}

// libtiff's errors and warnings are not printed. Running out of memory is
// noted, and so is damage to the pixel data: any error while rows are
// decoded (libtiff reports some, such as a fax code it does not know,
// and decodes on), and the warnings of the PackBits and fax decoders,
// which say only that a strip or tile overran, or that a row came out
// short or long or ended the data early. Other warnings (of the header's
// tags, of an old-style LZW coding) are harmless.
int OnError(TIFF*, void* user, const char*, const char* format, va_list) {
  auto* source = static_cast<Source*>(user);
  if (format != nullptr && (std::strstr(format, "memory") != nullptr ||
                            std::strstr(format, "Memory") != nullptr ||
                            std::strstr(format, "No space") != nullptr)) {
    source->out_of_memory = true;
  }
  if (source->reading_pixels) source->damaged = true;
  return 1;
}
int OnWarning(TIFF*, void* user, const char* module, const char*, va_list) {
  auto* source = static_cast<Source*>(user);
  if (source->reading_pixels && module != nullptr &&
      (std::strncmp(module, "PackBits", 8) == 0 ||
       std::strncmp(module, "Fax", 3) == 0)) {
    source->damaged = true;
  }
  return 1;
}

// The image library's grey of a converted pixel (its weights, 14 bits).
uint8_t Grey(uint32_t abgr) {
  const uint32_t r = abgr & 0xFF, g = (abgr >> 8) & 0xFF,
                 b = (abgr >> 16) & 0xFF;
  return static_cast<uint8_t>((r * 4899 + g * 9617 + b * 1868 + 8192) >> 14);
}

// The image library reads a strip or tile as RGBA only below this many
// bytes of it (95 % of 1 GB).
constexpr uint64_t kLibraryRgbaLimit = (uint64_t{1} << 30) * 95 / 100;

// How the rows come from the file.
enum class Layout {
  kScanlines,  // contiguous samples in strips: one scanline at a time
  kPlanes,     // one strip per sample: a strip of every plane at a time
  kTiles,      // contiguous samples in tiles: a band of tiles at a time
};

class TiffFile final : public TiffImage {
 public:
  explicit TiffFile(int fd) { source_.fd = fd; }
  ~TiffFile() override {
    if (rgba_begun_) TIFFRGBAImageEnd(&rgba_);
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  LoadStatus Open() {
#ifdef TIFFLIB_AT_LEAST
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return LoadStatus::kOutOfMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &source_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &source_);
    tif_ =
        TIFFClientOpenExt("TIFF", "rm", &source_, ReadBytes, WriteBytes, Seek,
                          CloseFile, FileSize, MapFile, UnmapFile, options);
    TIFFOpenOptionsFree(options);
#else
    tif_ = TIFFClientOpen("TIFF", "rm", &source_, ReadBytes, WriteBytes, Seek,
                          CloseFile, FileSize, MapFile, UnmapFile);
#endif
    if (tif_ == nullptr) return Failure();
    uint32_t width = 0, height = 0;
    if (TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height) != 1) {
      return LoadStatus::kUnreadable;
    }
    header_.width = width;
    header_.height = height;
    header_.general_decoder_bytes =
        uint64_t{width} * height * 3 + LibraryBlockPixels() * 4;
    ReadKind();
    return LoadStatus::kOk;
  }

  const TiffHeader& header() const override { return header_; }

  LoadStatus Start() override {
    try {
      raster_.resize(header_.width);
      switch (layout_) {
        case Layout::kScanlines:
          line_.resize(scanline_bytes_);
          break;
        case Layout::kPlanes:
          planes_.resize(samples_);
          for (std::vector<uint8_t>& plane : planes_) {
            plane.resize(strip_bytes_);
          }
          break;
        case Layout::kTiles:
          line_.resize(tile_bytes_);
          band_.resize(band_stride_ * block_rows_);
          break;
      }
    } catch (const std::bad_alloc&) {
      return LoadStatus::kOutOfMemory;
    }
    source_.reading_pixels = true;
    return LoadStatus::kOk;
  }

  LoadStatus ReadMetadata() noexcept override {
    try {
      Copy(TIFFTAG_XMLPACKET, &header_.xmp, &header_.xmp_dropped);
      Copy(TIFFTAG_ICCPROFILE, &header_.icc, &header_.icc_dropped);
    } catch (...) {
      return LoadStatus::kOutOfMemory;
    }
    return LoadStatus::kOk;
  }

  LoadStatus SkipRows(int count) override {
    LoadStatus status = LoadStatus::kOk;
    for (int i = 0; i < count && status == LoadStatus::kOk; ++i) {
      status = NextRow(nullptr);
    }
    return status;
  }

  LoadStatus ReadRow(uint8_t* row) override { return NextRow(row); }

 private:
  LoadStatus Failure() const {
    return source_.out_of_memory ? LoadStatus::kOutOfMemory
                                 : LoadStatus::kUnreadable;
  }

  // The bytes of the tag `tag` (a count and its bytes) into `*bytes`, when
  // within the bound (else noted in `*dropped`).
  void Copy(uint32_t tag, std::string* bytes, bool* dropped) const {
    uint32_t count = 0;
    const void* data = nullptr;
    if (TIFFGetField(tif_, tag, &count, &data) != 1 || data == nullptr) return;
    if (count > kMaxMetadataBytes) {
      *dropped = true;
      return;
    }
    bytes->assign(static_cast<const char*>(data), count);
  }

  // Reads the next row, and converts it into `row` unless that is null;
  // kUnreadable when libtiff said the data it decoded was damaged.
  LoadStatus NextRow(uint8_t* row) {
    const LoadStatus status = DecodeNextRow(row);
    if (status == LoadStatus::kOk && source_.damaged) {
      return LoadStatus::kUnreadable;
    }
    return status;
  }

  // Sets header_.grey, and header_.streamed with the layout and buffer
  // sizes when the rows can be given as the image library would decode
  // them.
  void ReadKind() {
    uint16_t photometric = 0;
    const bool has_photometric =
        TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &sample_format);
    const bool grey_photometric = photometric == PHOTOMETRIC_MINISBLACK ||
                                  photometric == PHOTOMETRIC_MINISWHITE;
    // The image library's channels: a palette of more than one bit is
    // colour; otherwise a grey photometric, or a single sample, is grey.
    const bool palette = photometric == PHOTOMETRIC_PALETTE;
    header_.grey = palette ? bits == 1 : grey_photometric || samples == 1;

    // The kinds given here, each one the image library reads through
    // libtiff's RGBA conversion.
    bool kind = false;
    if (grey_photometric) {
      kind = (bits == 1 && samples == 1) ||
             ((bits == 8 || bits == 16) && (samples == 1 || samples == 2));
    } else if (photometric == PHOTOMETRIC_RGB) {
      kind = (bits == 8 || bits == 16) && (samples == 3 || samples == 4);
    } else if (palette) {
      // (4 bits: not every version of the image library reads them)
      kind = (bits == 1 || bits == 8) && samples == 1;
    } else if (photometric == PHOTOMETRIC_YCBCR) {
      kind = compression == COMPRESSION_JPEG && bits == 8 && samples == 3 &&
             planar == PLANARCONFIG_CONTIG;
    }
    switch (compression) {
      case COMPRESSION_NONE:
      case COMPRESSION_LZW:
      case COMPRESSION_ADOBE_DEFLATE:
      case COMPRESSION_DEFLATE:
      case COMPRESSION_PACKBITS:
        break;
      case COMPRESSION_CCITTRLE:
      case COMPRESSION_CCITTFAX3:
      case COMPRESSION_CCITTFAX4:
        kind = kind && bits == 1;
        break;
      case COMPRESSION_JPEG:
        kind = kind && bits == 8;
        break;
      default:
        kind = false;
    }
    const bool separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    const bool tiled = TIFFIsTiled(tif_) != 0;
    if (!has_photometric || !kind || orientation != ORIENTATION_TOPLEFT ||
        sample_format != SAMPLEFORMAT_UINT ||
        (separate && (tiled || photometric != PHOTOMETRIC_RGB)) ||
        !LibraryRowsAreRgba(photometric, bits, samples,
                            planar != PLANARCONFIG_SEPARATE)) {
      return;
    }
    char message[1024];
    if (TIFFRGBAImageOK(tif_, message) != 1 ||
        TIFFRGBAImageBegin(&rgba_, tif_, 0, message) != 1) {
      return;
    }
    rgba_begun_ = true;
    if ((rgba_.isContig != 0) == separate) return;
    samples_ = samples;
    layout_ = tiled      ? Layout::kTiles
              : separate ? Layout::kPlanes
                         : Layout::kScanlines;
    header_.streamed = SetBufferSizes(bits);
  }

  // The strip or tile the image library reads at once, in pixels: its
  // width and height.
  std::pair<uint32_t, uint32_t> LibraryBlock() const {
    const bool tiled = TIFFIsTiled(tif_) != 0;
    uint32_t block_width = header_.width, block_height = 0;
    if (tiled) {
      TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &block_width);
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &block_height);
    } else {
      TIFFGetField(tif_, TIFFTAG_ROWSPERSTRIP, &block_height);
    }
    if (block_width == 0) block_width = header_.width;
    if (block_height == 0 || (!tiled && block_height == UINT32_MAX)) {
      block_height = header_.height;
    }
    return {block_width, block_height};
  }
  uint64_t LibraryBlockPixels() const {
    const auto [width, height] = LibraryBlock();
    return uint64_t{width} * height;
  }

  // Whether the image library's rows of the image are those of libtiff's
  // RGBA conversion. It converts a strip or tile as RGBA below
  // kLibraryRgbaLimit bytes of it (and fails at 1 GB); a single strip over
  // that, of 8 or 16 bits, grey or RGB, it reads row by row and converts
  // itself, which gives the same rows for 8-bit RGB (with associated
  // alpha or none) and 8-bit min-is-black grey only.
  bool LibraryRowsAreRgba(uint16_t photometric, uint16_t bits, uint16_t samples,
                          bool contig) const {
    const uint64_t bytes = LibraryBlockPixels() * 4;
    if (bytes < kLibraryRgbaLimit) return true;
    uint16_t count = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &count, &extra);
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    const bool row_by_row =
        TIFFIsTiled(tif_) == 0 && contig &&
        LibraryBlock().second == header_.height && (bits == 8 || bits == 16) &&
        (rgb || photometric == PHOTOMETRIC_MINISBLACK ||
         photometric == PHOTOMETRIC_MINISWHITE) &&
        (samples == 1 || samples == 3 ||
         (samples == 4 && count == 1 && extra[0] == EXTRASAMPLE_ASSOCALPHA));
    if (!row_by_row) return bytes < (uint64_t{1} << 30);
    return bits == 8 &&
           (rgb ? samples >= 3
                : photometric == PHOTOMETRIC_MINISBLACK && samples == 1);
  }

  // The buffers of the layout, from libtiff's sizes, and the largest raw
  // strip or tile libtiff reads whole (no more than the file holds); false
  // where libtiff cannot size them.
  bool SetBufferSizes(uint16_t bits) {
    const uint64_t width = header_.width;
    uint64_t held = width * 4;  // the converted row
    uint32_t count = 0;
    switch (layout_) {
      case Layout::kScanlines:
        scanline_bytes_ = TIFFScanlineSize64(tif_);
        if (scanline_bytes_ == 0) return false;
        held += scanline_bytes_;
        count = TIFFNumberOfStrips(tif_);
        break;
      case Layout::kPlanes: {
        uint32_t rows = header_.height;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
        block_rows_ = std::clamp<uint32_t>(rows, 1, header_.height);
        scanline_bytes_ = TIFFScanlineSize64(tif_);
        strip_bytes_ = TIFFStripSize64(tif_);
        if (scanline_bytes_ == 0 || strip_bytes_ == 0) return false;
        held += strip_bytes_ * samples_;
        count = TIFFNumberOfStrips(tif_);
        break;
      }
      case Layout::kTiles: {
        uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tile_height);
        tile_bytes_ = TIFFTileSize64(tif_);
        tile_row_bytes_ = TIFFTileRowSize64(tif_);
        // Rows of adjacent tiles must join into one packed row.
        if (tile_width == 0 || tile_height == 0 || tile_bytes_ == 0 ||
            tile_row_bytes_ * 8 != uint64_t{tile_width} * bits * samples_) {
          return false;
        }
        tile_width_ = tile_width;
        block_rows_ = tile_height;
        const uint64_t across = (width + tile_width - 1) / tile_width;
        band_stride_ = across * tile_row_bytes_;
        held += tile_bytes_ + band_stride_ * tile_height;
        count = TIFFNumberOfTiles(tif_);
        break;
      }
    }
    uint64_t raw = 0;
    for (uint32_t i = 0; i < count; ++i) {
      raw = std::max<uint64_t>(raw, TIFFGetStrileByteCount(tif_, i));
    }
    header_.buffer_bytes = held + std::min<uint64_t>(raw, FileSize(&source_));
    return true;
  }

  // Reads the next row, and converts it into `row` unless that is null.
  LoadStatus DecodeNextRow(uint8_t* row) {
    const auto y = static_cast<uint32_t>(next_row_++);
    const uint8_t* samples = nullptr;
    switch (layout_) {
      case Layout::kScanlines:
        if (TIFFReadScanline(tif_, line_.data(), y, 0) < 0) return Failure();
        samples = line_.data();
        break;
      case Layout::kPlanes:
        if (y % block_rows_ == 0 && !ReadStripOfPlanes(y)) return Failure();
        break;
      case Layout::kTiles:
        if (y % block_rows_ == 0 && !ReadBandOfTiles(y)) return Failure();
        samples = &band_[(y % block_rows_) * band_stride_];
        break;
    }
    if (row == nullptr) return LoadStatus::kOk;
    const uint32_t width = header_.width;
    if (layout_ == Layout::kPlanes) {
      const size_t at = (y % block_rows_) * scanline_bytes_;
      auto plane = [&](int i) { return planes_[size_t(i)].data() + at; };
      rgba_.put.separate(&rgba_, raster_.data(), 0, 0, width, 1, 0, 0, plane(0),
                         plane(1), plane(2),
                         rgba_.alpha != 0 ? plane(3) : nullptr);
    } else {
      rgba_.put.contig(&rgba_, raster_.data(), 0, 0, width, 1, 0, 0,
                       const_cast<uint8_t*>(samples));
    }
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = raster_[x];
      if (header_.grey) {
        row[x] = Grey(p);
      } else {
        row[3 * x] = static_cast<uint8_t>(p >> 16);
        row[3 * x + 1] = static_cast<uint8_t>(p >> 8);
        row[3 * x + 2] = static_cast<uint8_t>(p);
      }
    }
    return LoadStatus::kOk;
  }

  // Decodes the strip of every plane that holds row `y`.
  bool ReadStripOfPlanes(uint32_t y) {
    const uint64_t rows = std::min(block_rows_, header_.height - y);
    for (uint16_t i = 0; i < samples_; ++i) {
      const tmsize_t got = TIFFReadEncodedStrip(
          tif_, TIFFComputeStrip(tif_, y, i), planes_[i].data(),
          static_cast<tmsize_t>(strip_bytes_));
      if (got < 0 || static_cast<uint64_t>(got) < rows * scanline_bytes_) {
        return false;
      }
    }
    return true;
  }

  // Decodes the tiles that hold row `y` (a tile's first) into the band.
  bool ReadBandOfTiles(uint32_t y) {
    size_t column = 0;
    for (uint32_t x = 0; x < header_.width; x += tile_width_, ++column) {
      const tmsize_t got =
          TIFFReadEncodedTile(tif_, TIFFComputeTile(tif_, x, y, 0, 0),
                              line_.data(), static_cast<tmsize_t>(tile_bytes_));
      if (got < 0 || static_cast<uint64_t>(got) < tile_bytes_) return false;
      for (uint32_t r = 0; r < block_rows_; ++r) {
        std::memcpy(&band_[r * band_stride_ + column * tile_row_bytes_],
                    &line_[r * tile_row_bytes_], tile_row_bytes_);
      }
    }
    return true;
  }

  Source source_;
  TIFF* tif_ = nullptr;
  TIFFRGBAImage rgba_{};
  bool rgba_begun_ = false;
  TiffHeader header_;
  Layout layout_ = Layout::kScanlines;
  uint16_t samples_ = 1;
  uint64_t scanline_bytes_ = 0;  // of a scanline (of one plane)
  uint64_t strip_bytes_ = 0;     // of a strip of one plane
  uint64_t tile_bytes_ = 0, tile_row_bytes_ = 0;
  uint32_t tile_width_ = 0;
  uint32_t block_rows_ = 1;  // rows per strip of planes, or per tile
  uint64_t band_stride_ = 0;
  uint32_t next_row_ = 0;
  std::vector<uint8_t> line_;  // a scanline, or a tile
  std::vector<std::vector<uint8_t>> planes_;
  std::vector<uint8_t> band_;
  std::vector<uint32_t> raster_;  // the converted row, one ABGR word a pixel
};

}  // namespace
}  // namespace globespin

extern "C" int globespin_open_tiff(
    int fd, std::unique_ptr<globespin::TiffImage>* image) noexcept {
  using globespin::LoadStatus;
  try {
    // Where a message comes before the handle's own handlers are set.
    static const bool silenced = [] {
      TIFFSetErrorHandler(nullptr);
      TIFFSetWarningHandler(nullptr);
      return true;
    }();
    (void)silenced;
    auto file = std::make_unique<globespin::TiffFile>(fd);
    const LoadStatus status = file->Open();
    if (status == LoadStatus::kOk) *image = std::move(file);
    return static_cast<int>(status);
  } catch (const std::bad_alloc&) {
    return static_cast<int>(LoadStatus::kOutOfMemory);
  } catch (...) {
    return static_cast<int>(LoadStatus::kLibraryError);
  }
}
