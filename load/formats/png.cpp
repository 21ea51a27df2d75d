#include "load/formats/png.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace globespin {
namespace {

// Where libpng's errors say more than that the data is bad.
struct PngErrors {
  bool out_of_memory = false;
};

// libpng reports errors here and expects no return: control goes back to
// the setjmp of the PngReader::Guarded() call in progress.
[[noreturn]] void JumpBack(png_structp png, png_const_charp message) {
  if (message != nullptr && (std::strstr(message, "memory") != nullptr ||
                             std::strstr(message, "Memory") != nullptr)) {
    static_cast<PngErrors*>(png_get_error_ptr(png))->out_of_memory = true;
  }
  png_longjmp(png, 1);
}
// Warnings are not printed.
void Silent(png_structp, png_const_charp) {}

#ifndef PNG_IO_STATE_SUPPORTED
#error "libpng without png_get_io_state: chunk lengths could not be checked"
#endif

// What libpng keeps of the chunks around the image (text, a colour profile,
// a suggested palette, calibration, EXIF): each of them, read or
// decompressed, at most kMaxChunkBytes (libpng's own default, set here
// whatever its build says), and at most kMaxKeptChunks text and
// suggested-palette chunks in all (the others come once), the later ones
// skipped before they are decompressed. So compressed text costs at most
// kMaxKeptChunks of kMaxChunkBytes, however often the file repeats it.
constexpr png_alloc_size_t kMaxChunkBytes = 8'000'000;
constexpr png_uint_32 kMaxKeptChunks = 8;

// The kinds of chunk libpng reads whole into memory, besides the image.
bool ReadWhole(const png_byte* type) {
  for (const char* kind :
       {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL", "eXIf"}) {
    if (std::memcmp(type, kind, 4) == 0) return true;
  }
  return false;
}

// The file as libpng reads it: in order, from its start.
struct PngInput {
  std::FILE* file;
  uint64_t file_bytes;
  uint64_t offset = 0;
  bool header_seen = false;  // the image header's chunk has begun
  png_byte skipped[5] = {};  // the kind of chunk being skipped, if any
};

// libpng's reads, as its own reader does them, with a look at each chunk
// header as it passes. A chunk other than the image data must fit, with
// its checksum, in what is left of the file, or the file is refused then,
// before libpng allocates for it (for the kinds it reads whole it would
// take, and clear, a buffer of the length declared). One of those kinds
// over kMaxChunkBytes, after the image header, is skipped: libpng 1.6.39
// only warns that it is over its limit and reads it whole, later versions
// skip it. The image data is read through a fixed buffer whatever its
// length, and a cut one fails as it always has.
void ReadInput(png_structp png, png_bytep data, size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, input->file) != length) {
    png_error(png, "Read Error");
  }
  input->offset += length;
  if (png_get_io_state(png) != (PNG_IO_READING | PNG_IO_CHUNK_HDR) ||
      length != 8) {
    return;
  }
  if (input->skipped[0] != 0) {  // that kind is read again
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT,
                                input->skipped, 1);
    input->skipped[0] = 0;
  }
  const png_byte* type = data + 4;
  if (std::memcmp(type, "IDAT", 4) == 0) return;
  const uint64_t declared = png_get_uint_32(data);
  const uint64_t left =
      input->file_bytes - std::min(input->offset, input->file_bytes);
  if (declared + 4 > left) {
    png_error(png, "chunk runs past the end of the file");
  }
  // (before the image header, libpng refuses the chunk before reading it)
  if (input->header_seen && declared > kMaxChunkBytes && ReadWhole(type)) {
    std::memcpy(input->skipped, type, 4);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, input->skipped, 1);
  }
  if (std::memcmp(type, "IHDR", 4) == 0) input->header_seen = true;
}

// The XMP packet's keyword.
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";

// Owns libpng's read and info structures; turns libpng's errors into a
// LoadStatus. Used by one thread at a time.
class PngReader {
 public:
  PngReader()
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, JumpBack,
                                    Silent)) {
    if (png_ == nullptr) throw std::bad_alloc();
    info_ = png_create_info_struct(png_);
    end_ = png_create_info_struct(png_);
    if (info_ == nullptr || end_ == nullptr) {
      png_destroy_read_struct(&png_, &info_, &end_);
      throw std::bad_alloc();
    }
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, &end_); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Runs `step(png, info, end_info)` with libpng's errors returning here:
  // kOk, kOutOfMemory, or kUnreadable for any other error. `step` must hold
  // nothing that needs destroying: the error jumps past it.
  // Copies into `*metadata` the first iTXt chunk of the XMP packet's
  // keyword among the text chunks libpng kept, and the ICC profile libpng
  // read and checked, each when within the bound (else notes it dropped).
  void KeepMetadata(ImageMetadata* metadata) const {
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png_, info_, &text, &count);
    for (int i = 0; i < count; ++i) {
      if (text[i].compression < PNG_ITXT_COMPRESSION_NONE ||
          std::strcmp(text[i].key, kXmpKeyword) != 0) {
        continue;
      }
      if (text[i].itxt_length > kMaxMetadataBytes) {
        metadata->xmp_dropped = true;
      } else {
        metadata->xmp.assign(text[i].text, text[i].itxt_length);
      }
      break;
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png_, info_, &name, &compression, &profile, &length) ==
            0 ||
        profile == nullptr) {
      return;
    }
    if (length > kMaxMetadataBytes) {
      metadata->icc_dropped = true;
      return;
    }
    metadata->icc.assign(reinterpret_cast<const char*>(profile), length);
  }

  template <typename Step>
  [[nodiscard]] LoadStatus Guarded(Step step) {
    static_assert(std::is_trivially_destructible_v<Step>);
    if (setjmp(png_jmpbuf(png_)) != 0) {
      return errors_.out_of_memory ? LoadStatus::kOutOfMemory
                                   : LoadStatus::kUnreadable;
    }
    step(png_, info_, end_);
    return LoadStatus::kOk;
  }

 private:
  PngErrors errors_;
  png_structp png_;
  png_infop info_ = nullptr;
  png_infop end_ = nullptr;
};

// The rows of a PNG whose transformations are set, for the row reduction.
// libpng has no skipping: a skipped row is decoded into a scratch row. After
// the last row the rest of the file is read to its end chunk, as the image
// library reads it, so that damage there fails alike.
class PngRows : public RowDecoder {
 public:
  PngRows(PngReader* reader, int height, size_t row_bytes)
      : reader_(reader), height_(height), scratch_(row_bytes) {}

  LoadStatus SkipRows(int count) override {
    return ReadRowsInto(count, scratch_.data());
  }

  LoadStatus ReadRow(uint8_t* row) override {
    LoadStatus status =
        reader_->Guarded([row](png_structp png, png_infop, png_infop) {
          png_read_row(png, row, nullptr);
        });
    if (status == LoadStatus::kOk && ++rows_read_ == height_) {
      status = reader_->Guarded([](png_structp png, png_infop, png_infop end) {
        png_read_end(png, end);
      });
    }
    return status;
  }

 private:
  PngReader* reader_;
  const int height_;
  int rows_read_ = 0;
  std::vector<uint8_t> scratch_;
};

LoadStatus Decode(PngReader* reader, const InputFile& file, RowSink* sink) {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  PngInput input{file.stdio, file.bytes};
  LoadStatus status =
      reader->Guarded([&](png_structp png, png_infop info, png_infop) {
        png_set_read_fn(png, &input, ReadInput);
        png_set_chunk_malloc_max(png, kMaxChunkBytes);
        // (libpng keeps two fewer than its setting)
        png_set_chunk_cache_max(png, kMaxKeptChunks + 2);
        png_read_info(png, info);
        png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type,
                     &interlace, nullptr, nullptr);
      });
  if (status != LoadStatus::kOk) return status;
  ImageMetadata metadata;
  if (sink->wants_metadata()) reader->KeepMetadata(&metadata);
  // The image library's choice: three channels for every colour type but
  // plain grey (grey with alpha included), eight bits, and its calls in
  // its order.
  const bool color = color_type != PNG_COLOR_TYPE_GRAY;
  HeaderFacts facts;
  facts.width = width;
  facts.height = height;
  facts.channels = color ? 3 : 1;
  // An interlaced image's rows are whole only after its last pass: it is
  // decoded whole.
  if (interlace != PNG_INTERLACE_NONE) {
    facts.whole_bytes = SaturatingProduct(facts.pixels(), facts.channels);
  }
  status = sink->Admit(facts, std::move(metadata));
  if (status != LoadStatus::kOk) return status;
  size_t row_bytes = 0;
  status = reader->Guarded([&](png_structp png, png_infop info, png_infop) {
    if (bit_depth == 16) {
      png_set_strip_16(png);
    } else {
      png_set_swap(png);
    }
    png_set_strip_alpha(png);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    if ((color_type & PNG_COLOR_MASK_COLOR) != 0 && color) {
      png_set_bgr(png);
    } else if (color) {
      png_set_gray_to_rgb(png);
    } else {
      png_set_rgb_to_gray(png, 1, 0.299, 0.587);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row_bytes = png_get_rowbytes(png, info);
  });
  if (status != LoadStatus::kOk) return status;
  // Not the rows the reduction takes (libpng would have to be at fault).
  if (row_bytes != width * (color ? 3 : 1)) return LoadStatus::kLibraryError;

  if (interlace == PNG_INTERLACE_NONE) {
    PngRows decoder(reader, static_cast<int>(height), row_bytes);
    return sink->Reduce(&decoder);
  }
  std::vector<uint8_t> image(row_bytes * height);
  std::vector<png_bytep> rows(height);
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = &image[y * row_bytes];
  status = reader->Guarded([&rows](png_structp png, png_infop, png_infop end) {
    png_read_image(png, rows.data());
    png_read_end(png, end);
  });
  if (status != LoadStatus::kOk) return status;
  rows = {};
  WholeImageRows decoder(image.data(), row_bytes);
  return sink->Reduce(&decoder);
}

}  // namespace

LoadStatus DecodePng(const InputFile& file, const InputLimits&, RowSink* sink) {
  PngReader reader;
  return Decode(&reader, file, sink);
}

}  // namespace globespin
