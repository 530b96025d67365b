# The optimised build describes its code with line tables and function names
# (-g1), as its test sources, benchmarks and the sanitizer builds already do:
# backtraces, failure locations and sanitizer reports stay exact. Full
# descriptions of variables and types took a fifth to a third of each library
# object's compile (and its assembly), a minute or two of a clean build on two
# cores, and the package strips them anyway. Configure with
# -DLQ_FULL_DEBUG_INFO=ON to step through optimised code with its variables
# in a debugger, or use a Debug build.
option(LQ_FULL_DEBUG_INFO "Full debug info (variables, types) in the RelWithDebInfo build" OFF)
if(NOT LQ_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
