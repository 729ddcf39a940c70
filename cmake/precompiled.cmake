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
