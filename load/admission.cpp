/*
 * Tries the bounds one after another and returns at the first that fails, so each later test can
 * rely on the earlier ones.
 */
#include "load/admission.h"

#include "animation/parameters.h"

namespace globespin {

LoadStatus Admit(const HeaderFacts& facts, uint64_t file_bytes,
                 const InputLimits& limits) {
  if (facts.width < kWorkDivisor || facts.height < kWorkDivisor) {
    return LoadStatus::kTooSmall;
  }
  // Sides are held to kMaxSide first, so that no product below overflows.
  if (facts.width > kMaxSide || facts.height > kMaxSide ||
      facts.pixels() > limits.max_pixels) {
    return LoadStatus::kTooLarge;
  }
  // Dividing rounds down in the file's favour: 1,000,000 pixels at 512 a byte give 1,953, so 1,953
  // bytes pass and 1,952 are too short.
  if ((facts.max_pixels_per_byte != 0 &&
       facts.pixels() / facts.max_pixels_per_byte > file_bytes) ||
      facts.least_file_bytes > file_bytes) {
    return LoadStatus::kTooShort;
  }
  if (facts.whole_bytes > limits.max_decode_bytes ||
      facts.width * kRowBufferBytesPerPixel > limits.max_decode_bytes) {
    return LoadStatus::kOverBudget;
  }
  return LoadStatus::kOk;
}

}  // namespace globespin
