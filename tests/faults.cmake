# Faults injected into the board that runs the real image, out-of-range
# drawing calls and the stack's high-water mark.
set(TEST_FAULT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/faults/fault_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/faults/normal_pass_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/faults/fault_injection_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/faults/schedule_fault_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/faults/drawing_range_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/faults/stack_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/faults/panel_power_test.cpp
)

add_executable(fault_tests ${TEST_FAULT_SOURCES})
target_link_libraries(fault_tests PRIVATE test_support GTest::gtest_main GTest::gmock)
target_include_directories(fault_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(fault_tests PRIVATE LARKSPUR_ELF="${LARKSPUR_ELF}"
  LARKSPUR_ELF_PANEL_SETUP="${LARKSPUR_ELF_PANEL_SETUP}")
add_dependencies(fault_tests firmware)
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60)
