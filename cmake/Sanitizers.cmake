# Sanitizers apply to every target, ours and the test framework's, so that
# instrumented and uninstrumented code never share a container layout.
if(LQ_SANITIZE STREQUAL "address,undefined")
  # Its preset compiles with clang 16: with both sanitizers at -O0 it took
  # half to a third of g++ 12's time over the same objects.
  # A report needs function names and lines, which line tables give; full
  # debug info cost an eighth of each object's compile.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
  # The undefined-behaviour checks leave millions of pointers in static data;
  # in a position-independent program the loader relocates every one of them
  # at each start, half a second per test case. Programs are linked at a
  # fixed address instead, where the linker settles them once.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(LQ_SANITIZE STREQUAL "thread")
  # A race report needs function names and lines, which line tables give;
  # full debug info of optimised code would cost a third of the build.
  # -O1 keeps the instrumented code fast enough for the suites' timings and
  # compiled the libraries in two thirds of -O2's time (the test sources
  # take their own level after this; cmake/Warnings.cmake leaves out one
  # warning that depends on it).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1 -O1)
  add_link_options(-fsanitize=thread)
elseif(NOT LQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LQ_SANITIZE must be empty, 'address,undefined' or 'thread'")
endif()
