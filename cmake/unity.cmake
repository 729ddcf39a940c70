# Sources of one target compiled a few at a time, as one file each batch.
#
# Most of a file's compile time goes to the headers it shares with its neighbours (the standard library,
# nlohmann/json, GoogleTest, our own platform headers) and to instantiating the same JSON and GoogleTest templates
# again; a batch pays for them once. Every target with two or more C++ sources of our own is built so. Files of one
# batch share a translation unit, so file-local names (anonymous namespaces, `static` helpers) must not clash; every
# file still includes what it uses and compiles alone. Batches are kept small: a large one becomes one long step at
# the end of a build on two cores, and a change to one file rebuilds its whole batch.

set(NORVI_UNITY_BATCH 8)

function(norvi_unity_builds)
  norvi_compiled_targets(targets)
  foreach(target IN LISTS targets)
    if(target MATCHES "^norvi_shared_headers")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(cxx_sources ${sources})
    list(FILTER cxx_sources INCLUDE REGEX "\\.cpp$")
    set(generated ${cxx_sources})
    list(FILTER generated INCLUDE REGEX "^${CMAKE_BINARY_DIR}/")
    list(LENGTH cxx_sources count)
    if(count LESS 2 OR generated)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NORVI_UNITY_BATCH})
    # In a batch every file is an included one, and GCC then takes a class of a file that holds a member of a
    # file-local type for a header's class that leaks a file-local type.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endforeach()
endfunction()
