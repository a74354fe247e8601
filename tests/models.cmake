set(TEST_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/board/models/gpio_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/state_roundtrip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/analog_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/dma_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/adc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/i2c_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/irq_lines_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/ssd1306_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/field_errors_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/reset_values_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/pin_schedule_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/wiring_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/exti_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/models/usart_test.cpp
)
# The EXTI tests run a crafted image too (tests/core.cmake builds them).
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/board/models/exti_test.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "CRAFTED_IMAGE_DIR=\"${CRAFTED_IMAGE_DIR}\"")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/board/models/exti_test.cpp APPEND PROPERTY
  OBJECT_DEPENDS ${CRAFTED_IMAGES})
