// Vector instructions beyond the x86-64 baseline that hot loops may use,
// chosen at run time by what the processor offers. Code that uses them gives
// exactly what its baseline code gives; tests switch them off to check the
// baseline code too. Built with the CMake option GLOBESPIN_VECTOR_EXTENSIONS
// off, only the baseline code is compiled.
#ifndef GLOBESPIN_PLATFORM_VECTOR_EXTENSIONS_H_
#define GLOBESPIN_PLATFORM_VECTOR_EXTENSIONS_H_

#if (defined(__x86_64__) || defined(__i386__)) && \
    !defined(GLOBESPIN_NO_VECTOR_EXTENSIONS)
#include <immintrin.h>
#define GLOBESPIN_X86_EXTENSIONS 1
#endif

namespace globespin {

namespace vector_extensions_internal {
inline bool allowed = true;
}  // namespace vector_extensions_internal

// Whether code may use the extensions the processor offers (the default).
// Not thread-safe: set it before any work that uses them starts.
inline void UseVectorExtensions(bool use) {
  vector_extensions_internal::allowed = use;
}

// Sets whether code may use the extensions for as long as it lives, then
// restores the setting it found. Not thread-safe, as UseVectorExtensions.
class ScopedVectorExtensions {
 public:
  explicit ScopedVectorExtensions(bool use)
      : previous_(vector_extensions_internal::allowed) {
    UseVectorExtensions(use);
  }
  ~ScopedVectorExtensions() { UseVectorExtensions(previous_); }
  ScopedVectorExtensions(const ScopedVectorExtensions&) = delete;
  ScopedVectorExtensions& operator=(const ScopedVectorExtensions&) = delete;

 private:
  bool previous_;
};

#if defined(GLOBESPIN_X86_EXTENSIONS)
inline bool CanUseSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have && vector_extensions_internal::allowed;
}
inline bool CanUseAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && vector_extensions_internal::allowed;
}
#endif

}  // namespace globespin

#endif  // GLOBESPIN_PLATFORM_VECTOR_EXTENSIONS_H_
