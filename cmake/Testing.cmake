# Tests: GoogleTest cases discovered one by one, each carrying its area label
# so `ctest -L sdk` runs one area alone.
# Under AddressSanitizer a suite runs as one program instead: starting an
# instrumented process (shadow memory, the leak check at exit) costs a few
# tenths of a second, more than most cases take, so one process per case
# spent most of the run starting processes. GoogleTest's own report of each
# such program, in LQ_CASE_REPORTS_DIR, names its cases; run one case with
# the program's --gtest_filter. ThreadSanitizer keeps one process per case:
# whole, a live-session case sometimes still saw a camera descriptor open
# right after its stop, which it never did alone.
if(LQ_BUILD_TESTS AND NOT LQ_FUZZ)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The sanitizer builds compile only the suites that opted in.
  add_custom_target(lq_sanitized_tests)
  set(LQ_CASE_REPORTS_DIR "${CMAKE_BINARY_DIR}/case-reports")
endif()

# lq_add_test(NAME name LABEL area [area ...] SOURCES ... LIBS ...
#             [SANITIZE address thread] [TIMEOUT seconds] [PROCESSORS n]
#             [COST seconds] [REALTIME case ...] [NAMESPACED])
# PROCESSORS is how many cores one case keeps busy, so that ctest -j runs
# fewer such cases side by side. TIMEOUT bounds one case; a suite run whole
# under ASan gets five times as long. COST is roughly how long such a whole
# run takes, so that the longest start first on a fresh clone, where ctest
# has no timings of its own. REALTIME names cases (Suite.Case) that mostly
# wait on simulated hardware's real timings; they get the label "realtime",
# which the test script runs beside the busy cases.
# SANITIZE lists the sanitizer builds this suite runs in besides the default
# build: "address" (ASan+UBSan) and/or "thread" (TSan). Keep it to suites
# that are cheap enough to run instrumented on every CI run.
# NAMESPACED runs the suite (listing and cases) under the board rigs'
# launcher, in private network, mount and PID namespaces: every suite that
# runs ssh, ip or nmcli, or touches interfaces, says so.
# In the optimised build, test sources are compiled at -Og with line tables
# and function names only: every backtrace, failure location and sanitizer
# report stays exact, and a third of their compile time, spent on
# optimising test code and describing its variables and types, goes away.
# The code under test, in its libraries, keeps -O2 (its debug info: see
# cmake/DebugInfo.cmake); the Debug build keeps full debug info for the tests
# too.
function(lq_test_code_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og -g1>)
endfunction()

# Under clang (the ASan build) every test source starts from one precompiled
# GoogleTest: at -O0 with the sanitizers, parsing its headers was a quarter of
# each test object's compile there, and with the compile flags of every test
# the same, one copy serves them all. clang refuses a precompiled header built
# without thread support in a program that has it (GLib's flags bring
# -pthread to some suites), so every test and the holder compile with it;
# -pthread changes nothing else in C++ on Linux. g++ 12 is left out: loading
# its far larger precompiled header cost nearly as much as the parse it saved.
# Only where the compiler cache is off (a clean CI run): ccache never caches
# an object compiled with a precompiled header, so with the cache in use every
# test object would compile again in each fresh clone instead of hitting.
set(LQ_TEST_PCH_HOLDER lq_precompiled_gtest)
function(lq_test_precompiled_headers target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR LQ_COMPILER_CACHE_IN_USE)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  if(NOT TARGET ${LQ_TEST_PCH_HOLDER})
    add_executable(${LQ_TEST_PCH_HOLDER} ${PROJECT_SOURCE_DIR}/tests/support/precompiled_gtest.cpp)
    lq_target_defaults(${LQ_TEST_PCH_HOLDER})
    lq_test_code_options(${LQ_TEST_PCH_HOLDER})
    target_compile_options(${LQ_TEST_PCH_HOLDER} PRIVATE -pthread)
    target_link_libraries(${LQ_TEST_PCH_HOLDER} PRIVATE GTest::gmock GTest::gtest_main)
    target_precompile_headers(${LQ_TEST_PCH_HOLDER} PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${LQ_TEST_PCH_HOLDER})
endfunction()

function(lq_add_test)
  cmake_parse_arguments(T "NAMESPACED" "NAME;TIMEOUT;PROCESSORS;COST" "LABEL;SOURCES;LIBS;SANITIZE;REALTIME" ${ARGN})
  if(NOT LQ_BUILD_TESTS OR LQ_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  # The discovery script carries one label; a suite in several areas gets the
  # others once its tests are known.
  list(GET T_LABEL 0 first_label)
  if(LQ_SANITIZE STREQUAL "address,undefined")
    if(NOT "address" IN_LIST T_SANITIZE)
      return()
    endif()
  elseif(LQ_SANITIZE STREQUAL "thread")
    if(NOT "thread" IN_LIST T_SANITIZE)
      return()
    endif()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  lq_target_defaults(${T_NAME})
  lq_test_code_options(${T_NAME})
  lq_test_precompiled_headers(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} lq_test_source_path GTest::gmock GTest::gtest_main)
  add_dependencies(lq_sanitized_tests ${T_NAME})
  if(T_NAMESPACED)
    # CMake before 3.28 runs every test command (and gtest's listing)
    # through this property even when not cross-compiling.
    set_target_properties(${T_NAME} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/fake_board/rig_launcher.sh)
  endif()
  if(LQ_SANITIZE STREQUAL "address,undefined")
    math(EXPR whole_timeout "${T_TIMEOUT} * 5")
    add_test(NAME ${T_NAME}
      COMMAND ${T_NAME} --gtest_output=xml:${LQ_CASE_REPORTS_DIR}/${T_NAME}.xml)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${whole_timeout}
      PROCESSORS ${T_PROCESSORS} COST ${T_COST})
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${first_label}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS}
    DISCOVERY_TIMEOUT 60)
  list(LENGTH T_LABEL label_count)
  if(label_count GREATER 1 OR T_REALTIME)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${labels_file}" "set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABEL}\")\n")
    if(T_REALTIME)
      file(APPEND "${labels_file}" "set_tests_properties(${T_REALTIME} PROPERTIES LABELS \"${T_LABEL};realtime\")\n")
    endif()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

# lq_add_bench(NAME name SOURCES ... LIBS ...): Google Benchmark programs,
# run by hand or by scripts/bench.sh, never as tests.
function(lq_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT LQ_BUILD_BENCH OR LQ_FUZZ OR NOT LQ_SANITIZE STREQUAL "")
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  lq_target_defaults(${B_NAME})
  # Line tables are all a profile of a benchmark needs; full debug info of
  # its optimised code took a quarter of its compile.
  target_compile_options(${B_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
