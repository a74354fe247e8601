# Images built beside larkspur.elf for the tests, from the same sources with
# a build option switched on. Not delivered: larkspur.elf is what is flashed.

# The panel's set-up at the start of every pass (LARKSPUR_PANEL_SETUP_EVERY_PASS).
add_executable(larkspur-panel-setup ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES}
                                    $<TARGET_OBJECTS:larkspur_main>)
target_compile_definitions(larkspur-panel-setup PRIVATE LARKSPUR_PANEL_SETUP_EVERY_PASS=1)
set_target_properties(larkspur-panel-setup PROPERTIES SUFFIX .elf LINK_DEPENDS ${FW_LINKER_SCRIPT})
target_link_options(larkspur-panel-setup PRIVATE
  ${FW_CPU} -nostartfiles -nostdlib -T${FW_LINKER_SCRIPT} -Wl,--gc-sections -Wl,--fatal-warnings)
target_link_libraries(larkspur-panel-setup PRIVATE gcc)

# The image to debug: the same sources built for the debugger, unoptimised
# (even -Og leaves main's adcx <optimized out> where it is shown) with full
# debug information, macros included, so gdb shows the loop's variables. Its
# own budgets, since such code is larger. The tests and the product keep
# larkspur.elf.
set(LARKSPUR_DEBUG_FLASH_BUDGET 16384 CACHE STRING "Flash the debug image may use, in bytes")
set(LARKSPUR_DEBUG_RAM_BUDGET 1536 CACHE STRING "Static RAM the debug image may use beside its stack, in bytes")
add_executable(larkspur-debug ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES} User/main.cpp)
# After the configuration's -Os: the last -O wins.
target_compile_options(larkspur-debug PRIVATE -O0 -g3)
set_target_properties(larkspur-debug PROPERTIES SUFFIX .elf LINK_DEPENDS ${FW_LINKER_SCRIPT})
target_link_options(larkspur-debug PRIVATE
  ${FW_CPU} -nostartfiles -nostdlib -T${FW_LINKER_SCRIPT} -Wl,--gc-sections -Wl,--fatal-warnings
  -Wl,-Map=${CMAKE_BINARY_DIR}/larkspur-debug.map)
target_link_libraries(larkspur-debug PRIVATE gcc)
add_custom_target(size_report_debug ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Platform/tools/size_report.py
          --elf ${CMAKE_BINARY_DIR}/larkspur-debug.elf --map ${CMAKE_BINARY_DIR}/larkspur-debug.map
          --size-tool ${CMAKE_SIZE}
          --flash-budget ${LARKSPUR_DEBUG_FLASH_BUDGET} --ram-budget ${LARKSPUR_DEBUG_RAM_BUDGET}
          --stack 1024
          --previous ${CMAKE_BINARY_DIR}/size-previous-debug.txt
          --report ${CMAKE_BINARY_DIR}/size-report-debug.txt
          --part-flash 262144 --part-ram 49152
  DEPENDS larkspur-debug
  VERBATIM)

# Images for the tests of images other than larkspur.elf, each also as Intel
# HEX and raw binary: the same loop with a 20 s hold; a second program on the
# same drivers (tests/firmware/images/counter.cpp), which waits with DelayMs
# and counts on the panel; a third driven by interrupts; and larkspur.elf
# stripped of its symbols.
function(larkspur_test_image name)
  set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${FW_LINKER_SCRIPT})
  target_link_options(${name} PRIVATE
    ${FW_CPU} -nostartfiles -nostdlib -T${FW_LINKER_SCRIPT} -Wl,--gc-sections -Wl,--fatal-warnings)
  target_link_libraries(${name} PRIVATE gcc)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
    VERBATIM)
endfunction()

add_executable(larkspur-hold20 ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES} User/main.cpp)
target_compile_definitions(larkspur-hold20 PRIVATE LARKSPUR_HOLD_SECONDS=20)
larkspur_test_image(larkspur-hold20)

add_executable(larkspur-counter ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES}
                                tests/firmware/images/counter.cpp)
larkspur_test_image(larkspur-counter)
# The same counting without a pause: the panel is never quiet.
add_executable(larkspur-counter-busy ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES}
                                     tests/firmware/images/counter.cpp)
target_compile_definitions(larkspur-counter-busy PRIVATE COUNTER_STEP_MS=0)
larkspur_test_image(larkspur-counter-busy)
# The same counting with a 48 KiB constant table: an image over 40 KiB.
add_executable(larkspur-counter-large ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES}
                                      tests/firmware/images/counter.cpp)
target_compile_definitions(larkspur-counter-large PRIVATE COUNTER_TABLE_BYTES=49152)
larkspur_test_image(larkspur-counter-large)

# A program whose every step is an interrupt's (tests/firmware/images/
# interrupts.cpp): the panel driver's font and I2C set-up under handlers of
# its own, so the system handlers of User/stm32f10x_it.cpp stay out.
add_executable(larkspur-interrupts ${FW_PLATFORM_SOURCES} User/delay/delay.cpp
                                   User/oled/OLED_I2C.cpp tests/firmware/images/interrupts.cpp)
larkspur_test_image(larkspur-interrupts)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/larkspur-stripped.elf
  COMMAND ${CMAKE_OBJCOPY} --strip-all ${FW_ELF} ${CMAKE_BINARY_DIR}/larkspur-stripped.elf
  DEPENDS larkspur
  VERBATIM)
add_custom_target(larkspur_stripped ALL DEPENDS ${CMAKE_BINARY_DIR}/larkspur-stripped.elf)
