# Heavy headers compiled once per target instead of once per source file.
#
# nlohmann/json and GoogleTest dominate the front end's time in most of our files; a target of six or more C++
# sources gets them precompiled (with the standard headers nearly every file includes). Building the header costs
# about as much as four files save, so smaller targets are left as they are. Nothing here changes what a file means: every
# file still includes what it uses, and a precompiled header only makes those includes cheaper.

set(NORVI_PCH_MIN_SOURCES 6)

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

function(norvi_precompile_heavy_headers)
  norvi_compiled_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    set(cxx_sources ${sources})
    list(FILTER cxx_sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH cxx_sources count)
    if(count LESS NORVI_PCH_MIN_SOURCES)
      continue()
    endif()
    set(headers ${NORVI_PCH_COMMON})
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links AND "GTest::gtest" IN_LIST links)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()

# Programs of one or a few sources (the window tests, the benchmarks, the test tools) are too small for a header
# of their own, yet each parses the same JSON, GoogleTest and GTK/WebKitGTK headers again. They share one per kind
# instead: programs linking GoogleTest or not, WebKitGTK or not. An empty program of each kind builds it and the
# others reuse it. GCC uses a header only where the options it was built with hold (the test programs' -Og is added to all
# of them alike) and otherwise parses the headers itself, which -Winvalid-pch reports.
set(NORVI_SHARED_HEADERS_HOST ${CMAKE_BINARY_DIR}/norvi_shared_headers.cpp)
function(norvi_share_heavy_headers)
  file(WRITE ${NORVI_SHARED_HEADERS_HOST} "int main() { return 0; }\n")
  norvi_compiled_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(NOT type STREQUAL "EXECUTABLE" OR own)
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
    set(kind _programs)
    if("GTest::gtest" IN_LIST links)
      list(APPEND headers <gtest/gtest.h>)
      string(APPEND kind _tests)
    endif()
    if("PkgConfig::WEBKIT" IN_LIST links)
      list(APPEND headers <gtk/gtk.h> <webkit2/webkit2.h>)
      string(APPEND kind _window)
    endif()
    set(host norvi_shared_headers${kind})
    if(NOT TARGET ${host})
      # The header's own program: an empty one with only the kind's libraries, so no definition of one program
      # (which GCC would then ask of every other) goes into the header.
      add_executable(${host} EXCLUDE_FROM_ALL ${NORVI_SHARED_HEADERS_HOST})
      set(kind_links Threads::Threads)
      if("GTest::gtest" IN_LIST links)
        list(APPEND kind_links GTest::gtest)
      endif()
      if("PkgConfig::WEBKIT" IN_LIST links)
        list(APPEND kind_links PkgConfig::WEBKIT)
      endif()
      target_link_libraries(${host} PRIVATE ${kind_links})
      target_precompile_headers(${host} PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
  endforeach()
endfunction()
