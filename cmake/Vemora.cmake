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

# vemora_library(<target> SOURCES <files...> [DEPS <targets...>]): static in the release build, a
# shared object where VEMORA_SHARED asks for one (what links it then holds none of its code).
if(VEMORA_SHARED)
  set(VEMORA_LIBRARY_KIND SHARED)
else()
  set(VEMORA_LIBRARY_KIND STATIC)
endif()
function(vemora_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} ${VEMORA_LIBRARY_KIND} ${ARG_SOURCES})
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

# vemora_houses(<entry>...): the order between the houses, lowest first. A house is a top folder of
# the tree (base/, runner/, ...); an entry is "<house>" or "<house> over <houses...>", naming only
# houses declared before it, and a house stands over those it names and over all they stand over.
# A package may reach into a house only when that house stands below its own.
function(vemora_houses)
  set(declared "")
  foreach(entry ${ARGN})
    string(REGEX REPLACE "[ \t\n]+" ";" words "${entry}")
    list(POP_FRONT words house)
    if(words)
      list(POP_FRONT words over)
      if(NOT over STREQUAL "over" OR NOT words)
        message(FATAL_ERROR "vemora_houses: \"${entry}\" is not \"<house> over <houses...>\"")
      endif()
    endif()
    foreach(below ${words})
      if(NOT below IN_LIST declared)
        message(FATAL_ERROR "vemora_houses: ${house} stands over ${below}, which is not declared before it")
      endif()
    endforeach()
    list(APPEND declared ${house})
    set_property(GLOBAL PROPERTY VEMORA_HOUSE_${house}_OVER ${words})
  endforeach()
  set_property(GLOBAL PROPERTY VEMORA_HOUSES ${declared})
  file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
  set_property(GLOBAL PROPERTY VEMORA_HOUSES_FILE ${where})
endfunction()

# vemora_check_layers(<house> <targets...>): the package libraries of one house, lowest first. Each
# may link, and include headers of, only packages before it in the list and packages of the houses
# below its own; its headers and sources (its tests and their helpers aside) may include only
# headers of packages it links, directly or through others; every library defined under a house's
# folder must be in that house's list. The configure fails, naming every breach, once the whole
# project is read (the links and the libraries of later folders are known only then).
function(vemora_check_layers house)
  set_property(GLOBAL PROPERTY VEMORA_LAYERS_${house} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VEMORA_LAYERED ${house})
  file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
  set_property(GLOBAL PROPERTY VEMORA_LAYERS_${house}_FILE ${where})
  get_property(asked GLOBAL PROPERTY VEMORA_LAYERS_ASKED)
  if(NOT asked)
    set_property(GLOBAL PROPERTY VEMORA_LAYERS_ASKED TRUE)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _vemora_check_layers_now)
  endif()
endfunction()

# The deferred work of vemora_check_layers, for every house at once. It runs on every configure,
# so it keeps to variable look-ups and reads each file once: "owner.<folder>" holds the libraries
# defined in a folder (relative to the source root), "rank.<library>" and "houseOf.<library>" a
# listed package's place, "reach.<package>.<library>" what a package links, "under.<house>.<other>"
# that <other> stands below <house>, "incs.<file>" the headers a file includes.
function(_vemora_check_layers_now)
  get_property(houses GLOBAL PROPERTY VEMORA_HOUSES)
  get_property(housesFile GLOBAL PROPERTY VEMORA_HOUSES_FILE)
  set(root ${CMAKE_SOURCE_DIR})
  set(problems "")

  foreach(h ${houses})
    set(isHouse.${h} TRUE)
    get_property(over GLOBAL PROPERTY VEMORA_HOUSE_${h}_OVER)
    set(below.${h} "")
    foreach(o ${over})
      list(APPEND below.${h} ${o} ${below.${o}})
    endforeach()
    foreach(o ${below.${h}})
      set(under.${h}.${o} TRUE)
    endforeach()
  endforeach()

  # Every library of the project, by the folder it is defined in.
  set(libs "")
  set(dirs ${root})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    file(RELATIVE_PATH rel ${root} ${dir})
    if(rel STREQUAL "" OR rel MATCHES "^\\.\\./")
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
        list(APPEND libs ${t})
        set(lib.${t} TRUE)
        set(folderOf.${t} ${rel})
        string(REGEX REPLACE "/.*" "" top.${t} "${rel}")
        string(REGEX REPLACE "[^A-Za-z0-9/_.+-]" "_" key "${rel}")
        list(APPEND owner.${key} ${t})
      elseif(type STREQUAL "EXECUTABLE")
        # A program's or a test's own files are not the package's.
        get_target_property(sources ${t} SOURCES)
        foreach(s ${sources})
          get_filename_component(s "${s}" ABSOLUTE BASE_DIR ${dir})
          set(prog.${s} TRUE)
        endforeach()
      endif()
    endforeach()
  endwhile()

  # The listed packages: libraries of the project, once each, in the folder of their house.
  get_property(layered GLOBAL PROPERTY VEMORA_LAYERED)
  set(listed "")
  foreach(h ${layered})
    get_property(layers GLOBAL PROPERTY VEMORA_LAYERS_${h})
    if(NOT isHouse.${h})
      get_property(where GLOBAL PROPERTY VEMORA_LAYERS_${h}_FILE)
      list(APPEND problems "the list of ${h} (${where}) is of no house of vemora_houses")
      continue()
    endif()
    set(n 0)
    foreach(t ${layers})
      if(NOT lib.${t})
        list(APPEND problems "${t} is not a library of this project")
      elseif(DEFINED houseOf.${t})
        list(APPEND problems "${t} is listed twice")
      elseif(NOT top.${t} STREQUAL h)
        set(houseOf.${t} "")
        list(APPEND problems "${t} (${folderOf.${t}}) is listed in ${h}, not in ${top.${t}}")
      else()
        set(rank.${t} ${n})
        set(houseOf.${t} ${h})
        list(APPEND listed ${t})
      endif()
      math(EXPR n "${n} + 1")
    endforeach()
  endforeach()
  foreach(t ${libs})
    if(DEFINED houseOf.${t})
      continue()
    elseif(isHouse.${top.${t}})
      list(APPEND problems "${t} (${folderOf.${t}}) is missing from the list of ${top.${t}}")
    else()
      list(APPEND problems "${t} (${folderOf.${t}}) lies in ${top.${t}}, which is no house")
    endif()
  endforeach()

  foreach(t ${listed})
    set(r ${rank.${t}})
    set(h ${houseOf.${t}})

    # No link to a package above or of a house not below; the libraries it reaches through its
    # links.
    get_target_property(direct ${t} LINK_LIBRARIES)
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    set(todo "")
    foreach(l ${direct} ${iface})
      if(lib.${l} AND NOT reach.${t}.${l})
        set(reach.${t}.${l} TRUE)
        list(APPEND todo ${l})
        _vemora_layers_bar(${l})
        if(barred STREQUAL "above")
          list(APPEND problems "${t} links ${l}, which stands above it")
        elseif(barred)
          list(APPEND problems "${t} links ${l}, ${barred}")
        endif()
      endif()
    endforeach()
    while(todo)
      list(POP_FRONT todo d)
      get_target_property(next ${d} LINK_LIBRARIES)
      get_target_property(nextIface ${d} INTERFACE_LINK_LIBRARIES)
      foreach(l ${next} ${nextIface})
        if(lib.${l} AND NOT reach.${t}.${l})
          set(reach.${t}.${l} TRUE)
          list(APPEND todo ${l})
        endif()
      endforeach()
    endwhile()

    # The sources of the libraries of its folder, by full path: a file of a library is never
    # taken for a test helper, and in a folder of several libraries each checks its own sources;
    # the other files there are the highest one's.
    get_target_property(dir ${t} SOURCE_DIR)
    set(here ${folderOf.${t}})
    set(folder ${here})
    _vemora_layers_owner()
    set(highest ${t})
    foreach(o ${found})
      get_target_property(sources ${o} SOURCES)
      foreach(s ${sources})
        get_filename_component(s "${s}" ABSOLUTE BASE_DIR ${dir})
        set(src.${o}.${s} TRUE)
        set(src.any.${s} TRUE)
      endforeach()
      if(DEFINED rank.${o} AND rank.${o} GREATER rank.${highest})
        set(highest ${o})
      endif()
    endforeach()

    # The folders its files include headers from, each looked at once. Every form of an include
    # counts: quotes or angle brackets, blanks before and after the "#".
    file(GLOB_RECURSE files RELATIVE ${root} ${dir}/*.h ${dir}/*.hpp ${dir}/*.cpp ${dir}/*.cc)
    set(checked "")
    set(folders "")
    foreach(f ${files})
      get_filename_component(fname ${f} NAME)
      if(NOT src.any.${root}/${f} AND (prog.${root}/${f} OR fname MATCHES "(^|_)test([_.]|util)"))
        continue()  # a program's file, a test or a test helper
      endif()
      get_filename_component(folder ${f} DIRECTORY)
      if(folder STREQUAL here)
        if(NOT src.${t}.${root}/${f} AND (src.any.${root}/${f} OR NOT t STREQUAL highest))
          continue()  # a file of another library of the folder
        endif()
      else()
        _vemora_layers_owner()
        if(NOT t IN_LIST found)
          continue()  # a file of a package in a sub-folder
        endif()
      endif()
      file(STRINGS ${root}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*/")
      list(TRANSFORM lines REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1")
      set(incs.${f} ${lines})
      list(TRANSFORM lines REPLACE "/[^/]*$" "")
      list(APPEND folders ${lines})
      list(APPEND checked ${f})
    endforeach()
    list(REMOVE_DUPLICATES folders)
    foreach(folder ${folders})
      _vemora_layers_owner()
      if(NOT found OR t IN_LIST found)
        continue()  # its own or an outside header
      endif()
      # Of a folder of several libraries, one it may reach will do.
      set(lowestAbove "")
      set(otherHouse "")
      set(unlinked "")
      foreach(o ${found})
        _vemora_layers_bar(${o})
        if(barred STREQUAL "above")
          if(NOT lowestAbove OR rank.${o} LESS rank.${lowestAbove})
            set(lowestAbove ${o})
          endif()
        elseif(barred)
          if(NOT otherHouse)
            set(otherHouse "${o}, ${barred}")
          endif()
        elseif(reach.${t}.${o})
          set(unlinked "")
          set(lowestAbove "")
          set(otherHouse "")
          break()
        else()
          list(APPEND unlinked ${o})
        endif()
      endforeach()
      if(otherHouse)
        set(why "of ${otherHouse}")
      elseif(unlinked)
        list(JOIN unlinked " or " unlinked)
        set(why "of ${unlinked}, which ${t} does not link")
      elseif(lowestAbove)
        set(why "of ${lowestAbove}, which stands above ${t}")
      else()
        continue()
      endif()
      # Which files include what from there (headers made by the build are not looked at).
      foreach(f ${checked})
        foreach(inc ${incs.${f}})
          string(REGEX REPLACE "/[^/]*$" "" from "${inc}")
          if(from STREQUAL folder AND EXISTS ${root}/${inc})
            list(APPEND problems "${f} includes ${inc} ${why}")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()

  if(problems)
    list(JOIN problems "\n  " text)
    set(lists "")
    foreach(h ${layered})
      get_property(where GLOBAL PROPERTY VEMORA_LAYERS_${h}_FILE)
      list(APPEND lists "${h} in ${where}")
    endforeach()
    list(JOIN lists ", " lists)
    message(FATAL_ERROR "The layers of the houses are broken:\n  ${text}\n"
      "A package may link and include only packages before it in its house's list (${lists}) "
      "and packages of the houses below its own (the order of vemora_houses in ${housesFile}), "
      "and include only those it links.")
  endif()
endfunction()

# Sets `barred` to why package `t` may not reach library `o`: "above" for a package above it in
# its own house, a sentence for one of a house not below; empty when it may. A macro of
# _vemora_check_layers_now, whose variables it reads.
macro(_vemora_layers_bar o)
  set(barred "")
  if(NOT DEFINED houseOf.${o} OR houseOf.${o} STREQUAL "")
    # unlisted: reported as such
  elseif(houseOf.${o} STREQUAL h)
    if(rank.${o} GREATER r)
      set(barred "above")
    endif()
  elseif(NOT under.${h}.${houseOf.${o}})
    set(barred "whose house ${houseOf.${o}} does not stand below ${h}")
  endif()
endmacro()

# Sets `found` to the libraries of `folder` (relative to the source root) or, when it has none,
# of its nearest parent that has some; empty outside every package. A macro of
# _vemora_check_layers_now, whose variables it reads and caches its answers in.
macro(_vemora_layers_owner)
  string(REGEX REPLACE "[^A-Za-z0-9/_.+-]" "_" _key "${folder}")
  if(DEFINED ownerOf.${_key})
    set(found ${ownerOf.${_key}})
  else()
    set(_up ${_key})
    set(found "")
    while(NOT _up STREQUAL "")
      if(DEFINED owner.${_up})
        set(found ${owner.${_up}})
        break()
      endif()
      get_filename_component(_up "${_up}" DIRECTORY)
    endwhile()
    set(ownerOf.${_key} ${found})
  endif()
endmacro()
