# Front ends of the virtual board: screen rendering, traces, the GDB stub and
# the input file reader.
set(BOARD_FRONTEND_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/txlog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gdb_stub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_csv.cpp
)
