set(TEST_FRONTEND_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_render_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_vcd_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_txlog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_input_csv_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_gdb_stub_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_options_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_cli_helpers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/frontend_output_paths_test.cpp
  # The command line's own pieces that need no board, tested on their own.
  ${PROJECT_SOURCE_DIR}/tools/cli_options.cpp
  ${PROJECT_SOURCE_DIR}/tools/output_paths.cpp
  ${PROJECT_SOURCE_DIR}/tools/panel_reading.cpp
  ${PROJECT_SOURCE_DIR}/tools/report.cpp
  ${PROJECT_SOURCE_DIR}/tools/terminal.cpp
)
