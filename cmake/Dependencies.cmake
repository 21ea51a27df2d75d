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

# giflib: the decoder the tests and benchmarks check our files with.
find_package(GIF REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)  # PNG panoramas streamed; the poster still
# libtiff: TIFF panoramas streamed, in a plugin of their own (load/).
find_package(TIFF REQUIRED)

find_path(IMAGEQUANT_INCLUDE_DIR libimagequant.h REQUIRED)
find_library(IMAGEQUANT_LIBRARY imagequant REQUIRED)
add_library(imagequant::imagequant UNKNOWN IMPORTED)
set_target_properties(imagequant::imagequant PROPERTIES
  IMPORTED_LOCATION "${IMAGEQUANT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${IMAGEQUANT_INCLUDE_DIR}")
find_package(Threads REQUIRED)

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
