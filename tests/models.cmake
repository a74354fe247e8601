set(TEST_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/board/model_gpio_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/model_analog_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/model_dma_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/model_adc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/model_i2c_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/model_ssd1306_test.cpp
)
