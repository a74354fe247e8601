set(BOARD_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
)
