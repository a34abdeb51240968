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
endfunction()

function(morvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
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
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/firmware-check.sh ${files}
    DEPENDS ${libs}
    COMMENT "Checking firmware objects for host calls")
endfunction()
