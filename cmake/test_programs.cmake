# Test programs compiled for a quick build rather than for speed.
#
# A GoogleTest program spends most of its compile time optimising the expansion of its test macros and of the JSON
# and GoogleTest templates, and at -O2 one test file can take as long as a dozen library files. What a test measures
# runs in the libraries, which stay at the build's own level; only the test programs' own files (every target that
# links GoogleTest) drop to -Og, which keeps them debuggable and cuts their compile time by about two thirds.

function(norvi_light_test_programs)
  norvi_compiled_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND links AND "GTest::gtest" IN_LIST links)
      target_compile_options(${target} PRIVATE -Og)
    endif()
  endforeach()
endfunction()
