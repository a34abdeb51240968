# Settings of the device tree (MORVANE_TARGET=cortex_m33), included before the folders.

# zlib, cJSON, libqrencode and stb_ds: their headers come from the host's packages (plain C, the
# same on every platform; stb_ds is nothing else) and stand where a system's headers stand. The Arm
# build of zlib's, cJSON's and libqrencode's code is targets/cortex_m33's concern.
find_file(M33_ZLIB_H zlib.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
find_file(M33_ZCONF_H zconf.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
find_file(M33_CJSON_H cJSON.h PATHS /usr/include/cjson NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
find_file(M33_QRENCODE_H qrencode.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
find_file(M33_STB_DS_H stb_ds.h PATHS /usr/include/stb NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(m33_third_party_include ${CMAKE_BINARY_DIR}/third_party/include)
configure_file(${M33_ZLIB_H} ${m33_third_party_include}/zlib.h COPYONLY)
configure_file(${M33_ZCONF_H} ${m33_third_party_include}/zconf.h COPYONLY)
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
