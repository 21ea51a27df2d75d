#include "resample/cubic_resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/vector_extensions.h"

namespace globespin {
namespace {

constexpr int kCoefBits = 11;
constexpr int kCoefScale = 1 << kCoefBits;
// Row elements per 128-bit vector of 16-bit lanes in the library's vertical
// pass; elements beyond the last whole vector are summed in integers.
constexpr int kVectorLanes = 8;

// The library's cubic kernel (a = -0.75), evaluated in single precision.
void CubicCoefficients(float x, float* c) {
  const float a = -0.75f;
  c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
  c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
  c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
  c[3] = 1.f - c[0] - c[1] - c[2];
}

int16_t ToFixed(float v) {
  long r = std::lrint(v * kCoefScale);
  return static_cast<int16_t>(r < INT16_MIN ? INT16_MIN
                                            : (r > INT16_MAX ? INT16_MAX : r));
}

uint8_t Saturate(long v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if defined(GLOBESPIN_X86_EXTENSIONS)
// The horizontal pass for target pixels whose four taps are consecutive
// source pixels, one pixel per step: the 12 bytes of its taps (a 16-byte
// load), regrouped by channel into 16-bit lanes, multiplied pairwise by the
// coefficients and summed. The sums are exact, as in the scalar pass. Each
// step stores four lanes; the fourth is the next pixel's first, so `h` has
// one element of room after the last pixel.
__attribute__((target("ssse3"))) void HorizontalConsecutiveSsse3(
    const uint8_t* src, const int* first_byte, const int16_t* coef8, int n,
    int32_t* h) {
  const __m128i kChannels01 =
      _mm_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 1, -1, 4, -1, 7, -1, 10, -1);
  const __m128i kChannel2 = _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1);
  for (int i = 0; i < n; ++i, h += 3) {
    const __m128i taps =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + first_byte[i]));
    const __m128i coef =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef8 + 8 * i));
    const __m128i c01 =
        _mm_madd_epi16(_mm_shuffle_epi8(taps, kChannels01), coef);
    const __m128i c2 = _mm_madd_epi16(_mm_shuffle_epi8(taps, kChannel2), coef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_hadd_epi32(c01, c2));
  }
}

// The same pass two pixels a step, one in each 128-bit half. The halves'
// sums are packed together before the store, which writes two elements past
// the second pixel: `h` has two elements of room after the last pixel.
// Returns how many pixels it did (all but an odd last one).
__attribute__((target("avx2"))) int HorizontalConsecutiveAvx2(
    const uint8_t* src, const int* first_byte, const int16_t* coef8, int n,
    int32_t* h) {
  const __m256i kChannels01 = _mm256_setr_epi8(
      0, -1, 3, -1, 6, -1, 9, -1, 1, -1, 4, -1, 7, -1, 10, -1,  //
      0, -1, 3, -1, 6, -1, 9, -1, 1, -1, 4, -1, 7, -1, 10, -1);
  const __m256i kChannel2 = _mm256_setr_epi8(
      2, -1, 5, -1, 8, -1, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
      2, -1, 5, -1, 8, -1, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  // Each half sums to (blue, green, red, 0); the two pixels' three sums
  // go first.
  const __m256i kPack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  int i = 0;
  for (; i + 2 <= n; i += 2, h += 6) {
    const __m256i taps = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(src + first_byte[i]))),
        _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(src + first_byte[i + 1])),
        1);
    const __m256i coef =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef8 + 8 * i));
    const __m256i c01 =
        _mm256_madd_epi16(_mm256_shuffle_epi8(taps, kChannels01), coef);
    const __m256i c2 =
        _mm256_madd_epi16(_mm256_shuffle_epi8(taps, kChannel2), coef);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(h),
        _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(c01, c2), kPack));
  }
  return i;
}

// The vertical pass with 256-bit vectors: per element the same conversions,
// products and sums in the same order as the 128-bit pass (no fused
// multiply-add), sixteen elements a step. Returns how many it did.
__attribute__((target("avx2"))) inline __m256i VerticalSum8(
    const int32_t* const s[4], const __m256 b[4], int at) {
  __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(
                               reinterpret_cast<const __m256i*>(s[3] + at))),
                           b[3]);
  for (int k = 2; k >= 0; --k) {
    t = _mm256_add_ps(
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(
                          reinterpret_cast<const __m256i*>(s[k] + at))),
                      b[k]),
        t);
  }
  return _mm256_cvtps_epi32(t);
}

__attribute__((target("avx2"))) int VerticalAvx2(const int32_t* const s[4],
                                                 const float fb[4],
                                                 uint8_t* dst, int count) {
  const __m256 b[4] = {_mm256_set1_ps(fb[0]), _mm256_set1_ps(fb[1]),
                       _mm256_set1_ps(fb[2]), _mm256_set1_ps(fb[3])};
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i lo = VerticalSum8(s, b, i), hi = VerticalSum8(s, b, i + 8);
    const __m128i words_lo = _mm_packs_epi32(_mm256_castsi256_si128(lo),
                                             _mm256_extracti128_si256(lo, 1));
    const __m128i words_hi = _mm_packs_epi32(_mm256_castsi256_si128(hi),
                                             _mm256_extracti128_si256(hi, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(words_lo, words_hi));
  }
  return i;
}
#endif

}  // namespace

CubicAxis PlanCubicAxis(int source_length, int target_length) {
  CubicAxis axis;
  axis.source_length = source_length;
  axis.first_tap.resize(target_length);
  axis.coef.resize(target_length);
  // Same scale, in the same two steps, as cv::resize.
  const double inv_scale = static_cast<double>(target_length) / source_length;
  const double scale = 1. / inv_scale;
  for (int d = 0; d < target_length; ++d) {
    float f = static_cast<float>((d + 0.5) * scale - 0.5);
    const int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    float c[4];
    CubicCoefficients(f, c);
    axis.first_tap[d] = s - 1;
    for (int k = 0; k < 4; ++k) axis.coef[d][k] = ToFixed(c[k]);
  }
  return axis;
}

CubicResizer::CubicResizer(cv::Size source, cv::Size target)
    : source_(source),
      target_(target),
      x_(PlanCubicAxis(source.width, target.width)),
      y_(PlanCubicAxis(source.height, target.height)),
      vector_elements_(target.width * 3 / kVectorLanes * kVectorLanes) {
  if (source.empty() || target.empty()) {
    throw std::invalid_argument("CubicResizer: empty size");
  }
  row_tag_.fill(-1);
}

cv::Rect CubicResizer::SourceFootprint(const cv::Rect& part) const {
  const int x0 = x_.Tap(part.x, 0);
  const int x1 = x_.Tap(part.x + part.width - 1, 3);
  const int y0 = y_.Tap(part.y, 0);
  const int y1 = y_.Tap(part.y + part.height - 1, 3);
  return cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

size_t CubicResizer::Bytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof v[0]; };
  size_t total = sizeof *this + bytes(x_.first_tap) + bytes(x_.coef) +
                 bytes(y_.first_tap) + bytes(y_.coef) + bytes(columns_.taps) +
                 bytes(columns_.first_byte) + bytes(columns_.coef8);
  for (const std::vector<int32_t>& row : rows_) total += bytes(row);
  return total;
}

const CubicResizer::Columns& CubicResizer::PlanColumns(int x, int width,
                                                       int column_origin) {
  bool vector = false;
#if defined(GLOBESPIN_X86_EXTENSIONS)
  vector = CanUseSsse3();
#endif
  Columns& c = columns_;
  if (c.x == x && c.width == width && c.origin == column_origin &&
      c.vector == vector) {
    return c;
  }
  c = Columns();
  c.x = x;
  c.width = width;
  c.origin = column_origin;
  c.vector = vector;
  // Byte offsets of the four taps of every target pixel.
  c.taps.resize(width);
  for (int i = 0; i < width; ++i) {
    for (int k = 0; k < 4; ++k) {
      c.taps[i][k] = 3 * (x_.Tap(x + i, k) - column_origin);
    }
  }
  if (!vector) return c;
  // The pixels [vector_begin, vector_end) take the vector pass: their taps
  // are consecutive (not clamped at an edge of the source) and their 16-byte
  // load stays within the columns the footprint reads.
  const int readable = 3 * (x_.Tap(x + width - 1, 3) + 1 - column_origin);
  auto vectorisable = [&](int i) {
    const auto& t = c.taps[i];
    return t[1] == t[0] + 3 && t[2] == t[0] + 6 && t[3] == t[0] + 9 &&
           t[0] + 16 <= readable;
  };
  while (c.vector_begin < width && !vectorisable(c.vector_begin)) {
    ++c.vector_begin;
  }
  c.vector_end = c.vector_begin;
  while (c.vector_end < width && vectorisable(c.vector_end)) ++c.vector_end;
  for (int i = c.vector_begin; i < c.vector_end; ++i) {
    c.first_byte.push_back(c.taps[i][0]);
    for (int k = 0; k < 8; ++k) c.coef8.push_back(x_.coef[x + i][k & 3]);
  }
  return c;
}

void CubicResizer::Resize(const RowSource& row, int column_origin,
                          const cv::Rect& part, cv::Mat& out) {
  out.create(part.height, part.width, CV_8UC3);
  const int elements = part.width * 3;
  // Two elements of room for the vector passes' last store.
  for (auto& r : rows_) r.resize(elements + 2);
  row_tag_.fill(-1);

  const Columns& columns = PlanColumns(part.x, part.width, column_origin);
  const std::vector<std::array<int, 4>>& taps = columns.taps;
  const int vector_begin = columns.vector_begin;
  const int vector_end = columns.vector_end;
  const std::array<int16_t, 4>* alpha = &x_.coef[part.x];
  auto horizontal = [&](const uint8_t* src, int32_t* h, int from, int to) {
    h += 3 * from;
    for (int i = from; i < to; ++i, h += 3) {
      const auto& a = alpha[i];
      const uint8_t* t0 = src + taps[i][0];
      const uint8_t* t1 = src + taps[i][1];
      const uint8_t* t2 = src + taps[i][2];
      const uint8_t* t3 = src + taps[i][3];
      for (int c = 0; c < 3; ++c) {
        h[c] = t0[c] * a[0] + t1[c] * a[1] + t2[c] * a[2] + t3[c] * a[3];
      }
    }
  };

  // Elements of the part that the library sums in single precision.
  const int first_element = part.x * 3;
  const int float_elements =
      std::clamp(vector_elements_ - first_element, 0, elements);
  const float kScale = 1.f / (kCoefScale * kCoefScale);

  for (int dy = part.y; dy < part.y + part.height; ++dy) {
    const int32_t* s[4];
    for (int k = 0; k < 4; ++k) {
      const int sy = y_.Tap(dy, k);
      const int slot = sy & 3;
      if (row_tag_[slot] != sy) {
        // Horizontal pass of source row sy over the part's columns.
        const uint8_t* src = row(sy);
        int32_t* h = rows_[slot].data();
        horizontal(src, h, 0, vector_begin);
#if defined(GLOBESPIN_X86_EXTENSIONS)
        if (vector_end > vector_begin) {
          const int n = vector_end - vector_begin;
          const int* first_byte = columns.first_byte.data();
          const int16_t* coef8 = columns.coef8.data();
          const int done =
              CanUseAvx2() ? HorizontalConsecutiveAvx2(src, first_byte, coef8,
                                                       n, h + 3 * vector_begin)
                           : 0;
          HorizontalConsecutiveSsse3(src, first_byte + done, coef8 + 8 * done,
                                     n - done, h + 3 * (vector_begin + done));
        }
#endif
        horizontal(src, h, vector_end, part.width);
        row_tag_[slot] = sy;
      }
      s[k] = rows_[slot].data();
    }

    // Vertical pass.
    const auto& b = y_.coef[dy];
    const float fb0 = b[0] * kScale, fb1 = b[1] * kScale, fb2 = b[2] * kScale,
                fb3 = b[3] * kScale;
    uint8_t* dst = out.ptr<uint8_t>(dy - part.y);
    int i = 0;
#if defined(GLOBESPIN_X86_EXTENSIONS)
    if (CanUseAvx2()) {
      const float fb[4] = {fb0, fb1, fb2, fb3};
      i = VerticalAvx2(s, fb, dst, float_elements);
    }
#endif
#if defined(__SSE2__)
    // Eight elements at a time, with the same operations in the same order;
    // conversion rounds to nearest even as lrint does, and the two packs
    // saturate to 0..255 as Saturate does.
    const __m128 vb0 = _mm_set1_ps(fb0), vb1 = _mm_set1_ps(fb1),
                 vb2 = _mm_set1_ps(fb2), vb3 = _mm_set1_ps(fb3);
    auto sum4 = [&](int at) {
      auto load = [&](int k) {
        return _mm_cvtepi32_ps(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[k] + at)));
      };
      __m128 t = _mm_mul_ps(load(3), vb3);
      t = _mm_add_ps(_mm_mul_ps(load(2), vb2), t);
      t = _mm_add_ps(_mm_mul_ps(load(1), vb1), t);
      t = _mm_add_ps(_mm_mul_ps(load(0), vb0), t);
      return _mm_cvtps_epi32(t);
    };
    for (; i + 8 <= float_elements; i += 8) {
      const __m128i words = _mm_packs_epi32(sum4(i), sum4(i + 4));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i),
                       _mm_packus_epi16(words, words));
    }
#endif
    for (; i < float_elements; ++i) {
      float t = static_cast<float>(s[3][i]) * fb3;
      t = static_cast<float>(s[2][i]) * fb2 + t;
      t = static_cast<float>(s[1][i]) * fb1 + t;
      t = static_cast<float>(s[0][i]) * fb0 + t;
      dst[i] = Saturate(std::lrint(t));
    }
    for (i = float_elements; i < elements; ++i) {
      const int64_t v = int64_t{s[0][i]} * b[0] + int64_t{s[1][i]} * b[1] +
                        int64_t{s[2][i]} * b[2] + int64_t{s[3][i]} * b[3];
      dst[i] = Saturate(static_cast<long>((v + (1 << (2 * kCoefBits - 1))) >>
                                          (2 * kCoefBits)));
    }
  }
}

}  // namespace globespin
