# The device commands' bodies over the shell's NativeState and its sides:
# no SDK here, so the shell's routing links them in every build.
find_package(fmt REQUIRED)
add_library(lq_device_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/device_commands.cpp)
lq_target_defaults(lq_device_commands)
target_link_libraries(lq_device_commands PUBLIC lq_shell_core PRIVATE fmt::fmt)
