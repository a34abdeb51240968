# Settings of the device tree (MORVANE_TARGET=cortex_m33), included before the folders.

# zlib, cJSON and libqrencode are built for the device from Debian's source packages, which
# scripts/fetch-third-party.sh (run by scripts/install-deps.sh) unpacks outside git; their headers
# are used from there. stb_ds is a header only and comes from the host's package.
set(MORVANE_THIRD_PARTY_SRC ${CMAKE_SOURCE_DIR}/build-third-party/src CACHE PATH
    "The unpacked sources of zlib, cJSON and libqrencode")
set(M33_ZLIB_SRC ${MORVANE_THIRD_PARTY_SRC}/zlib-1.2.13.dfsg)
set(M33_CJSON_SRC ${MORVANE_THIRD_PARTY_SRC}/cjson-1.7.15)
set(M33_QRENCODE_SRC ${MORVANE_THIRD_PARTY_SRC}/qrencode-4.1.1)
foreach(src ${M33_ZLIB_SRC}/zlib.h ${M33_CJSON_SRC}/cJSON.h ${M33_QRENCODE_SRC}/qrencode.h)
  if(NOT EXISTS ${src})
    message(FATAL_ERROR "${src} is missing: fetch the third-party sources first "
                        "(bash scripts/fetch-third-party.sh), or point MORVANE_THIRD_PARTY_SRC at them")
  endif()
endforeach()
set(M33_ZLIB_H ${M33_ZLIB_SRC}/zlib.h)
set(M33_CJSON_H ${M33_CJSON_SRC}/cJSON.h)
set(M33_QRENCODE_H ${M33_QRENCODE_SRC}/qrencode.h)
find_file(M33_STB_DS_H stb_ds.h PATHS /usr/include/stb NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(m33_third_party_include ${CMAKE_BINARY_DIR}/third_party/include)
configure_file(${M33_ZLIB_H} ${m33_third_party_include}/zlib.h COPYONLY)
configure_file(${M33_ZLIB_SRC}/zconf.h ${m33_third_party_include}/zconf.h COPYONLY)
configure_file(${M33_CJSON_H} ${m33_third_party_include}/cjson/cJSON.h COPYONLY)
configure_file(${M33_QRENCODE_H} ${m33_third_party_include}/qrencode.h COPYONLY)
configure_file(${M33_STB_DS_H} ${m33_third_party_include}/stb/stb_ds.h COPYONLY)
include_directories(SYSTEM ${m33_third_party_include})

# Build-time generators are host programs: they come from the host tree, which is built first.
set(MORVANE_HOST_LIBEXEC ${CMAKE_SOURCE_DIR}/build/libexec CACHE PATH
    "The host tree's build-time generators")
if(NOT EXISTS ${MORVANE_HOST_LIBEXEC}/morvane-font-gen)
  message(FATAL_ERROR "${MORVANE_HOST_LIBEXEC}/morvane-font-gen is missing: build the host tree first "
                      "(bash scripts/build.sh build), or point MORVANE_HOST_LIBEXEC at its libexec folder")
endif()
add_executable(morvane-font-gen IMPORTED GLOBAL)
set_target_properties(morvane-font-gen PROPERTIES IMPORTED_LOCATION ${MORVANE_HOST_LIBEXEC}/morvane-font-gen)
# The screens' image and animation files are made by the host tree's asset tool.
set(MORVANE_HOST_BIN ${CMAKE_SOURCE_DIR}/build/bin CACHE PATH "The host tree's programs")
if(NOT EXISTS ${MORVANE_HOST_BIN}/morvane-asset)
  message(FATAL_ERROR "${MORVANE_HOST_BIN}/morvane-asset is missing: build the host tree first "
                      "(bash scripts/build.sh build), or point MORVANE_HOST_BIN at its bin folder")
endif()
add_executable(morvane-asset IMPORTED GLOBAL)
set_target_properties(morvane-asset PROPERTIES IMPORTED_LOCATION ${MORVANE_HOST_BIN}/morvane-asset)
