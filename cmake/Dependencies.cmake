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

# libwebp: WebP panoramas are decoded incrementally, row by row.
find_path(WEBP_INCLUDE_DIR webp/decode.h REQUIRED)
find_library(WEBP_LIBRARY webp REQUIRED)
add_library(WebP::webp UNKNOWN IMPORTED)
set_target_properties(WebP::webp PROPERTIES
  IMPORTED_LOCATION "${WEBP_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${WEBP_INCLUDE_DIR}")

find_path(IMAGEQUANT_INCLUDE_DIR libimagequant.h REQUIRED)
find_library(IMAGEQUANT_LIBRARY imagequant REQUIRED)
add_library(imagequant::imagequant UNKNOWN IMPORTED)
set_target_properties(imagequant::imagequant PROPERTIES
  IMPORTED_LOCATION "${IMAGEQUANT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${IMAGEQUANT_INCLUDE_DIR}")
find_package(Threads REQUIRED)
