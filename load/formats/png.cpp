#include "load/formats/png.h"

#include <png.h>
#include <unistd.h>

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
  // Copies the ICC profile libpng read and checked into `*metadata`, when
  // it is within the bound (else notes it dropped).
  void KeepIcc(ImageMetadata* metadata) const {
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

// The XMP packet's keyword, with its terminating zero.
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";

// Keeps the first uncompressed iTXt chunk of the XMP packet's keyword, as
// libpng's callback for the chunks it hands over. Returns 1 (handled, not
// kept by libpng) for every chunk but an unknown critical one, which is
// left to libpng (which refuses it, as without the callback).
int KeepXmp(png_structp png, png_unknown_chunkp chunk) {
  if ((chunk->name[0] & 0x20) == 0) return 0;  // critical
  if (std::memcmp(chunk->name, "iTXt", 4) != 0) return 1;
  auto* metadata = static_cast<ImageMetadata*>(png_get_user_chunk_ptr(png));
  // The keyword, the compression flag and method, then the language tag
  // and the translated keyword, each ended by a zero, then the text.
  const auto* data = reinterpret_cast<const char*>(chunk->data);
  const size_t size = chunk->size;
  if (!metadata->xmp.empty() || size < sizeof kXmpKeyword + 2 ||
      std::memcmp(data, kXmpKeyword, sizeof kXmpKeyword) != 0 ||
      data[sizeof kXmpKeyword] != 0) {
    return 1;
  }
  const char* end = data + size;
  const char* text = data + sizeof kXmpKeyword + 2;
  for (int field = 0; field < 2 && text != nullptr; ++field) {
    text = static_cast<const char*>(std::memchr(text, 0, size_t(end - text)));
    if (text != nullptr) ++text;
  }
  if (text == nullptr) return 1;
  if (size_t(end - text) > kMaxMetadataBytes) {
    metadata->xmp_dropped = true;
    return 1;
  }
  try {
    metadata->xmp.assign(text, end);
  } catch (...) {
    metadata->xmp.clear();
  }
  return 1;
}

// How libpng treats the text chunks: it skips them, unless the metadata is
// wanted, when every iTXt chunk is handed to KeepXmp (one at a time, each
// within libpng's limit of 8 MB a chunk). libpng's own keeping of text
// would hold any number of them, each decompressed to up to 8 MB.
void SetTextChunks(png_structp png, ImageMetadata* metadata) {
  static const png_byte kText[] = "tEXt\0zTXt\0iTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kText, 3);
  if (metadata != nullptr) png_set_read_user_chunk_fn(png, metadata, KeepXmp);
}

LoadStatus Decode(PngReader* reader, const InputFile& file, RowSink* sink) {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  ImageMetadata metadata;
  ImageMetadata* kept = sink->wants_metadata() ? &metadata : nullptr;
  LoadStatus status =
      reader->Guarded([&](png_structp png, png_infop info, png_infop) {
        png_init_io(png, file.stdio);
        SetTextChunks(png, kept);
        png_read_info(png, info);
        png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type,
                     &interlace, nullptr, nullptr);
      });
  if (status != LoadStatus::kOk) return status;
  if (kept != nullptr) reader->KeepIcc(kept);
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
