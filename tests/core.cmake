# The board core's tests run small images assembled here, independent of the
# firmware: a vector table, counting handlers and functions to call.
find_program(ARM_AS arm-none-eabi-as REQUIRED)
find_program(ARM_LD arm-none-eabi-ld REQUIRED)
find_program(ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)
set(CORE_TEST_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/images/core_test.elf)
set(CORE_IMAGE_SRC ${CMAKE_CURRENT_LIST_DIR}/board/core/images)
add_custom_command(
  OUTPUT ${CORE_TEST_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/images
  COMMAND ${ARM_AS} -mcpu=cortex-m3 -mthumb -o ${CMAKE_CURRENT_BINARY_DIR}/images/core_test.o
          ${CORE_IMAGE_SRC}/core_test.s
  COMMAND ${ARM_LD} -T ${CORE_IMAGE_SRC}/core_test.ld -o ${CORE_TEST_IMAGE}
          ${CMAKE_CURRENT_BINARY_DIR}/images/core_test.o
  DEPENDS ${CORE_IMAGE_SRC}/core_test.s ${CORE_IMAGE_SRC}/core_test.ld
  COMMENT "Assembling the board core's test image")

set(CORE_TEST_CPP
  ${CMAKE_CURRENT_LIST_DIR}/board/core/elf_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/image_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/memory_map_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/rcc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/systick_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/exception_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/probe_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/run_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/scb_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/nvic_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/irq_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/irq_rules_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/poll_detector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/registers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/declared_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/register_trace_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/scheduler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/semihosting_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/itm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board/core/thumb_test.cpp
)
set_source_files_properties(${CORE_TEST_CPP} PROPERTIES
  COMPILE_DEFINITIONS "CORE_TEST_IMAGE=\"${CORE_TEST_IMAGE}\""
  OBJECT_DEPENDS ${CORE_TEST_IMAGE})
set(TEST_CORE_SOURCES ${CORE_TEST_CPP} ${CORE_TEST_IMAGE})

# Crafted images, each a reproducer of a way an image could once bring the
# host down or keep it busy for ever, or of what the board tells of an image
# (see the tests that run them).
set(CRAFTED_IMAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/images)
set(CRAFTED_IMAGES)
foreach(name ipsr511 delays_spin delays_short_pass delays_then_spin delays_then_poke
             systick_poll exti0_shared bkpt_first armv8m_first hsi_spin usart1_first
             irq_lines exti_pin irq_rules pa0_pull_up)
  set(elf ${CRAFTED_IMAGE_DIR}/${name}.elf)
  add_custom_command(
    OUTPUT ${elf} ${CRAFTED_IMAGE_DIR}/${name}.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CRAFTED_IMAGE_DIR}
    COMMAND ${ARM_AS} -mcpu=cortex-m3 -mthumb -o ${CRAFTED_IMAGE_DIR}/${name}.o
            ${CORE_IMAGE_SRC}/${name}.s
    COMMAND ${ARM_LD} -T ${CORE_IMAGE_SRC}/core_test.ld -o ${elf} ${CRAFTED_IMAGE_DIR}/${name}.o
    # and without its symbols, as a raw binary
    COMMAND ${ARM_OBJCOPY} -O binary ${elf} ${CRAFTED_IMAGE_DIR}/${name}.bin
    DEPENDS ${CORE_IMAGE_SRC}/${name}.s ${CORE_IMAGE_SRC}/core_test.ld
    COMMENT "Assembling the crafted image ${name}")
  list(APPEND CRAFTED_IMAGES ${elf})
endforeach()
add_custom_target(crafted_images DEPENDS ${CRAFTED_IMAGES})
set_property(SOURCE ${CORE_TEST_CPP} APPEND PROPERTY
  COMPILE_DEFINITIONS "CRAFTED_IMAGE_DIR=\"${CRAFTED_IMAGE_DIR}\"")
set_property(SOURCE ${CORE_TEST_CPP} APPEND PROPERTY OBJECT_DEPENDS ${CRAFTED_IMAGES})
