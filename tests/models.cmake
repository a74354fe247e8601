set(TEST_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/board/models/gpio_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/analog_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/dma_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/adc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/i2c_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/ssd1306_test.cpp
)
