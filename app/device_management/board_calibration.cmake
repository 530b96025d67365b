# The board calibration commands over ssh (no SDK; on the deploy runner).
find_package(OpenSSL REQUIRED)
add_library(lq_board_calibration STATIC ${CMAKE_CURRENT_LIST_DIR}/board_calibration.cpp)
lq_target_defaults(lq_board_calibration)
target_link_libraries(lq_board_calibration PUBLIC lq_station_deploy lq_base PRIVATE OpenSSL::Crypto)

lq_add_test(NAME board_calibration_tests LABEL deploy NAMESPACED
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/board_calibration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/board_calibration_commands_test.cpp
  LIBS lq_board_calibration lq_shell_routing lq_fake_board
  TIMEOUT 300
  REALTIME BoardCommandsTest.InjectionNeverRuns)

lq_add_fuzzer(NAME backup_listing_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/backup_listing_fuzz.cpp
  LIBS lq_board_calibration
  CORPUS fuzz/corpus/backup_listing_fuzz)
