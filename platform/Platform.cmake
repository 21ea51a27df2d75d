# Speed-ups that depend on the platform. Each lives in one file, is switched
# by one option (on by default) and degrades to the plain way where the
# platform does not support it; a configure message says so. The platform
# checks in tests/platform_test.cpp show what each one still saves.
#
#   GLOBESPIN_HUGE_PAGE_HEAP     process_heap.cpp       page faults
#   GLOBESPIN_STATIC_OPENCV_CORE no_gl_context.c        libraries loaded
#   GLOBESPIN_STATIC_CXX_RUNTIME no_task_arena.cpp      libraries loaded
#   GLOBESPIN_SERIAL_OPENMP      serial_openmp.c        futex calls
#   GLOBESPIN_STATIC_ARCHIVES    (link lines only)      libraries loaded
#   GLOBESPIN_VECTOR_EXTENSIONS  vector_extensions.h    (stage_bench)
#
# This file decides what is in use (included before the libraries, since
# the vector-extension switch is a compile definition for all of them);
# platform/CMakeLists.txt makes the targets that carry it.
option(GLOBESPIN_HUGE_PAGE_HEAP
  "One heap for all threads, grown into transparent huge pages" ON)
option(GLOBESPIN_STATIC_OPENCV_CORE
  "Link the program with the image library's static core module" ON)
option(GLOBESPIN_STATIC_CXX_RUNTIME
  "Link the C++ runtime into the program and leave TBB out" ON)
option(GLOBESPIN_SERIAL_OPENMP
  "Run libimagequant's OpenMP regions on the calling thread" ON)
option(GLOBESPIN_STATIC_ARCHIVES
  "Link libjpeg, libpng, libwebp, libexpat and libimagequant from their static archives" ON)
option(GLOBESPIN_VECTOR_EXTENSIONS
  "Use SSSE3 and AVX2 in hot loops where the processor has them" ON)

# The static core module. Debian ships the archive in libopencv-core-dev;
# the shared module would load OpenGL, X11, LAPACK and Fortran runtimes at
# every start, about 4 ms here, for functions a run never calls. The archive
# refers to three GLX entry points that platform/no_gl_context.c defines. Where
# the archive is missing or does not link (checked here by linking a small
# program the way the program is linked), the shared module is used.
set(GLOBESPIN_STATIC_CORE_IN_USE OFF)
if(GLOBESPIN_STATIC_OPENCV_CORE)
  find_library(OpenCV_core_STATIC_LIBRARY libopencv_core.a)
  find_library(TBB_LIBRARY NAMES tbb libtbb.so.12)
  find_package(ZLIB)
  set(static_core_deps "${TBB_LIBRARY};${ZLIB_LIBRARIES};${CMAKE_DL_LIBS}")
  if(NOT OpenCV_core_STATIC_LIBRARY OR NOT EXISTS "${OpenCV_core_STATIC_LIBRARY}"
     OR NOT TBB_LIBRARY OR NOT ZLIB_FOUND)
    message(STATUS "Static OpenCV core: archive or its dependencies not found; "
                   "the program links the shared core module")
  else()
    try_compile(static_core_links ${CMAKE_BINARY_DIR}/static_core_check
      SOURCES ${PROJECT_SOURCE_DIR}/platform/static_core_check.cpp
              ${PROJECT_SOURCE_DIR}/platform/no_gl_context.c
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${OpenCV_INCLUDE_DIR}"
      LINK_OPTIONS -Wl,--gc-sections
      LINK_LIBRARIES "${OpenCV_core_STATIC_LIBRARY};${static_core_deps}"
      CXX_STANDARD 20
      OUTPUT_VARIABLE static_core_log)
    if(static_core_links)
      set(GLOBESPIN_STATIC_CORE_IN_USE ON)
      message(STATUS "Static OpenCV core: ${OpenCV_core_STATIC_LIBRARY}")
    else()
      message(STATUS "Static OpenCV core: ${OpenCV_core_STATIC_LIBRARY} does "
                     "not link; the program links the shared core module")
    endif()
  endif()
endif()
# Our libraries link globespin::opencv_core: the archive for targets that set
# GLOBESPIN_STATIC_OPENCV_CORE (the program, where the archive links), the
# shared module otherwise.
if(GLOBESPIN_STATIC_CORE_IN_USE)
  add_library(opencv::core_static STATIC IMPORTED)
  set_target_properties(opencv::core_static PROPERTIES
    IMPORTED_LOCATION "${OpenCV_core_STATIC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${static_core_deps}")
  add_library(globespin_opencv_core INTERFACE)
  target_link_libraries(globespin_opencv_core INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:GLOBESPIN_STATIC_OPENCV_CORE>>,opencv::core_static,opencv::core>")
  add_library(globespin::opencv_core ALIAS globespin_opencv_core)
else()
  add_library(globespin::opencv_core ALIAS opencv::core)
endif()

# The C++ runtime. With the static core module, only TBB still needs the
# shared libstdc++ (and libgcc_s): platform/no_task_arena.cpp defines the one TBB
# entry point the kept part of the archive refers to, so the program links
# the runtime's archives and loads three libraries fewer, about 2 ms at
# every start here. Checked by linking the static core check that way
# without TBB. Not under the sanitizers, whose allocator must see every
# operator new.
set(GLOBESPIN_STATIC_CXX_RUNTIME_IN_USE OFF)
if(GLOBESPIN_STATIC_CXX_RUNTIME AND GLOBESPIN_STATIC_CORE_IN_USE
   AND NOT GLOBESPIN_SANITIZE)
  try_compile(static_runtime_links ${CMAKE_BINARY_DIR}/static_runtime_check
    SOURCES ${PROJECT_SOURCE_DIR}/platform/static_core_check.cpp
            ${PROJECT_SOURCE_DIR}/platform/no_gl_context.c
            ${PROJECT_SOURCE_DIR}/platform/no_task_arena.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${OpenCV_INCLUDE_DIR}"
    LINK_OPTIONS -Wl,--gc-sections -static-libstdc++ -static-libgcc
    LINK_LIBRARIES "${OpenCV_core_STATIC_LIBRARY};${ZLIB_LIBRARIES};${CMAKE_DL_LIBS}"
    CXX_STANDARD 20
    OUTPUT_VARIABLE static_runtime_log)
  if(static_runtime_links)
    set(GLOBESPIN_STATIC_CXX_RUNTIME_IN_USE ON)
    # The archive's other references to TBB lie in sections that
    # --gc-sections drops, but they would still have the linker record TBB
    # as needed: it leaves the link line.
    set_property(TARGET opencv::core_static PROPERTY INTERFACE_LINK_LIBRARIES
      "${ZLIB_LIBRARIES};${CMAKE_DL_LIBS}")
    message(STATUS "Static C++ runtime: linked in, TBB left out")
  else()
    message(STATUS "Static C++ runtime: the core module does not link "
                   "without TBB; the program loads the shared runtime")
  endif()
elseif(GLOBESPIN_STATIC_CXX_RUNTIME)
  message(STATUS "Static C++ runtime: not with the shared core module or "
                 "the sanitizers; the program loads the shared runtime")
endif()

# libimagequant's OpenMP regions. Bound to the program's own GOMP_parallel
# only where the libimagequant found calls libgomp's.
set(GLOBESPIN_SERIAL_OPENMP_IN_USE OFF)
if(GLOBESPIN_SERIAL_OPENMP)
  execute_process(COMMAND ${CMAKE_NM} -D --undefined-only ${IMAGEQUANT_LIBRARY}
    OUTPUT_VARIABLE imagequant_undefined RESULT_VARIABLE nm_status
    ERROR_QUIET)
  if(nm_status EQUAL 0 AND imagequant_undefined MATCHES "GOMP_parallel")
    set(GLOBESPIN_SERIAL_OPENMP_IN_USE ON)
    message(STATUS "Serial OpenMP: ${IMAGEQUANT_LIBRARY} calls GOMP_parallel")
  else()
    message(STATUS "Serial OpenMP: ${IMAGEQUANT_LIBRARY} does not call "
                   "GOMP_parallel; its own threading is left as it is")
  endif()
endif()

# The codecs' and the quantiser's static archives. Debian ships them in the
# -dev packages. Each shared library costs every start its mappings,
# relocations and page faults: with the archives the program loads the C
# library and libm only (11 libraries before, 43 mmap calls against 12,
# start-up instructions 714 K against 314 K). An archive is checked by
# linking every member of it, with what it needs, into a small program; where
# it is missing or does not link, the program links that library's shared
# object, and a configure message says so. libimagequant's archive needs
# OpenMP's entry points: the program's own serial ones where they are built
# (platform/serial_openmp.c), libgomp otherwise. As with the core module,
# only targets that set GLOBESPIN_STATIC_ARCHIVES (the program) take them.
set(GLOBESPIN_STATIC_ARCHIVES_IN_USE "")
# Makes globespin::${name}: `archives` (file names, in link order) with
# `deps` for the program where they link, `shared` otherwise. `sources` are
# linked into the check beside the archives.
function(globespin_static_archives name shared archives deps sources)
  if(NOT GLOBESPIN_STATIC_ARCHIVES)
    add_library(globespin::${name} ALIAS ${shared})
    return()
  endif()
  set(paths "")
  foreach(archive IN LISTS archives)
    string(MAKE_C_IDENTIFIER "${archive}" variable)
    string(TOUPPER "${variable}" variable)
    find_library(${variable}_STATIC ${archive})
    if(NOT ${variable}_STATIC OR NOT EXISTS "${${variable}_STATIC}")
      message(STATUS "Static ${name}: ${archive} not found; the program "
                     "links the shared library")
      add_library(globespin::${name} ALIAS ${shared})
      return()
    endif()
    list(APPEND paths "${${variable}_STATIC}")
  endforeach()
  list(JOIN paths "," whole)
  try_compile(links ${CMAKE_BINARY_DIR}/static_${name}_check
    SOURCES ${PROJECT_SOURCE_DIR}/platform/static_archive_check.c ${sources}
    LINK_OPTIONS "LINKER:--whole-archive,${whole},--no-whole-archive"
    LINK_LIBRARIES ${deps}
    OUTPUT_VARIABLE log)
  if(NOT links)
    list(JOIN paths " " paths)
    message(STATUS "Static ${name}: ${paths} does not link; the program "
                   "links the shared library")
    add_library(globespin::${name} ALIAS ${shared})
    return()
  endif()
  list(JOIN paths " " shown)
  message(STATUS "Static ${name}: ${shown}")
  add_library(globespin_${name}_static INTERFACE)
  target_link_libraries(globespin_${name}_static INTERFACE ${paths} ${deps})
  target_include_directories(globespin_${name}_static INTERFACE
    $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
  add_library(globespin_${name} INTERFACE)
  target_link_libraries(globespin_${name} INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:GLOBESPIN_STATIC_ARCHIVES>>,globespin_${name}_static,${shared}>")
  add_library(globespin::${name} ALIAS globespin_${name})
  set(GLOBESPIN_STATIC_ARCHIVES_IN_USE ${GLOBESPIN_STATIC_ARCHIVES_IN_USE}
      ${archives} PARENT_SCOPE)
endfunction()

find_library(MATH_LIBRARY m)
set(math "$<$<BOOL:${MATH_LIBRARY}>:m>")
globespin_static_archives(jpeg JPEG::JPEG libjpeg.a "" "")
# giflib: the animated WebP reads back the GIF it matches.
globespin_static_archives(giflib GIF::GIF libgif.a "" "")
# zlib from its archive too where it is there, else the shared one.
find_library(ZLIB_STATIC libz.a)
if(ZLIB_STATIC)
  globespin_static_archives(png PNG::PNG "libpng16.a;libz.a" "${math}" "")
else()
  globespin_static_archives(png PNG::PNG libpng16.a "ZLIB::ZLIB;${math}" "")
endif()
# libwebp 1.5 keeps its colour conversion in a library of its own.
find_library(SHARPYUV_STATIC libsharpyuv.a)
set(webp_archives libwebpmux.a libwebp.a)
if(SHARPYUV_STATIC)
  list(APPEND webp_archives libsharpyuv.a)
endif()
globespin_static_archives(webp WebP::webpmux "${webp_archives}"
  "Threads::Threads;${math}" "")
globespin_static_archives(expat EXPAT::EXPAT libexpat.a "" "")
if(GLOBESPIN_SERIAL_OPENMP_IN_USE)
  globespin_static_archives(imagequant imagequant::imagequant libimagequant.a
    "Threads::Threads;${math}" "${PROJECT_SOURCE_DIR}/platform/serial_openmp.c")
else()
  globespin_static_archives(imagequant imagequant::imagequant libimagequant.a
    "gomp;Threads::Threads;${math}" "")
endif()
list(JOIN GLOBESPIN_STATIC_ARCHIVES_IN_USE ":" GLOBESPIN_STATIC_ARCHIVES_IN_USE)

if(NOT GLOBESPIN_VECTOR_EXTENSIONS)
  add_compile_definitions(GLOBESPIN_NO_VECTOR_EXTENSIONS)
endif()
