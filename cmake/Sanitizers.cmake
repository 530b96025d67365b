# Sanitizers apply to every target, ours and the test framework's, so that
# instrumented and uninstrumented code never share a container layout.
if(LQ_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(LQ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT LQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LQ_SANITIZE must be empty, 'address,undefined' or 'thread'")
endif()
