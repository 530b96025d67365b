# The camera's device side on the SDK: the inventory and the device side of
# NativeState (device control and the USB queries join it).
if(TARGET kvz)
  find_package(fmt REQUIRED)
  # The board's information text alone, so its fuzzer builds without the SDK
  # and the shell.
  add_library(lq_usb_device_facts STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_device_facts.cpp)
  lq_target_defaults(lq_usb_device_facts)
  target_link_libraries(lq_usb_device_facts PUBLIC lq_base)

  add_library(lq_device_management STATIC
    ${CMAKE_CURRENT_LIST_DIR}/device_control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inventory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sdk_devices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_device_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_upload.cpp)
  lq_target_defaults(lq_device_management)
  target_link_libraries(lq_device_management PUBLIC lq_app_sdk lq_shell_core lq_usb_device_facts PRIVATE fmt::fmt)

  lq_add_fuzzer(NAME usb_device_info_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/usb_device_info_fuzz.cpp
    LIBS lq_usb_device_facts
    CORPUS fuzz/corpus/usb_device_info_fuzz)

  lq_add_test(NAME device_management_tests LABEL live SANITIZE address thread
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/device_commands_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/device_control_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/inventory_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/usb_commands_test.cpp
    LIBS lq_device_management lq_shell_routing kvz_sim)
endif()
