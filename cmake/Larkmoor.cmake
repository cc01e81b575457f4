# Shared build helpers.

# The layers, lowest first. A library sees the headers of its own folder and
# of the folders below it, never of one above: an upward include does not
# compile. The update library stands beside them on the two lowest only.
set(LARKMOOR_LAYERS platform foundation engine node relay catalogue netcontrol ui)
set(LARKMOOR_UPDATER_SEES platform foundation updater)

# A folder under the build tree that holds links to exactly the folders
# <dir> may see, so that headers keep their paths from the project root
# ("relay/ciphers/Cryptor.h").
function(larkmoor_layer_includes dir out)
  if(dir STREQUAL "updater")
    set(seen ${LARKMOOR_UPDATER_SEES})
  else()
    list(FIND LARKMOOR_LAYERS ${dir} at)
    if(at LESS 0)
      message(FATAL_ERROR "${dir} is not one of the layers: ${LARKMOOR_LAYERS}")
    endif()
    list(SUBLIST LARKMOOR_LAYERS 0 ${at} seen)
    list(APPEND seen ${dir})
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${dir})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(d ${seen})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${d} ${root}/${d} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# What programs, tests and benchmarks build with: the whole tree.
add_library(larkmoor_tree INTERFACE)
target_include_directories(larkmoor_tree INTERFACE ${CMAKE_SOURCE_DIR})

# larkmoor_module(<target> DIR <dir> [EXCLUDE <regex>...] [LIBS <libs>...])
# One static library from every C/C++ source below <dir>; headers are found
# from the project root ("relay/ciphers/Cryptor.h"), within the layers the
# folder may see.
function(larkmoor_module target)
  cmake_parse_arguments(M "" "DIR" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${M_DIR}/*.cpp ${CMAKE_SOURCE_DIR}/${M_DIR}/*.c)
  foreach(rx ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  larkmoor_layer_includes(${M_DIR} layer)
  target_include_directories(${target} PRIVATE ${layer})
  target_link_libraries(${target} PUBLIC ${M_LIBS} Threads::Threads)
endfunction()

# larkmoor_test_dir(<label> [LIBS <libs>...])   (default: every module library;
# the user interface only for the label "ui", so other tests never load Qt)
# One GoogleTest program from every *.cpp in the calling folder and below it
# (a subsystem's tests mirror its folders), its tests
# registered with CTest under <label>.
function(larkmoor_test_dir label)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT T_LIBS)
    get_property(T_LIBS GLOBAL PROPERTY LARKMOOR_ALL_LIBS)
    list(REVERSE T_LIBS)
    if(NOT label STREQUAL "ui")
      list(REMOVE_ITEM T_LIBS larkmoor_ui)
    endif()
  endif()
  add_executable(${label}_tests ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/SuiteSetUpFailures.cpp)
  target_link_libraries(${label}_tests PRIVATE ${T_LIBS} larkmoor_tree GTest::gmock GTest::gtest_main)
  target_compile_definitions(${label}_tests PRIVATE
    LARKMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LARKMOOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${label}_tests PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
