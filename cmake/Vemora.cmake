# Helpers that give every package the same shape: one static library, one test binary beside it.

set(VEMORA_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false overlaps in inlined std::string copies at -O2 and above (its bug 105329).
  list(APPEND VEMORA_WARNINGS -Wno-restrict)
  # At -O3 the same inlined copies draw impossible memcpy bounds (bugs 105651, 106199 and kin).
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND VEMORA_WARNINGS -Wno-stringop-overflow -Wno-array-bounds)
    # ... and members of temporaries in braced case tables that it takes for uninitialised.
    list(APPEND VEMORA_WARNINGS $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
  endif()
endif()

# Unity builds: most of a debug compile is spent generating the same inline library code (json,
# fmt, the standard library, the sanitizers' checks of it) in every file; in batches it is made
# once per batch. Files of a batch share one translation unit, so their file-local names must
# differ; a file that cannot is marked SKIP_UNITY_BUILD_INCLUSION beside its target. In a batch
# every file reads as a header to the compiler, which then warns about file-local types inside
# classes of the batch's other files.
function(vemora_unity target)
  if(VEMORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEMORA_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Precompiled headers: the outside headers that nearly every translation unit reads are compiled
# once per kind of target (libraries and programs, tests) and reused by every target of that kind.
# A target reusing them must see the same flags, so each kind links the same header libraries.
set(VEMORA_PCH_COMMON
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread>
  <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(VEMORA_PCH_DEPS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)

function(vemora_pch_target target)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(src ${PROJECT_BINARY_DIR}/pch/${target}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled headers of ${target}.\n")
  add_library(${target} STATIC ${src})
  target_compile_options(${target} PRIVATE ${VEMORA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()

if(VEMORA_PCH)
  vemora_pch_target(vemora_pch_code HEADERS ${VEMORA_PCH_COMMON} DEPS ${VEMORA_PCH_DEPS})
  vemora_pch_target(vemora_pch_test HEADERS ${VEMORA_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>
    DEPS ${VEMORA_PCH_DEPS} GTest::gmock)
endif()

# Reuses the precompiled headers of `kind` (code or test) in `target`.
function(vemora_use_pch target kind)
  if(VEMORA_PCH)
    target_link_libraries(${target} PRIVATE ${VEMORA_PCH_DEPS})
    target_precompile_headers(${target} REUSE_FROM vemora_pch_${kind})
  endif()
endfunction()

# vemora_library(<target> SOURCES <files...> [DEPS <targets...>])
function(vemora_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VEMORA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  vemora_use_pch(${target} code)
  vemora_unity(${target})
endfunction()

# vemora_test(<target> SOURCES <files...> [DEPS <targets...>]): a GoogleTest binary run by ctest.
function(vemora_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VEMORA_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock vemora_test_main)
  vemora_unity(${target})
  vemora_use_pch(${target} test)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE ${VEMORA_SKIP_CODE}
    ENVIRONMENT "VEMORA_BUILD_DIR=${PROJECT_BINARY_DIR};VEMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vemora_program(<target> SOURCES <files...> [DEPS <targets...>])
function(vemora_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VEMORA_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  vemora_use_pch(${target} code)
endfunction()

# The exit status by which a test says that it lacks a tool it needs (tests/support/skip.h,
# tests/support/skip.mjs); ctest reports such a test as skipped, never as passed.
set(VEMORA_SKIP_CODE 77)

# vemora_script_test(<name> COMMAND <args...> [ENVIRONMENT <vars...>] [TIMEOUT <s>]): a test run by
# a script that exits VEMORA_SKIP_CODE when a tool it needs is missing.
function(vemora_script_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${VEMORA_SKIP_CODE}
    TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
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
