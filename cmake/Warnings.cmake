# Our own code builds with warnings as errors; third-party headers come in as
# SYSTEM includes so their warnings never fail our build.
add_library(lq_warnings INTERFACE)
target_compile_options(lq_warnings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
  # Options records are built with designated initialisers that name only
  # what differs from the defaults.
  -Wno-missing-field-initializers)
# g++'s null-dereference warning follows the optimiser's paths: at the TSan
# build's -O1 it flags a vector it cannot see is never empty. The other
# builds keep it.
if(NOT LQ_SANITIZE STREQUAL "thread")
  target_compile_options(lq_warnings INTERFACE -Wnull-dereference)
endif()

# lq_target_defaults(target): every target of ours calls this once.
function(lq_target_defaults target)
  target_link_libraries(${target} PRIVATE lq_warnings)
  set_property(GLOBAL APPEND PROPERTY LQ_OWN_TARGETS ${target})
endfunction()
