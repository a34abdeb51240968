# Helpers shared by every folder of the build.
#
# morvane_firmware_library(NAME SOURCES... [DEPS libs...])
#   A static library of firmware code: no exceptions, no RTTI, and its objects
#   are checked for host allocation, host I/O and thread calls after the build.
# morvane_host_library(NAME SOURCES... [DEPS libs...])
#   A static library of host code (simulation, tools, test helpers).
# morvane_test(NAME SOURCES... [DEPS libs...])
#   A GoogleTest executable registered with CTest.

set_property(GLOBAL PROPERTY MORVANE_FIRMWARE_LIBS "")
include(${CMAKE_CURRENT_LIST_DIR}/image.cmake)

function(morvane_firmware_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MORVANE_FIRMWARE_LIBS ${name})
endfunction()

function(morvane_host_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(MORVANE_TARGET STREQUAL "cortex_m33")
    # Host helpers declared beside firmware code are not part of a device tree's build.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# In the speed-optimised tree, a test program's own sources are compiled at -O1: the code under
# test keeps its optimisation, and the test sources, the largest part of that tree's compiling,
# build in half the time.
function(morvane_test_sources_light name)
  if(MORVANE_LTO)
    target_compile_options(${name} PRIVATE -O1)
  endif()
endfunction()

function(morvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  morvane_test_sources_light(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Adds every folder below the project's roots that holds a CMakeLists.txt, depth first,
# skipping folders whose parent already has one (the parent adds those itself).
function(morvane_add_tree)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  set(added "")
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    if(dir MATCHES "(^|/)(build[^/]*|\\.[^/]*|node_modules|third_party)(/|$)")
      continue()
    endif()
    if(MORVANE_TREE_EXCLUDE AND dir MATCHES "${MORVANE_TREE_EXCLUDE}")
      continue() # folders of the other platform
    endif()
    if(MORVANE_ONLY)
      # A partial tree for working on a few folders: -DMORVANE_ONLY="core;tests/core"
      set(wanted FALSE)
      foreach(o ${MORVANE_ONLY})
        string(FIND "${dir}/" "${o}/" pos)
        if(pos EQUAL 0)
          set(wanted TRUE)
        endif()
      endforeach()
      if(NOT wanted)
        continue()
      endif()
    endif()
    set(covered FALSE)
    foreach(a ${added})
      string(FIND "${dir}/" "${a}/" pos)
      if(pos EQUAL 0)
        set(covered TRUE)
      endif()
    endforeach()
    if(NOT covered)
      add_subdirectory(${dir})
      list(APPEND added ${dir})
    endif()
  endforeach()
endfunction()

# After the build, the firmware libraries' undefined symbols must not name host allocation,
# host I/O or threads.
function(morvane_firmware_check)
  get_property(libs GLOBAL PROPERTY MORVANE_FIRMWARE_LIBS)
  set(files "")
  foreach(l ${libs})
    list(APPEND files $<TARGET_FILE:${l}>)
  endforeach()
  add_custom_target(firmware_check ALL
    COMMAND ${CMAKE_COMMAND} -E env NM=${CMAKE_NM} ${CMAKE_SOURCE_DIR}/scripts/firmware-check.sh ${files}
    DEPENDS ${libs}
    COMMENT "Checking firmware objects for host calls")
endfunction()

# Every build checks firmware code against the layer table (cmake/layers.txt): includes, and the
# firmware libraries' declared link dependencies, written here at the end of the configuration.
function(morvane_layer_check)
  get_property(libs GLOBAL PROPERTY MORVANE_FIRMWARE_LIBS)
  set(text "")
  foreach(l port_kernel port_chip ${libs})
    get_target_property(dir ${l} SOURCE_DIR)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    get_target_property(deps ${l} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      set(deps "")
    endif()
    string(APPEND text "${l}|${folder}|${deps}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layer_links.txt.in "${text}")
  configure_file(${CMAKE_BINARY_DIR}/layer_links.txt.in ${CMAKE_BINARY_DIR}/layer_links.txt COPYONLY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_target(layer_check ALL
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/layer-check.py --root ${CMAKE_SOURCE_DIR}
            --links ${CMAKE_BINARY_DIR}/layer_links.txt
    COMMENT "Checking the layers" VERBATIM)
endfunction()

# At the end of the configuration: the warning exemptions for the standard library's false findings
# (MORVANE_HOST_WARNING_EXEMPTIONS) go to every target that is not firmware code.
function(_morvane_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _morvane_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(morvane_warning_exemptions)
  if(NOT MORVANE_HOST_WARNING_EXEMPTIONS)
    return()
  endif()
  get_property(firmware GLOBAL PROPERTY MORVANE_FIRMWARE_LIBS)
  # The object libraries the core's and the boot sequence's libraries are made of.
  list(APPEND firmware core_objects boot_objects)
  _morvane_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(t IN_LIST firmware OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    target_compile_options(${t} PRIVATE ${MORVANE_HOST_WARNING_EXEMPTIONS})
  endforeach()
endfunction()

# morvane_fuzz(NAME SOURCES... [DEPS libs...] [CORPUS dir])
#   A fuzz entry point (LLVMFuzzerTestOneInput). With MORVANE_FUZZ (clang) it becomes a libFuzzer
#   binary NAME; always it is also a ctest regression test NAME_regression that feeds the seed
#   corpus and a fixed number of seeded mutations of it.
function(morvane_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;RUNS" "SOURCES;DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 3000)
  endif()
  add_executable(${name}_regression ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_regression_main.cpp)
  morvane_test_sources_light(${name}_regression)
  set_target_properties(${name}_regression PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name}_regression PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_regression PRIVATE ${ARG_DEPS})
  add_test(NAME ${name}_regression COMMAND ${name}_regression ${ARG_RUNS} ${ARG_CORPUS})
  set_tests_properties(${name}_regression PROPERTIES TIMEOUT 300)
  if(MORVANE_FUZZ)
    add_executable(${name} ${srcs})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

# morvane_link_image(TARGET)
#   Links TARGET with the image's libraries (cmake/image.cmake), top layer first; each brings what
#   it declares it uses. Runs at the end of the configuration, once every folder has declared its
#   libraries.
function(morvane_link_image target)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \${CMAKE_SOURCE_DIR} CALL _morvane_link_image ${target})")
endfunction()

function(_morvane_link_image target)
  morvane_image_libraries(image)
  target_link_libraries(${target} PRIVATE ${image})
endfunction()
