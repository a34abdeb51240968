# The third-party C libraries of the device image, compiled for the target from the sources that
# scripts/fetch-third-party.sh unpacks (cmake/cortex_m33.cmake finds them). Only what the firmware
# calls is built. They allocate through the firmware's hooks (zlib's zalloc in the compressed
# readers, cJSON_InitHooks in the JSON helper) or through malloc, which is the core heap's on this
# target (libc_heap.cpp). Their warnings are their maintainers' concern: they are not shown.

# zlib: inflate with its gzip and zlib wrappers and their checksums; no deflate, no gz* file API.
add_library(m33_zlib STATIC
  ${M33_ZLIB_SRC}/inflate.c ${M33_ZLIB_SRC}/inftrees.c ${M33_ZLIB_SRC}/inffast.c
  ${M33_ZLIB_SRC}/crc32.c ${M33_ZLIB_SRC}/adler32.c ${M33_ZLIB_SRC}/zutil.c)
target_include_directories(m33_zlib PRIVATE ${M33_ZLIB_SRC})
# The CRC of a gzip member a byte at a time, with zlib's 1 KiB table alone, without its 4 KiB of
# word-wise ("braided") tables: the same values, and no speed that matters beside the SD card's.
target_compile_definitions(m33_zlib PRIVATE Z_TESTW=)

# cJSON: the parser and printer; the decimal point is always '.' (no locale support). Its sscanf
# call is served by strtod (cjson_scan.cpp).
add_library(m33_cjson STATIC ${M33_CJSON_SRC}/cJSON.c cjson_scan.cpp)
target_compile_definitions(m33_cjson PRIVATE $<$<COMPILE_LANGUAGE:C>:sscanf=m33_cjson_sscanf>)

# libqrencode: the encoder; no threads, the C library's strdup.
add_library(m33_qrencode STATIC
  ${M33_QRENCODE_SRC}/qrencode.c ${M33_QRENCODE_SRC}/qrinput.c ${M33_QRENCODE_SRC}/bitstream.c
  ${M33_QRENCODE_SRC}/qrspec.c ${M33_QRENCODE_SRC}/rsecc.c ${M33_QRENCODE_SRC}/split.c
  ${M33_QRENCODE_SRC}/mask.c ${M33_QRENCODE_SRC}/mqrspec.c ${M33_QRENCODE_SRC}/mmask.c)
target_compile_definitions(m33_qrencode PRIVATE STATIC_IN_RELEASE=static HAVE_STRDUP=1
  MAJOR_VERSION=4 MINOR_VERSION=1 MICRO_VERSION=1 VERSION="4.1.1")

foreach(lib m33_zlib m33_cjson m33_qrencode)
  target_compile_options(${lib} PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
endforeach()
target_compile_options(m33_cjson PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
target_include_directories(m33_cjson PRIVATE ${CMAKE_SOURCE_DIR})
