# The test of vemora_check_layers (Vemora.cmake): each case lays out a fixture project of a few
# packages and configures it, expecting success or the error that names the breach.
#   cmake -DVEMORA_SOURCE_DIR=<root> -DWORK_DIR=<dir> -DGENERATOR=<g> -DCXX=<compiler> -P <this>

# A case: its name | "ok", or a regular expression the error must match | its packages, lowest
# first. A package is "<name>[:<packages it links>]" followed by "<file>=<packages whose header it
# includes>" words; each has <name>.h and <name>.cpp besides, and its library is made of its .cpp
# files but the tests (*_test.cpp) and their helpers (*_testutil.h). "!<name>" is a package that
# is left out of the list.
set(cases
  "clean|ok|low|mid:low mid.h=low|top:mid top.cpp=low,mid"
  "upward link|p_low links p_mid, which stands above it|low:mid|mid"
  "upward include|pkg/low/low.h includes pkg/mid/mid.h of p_mid, which stands above p_low|low low.h=mid|mid"
  "include of what it does not link|pkg/top/top.cpp includes pkg/mid/mid.h of p_mid, which p_top does not link|low|mid:low|top:low top.cpp=mid"
  "package left out|p_stray \\(pkg/stray\\) is missing from the list|low|!stray"
  "tests reach anywhere|ok|low low_test.cpp=top low_testutil.h=top|top:low"
  "a library file named like a test helper is checked|pkg/low/test_low.cpp includes pkg/top/top.h of p_top, which stands above p_low|low test_low.cpp=top|top:low"
)

set(src ${WORK_DIR}/src)
set(bin ${WORK_DIR}/build)
set(passed 0)
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(POP_FRONT fields case expect)
  file(REMOVE_RECURSE ${src})
  set(listed "")
  set(subdirs "")
  foreach(p IN LISTS fields)
    string(REPLACE " " ";" words "${p}")
    list(POP_FRONT words head)
    string(REGEX MATCH "^(!?)([a-z]+):?(.*)$" _ "${head}")
    set(n ${CMAKE_MATCH_2})
    string(REPLACE "," ";" links "${CMAKE_MATCH_3}")
    list(TRANSFORM links PREPEND p_)
    if(NOT CMAKE_MATCH_1)
      list(APPEND listed p_${n})
    endif()
    string(APPEND subdirs "add_subdirectory(pkg/${n})\n")
    set(dir ${src}/pkg/${n})
    file(WRITE ${dir}/${n}.h "#pragma once\n")
    file(WRITE ${dir}/${n}.cpp "#include \"pkg/${n}/${n}.h\"\n")
    foreach(w IN LISTS words)
      string(REGEX MATCH "^([^=]+)=(.*)$" _ "${w}")
      string(REPLACE "," ";" reached "${CMAKE_MATCH_2}")
      foreach(r IN LISTS reached)
        file(APPEND ${dir}/${CMAKE_MATCH_1} "#include \"pkg/${r}/${r}.h\"\n")
      endforeach()
    endforeach()
    file(WRITE ${dir}/CMakeLists.txt [=[
file(GLOB sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
]=] "vemora_library(p_${n} SOURCES \${sources} DEPS ${links})\n")
  endforeach()
  list(JOIN listed " " listed)
  file(WRITE ${src}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(layers_fixture LANGUAGES CXX)\n"
    "include(${VEMORA_SOURCE_DIR}/cmake/Vemora.cmake)\n${subdirs}"
    "vemora_check_layers(fixture ${listed})\n")

  # One build folder for every case: the compiler is looked at once.
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} -G ${GENERATOR}
                          -DCMAKE_CXX_COMPILER=${CXX}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  if(expect STREQUAL "ok")
    set(good FALSE)
    if(rc EQUAL 0)
      set(good TRUE)
    endif()
  else()
    set(good FALSE)
    if(NOT rc EQUAL 0 AND flat MATCHES "${expect}")
      set(good TRUE)
    endif()
  endif()
  if(good)
    math(EXPR passed "${passed} + 1")
    message("ok: ${case}")
  else()
    math(EXPR failed "${failed} + 1")
    message("FAILED: ${case}: wanted ${expect}, got (exit ${rc}):\n${out}")
  endif()
endforeach()

message("${passed} passed, ${failed} failed")
if(failed GREATER 0)
  message(FATAL_ERROR "vemora_check_layers: ${failed} case(s) failed")
endif()
