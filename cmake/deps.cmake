# deps.cmake - imported targets for every dependency, for the host and the i686 build.
find_package(PkgConfig REQUIRED)

set(MQ_JDK_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK for jni.h and javac")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(MQ_JVM_HOME /usr/lib/jvm/java-17-openjdk-i386 CACHE PATH "JVM the tests run on")
else()
  set(MQ_JVM_HOME ${MQ_JDK_HOME} CACHE PATH "JVM the tests run on")
endif()

# jni.h and jni_md.h are the same for both architectures on Linux.
add_library(mq_jni INTERFACE)
target_include_directories(mq_jni SYSTEM INTERFACE ${MQ_JDK_HOME}/include
                                                   ${MQ_JDK_HOME}/include/linux)

pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)
pkg_check_modules(IMAGEQUANT REQUIRED IMPORTED_TARGET imagequant)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

find_library(MQ_LIBJPEG_PATH jpeg REQUIRED)
add_library(mq_libjpeg INTERFACE)
target_link_libraries(mq_libjpeg INTERFACE ${MQ_LIBJPEG_PATH})

find_library(MQ_LODEPNG_PATH lodepng REQUIRED)
add_library(mq_lodepng INTERFACE)
target_link_libraries(mq_lodepng INTERFACE ${MQ_LODEPNG_PATH})

# Ghostscript, qpdf, FFmpeg and libavif: the releases the product ships, built by
# scripts/build-platform (called by install-deps) into a cache outside the checkout and linked
# from .deps/platform-ARCH. The library carries each one's folder as its RUNPATH, so the
# JVM loads exactly these and never Debian's own releases of the same libraries.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(MQ_PLATFORM_DIR ${PROJECT_SOURCE_DIR}/.deps/platform-i686)
else()
  set(MQ_PLATFORM_DIR ${PROJECT_SOURCE_DIR}/.deps/platform-x86_64)
endif()

# mq_platform_target(TARGET PACKAGE LIBS...): an imported target over one built package.
function(mq_platform_target target pkg)
  set(link "${MQ_PLATFORM_DIR}/${pkg}")
  if(NOT EXISTS ${link}/BUILT)
    message(FATAL_ERROR "${pkg} is not built for this architecture (${link}): run scripts/install-deps")
  endif()
  # The cache folder itself, so that the RUNPATH does not depend on this checkout; a relinked
  # package configures again.
  get_filename_component(prefix ${link} REALPATH)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${link}/BUILT)
  set(paths)
  set(libs ${MQ_PLATFORM_LIBS})
  foreach(lib ${ARGN})
    if(NOT EXISTS ${prefix}/lib/lib${lib}.so)
      message(FATAL_ERROR "${prefix}/lib/lib${lib}.so is missing: run scripts/install-deps")
    endif()
    list(APPEND paths ${prefix}/lib/lib${lib}.so)
    list(APPEND libs "lib${lib}=${prefix}")
  endforeach()
  # Each library and its folder, for the test that the product links these and no others.
  set(MQ_PLATFORM_LIBS "${libs}" PARENT_SCOPE)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
    INTERFACE_LINK_LIBRARIES "${paths}"
    INTERFACE_LINK_OPTIONS "LINKER:-rpath,${prefix}/lib")
  file(READ ${link}/BUILT built)
  string(STRIP "${built}" built)
  message(STATUS "platform: ${built}")
endfunction()

mq_platform_target(mq_ghostscript ghostscript gs)
mq_platform_target(PkgConfig::QPDF qpdf qpdf)
mq_platform_target(PkgConfig::FFMPEG ffmpeg avformat avcodec swscale swresample avutil)
mq_platform_target(PkgConfig::AVIF libavif avif)

# The same releases' gs and qpdf command lines, first on the tests' PATH, for the tests that
# run by hand what the library runs and compare.
set(MQ_PLATFORM_BIN ${CMAKE_BINARY_DIR}/platform-bin)
file(MAKE_DIRECTORY ${MQ_PLATFORM_BIN})
foreach(tool ghostscript/bin/gs qpdf/bin/qpdf)
  get_filename_component(name ${tool} NAME)
  get_filename_component(target ${MQ_PLATFORM_DIR}/${tool} REALPATH)
  file(CREATE_LINK ${target} ${MQ_PLATFORM_BIN}/${name} SYMBOLIC)
endforeach()

# zopfli is not multi-arch: the i386 copy is unpacked into .deps by scripts/install-deps.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(MQ_ZOPFLI_PATH ${PROJECT_SOURCE_DIR}/.deps/zopfli-i386/usr/lib/libzopfli.a)
else()
  set(MQ_ZOPFLI_PATH /usr/lib/libzopfli.a)
endif()
if(NOT EXISTS ${MQ_ZOPFLI_PATH})
  message(FATAL_ERROR "${MQ_ZOPFLI_PATH} is missing: run scripts/install-deps")
endif()
add_library(mq_zopfli INTERFACE)
target_link_libraries(mq_zopfli INTERFACE ${MQ_ZOPFLI_PATH})

find_library(MQ_LIBJVM_PATH jvm PATHS ${MQ_JVM_HOME}/lib/server NO_DEFAULT_PATH REQUIRED)
get_filename_component(MQ_LIBJVM_DIR ${MQ_LIBJVM_PATH} DIRECTORY)

# mozjpeg, the JPEG encoder, built by scripts/build-mozjpeg (called by install-deps) with every
# symbol renamed to mqmoz_*, so that it and the system libjpeg (the decoders', Ghostscript's)
# never bind to each other. The encoder has no other library to fall back on.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(MQ_MOZJPEG_DIR ${PROJECT_SOURCE_DIR}/.deps/mozjpeg-i686)
else()
  set(MQ_MOZJPEG_DIR ${PROJECT_SOURCE_DIR}/.deps/mozjpeg-x86_64)
endif()
if(NOT EXISTS ${MQ_MOZJPEG_DIR}/lib/libmqmozjpeg.a OR
   NOT EXISTS ${MQ_MOZJPEG_DIR}/include/mozjpeg/jpeglib.h)
  message(FATAL_ERROR "mozjpeg is not built in ${MQ_MOZJPEG_DIR}: run scripts/install-deps "
                      "(it runs scripts/build-mozjpeg); the JPEG encoder needs it")
endif()
add_library(mq_mozjpeg INTERFACE)
target_include_directories(mq_mozjpeg SYSTEM INTERFACE ${MQ_MOZJPEG_DIR}/include)
target_link_libraries(mq_mozjpeg INTERFACE ${MQ_MOZJPEG_DIR}/lib/libmqmozjpeg.a m)
