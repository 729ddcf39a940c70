# libFuzzer targets, built with clang when it has -fsanitize=fuzzer (the main build may use gcc). A short bounded
# run of each is a ctest with the label `fuzz`.
#
# norvi_fuzzer(<name> SOURCES <file>... INCLUDES <dir>... DEPENDS <file>... LIBS <flag>... CORPUS <dir>)
# New inputs go to a folder in the build tree; the seeds in CORPUS are only read.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(NORVI_FUZZ_CXX ${CMAKE_CXX_COMPILER})
else()
  find_program(NORVI_FUZZ_CXX NAMES clang++ clang++-16 clang++-15 clang++-14)
endif()
if(NORVI_FUZZ_CXX AND NOT DEFINED NORVI_FUZZ_WORKS)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(COMMAND ${NORVI_FUZZ_CXX} -fsanitize=fuzzer ${probe} -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe
                  RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(NORVI_FUZZ_WORKS ON CACHE INTERNAL "")
  else()
    set(NORVI_FUZZ_WORKS OFF CACHE INTERNAL "")
  endif()
endif()

function(norvi_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;INCLUDES;DEPENDS;LIBS" ${ARGN})
  if(NOT NORVI_FUZZ_WORKS)
    return()
  endif()
  # Line tables are all a crash's stack trace needs; full debug info would cost about a third more compile time.
  set(flags -std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  get_target_property(json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir ${F_INCLUDES} ${json_includes})
    list(APPEND flags -I${dir})
  endforeach()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name}er)
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${NORVI_FUZZ_CXX} ${flags} ${F_SOURCES} ${F_LIBS} -o ${fuzzer}
    DEPENDS ${F_SOURCES} ${F_DEPENDS}
    COMMENT "Building ${name}")
  add_custom_target(${name} ALL DEPENDS ${fuzzer})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  add_test(NAME ${name}
           COMMAND ${fuzzer} -runs=300000 -max_total_time=20 -max_len=4096
                   ${CMAKE_CURRENT_BINARY_DIR}/corpus ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# Without a working fuzzer `ctest -L fuzz` would find nothing to run and pass; this stands in for the fuzzers:
# skipped on a developer's machine, failed under CI (CI=true).
if(NOT NORVI_FUZZ_WORKS)
  add_test(NAME fuzzers_unavailable
           COMMAND sh -c "echo 'no fuzzer was built: clang with -fsanitize=fuzzer is missing' >&2; [ \"$CI\" = true ] && exit 1; exit 77")
  set_tests_properties(fuzzers_unavailable PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77)
endif()
