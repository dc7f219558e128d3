# The test of vemora_check_layers (Vemora.cmake): each case lays out a fixture project of a few
# packages and configures it, expecting success or the error that names the breach.
#   cmake -DVEMORA_SOURCE_DIR=<root> -DWORK_DIR=<dir> -DGENERATOR=<g> -DCXX=<compiler> -P <this>

# A case: its name | "ok", or a regular expression the error must match | its packages, lowest
# first. A package is "[<house>/]<name>[:<packages it links>]" followed by "<file>=<packages whose
# header it includes>" words; it lives in <house>/<name> (house "pkg" when none is given) and has
# <name>.h and <name>.cpp besides, and its library p_<name> is made of its .cpp files but the
# tests (*_test.cpp) and their helpers (*_testutil.h). An included package written "<name" is
# included as #include <...>, "~name" as #  include "...". "!<name>" is a package that is left out
# of the list. A field "@<house>[:<houses below>]..." declares the houses, lowest first (else the
# one house "pkg").
set(houses "@base @fernhold:base @core:base @runner:fernhold,core @desktop:base @tests:base @tools:base")
set(cases
  "clean|ok|low|mid:low mid.h=low|top:mid top.cpp=low,mid"
  "upward link|p_low links p_mid, which stands above it|low:mid|mid"
  "upward include|pkg/low/low.h includes pkg/mid/mid.h of p_mid, which stands above p_low|low low.h=mid|mid"
  "upward include in angle brackets|pkg/low/low.h includes pkg/mid/mid.h of p_mid, which stands above p_low|low low.h=<mid|mid"
  "upward include with blanks around the #|pkg/low/low.cpp includes pkg/mid/mid.h of p_mid, which stands above p_low|low low.cpp=~mid|mid"
  "include of what it does not link|pkg/top/top.cpp includes pkg/mid/mid.h of p_mid, which p_top does not link|low|mid:low|top:low top.cpp=mid"
  "package left out|p_stray \\(pkg/stray\\) is missing from the list|low|!stray"
  "tests reach anywhere|ok|low low_test.cpp=top low_testutil.h=top|top:low"
  "a library file named like a test helper is checked|pkg/low/test_low.cpp includes pkg/top/top.h of p_top, which stands above p_low|low test_low.cpp=top|top:low"
  "houses below are reached|ok|${houses}|base/base|fernhold/service:base|core/model:base model.h=base|runner/relay:service,model relay.cpp=<base,model,~service|desktop/log:base log.cpp=base|tests/control:base|tools/pack:base pack.cpp=base"
  "the platform links and includes the runner|p_base links p_journal, whose house runner does not stand below base.* base/base/base.cpp includes runner/journal/journal.h of p_journal, whose house runner does not stand below base|${houses}|base/base:journal base.cpp=journal|runner/journal"
  "the block model links the runner|p_model links p_paths, whose house runner does not stand below core|${houses}|base/base|core/model:base,paths|runner/paths:base"
  "the runner links the desktop|p_paths links p_log, whose house desktop does not stand below runner|${houses}|base/base|runner/paths:base,log|desktop/log:base"
  "the desktop links and includes the runner|p_log links p_httpapi, whose house runner does not stand below desktop.* desktop/log/log.cpp includes runner/httpapi/httpapi.h of p_httpapi, whose house runner does not stand below desktop|${houses}|base/base|runner/httpapi:base|desktop/log:base,httpapi log.cpp=httpapi"
  "a tool includes the desktop|tools/pack/pack.cpp includes desktop/context/context.h of p_context, whose house desktop does not stand below tools|${houses}|base/base|desktop/context:base|tools/pack:base pack.cpp=context"
  "a package links a stand-in|p_relay links p_control, whose house tests does not stand below runner|${houses}|base/base|tests/control:base|runner/relay:base,control"
  "a house over one declared later|runner stands over core, which is not declared before it|@base @runner:core @core:base|base/base"
  "a library in no house|p_odd \\(stray/odd\\) lies in stray, which is no house|stray/odd"
)

set(src ${WORK_DIR}/src)
set(bin ${WORK_DIR}/build)
set(passed 0)
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(POP_FRONT fields case expect)
  file(REMOVE_RECURSE ${src})
  set(order "pkg")
  if(fields MATCHES "^@")
    list(POP_FRONT fields declared)
    string(REPLACE " " ";" declared "${declared}")
    set(order "")
    foreach(d IN LISTS declared)
      string(REGEX MATCH "^@([a-z]+):?(.*)$" _ "${d}")
      string(REPLACE "," " " below "${CMAKE_MATCH_2}")
      set(entry ${CMAKE_MATCH_1})
      if(below)
        set(entry "${entry} over ${below}")
      endif()
      string(APPEND order " \"${entry}\"")
    endforeach()
  endif()
  # Where each package lives, before any is written.
  foreach(p IN LISTS fields)
    string(REGEX MATCH "^!?(([a-z]+)/)?([a-z]+)" _ "${p}")
    set(home.${CMAKE_MATCH_3} pkg)
    if(CMAKE_MATCH_2)
      set(home.${CMAKE_MATCH_3} ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(lists "")
  set(subdirs "")
  foreach(p IN LISTS fields)
    string(REPLACE " " ";" words "${p}")
    list(POP_FRONT words head)
    string(REGEX MATCH "^(!?)([a-z]+/)?([a-z]+):?(.*)$" _ "${head}")
    set(n ${CMAKE_MATCH_3})
    set(h ${home.${n}})
    string(REPLACE "," ";" links "${CMAKE_MATCH_4}")
    list(TRANSFORM links PREPEND p_)
    if(NOT CMAKE_MATCH_1)
      list(APPEND listed.${h} p_${n})
      list(APPEND lists ${h})
    endif()
    string(APPEND subdirs "add_subdirectory(${h}/${n})\n")
    set(dir ${src}/${h}/${n})
    file(WRITE ${dir}/${n}.h "#pragma once\n")
    file(WRITE ${dir}/${n}.cpp "#include \"${h}/${n}/${n}.h\"\n")
    foreach(w IN LISTS words)
      string(REGEX MATCH "^([^=]+)=(.*)$" _ "${w}")
      set(file ${CMAKE_MATCH_1})
      string(REPLACE "," ";" reached "${CMAKE_MATCH_2}")
      foreach(r IN LISTS reached)
        string(REGEX MATCH "^([<~]?)(.*)$" _ "${r}")
        set(path "${home.${CMAKE_MATCH_2}}/${CMAKE_MATCH_2}/${CMAKE_MATCH_2}.h")
        if(CMAKE_MATCH_1 STREQUAL "<")
          file(APPEND ${dir}/${file} "#include <${path}>\n")
        elseif(CMAKE_MATCH_1 STREQUAL "~")
          file(APPEND ${dir}/${file} "#  include \"${path}\"\n")
        else()
          file(APPEND ${dir}/${file} "#include \"${path}\"\n")
        endif()
      endforeach()
    endforeach()
    file(WRITE ${dir}/CMakeLists.txt [=[
file(GLOB sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
]=] "vemora_library(p_${n} SOURCES \${sources} DEPS ${links})\n")
  endforeach()
  list(REMOVE_DUPLICATES lists)
  set(checks "")
  foreach(h IN LISTS lists)
    list(JOIN listed.${h} " " names)
    string(APPEND checks "vemora_check_layers(${h} ${names})\n")
    unset(listed.${h})
  endforeach()
  file(WRITE ${src}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(layers_fixture LANGUAGES CXX)\n"
    "include(${VEMORA_SOURCE_DIR}/cmake/Vemora.cmake)\nvemora_houses(${order})\n${subdirs}"
    "${checks}")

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
