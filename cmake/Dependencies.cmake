# Outside libraries, all from Debian's packages (scripts/install-deps). Their headers are system
# headers so that our warning flags apply to our own code only.
set(CMAKE_THREAD_PREFER_PTHREAD ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
if(VEMORA_BENCH)
  find_package(benchmark REQUIRED)
endif()
# With VEMORA_STATIC_LIBS (the release preset) the programs carry their own copy of OpenSSL,
# SQLite, libarchive and its codecs, RE2, yaml-cpp, utf8proc and Boost.URL, from the archives of
# the same Debian packages: a program that maps no shared object for them resolves none of their
# symbols at launch (most of the runner's start went there) and keeps resident only the pages it
# uses. A security update of one of them reaches the programs at their next build: their links
# depend on the archives, so `make run` links them again. ICU (its data alone is 30 MB), fmt
# (no archive) and the C and C++ runtimes stay shared.
if(VEMORA_STATIC_LIBS)
  set(Boost_USE_STATIC_LIBS ON)
endif()

# The archives of the libraries pkg-config names for `prefix`'s static link, put on its imported
# target in place of the shared objects; libraries without an archive, and the runtimes, stay
# shared.
function(vemora_static_pkg prefix)
  set(libs "")
  foreach(name ${${prefix}_STATIC_LIBRARIES} ${ARGN})
    if(name MATCHES "^(m|dl|pthread|rt|c|stdc\\+\\+|icu.*)$")
      continue()
    endif()
    find_library(VEMORA_LIB_${name} NAMES lib${name}.a ${name} HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
    if(NOT VEMORA_LIB_${name})
      # Some runtime packages come without their development link (libacl.so.1 only).
      file(GLOB runtime /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${name}.so.[0-9])
      if(runtime)
        list(GET runtime 0 VEMORA_LIB_${name})
      endif()
    endif()
    if(NOT VEMORA_LIB_${name})
      message(FATAL_ERROR "VEMORA_STATIC_LIBS: no library ${name} for ${prefix}")
    endif()
    list(APPEND libs ${VEMORA_LIB_${name}})
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${libs} ${CMAKE_DL_LIBS} Threads::Threads m)
endfunction()

find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
# Boost's own package files know its components; CMake's FindBoost would warn about a version newer
# than itself.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Full Unicode case mapping ("ß" upper-cases to "SS").
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
if(VEMORA_STATIC_LIBS)
  vemora_static_pkg(RE2)
  vemora_static_pkg(UTF8PROC)
  # libxml2's archive needs its codecs too.
  vemora_static_pkg(LIBARCHIVE lzma z)
  # The found shared objects stay in the cache; the imported targets name the archives instead.
  foreach(lib ssl crypto sqlite3)
    find_library(VEMORA_LIB_${lib} NAMES lib${lib}.a REQUIRED)
  endforeach()
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${VEMORA_LIB_ssl})
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${VEMORA_LIB_crypto})
  set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${VEMORA_LIB_sqlite3})
  target_link_libraries(OpenSSL::Crypto INTERFACE ${CMAKE_DL_LIBS} Threads::Threads)
  target_link_libraries(SQLite::SQLite3 INTERFACE m ${CMAKE_DL_LIBS} Threads::Threads)
endif()
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# GitHub tokens go to the desktop session's Secret Service.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The keep-awake tests' stand-in logind is written on GDBus, a second implementation of the bus
# protocol beside the runner's own client (base/dbus).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

if(VEMORA_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
  pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
endif()

# yaml-cpp's config exports a plain target name on Debian 12, and only its shared object.
if(VEMORA_STATIC_LIBS AND TARGET yaml-cpp AND NOT TARGET yaml-cpp::yaml-cpp)
  find_library(VEMORA_LIB_yaml_cpp NAMES libyaml-cpp.a REQUIRED)
  add_library(vemora_yaml_cpp_static INTERFACE IMPORTED)
  set_target_properties(vemora_yaml_cpp_static PROPERTIES
    INTERFACE_LINK_LIBRARIES ${VEMORA_LIB_yaml_cpp}
    INTERFACE_INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>")
  add_library(yaml-cpp::yaml-cpp ALIAS vemora_yaml_cpp_static)
elseif(TARGET yaml-cpp AND NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp ALIAS yaml-cpp)
endif()
