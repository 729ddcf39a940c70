# Heavy headers compiled once for the whole build instead of once per source file.
#
# nlohmann/json and GoogleTest dominate the front end's time in most of our files; they are precompiled (with the
# standard headers nearly every file includes) once per kind of target, and every target of that kind reuses the
# result. Nothing here changes what a file means: every file still includes what it uses, and a precompiled header
# only makes those includes cheaper.

set(NORVI_PCH_COMMON
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp>)

function(norvi_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    norvi_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every target of the project that compiles sources, with its type.
function(norvi_compiled_targets out)
  norvi_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(compiled)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND compiled ${target})
    endif()
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()

# A header of its own per target would cost as much as a few of its files save (and less than that once its
# files are compiled in batches, see unity.cmake), so targets share one per kind instead: libraries, and programs
# linking GoogleTest or not, WebKitGTK or not. An empty target of each kind builds it and the others reuse it. GCC
# uses a header only where the options it was built with hold (the test programs' -Og is added to all of them
# alike; libraries are position-independent, programs position-independent executables) and otherwise parses the
# headers itself, which -Winvalid-pch reports.
set(NORVI_SHARED_HEADERS_HOST ${CMAKE_BINARY_DIR}/norvi_shared_headers.cpp)
function(norvi_share_heavy_headers)
  file(WRITE ${NORVI_SHARED_HEADERS_HOST} "int main() { return 0; }\n")
  norvi_compiled_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR own OR target MATCHES "^norvi_shared_headers")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(sources ${target} SOURCES)
    set(c_sources ${sources})
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    if(NOT links OR c_sources)
      continue()
    endif()
    set(headers ${NORVI_PCH_COMMON})
    set(kind_links Threads::Threads)
    if(type STREQUAL "STATIC_LIBRARY")
      # The libraries. The window toolkit's headers would only help the shell's one file, so they get none of its
      # headers, only its options (below).
      set(host norvi_shared_headers_libraries)
    else()
      set(host norvi_shared_headers_programs)
      if("GTest::gtest" IN_LIST links)
        list(APPEND headers <gtest/gtest.h>)
        list(APPEND kind_links GTest::gtest)
        string(APPEND host _tests)
      endif()
    endif()
    if("PkgConfig::WEBKIT" IN_LIST links AND NOT type STREQUAL "STATIC_LIBRARY")
      list(APPEND headers <gtk/gtk.h> <webkit2/webkit2.h>)
      list(APPEND kind_links PkgConfig::WEBKIT)
      string(APPEND host _window)
    else()
      # GLib's family (GIO, libsecret, the window toolkit) compiles with -pthread, which defines _REENTRANT: a
      # target linking one of them needs a header built with it too.
      foreach(link IN LISTS links)
        if(link MATCHES "^PkgConfig::" AND TARGET ${link})
          get_target_property(options ${link} INTERFACE_COMPILE_OPTIONS)
          if("-pthread" IN_LIST options)
            list(APPEND kind_links ${link})
            string(APPEND host _threaded)
            break()
          endif()
        endif()
      endforeach()
    endif()
    if(NOT TARGET ${host})
      # The header's own target: an empty one with only the kind's libraries, so no definition of one program
      # (which GCC would then ask of every other) goes into the header.
      if(type STREQUAL "STATIC_LIBRARY")
        add_library(${host} STATIC EXCLUDE_FROM_ALL ${NORVI_SHARED_HEADERS_HOST})
      else()
        add_executable(${host} EXCLUDE_FROM_ALL ${NORVI_SHARED_HEADERS_HOST})
      endif()
      target_link_libraries(${host} PRIVATE ${kind_links})
      target_precompile_headers(${host} PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
  endforeach()
endfunction()
