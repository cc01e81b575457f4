# Shared build helpers.

# larkmoor_module(<target> DIR <dir> [EXCLUDE <regex>...] [LIBS <libs>...])
# One static library from every C/C++ source below <dir>; headers are found
# from the project root ("relay/ciphers/Cryptor.h").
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
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_LIBS} Threads::Threads)
endfunction()

# larkmoor_test_dir(<label> [LIBS <libs>...])   (default: every module library;
# the user interface only for the label "ui", so other tests never load Qt)
# One GoogleTest program from every *.cpp in the calling folder, its tests
# registered with CTest under <label>.
function(larkmoor_test_dir label)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
  add_executable(${label}_tests ${srcs})
  target_link_libraries(${label}_tests PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${label}_tests PRIVATE
    LARKMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LARKMOOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${label}_tests PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
