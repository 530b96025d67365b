# libFuzzer targets build only in the fuzz configuration (clang-16); in every
# other build each target's corpus-free smoke run is skipped entirely.
# lq_add_fuzzer(NAME name SOURCES ... LIBS ...)
function(lq_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT LQ_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  lq_target_defaults(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()

if(LQ_FUZZ)
  # clang 16 still reports concepts as 201907, which hides libstdc++ 12's
  # <expected>; the features <expected> needs are all there in clang 16.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  # Libraries linked into fuzzers need coverage instrumentation too.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
