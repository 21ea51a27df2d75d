# Debian ships OpenCV's CMake package and pkg-config file only with the
# libopencv-dev meta-package, which drags in some 250 packages for modules we
# never use. The three modules we use are found directly instead.
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc imgcodecs)
  find_library(OpenCV_${module}_LIBRARY opencv_${module} REQUIRED)
  add_library(opencv::${module} UNKNOWN IMPORTED)
  set_target_properties(opencv::${module} PROPERTIES
    IMPORTED_LOCATION "${OpenCV_${module}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}")
endforeach()

# giflib: the decoder the tests and benchmarks check our files with, and the
# animated WebP reads back the GIF of its frames with.
find_package(GIF REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)  # PNG panoramas streamed; the poster still
# libtiff: TIFF panoramas streamed, in a plugin of their own (load/).
find_package(TIFF REQUIRED)
# libexpat: the XMP packets of --gpano (metadata/). Its protection against
# entity amplification (2.4 and later, in a library built with DTD support)
# is set where it links.
find_package(EXPAT REQUIRED)
include(CheckCSourceCompiles)
set(CMAKE_REQUIRED_DEFINITIONS -DXML_DTD)
set(CMAKE_REQUIRED_LIBRARIES EXPAT::EXPAT)
check_c_source_compiles([[
#include <expat.h>
int main(void) {
  XML_Parser p = XML_ParserCreate(0);
  return !XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 4.0f);
}]] GLOBESPIN_EXPAT_AMPLIFICATION_LIMIT)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_LIBRARIES)

# Makes the imported target `target` of the library `library` whose header
# is `header`, for libraries that ship no CMake package; the paths found are
# ${name}_INCLUDE_DIR and ${name}_LIBRARY.
function(globespin_imported_library target name header library)
  find_path(${name}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${name}_LIBRARY ${library} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${${name}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
endfunction()

globespin_imported_library(imagequant::imagequant IMAGEQUANT libimagequant.h
  imagequant)
find_package(Threads REQUIRED)

# littleCMS: the colour conversion of --srgb, in a plugin of its own
# (colour/); the tests make their profiles with it.
globespin_imported_library(lcms2::lcms2 LCMS2 lcms2.h lcms2)

# libwebp: WebP panoramas are decoded incrementally, row by row (libwebp);
# the animated WebP is written with libwebpmux's animation encoder, and the
# tests read it back with libwebpdemux.
find_path(WEBP_INCLUDE_DIR webp/mux.h REQUIRED)
foreach(library webp webpmux webpdemux)
  find_library(WEBP_${library}_LIBRARY ${library} REQUIRED)
  add_library(WebP::${library} UNKNOWN IMPORTED)
  set_target_properties(WebP::${library} PROPERTIES
    IMPORTED_LOCATION "${WEBP_${library}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${WEBP_INCLUDE_DIR}")
endforeach()
set_target_properties(WebP::webpmux WebP::webpdemux PROPERTIES
  INTERFACE_LINK_LIBRARIES WebP::webp)

# libavif, with libaom as its encoder: the animated AVIF is written with it,
# and the tests read it back with it. Debian ships no archive of it, so the
# program links the shared library.
find_path(AVIF_INCLUDE_DIR avif/avif.h REQUIRED)
find_library(AVIF_LIBRARY avif REQUIRED)
add_library(avif::avif UNKNOWN IMPORTED)
set_target_properties(avif::avif PROPERTIES
  IMPORTED_LOCATION "${AVIF_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${AVIF_INCLUDE_DIR}")
