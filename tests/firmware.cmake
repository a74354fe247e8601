set(TEST_FIRMWARE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/fixture.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/startup_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/delay_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/exception_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/adc_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/conversion_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/led_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/display_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/loop_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/snapshot_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/headers_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/deliverables_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware/pass_tracker_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/screen_test.cpp
  # Reading the panel needs the image's fonts.
  ${CMAKE_CURRENT_SOURCE_DIR}/frontend/cli/panel_text_test.cpp
)
