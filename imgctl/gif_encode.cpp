#include "imgctl/gif_encode.h"

#include <gif_lib.h>
#include <libimagequant.h>

#include <algorithm>
#include <memory>

namespace globespin::imgctl {
namespace {

struct LiqDeleter {
  void operator()(liq_attr* p) const { liq_attr_destroy(p); }
  void operator()(liq_histogram* p) const { liq_histogram_destroy(p); }
  void operator()(liq_image* p) const { liq_image_destroy(p); }
  void operator()(liq_result* p) const { liq_result_destroy(p); }
};
template <typename T>
using LiqPtr = std::unique_ptr<T, LiqDeleter>;

struct GifCloser {
  void operator()(GifFileType* gif) const { EGifCloseFile(gif, nullptr); }
};
struct MapDeleter {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

struct Rgb {
  uint8_t r, g, b;
};

int Distance(const uint8_t* rgba, const Rgb& c) {
  const int dr = rgba[0] - c.r, dg = rgba[1] - c.g, db = rgba[2] - c.b;
  return dr * dr + dg * dg + db * db;
}

// The palette and, per frame, one index per pixel.
struct Indexed {
  std::vector<Rgb> palette;
  std::vector<std::vector<uint8_t>> frames;
};

std::optional<Indexed> Quantize(const std::vector<RgbaFrame>& frames,
                                const EncodeOptions& options) {
  LiqPtr<liq_attr> attr(liq_attr_create());
  if (!attr || liq_set_max_colors(attr.get(), options.max_colors) != LIQ_OK ||
      liq_set_speed(attr.get(), options.quantize_speed) != LIQ_OK) {
    return std::nullopt;
  }
  LiqPtr<liq_histogram> histogram(liq_histogram_create(attr.get()));
  if (!histogram) return std::nullopt;
  std::vector<LiqPtr<liq_image>> images;
  for (const RgbaFrame& f : frames) {
    images.emplace_back(
        liq_image_create_rgba(attr.get(), f.rgba, f.width, f.height, 0));
    if (!images.back() ||
        liq_histogram_add_image(histogram.get(), attr.get(),
                                images.back().get()) != LIQ_OK) {
      return std::nullopt;
    }
  }
  liq_result* raw = nullptr;
  if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK) {
    return std::nullopt;
  }
  LiqPtr<liq_result> result(raw);
  liq_set_dithering_level(result.get(), options.dithering);

  Indexed out;
  const liq_palette* palette = liq_get_palette(result.get());
  for (unsigned i = 0; i < palette->count; ++i) {
    out.palette.push_back(
        {palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
  }
  for (size_t k = 0; k < frames.size(); ++k) {
    const size_t n = static_cast<size_t>(frames[k].width) * frames[k].height;
    out.frames.emplace_back(n);
    if (liq_write_remapped_image(result.get(), images[k].get(),
                                 out.frames.back().data(), n) != LIQ_OK) {
      return std::nullopt;
    }
  }
  return out;
}

// Rewrites the indices of every frame after the first so that pixels whose
// displayed colour is still close enough stay as they are (transparent), and
// so that near-equal neighbours share an index. Both make long runs, which
// LZW stores in few codes.
void ShapeForLzw(const std::vector<RgbaFrame>& frames, uint8_t transparent,
                 const EncodeOptions& options, Indexed& indexed) {
  const int width = frames[0].width;
  const size_t n = static_cast<size_t>(width) * frames[0].height;
  std::vector<Rgb> screen(n);
  for (size_t k = 0; k < frames.size(); ++k) {
    const uint8_t* src = frames[k].rgba;
    uint8_t* idx = indexed.frames[k].data();
    for (size_t p = 0; p < n; ++p, src += 4) {
      const bool row_start = p % width == 0;
      const Rgb& keep_colour = screen[p];
      uint8_t choice = idx[p];
      if (k > 0 && Distance(src, keep_colour) <= options.keep_threshold) {
        choice = transparent;
      }
      if (!row_start && idx[p - 1] != choice) {
        const uint8_t left = idx[p - 1];
        const Rgb& left_colour =
            left == transparent ? keep_colour : indexed.palette[left];
        if (Distance(src, left_colour) <= options.run_threshold) {
          choice = left;
        }
      }
      idx[p] = choice;
      if (choice != transparent) screen[p] = indexed.palette[choice];
    }
  }
}

int AppendBytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

std::optional<std::vector<uint8_t>> WriteGif(const Indexed& indexed, int width,
                                             int height, int transparent,
                                             uint16_t delay) {
  int table_bits = 1;
  while ((1 << table_bits) < transparent + 1) ++table_bits;
  std::unique_ptr<ColorMapObject, MapDeleter> map(
      GifMakeMapObject(1 << table_bits, nullptr));
  if (!map) return std::nullopt;
  for (int i = 0; i < map->ColorCount; ++i) {
    const Rgb c = i < static_cast<int>(indexed.palette.size())
                      ? indexed.palette[i]
                      : Rgb{0, 0, 0};
    map->Colors[i] = {c.r, c.g, c.b};
  }

  std::vector<uint8_t> bytes;
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(
      EGifOpen(&bytes, AppendBytes, &error));
  if (!gif) return std::nullopt;
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), width, height, 8, 0, map.get()) ==
      GIF_ERROR) {
    return std::nullopt;
  }
  // Loop forever.
  static const GifByteType kNetscape[] = "NETSCAPE2.0";
  static const GifByteType kLoop[] = {1, 0, 0};
  if (EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) ==
          GIF_ERROR ||
      EGifPutExtensionBlock(gif.get(), 11, kNetscape) == GIF_ERROR ||
      EGifPutExtensionBlock(gif.get(), 3, kLoop) == GIF_ERROR ||
      EGifPutExtensionTrailer(gif.get()) == GIF_ERROR) {
    return std::nullopt;
  }

  for (size_t k = 0; k < indexed.frames.size(); ++k) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay;
    gcb.TransparentColor = k == 0 ? NO_TRANSPARENT_COLOR : transparent;
    GifByteType ext[4];
    const size_t ext_len = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE,
                         static_cast<int>(ext_len), ext) == GIF_ERROR ||
        EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr) ==
            GIF_ERROR) {
      return std::nullopt;
    }
    const uint8_t* line = indexed.frames[k].data();
    for (int y = 0; y < height; ++y, line += width) {
      if (EGifPutLine(gif.get(), const_cast<GifPixelType*>(line), width) ==
          GIF_ERROR) {
        return std::nullopt;
      }
    }
  }
  GifFileType* raw = gif.release();
  if (EGifCloseFile(raw, &error) == GIF_ERROR) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeGifAnimation(
    const std::vector<RgbaFrame>& frames, uint16_t delay,
    const EncodeOptions& options) {
  if (frames.empty()) return std::nullopt;
  const int width = frames[0].width, height = frames[0].height;
  for (const RgbaFrame& f : frames) {
    if (f.width != width || f.height != height || !f.rgba || width < 1 ||
        height < 1 || width > 65535 || height > 65535) {
      return std::nullopt;
    }
  }
  std::optional<Indexed> indexed = Quantize(frames, options);
  if (!indexed) return std::nullopt;
  const int transparent = static_cast<int>(indexed->palette.size());
  if (transparent > 255) return std::nullopt;
  ShapeForLzw(frames, static_cast<uint8_t>(transparent), options, *indexed);
  return WriteGif(*indexed, width, height, transparent, delay);
}

}  // namespace globespin::imgctl
