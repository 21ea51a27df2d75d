/*
 * Builds a looping GIF in memory in two passes: libimagequant first turns the frames into palettes
 * and index buffers, then giflib writes them through a callback that appends to a byte vector. All
 * quantising ends before writing starts, so a failure there returns nullopt with no giflib handle
 * open. Index buffers are matched to frames by position alone.
 */
#include "bench/reference_encoders.h"

#include <gif_lib.h>
#include <libimagequant.h>

#include <memory>

namespace globespin::bench {
namespace {

// Write callback: UserData is the vector given to EGifOpen, and returning the full length tells
// giflib that the write succeeded.
int Append(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// One palette for `frames`, and their indices.
bool Quantize(const std::vector<gif::RgbaFrame>& frames, int max_colors,
              float dithering, std::vector<GifColorType>* colours,
              std::vector<std::vector<uint8_t>>* indices) {
  liq_attr* attr = liq_attr_create();
  liq_set_speed(attr, 4);
  liq_set_max_colors(attr, max_colors);
  liq_histogram* hist = liq_histogram_create(attr);
  std::vector<liq_image*> images;
  for (const auto& f : frames) {
    // The image refers to the caller's pixels without copying them, so they must stay alive until
    // liq_image_destroy below.
    images.push_back(liq_image_create_rgba(attr, f.rgba, f.width, f.height, 0));
    liq_histogram_add_image(hist, attr, images.back());
  }
  liq_result* result = nullptr;
  bool ok = liq_histogram_quantize(hist, attr, &result) == LIQ_OK;
  if (ok) {
    liq_set_dithering_level(result, dithering);
    const liq_palette* pal = liq_get_palette(result);
    colours->clear();
    for (unsigned i = 0; i < pal->count; ++i) {
      colours->push_back(
          {pal->entries[i].r, pal->entries[i].g, pal->entries[i].b});
    }
    for (size_t k = 0; k < frames.size(); ++k) {
      const size_t n = static_cast<size_t>(frames[k].width) * frames[k].height;
      // Buffers are appended and not cleared, so one call per frame still leaves indices[k]
      // belonging to frame k.
      indices->emplace_back(n);
      liq_write_remapped_image(result, images[k], indices->back().data(), n);
    }
    liq_result_destroy(result);
  }
  for (auto* image : images) liq_image_destroy(image);
  liq_histogram_destroy(hist);
  liq_attr_destroy(attr);
  return ok;
}

// The table is fixed at 256 entries, as giflib accepts only powers of two; a palette of 200
// colours leaves 56 black entries at the end. The caller frees the map.
ColorMapObject* Map(const std::vector<GifColorType>& colours) {
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i) {
    map->Colors[i] = i < static_cast<int>(colours.size())
                         ? colours[i]
                         : GifColorType{0, 0, 0};
  }
  return map;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeWithLibimagequant(
    const std::vector<gif::RgbaFrame>& frames, bool palette_per_frame,
    uint16_t delay, int max_colors, float dithering) {
  std::vector<std::vector<GifColorType>> palettes;
  std::vector<std::vector<uint8_t>> indices;
  if (palette_per_frame) {
    for (const auto& f : frames) {
      palettes.emplace_back();
      if (!Quantize({f}, max_colors, dithering, &palettes.back(), &indices)) {
        return std::nullopt;
      }
    }
  } else {
    palettes.emplace_back();
    if (!Quantize(frames, max_colors, dithering, &palettes.back(), &indices)) {
      return std::nullopt;
    }
  }
  std::vector<uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, Append, &error);
  EGifSetGifVersion(gif, true);
  // The first frame sets the size used for every frame, so `frames` must not be empty and the
  // sizes must match.
  const int w = frames[0].width, h = frames[0].height;
  ColorMapObject* global = palette_per_frame ? nullptr : Map(palettes[0]);
  EGifPutScreenDesc(gif, w, h, 8, 0, global);
  static const GifByteType kNetscape[] = "NETSCAPE2.0";
  static const GifByteType kLoop[] = {1, 0, 0};
  EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(gif, 11, kNetscape);
  EGifPutExtensionBlock(gif, 3, kLoop);
  EGifPutExtensionTrailer(gif);
  for (size_t k = 0; k < frames.size(); ++k) {
    GraphicsControlBlock gcb{};
    gcb.DelayTime = delay;
    // Zero initialisation alone would mark palette index 0 as transparent.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE,
                     static_cast<int>(EGifGCBToExtension(&gcb, ext)), ext);
    ColorMapObject* local = palette_per_frame ? Map(palettes[k]) : nullptr;
    EGifPutImageDesc(gif, 0, 0, w, h, false, local);
    for (int y = 0; y < h; ++y) EGifPutLine(gif, &indices[k][y * w], w);
    // giflib made its own copy of the map for the descriptor, so this one is still ours to free.
    if (local) GifFreeMapObject(local);
  }
  if (global) GifFreeMapObject(global);
  // Closing writes the trailer through Append, so `bytes` is complete only after this call.
  EGifCloseFile(gif, &error);
  return bytes;
}

}  // namespace globespin::bench
