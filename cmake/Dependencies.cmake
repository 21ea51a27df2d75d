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

# The program itself links the core module's static archive (same package):
# the shared library pulls in OpenGL, X11, LAPACK and Fortran runtimes at
# every start, about 4 ms here, for functions a run never calls. Our
# libraries link globespin::opencv_core, which is the archive for targets
# that set GLOBESPIN_STATIC_OPENCV_CORE and the shared library otherwise
# (tests, benchmarks).
find_library(OpenCV_core_STATIC_LIBRARY libopencv_core.a REQUIRED)
find_library(TBB_LIBRARY NAMES tbb libtbb.so.12 REQUIRED)
find_package(ZLIB REQUIRED)
add_library(opencv::core_static STATIC IMPORTED)
set_target_properties(opencv::core_static PROPERTIES
  IMPORTED_LOCATION "${OpenCV_core_STATIC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${TBB_LIBRARY};ZLIB::ZLIB;${CMAKE_DL_LIBS}")
add_library(globespin_opencv_core INTERFACE)
target_link_libraries(globespin_opencv_core INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:GLOBESPIN_STATIC_OPENCV_CORE>>,opencv::core_static,opencv::core>")
add_library(globespin::opencv_core ALIAS globespin_opencv_core)
set_property(TARGET opencv::imgproc opencv::imgcodecs
  PROPERTY INTERFACE_LINK_LIBRARIES globespin::opencv_core)

# giflib: the decoder the tests and benchmarks check our files with.
find_package(GIF REQUIRED)
find_package(JPEG REQUIRED)

find_path(IMAGEQUANT_INCLUDE_DIR libimagequant.h REQUIRED)
find_library(IMAGEQUANT_LIBRARY imagequant REQUIRED)
add_library(imagequant::imagequant UNKNOWN IMPORTED)
set_target_properties(imagequant::imagequant PROPERTIES
  IMPORTED_LOCATION "${IMAGEQUANT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${IMAGEQUANT_INCLUDE_DIR}")
find_package(Threads REQUIRED)
