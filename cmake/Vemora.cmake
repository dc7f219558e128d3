# Helpers that give every package the same shape: one static library, one test binary beside it.

set(VEMORA_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false overlaps in inlined std::string copies at -O2 and above (its bug 105329).
  list(APPEND VEMORA_WARNINGS -Wno-restrict)
endif()

# vemora_library(<target> SOURCES <files...> [DEPS <targets...>])
function(vemora_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VEMORA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# vemora_test(<target> SOURCES <files...> [DEPS <targets...>]): a GoogleTest binary run by ctest.
function(vemora_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VEMORA_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES
    ENVIRONMENT "VEMORA_BUILD_DIR=${PROJECT_BINARY_DIR};VEMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vemora_program(<target> SOURCES <files...> [DEPS <targets...>])
function(vemora_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VEMORA_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

# Adds every immediate sub-folder of `dir` that has a CMakeLists.txt, in name order, so that a new
# package needs no edit of its parent's list.
function(vemora_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
