// A palette colour, and how far a pixel lies from it: the one measure of
// error every stage of the GIF encoder uses.
#ifndef GLOBESPIN_GIF_COLOUR_H_
#define GLOBESPIN_GIF_COLOUR_H_

#include <cstdint>

namespace globespin::gif {

struct Rgb {
  uint8_t r, g, b;
};

// The squared distance from the pixel `rgba` (red, green, blue, alpha; alpha
// is ignored) to `c`: the sum of the squared differences of the three
// channels, 0 to 3 x 255^2.
inline int Distance(const uint8_t* rgba, const Rgb& c) {
  const int dr = rgba[0] - c.r, dg = rgba[1] - c.g, db = rgba[2] - c.b;
  return dr * dr + dg * dg + db * db;
}

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_COLOUR_H_
