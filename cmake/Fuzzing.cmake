# libFuzzer targets build only in the fuzz configuration (clang-16); other
# builds skip them entirely. In the fuzz build each target is also a short,
# seeded smoke run (ctest label `fuzz`, built by `lq_fuzzers`) so that a
# target that stops compiling or crashes on its seed inputs shows up in CI.
# Seed inputs: the CORPUS folder, else `corpus/<name>` when it exists.
# lq_add_fuzzer(NAME name SOURCES ... LIBS ... [CORPUS folder])
function(lq_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT LQ_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  lq_target_defaults(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_dependencies(lq_fuzzers ${F_NAME})
  set(seeds)
  if(F_CORPUS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  elseif(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  endif()
  # A scratch corpus keeps the seed folder in the source tree unchanged.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.smoke)
  add_test(NAME fuzz.${F_NAME}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   sh -c "rm -rf '${scratch}' && mkdir -p '${scratch}' && exec \"$0\" -seed=1 -runs=20000 -max_total_time=15 -rss_limit_mb=2048 \"$@\""
                   $<TARGET_FILE:${F_NAME}> ${scratch} ${seeds})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz)
endfunction()

if(LQ_FUZZ)
  enable_testing()
  add_custom_target(lq_fuzzers)
  # Libraries linked into fuzzers need coverage instrumentation too. A crash
  # report needs function names and lines, which line tables give; full debug
  # info took a sixth of each object's compile.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()
