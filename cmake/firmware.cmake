# The firmware image for the STM32F103 high-density line (Cortex-M3, soft float).
#
# Products in the build directory: larkspur.elf, larkspur.hex, larkspur.bin,
# larkspur.map, and main.o (the object module of User/main). Every build
# prints a size report (Platform/tools/size_report.py) with the change since
# the last build, and fails when the image exceeds its budgets: flash and
# static RAM (.data + .bss + .noinit, beside the 1 KiB stack), the cache
# variables LARKSPUR_FLASH_BUDGET (10 KiB) and LARKSPUR_RAM_BUDGET (1.5 KiB).
#
# Flashing a real board (ST-Link, Debian's openocd; never needed by tests):
#   cmake --build build --target flash   (the top-level build passes it on)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXECUTABLE_SUFFIX "")

set(FW_CPU -mcpu=cortex-m3 -mthumb -mfloat-abi=soft)
add_compile_options(
  ${FW_CPU}
  -ffunction-sections -fdata-sections
  -ffp-contract=off
  -ffreestanding
  # No libc in the link: never turn a loop into a memset/memcpy call.
  -fno-tree-loop-distribute-patterns
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -g
  -Wall -Wextra -Wdouble-promotion $<$<BOOL:${LARKSPUR_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>
)
add_compile_definitions(STM32F10X_HD USE_STDPERIPH_DRIVER)
include_directories(${CMAKE_SOURCE_DIR}/Platform/include ${CMAKE_SOURCE_DIR}/User)

set(FW_PLATFORM_SOURCES
  Platform/src/startup_stm32f10x_hd.cpp
  Platform/src/system_stm32f10x.cpp
  Platform/src/float_widen.cpp
  Platform/src/misc.cpp
  Platform/src/stm32f10x_adc.cpp
  Platform/src/stm32f10x_dma.cpp
  Platform/src/stm32f10x_exti.cpp
  Platform/src/stm32f10x_gpio.cpp
  Platform/src/stm32f10x_i2c.cpp
  Platform/src/stm32f10x_rcc.cpp
)
set(FW_USER_SOURCES
  User/stm32f10x_it.cpp
  User/delay/delay.cpp
  User/adc/adc.cpp
  User/oled/OLED_I2C.cpp
  User/Led/bsp_led.cpp
)
set(FW_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Platform/larkspur.ld)

# User/main on its own, so its object module can be delivered beside the image.
add_library(larkspur_main OBJECT User/main.cpp)

add_executable(larkspur ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES}
                        $<TARGET_OBJECTS:larkspur_main>)
set_target_properties(larkspur PROPERTIES SUFFIX .elf LINK_DEPENDS ${FW_LINKER_SCRIPT})
# Our own start-up and no C library: only libgcc, for the IEEE 754 soft-float
# routines. Unreferenced sections are dropped.
target_link_options(larkspur PRIVATE
  ${FW_CPU}
  -nostartfiles -nostdlib
  -T${FW_LINKER_SCRIPT}
  -Wl,--gc-sections
  -Wl,--fatal-warnings
  -Wl,-Map=${CMAKE_BINARY_DIR}/larkspur.map
)
target_link_libraries(larkspur PRIVATE gcc)

# A panel that loses power comes back dark in its reset state and still
# acknowledges every byte; nothing read over this bus tells the firmware.
# With this option every pass starts by sending the panel's set-up again:
# 28 more command transactions a pass (1410 instead of 1382).
option(LARKSPUR_PANEL_SETUP_EVERY_PASS "Send the panel's set-up at the start of every pass" OFF)
if(LARKSPUR_PANEL_SETUP_EVERY_PASS)
  target_compile_definitions(larkspur PRIVATE LARKSPUR_PANEL_SETUP_EVERY_PASS=1)
endif()

set(FW_ELF ${CMAKE_BINARY_DIR}/larkspur.elf)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/larkspur.hex ${CMAKE_BINARY_DIR}/larkspur.bin ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${FW_ELF} ${CMAKE_BINARY_DIR}/larkspur.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary ${FW_ELF} ${CMAKE_BINARY_DIR}/larkspur.bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:larkspur_main> ${CMAKE_BINARY_DIR}/main.o
  DEPENDS larkspur $<TARGET_OBJECTS:larkspur_main>
  COMMENT "Writing larkspur.hex, larkspur.bin and main.o"
  VERBATIM)
add_custom_target(larkspur_image ALL
  DEPENDS ${CMAKE_BINARY_DIR}/larkspur.hex ${CMAKE_BINARY_DIR}/larkspur.bin
          ${CMAKE_BINARY_DIR}/main.o)

set(LARKSPUR_FLASH_BUDGET 10240 CACHE STRING "Flash the firmware image may use, in bytes")
set(LARKSPUR_RAM_BUDGET 1536 CACHE STRING "Static RAM the firmware may use beside its stack, in bytes")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# size-previous.txt keeps the last build's figures for the change shown;
# size-report.txt the report itself, for tools/build to show.
add_custom_target(size_report ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Platform/tools/size_report.py
          --elf ${FW_ELF} --map ${CMAKE_BINARY_DIR}/larkspur.map --size-tool ${CMAKE_SIZE}
          --flash-budget ${LARKSPUR_FLASH_BUDGET} --ram-budget ${LARKSPUR_RAM_BUDGET} --stack 1024
          --previous ${CMAKE_BINARY_DIR}/size-previous.txt
          --report ${CMAKE_BINARY_DIR}/size-report.txt
          --part-flash 262144 --part-ram 49152
  DEPENDS larkspur_image
  VERBATIM)

# openocd is found when the target runs (cmake/flash.cmake), so installing it
# needs no new configure.
add_custom_target(flash
  COMMAND ${CMAKE_COMMAND} -DELF=${FW_ELF} -P ${CMAKE_SOURCE_DIR}/cmake/flash.cmake
  DEPENDS larkspur USES_TERMINAL VERBATIM)

include(${CMAKE_SOURCE_DIR}/cmake/firmware-variants.cmake)
